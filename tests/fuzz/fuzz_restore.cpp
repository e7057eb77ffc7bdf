// Fuzz target: the restore of arbitrary bytes as a backup file into a SQLite
// workspace. Whatever the bytes, the restore must not crash, read outside a
// buffer or allocate beyond what the file holds; a refused file must leave
// the workspace as it was.
//
// The workspace is a database in memory, made once with the fixture's tables
// (overflow chunks of 64 units, so that long datums split into many rows
// with small inputs) and one known row; each input gets an engine of its own
// opened on that database, as a restore gets one. An accepted input's rows
// are replaced by the known row again, which costs a few statements where a
// database file cost its journal and syncs.
#include <sqlite3.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "diagnostics/tracedevice.h"
#include "fixture.h"
#include "fuzz/memoryinput.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"

namespace {

constexpr std::int32_t kKeptOid = 7;
constexpr const char16_t* kKeptName = u"kept";
constexpr const char16_t* kKeptDatum = u"must survive a refused restore";

void Check(bool ok) {
    if (!ok) std::abort();
}

class MemoryWorkspace {
  public:
    MemoryWorkspace() {
        Check(tq::SUCCEEDED(tq::db::OpenMemoryDataSource(source_)));
        Check(tq::SUCCEEDED(tq::db::OpenSession(source_.Get(), session_)));
        // The tables with their keys, without their indexes: a restore drops
        // the indexes it can rebuild and builds them again at its end, each
        // a change of the schema that SQLite reads again, whatever the file
        // holds, at many times the cost of the rest of a small restore. The
        // keys refuse duplicates as the unique indexes would.
        for (const std::string& sql : tq::fixture::SchemaStatements({64, true}))
            if (sql.rfind("CREATE TABLE ", 0) == 0)
                Check(tq::SUCCEEDED(tq::db::ExecuteCommand(session_.Get(), tq::Utf8ToUtf16(sql))));
        PutKeptRow();
    }

    tq::ComPtr<tq::db::IDataSource> Source() const { return source_; }

    // After an accepted restore: the known row alone again.
    void Reset() {
        for (const char16_t* table : {u"tblQAttributes130", u"tblQDatumOverflow130", u"tblQDatumBlob170",
                                      u"DisplayNameToOid", u"OidToClassNames"})
            Check(tq::SUCCEEDED(
                tq::db::ExecuteCommand(session_.Get(), std::u16string(u"DELETE FROM ") + table)));
        PutKeptRow();
    }

    // True when the workspace holds the known row and nothing else.
    bool HoldsKeptRowOnly() {
        tq::ComPtr<tq::db::IRowset> rows;
        Check(tq::SUCCEEDED(tq::db::OpenCommandRowset(session_.Get(), tq::db::kAttributeRowDefaultSql,
                                                      tq::db::RowsetProperties::None,
                                                      tq::db::RowLayout::Attribute, rows)));
        int count = 0;
        bool kept = false;
        while (tq::db::MoveNext(rows.Get()) == tq::S_OK) {
            const tq::db::AttributeRow& r = rows->AttributeBuffer();
            ++count;
            kept =
                r.OID == kKeptOid && r.Attribute == kKeptName && r.DatumA == kKeptDatum && r.DatumB.empty();
        }
        tq::db::CloseRowset(rows);
        return count == 1 && kept && Empty(tq::db::kOverflowRowDefaultSql) &&
               Empty(tq::db::kBlobRowDefaultSql);
    }

  private:
    void PutKeptRow() {
        Check(tq::SUCCEEDED(tq::db::ExecuteCommand(
            session_.Get(),
            u"INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID) "
            u"VALUES (7, 'kept', 0, 'must survive a refused restore', '', 1)")));
    }
    bool Empty(const char16_t* sql) {
        tq::ComPtr<tq::db::IRowset> rows;
        Check(tq::SUCCEEDED(tq::db::OpenCommandRowset(session_.Get(), sql, tq::db::RowsetProperties::None,
                                                      tq::db::RowLayout::DatumStream, rows)));
        const bool empty = tq::db::MoveNext(rows.Get()) == tq::DB_S_ENDOFROWSET;
        tq::db::CloseRowset(rows);
        return empty;
    }

    tq::ComPtr<tq::db::IDataSource> source_;
    tq::ComPtr<tq::db::ISession> session_;
};

// The restore's progress text goes nowhere: written to standard error it
// costs a write per line and buries libFuzzer's own lines.
class NoTrace final : public tq::itqCustomTraceDevice {
  public:
    void WriteA(const char*) override {}
    void WriteW(const char16_t*) override {}
};

// One scope for the signals for the whole run: each restore's own scope is
// then an inner one and starts no watcher thread of its own (a thread for
// each input cost more than a small restore). A signal noted ends the run,
// the way libFuzzer ends on it. The scope ends before the program's statics
// go, its watcher thread among them.
tq::InterruptScope* signalScope = nullptr;

void EndSignalScope() {
    delete signalScope;
    signalScope = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signalScope = new tq::InterruptScope();
    std::atexit(EndSignalScope);
    static NoTrace noTrace;
    tq::SetTraceDevice(&noTrace);
    // SQLite's count of its memory takes a lock around every allocation.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryWorkspace* workspace = new MemoryWorkspace();
    static tq::fuzz::MemoryInput* input = new tq::fuzz::MemoryInput();
    input->Set(data, size);

    tq::HRESULT hr;
    {
        tq::TQRDBEngine engine;
        std::uint8_t twelve = 0;
        Check(tq::SUCCEEDED(engine.OpenWorkspaceOn(workspace->Source(), twelve, tq::WorkspaceUse::Restore)));
        hr = engine.RestoreBackup(tq::Widen(input->Path()));
    }
    tq::GetErrorInfo();
    if (tq::FAILED(hr)) {
        // Refused: the workspace is exactly as it was before.
        Check(workspace->HoldsKeptRowOnly());
    } else {
        workspace->Reset();
    }
    if (const int signal = tq::PendingInterrupt(); signal > 0) {
        EndSignalScope();
        std::raise(signal);
    }
    return 0;
}
