/*
 * Checks a backup's destination and works out how its writer opens it. RefuseWorkspaceFileAsTarget
 * runs before anything is written and raises when the path is one of the workspace's own files.
 * BackupWriterFlags turns the path and the compress request into the writer's open flags.
 */
#include "dataservices/tqdbbackup/tqrdb/backuptarget.h"

#include <vector>

#include "globalinclude/tqxmlutils/tqxmlwriter.h"
#include "platform/com/variant.h"
#include "platform/crt/files.h"
#include "platform/crt/zstdstream.h"

namespace tq {

void RefuseWorkspaceFileAsTarget(TQComException& ex, db::IDataSource* dataSource,
                                 const std::u16string& dataLinkPath, const std::u16string& path,
                                 const std::u16string& shownPath) {
    if (SameFile(path, dataLinkPath))
        ex.ThrowHr(E_INVALIDARG,
                   u"The backup file %ls is the workspace's data link (Workspace.udl); a backup must not "
                   u"replace it. Choose another backup file.",
                   shownPath);
    std::vector<Variant> values;
    std::u16string database;
    // The data source's name is taken as the database file's path. A missing source, any failed
    // step or an empty name ends the check without raising, so only the data link check applies.
    if (dataSource == nullptr ||
        FAILED(db::GetDataSourceInfo(dataSource, {db::DataSourceProperty::DataSourceName}, values)) ||
        values.empty() || FAILED(VariantToText(values[0], database)) || database.empty()) {
        GetErrorInfo();  // no file name to compare with: a server database
        return;
    }
    // The empty suffix tests the database file itself, and the others test the journal files kept
    // beside it. For example, with a database data.db, the path data.db-wal is refused too.
    for (const char16_t* suffix : {u"", u"-journal", u"-wal", u"-shm"}) {
        if (SameFile(path, database + suffix))
            ex.ThrowHr(E_INVALIDARG,
                       u"The backup file %ls is the workspace's own database file (%ls); a backup must not "
                       u"replace it. Choose another backup file.",
                       shownPath, database + suffix);
    }
}

std::uint32_t BackupWriterFlags(const std::u16string& path, bool compress) {
    const bool toStandardOutput = path == kStandardStream;
    // Every backup's bytes are hashed on the way: a file gets its checksum
    // file, a stream's digest is reported.
    std::uint32_t flags =
        (toStandardOutput ? kXmlWriteStandardOutput : kXmlWriteWhenComplete) | kXmlWriteDigest;
    // Standard output is compressed only when asked, and a file is also compressed when its name
    // says so. For example, "-" with compress false gives standard output plus digest,
    // uncompressed.
    if (compress || (!toStandardOutput && IsCompressedFileName(path))) flags |= kXmlWriteCompressed;
    return flags;
}

}  // namespace tq
