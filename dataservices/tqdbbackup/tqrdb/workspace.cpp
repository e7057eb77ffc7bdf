// Opening a workspace: the data source named by "Workspace.udl", the DBMS,
// the tables and the overflow chunk size.
#include <sys/stat.h>

#include "dataservices/tqdbbackup/tqrdb/backuppath.h"
#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "diagnostics/tracedevice.h"
#include "platform/crt/files.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// The place of tblQDatumOverflow130 in the catalogue.
constexpr std::size_t kOverflowTable = 1;

}  // namespace

std::int32_t MaxAID = 0;
bool RenumberAttributeIDs = false;

namespace {

// Each step of opening the data source is an activity of its own, so that a
// failure names the step it happened in.
const char16_t* OpenStepActivity(db::OpenStep step) {
    switch (step) {
        case db::OpenStep::CreateService:
            return u"Connecting to MSDA Initialize component";
        case db::OpenStep::LoadDataLink:
            return u"Loading UDL file";
        case db::OpenStep::CreateDataSource:
            return u"Opening data source from UDL data";
        case db::OpenStep::Initialize:
            return u"Initializing data source";
    }
    return u"Opening data source";
}

}  // namespace

TQRDBEngine::TQRDBEngine() = default;
TQRDBEngine::~TQRDBEngine() = default;

namespace {

// True when folder is the current directory (the same directory entry).
bool IsCurrentDirectory(const std::u16string& folder) {
    std::string native;
    struct stat here, there;
    return ToNativePath(folder, native) == 0 && ::stat(".", &here) == 0 &&
           ::stat(native.c_str(), &there) == 0 && here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

}  // namespace

std::u16string BackupPathIn(const std::u16string& workspaceFolder, const std::u16string& path) {
    if (path.empty() || path.front() == u'/' || workspaceFolder.empty() ||
        IsCurrentDirectory(workspaceFolder))
        return path;
    return PathAppend(workspaceFolder, path);
}

std::u16string TQRDBEngine::InWorkspace(const std::u16string& path) const {
    return BackupPathIn(workspaceFolder, path);
}

HRESULT TQRDBEngine::OpenWorkspace(const std::u16string& folder, std::uint8_t& twelveTablesFound,
                                   WorkspaceUse use) {
    // An error object that an earlier job left to its caller is not this
    // job's: its records must not join the chain of a failure here.
    GetErrorInfo();
    TQComException ex(u"TQRDB::OpenWorkspace", 1);
    return RunComMethod(ex, TQ_HERE, [&] {
        use_ = use;
        // The folder travels as a value: nothing here depends on the current
        // directory, so a job can run on any thread.
        workspaceFolder = folder;
        ex.CheckAt(TQ_HERE, db::OpenDataSource(InWorkspace(u"Workspace.udl"), dataSource,
                                               [&](db::OpenStep step) { ex.Step(OpenStepActivity(step)); }));
        DetectWorkspace(ex, twelveTablesFound);
    });
}

HRESULT TQRDBEngine::OpenWorkspaceOn(ComPtr<db::IDataSource> source, std::uint8_t& twelveTablesFound,
                                     WorkspaceUse use) {
    GetErrorInfo();  // as in OpenWorkspace: an earlier job's error object is not this job's
    TQComException ex(u"TQRDB::OpenWorkspace", 1);
    return RunComMethod(ex, TQ_HERE, [&] {
        use_ = use;
        workspaceFolder.clear();
        dataSource = std::move(source);
        DetectWorkspace(ex, twelveTablesFound);
    });
}

void TQRDBEngine::DetectWorkspace(TQComException& ex, std::uint8_t& twelveTablesFound) {
    std::vector<Variant> values;
    if (SUCCEEDED(
            db::GetDataSourceInfo(dataSource.Get(), {db::DataSourceProperty::DataSourceName}, values)) &&
        !values.empty()) {
        std::u16string name;
        ex.CheckAt(TQ_HERE, VariantToText(values[0], name));
        TracePrintf("Filename = %ls\r\n", name);
    } else {
        ex.Reset();  // the name is only informative
    }

    ex.CheckAt(TQ_HERE, DetectDBMS());
    ex.CheckAt(TQ_HERE, DetectTables(twelveTablesFound));
    // A restore makes a missing overflow table in its transaction, and
    // measures it there.
    if (tablesPresent_[kOverflowTable]) ex.CheckAt(TQ_HERE, DetectDatumEncoding());
}

HRESULT TQRDBEngine::DetectDBMS() {
    TQComException ex(u"TQRDB::DetectDBMS", 1);
    return RunComMethod(ex, TQ_HERE, [&] {
        if (!dataSource) ex.ThrowHr(E_FAIL, u"Datasource not initialised/open");
        std::vector<Variant> values;
        ex.CheckAt(TQ_HERE,
                   db::GetDataSourceInfo(
                       dataSource.Get(),
                       {db::DataSourceProperty::DbmsName, db::DataSourceProperty::DbmsVersion}, values));
        std::u16string name, version;
        if (values.size() > 0) VariantToText(values[0], name);
        if (values.size() > 1) VariantToText(values[1], version);
        TracePrintf("DBMS info: Name=%ls, Version=%ls\r\n", name, version);
        dbmsName = name;
        DbmsKind = DbmsKindFromName(name, DbmsKind);
    });
}

HRESULT TQRDBEngine::DetectTables(std::uint8_t& twelveTablesFound) {
    TQComException ex(u"TQRDB::DetectTables", 1);
    return RunComMethod(ex, TQ_HERE, [&] {
        twelveTablesFound = 0;
        const std::vector<CatalogueTable>& catalogue = TableCatalogue();
        std::vector<bool>& present = tablesPresent_;
        present.assign(catalogue.size(), false);
        if (!dataSource) ex.ThrowHr(E_FAIL, u"Datasource not initialised/open");

        ComPtr<db::ISession> session;
        ex.CheckAt(TQ_HERE, db::OpenSession(dataSource.Get(), session), u"Could not open the database");

        ComPtr<db::IRowset> tables;
        ex.CheckAt(TQ_HERE, db::OpenTablesSchema(session.Get(), tables),
                   u"Could not open database tableset information");

        // Only the end of the list ends the walk: a table counts as missing
        // when the list was read whole and does not name it.
        ex.CheckAt(TQ_HERE,
                   ForEachTableRow(tables.Get(),
                                   [&](const db::TableInfoRow& row) {
                                       if (!IEquals(row.TABLE_TYPE, u"TABLE")) return true;
                                       for (std::size_t i = 0; i < catalogue.size(); ++i) {
                                           if (IEquals(row.TABLE_NAME, catalogue[i].name)) {
                                               present[i] = true;
                                               return true;
                                           }
                                       }
                                       if (IEquals(row.TABLE_NAME, u"tblQAttributes120"))
                                           twelveTablesFound = 1;
                                       return true;
                                   }),
                   u"Could not read database tableset information");

        // An open for a restore leaves the creating to the restore's
        // transaction.
        if (use_ == WorkspaceUse::Backup) CreateMissingTables(ex, session.Get(), false);
        db::CloseRowset(tables);
    });
}

void TQRDBEngine::CreateMissingTables(TQComException& ex, db::ISession* session, bool all) {
    const std::vector<CatalogueTable>& catalogue = TableCatalogue();
    for (std::size_t i = 0; i < catalogue.size() && i < tablesPresent_.size(); ++i) {
        const CatalogueTable& table = catalogue[i];
        if (tablesPresent_[i] || !(all || table.createWhenMissing)) continue;
        TracePrintf("!! TABLE MISSING: %ls\r\n", table.name);
        std::vector<SchemaStatement> statements;
        ex.CheckAt(TQ_HERE, BuildCreateStatements(table, DbmsKind, statements));
        for (const SchemaStatement& s : statements) {
            TracePrintfW(u"%ls", s.sql);
            TracePrintf("\r\n");
            ex.Check(db::ExecuteCommand(session, s.sql, db::RowsetProperties::ChangeInsert));
            if (FAILED(ex.hr)) {
                if (s.kind == SchemaStatement::Kind::CreateTable)
                    ex.ThrowAt(TQ_HERE, u"Could not create the table");
                if (s.kind == SchemaStatement::Kind::PrimaryKey)
                    ex.ThrowAt(TQ_HERE, u"Could not create primary key for table");
                ex.Reset();  // an index that cannot be made is not a reason to stop
            }
        }
        tablesPresent_[i] = true;
    }
}

HRESULT TQRDBEngine::CompleteSchema() {
    TQComException ex(u"TQRDB::CompleteSchema", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        const bool overflowMissing =
            tablesPresent_.size() > kOverflowTable && !tablesPresent_[kOverflowTable];
        ComPtr<db::ISession> session;
        ex.CheckAt(TQ_HERE, db::OpenSession(dataSource.Get(), session), u"Failed to open the database");
        CreateMissingTables(ex, session.Get(), true);
        session = nullptr;
        if (overflowMissing) ex.CheckAt(TQ_HERE, DetectDatumEncoding());
    });
}

}  // namespace tq
