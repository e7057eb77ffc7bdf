#include "dataservices/tqdbbackup/tqrdb/backuptarget.h"

#include <vector>

#include "platform/com/variant.h"
#include "platform/crt/files.h"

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
    if (dataSource == nullptr ||
        FAILED(db::GetDataSourceInfo(dataSource, {db::DataSourceProperty::DataSourceName}, values)) ||
        values.empty() || FAILED(VariantToText(values[0], database)) || database.empty()) {
        GetErrorInfo();  // no file name to compare with: a server database
        return;
    }
    for (const char16_t* suffix : {u"", u"-journal", u"-wal", u"-shm"}) {
        if (SameFile(path, database + suffix))
            ex.ThrowHr(E_INVALIDARG,
                       u"The backup file %ls is the workspace's own database file (%ls); a backup must not "
                       u"replace it. Choose another backup file.",
                       shownPath, database + suffix);
    }
}

}  // namespace tq
