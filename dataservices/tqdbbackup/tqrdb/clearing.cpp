// Emptying the workspace tables before a restore, and marking the workspace
// as restored after one.
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"

namespace tq {

namespace {

const char16_t* const kClearedTables[] = {u"tblQAttributes130", u"tblQDatumOverflow130",
                                          c_strTableDisplayNameToOid, c_strTableOidToClassNames,
                                          c_strTableQDatumBlob};

constexpr const char16_t* kRestoredDatum = u"<DS><D><S V=\"s5:True\"/><K/></D></DS>";

HRESULT ClearTable(db::ISession* session, const char16_t* table) {
    std::u16string sql = u"DELETE FROM ";
    sql += table;
    return db::ExecuteCommand(session, sql, db::RowsetProperties::Delete);
}

}  // namespace

HRESULT TQRDB::ClearTables() {
    TQComException ex(u"TQRDB::ClearTables", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        ComPtr<db::ISession> session;
        ex.Check(db::OpenSession(dataSource.Get(), session));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE, u"Failed to open the database");
        for (const char16_t* table : kClearedTables) {
            ex.Check(ClearTable(session.Get(), table));
            if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        }
    });
}

HRESULT TQRDB::AfterRestore() {
    TQComException ex(u"TQRDB::AfterRestore", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        ComPtr<db::ISession> session;
        ex.Check(db::OpenSession(dataSource.Get(), session));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE, u"Failed to open the database");

        ComPtr<db::IRowset> rowset;
        ex.Check(db::OpenCommandRowset(session.Get(),
                                       u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM "
                                       u"tblQAttributes130 WHERE Attribute = 'GlobalsClass::EFDate'",
                                       db::RowsetProperties::ChangeInsert, db::RowLayout::Attribute, rowset));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        ex.Check(db::MoveFirst(rowset.Get()));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        if (rowset->AttributeBuffer().DatumA.empty()) {
            db::CloseRowset(rowset);
            return;
        }

        ex.Check(db::ExecuteCommand(
            session.Get(), std::u16string(u"UPDATE tblQAttributes130 SET DatumA = '") + kRestoredDatum +
                               u"' WHERE Attribute = 'GlobalsClass::EFRestore'"));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        db::CloseRowset(rowset);

        ex.Check(db::OpenCommandRowset(session.Get(),
                                       u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM "
                                       u"tblQAttributes130 WHERE Attribute = 'GlobalsClass::EFRestore'",
                                       db::RowsetProperties::ChangeInsert, db::RowLayout::Attribute, rowset));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        ex.Check(db::MoveFirst(rowset.Get()));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        if (rowset->AttributeBuffer().DatumA.empty()) {
            ++MaxAID;
            InsertAttribute(rowset.Get(), 1, u"GlobalsClass::EFRestore", 0, MaxAID, kRestoredDatum);
        }
        db::CloseRowset(rowset);
    });
}

}  // namespace tq
