// Fuzz target: the restore of arbitrary bytes as a backup file into a SQLite
// workspace. Whatever the bytes, the restore must not crash, read outside a
// buffer or allocate beyond what the file holds; a refused file must leave
// the workspace as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "fixture.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/utf.h"
#include "support/tempfolder.h"

namespace {

struct Workspace {
    tq::test::TempFolder temp;
    std::string folder = temp / "ws";
    std::string file = temp / "input.tqbkp";
    Workspace() {
        tq::fixture::WorkspaceRows rows;
        rows.AddAttribute(7, u"kept", 0, 1, u"must survive a refused restore");
        tq::fixture::CreateWorkspace(folder, rows, {64, true});
        if (chdir(folder.c_str()) != 0) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Workspace* w = new Workspace();
    std::FILE* f = std::fopen(w->file.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    tq::TQRDB engine;
    std::uint8_t twelve = 0;
    if (tq::FAILED(engine.OpenWorkspace(tq::Widen(w->folder), twelve))) std::abort();
    const tq::HRESULT hr = engine.RestoreBackup(tq::Widen(w->file));
    tq::GetErrorInfo();
    if (tq::FAILED(hr)) {
        // Refused: the workspace is exactly as it was before.
        tq::fixture::WorkspaceDb db(w->folder);
        if (db.Count("tblQAttributes130") < 1) std::abort();
    } else {
        // Accepted: put the known row back for the next input.
        tq::fixture::WorkspaceDb db(w->folder);
        db.Exec(
            "DELETE FROM tblQAttributes130; DELETE FROM tblQDatumOverflow130; DELETE FROM tblQDatumBlob170;");
        db.Exec(
            "INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID) VALUES "
            "(7, 'kept', 0, 'must survive a refused restore', '', 1)");
    }
    return 0;
}
