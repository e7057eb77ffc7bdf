// Emptying the workspace tables before a restore, and marking the workspace
// as restored after one.
#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "dataservices/tqdbbackup/tqrdb/stop.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// The tables ClearTables empties, in this order. The stop check runs before each table, so a stop
// can leave the later tables still filled.
const char16_t* const kClearedTables[] = {u"tblQAttributes130", u"tblQDatumOverflow130",
                                          c_strTableDisplayNameToOid, c_strTableOidToClassNames,
                                          c_strTableQDatumBlob};

// A current-form datum holding one string value: "s5:" is the count of the four characters of True
// plus one.
constexpr const char16_t* kRestoredDatum = u"<DS><D><S V=\"s5:True\"/><K/></D></DS>";

}  // namespace

// ClearTables opens a session of its own. A failing EmptyTable or a stop raises, ends the loop,
// and reaches the caller as the HRESULT of RunComMethod.
HRESULT TQRDBEngine::ClearTables() {
    TQComException ex(u"TQRDB::ClearTables", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        ComPtr<db::ISession> session;
        ex.CheckAt(TQ_HERE, db::OpenSession(dataSource.Get(), session), u"Failed to open the database");
        for (const char16_t* table : kClearedTables) {
            ThrowIfStopped(ex);
            ex.CheckAt(TQ_HERE, session->EmptyTable(table));
        }
    });
}

HRESULT TQRDBEngine::AfterRestore() {
    TQComException ex(u"TQRDB::AfterRestore", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        ComPtr<db::ISession> session;
        ex.CheckAt(TQ_HERE, db::OpenSession(dataSource.Get(), session), u"Failed to open the database");

        ComPtr<db::IRowset> rowset;
        ex.CheckAt(TQ_HERE, db::OpenCommandRowset(
                                session.Get(),
                                u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM "
                                u"tblQAttributes130 WHERE Attribute = 'GlobalsClass::EFDate'",
                                db::RowsetProperties::ChangeInsert, db::RowLayout::Attribute, rowset));
        ex.CheckAt(TQ_HERE, db::MoveFirst(rowset.Get()));
        // An empty DatumA in the first EFDate row read leaves the workspace unmarked, with no
        // EFRestore row written.
        if (rowset->AttributeBuffer().DatumA.empty()) {
            db::CloseRowset(rowset);
            return;
        }

        // The UPDATE sets every existing EFRestore row to the restored datum. The second query
        // then checks whether such a row exists.
        ex.CheckAt(TQ_HERE,
                   db::ExecuteCommand(session.Get(),
                                      std::u16string(u"UPDATE tblQAttributes130 SET DatumA = '") +
                                          kRestoredDatum + u"' WHERE Attribute = 'GlobalsClass::EFRestore'"));
        // The first rowset is closed before the same ComPtr takes the EFRestore query.
        db::CloseRowset(rowset);

        ex.CheckAt(TQ_HERE, db::OpenCommandRowset(
                                session.Get(),
                                u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM "
                                u"tblQAttributes130 WHERE Attribute = 'GlobalsClass::EFRestore'",
                                db::RowsetProperties::ChangeInsert, db::RowLayout::Attribute, rowset));
        ex.CheckAt(TQ_HERE, db::MoveFirst(rowset.Get()));
        if (rowset->AttributeBuffer().DatumA.empty()) {
            // The new row takes MaxAID plus one as its AttributeID and is given object 1 and
            // CaseID 0. Raising MaxAID keeps later inserts from reusing that ID.
            ++MaxAID;
            std::string text;
            InsertAttribute(rowset.Get(), 1, u"GlobalsClass::EFRestore", 0, MaxAID,
                            ToUtf8Text(kRestoredDatum, text));
        }
        db::CloseRowset(rowset);
    });
}

}  // namespace tq
