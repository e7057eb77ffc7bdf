// The data source and sessions of a backend that talks to a database server
// over one connection (ODBC, libpq): one connection serves the data source
// and every session made from it, so that one transaction spans them all.
// The COM surface is the same for every such backend; a backend gives a
// traits class with its connection and the few calls that differ:
//
//   struct Traits {
//       using Connection = ...;  // Connect, Connected, Begin(readOnly), End(commit), Interrupt(),
//                                // Error(hr, iid, text), DataSourceName, DbmsName, DbmsVersion
//       static HRESULT Execute(Connection&, std::u16string_view sql);
//       static std::u16string TableName(const Connection&, std::u16string_view table);
//       static HRESULT CreateCommandRowset(const std::shared_ptr<Connection>&, std::u16string_view sql,
//                                          RowsetProperties, RowLayout, ComPtr<IRowset>&);
//       static HRESULT CreateTablesRowset(const std::shared_ptr<Connection>&, ComPtr<IRowset>&);
//       static HRESULT TakeSkippedRows(Connection&, std::vector<AttributeRow>&);
//   };
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dataaccess/dataaccess.h"

namespace tq::db {

// The largest value one field of a PostgreSQL server holds: 1 GB.
constexpr std::int64_t kServerMaxValueBytes = 1073741823;

template <class Traits>
class ServerSession final : public ISession {
  public:
    using ConnectionPtr = std::shared_ptr<typename Traits::Connection>;
    explicit ServerSession(ConnectionPtr connection) : connection_(std::move(connection)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return AnswerInterface(static_cast<ISession*>(this), iid == IID_IUnknown || iid == IID_IOpenRowset,
                               out);
    }
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override {
        return count_.Release([this] { delete this; });
    }

    HRESULT ExecuteCommand(std::u16string_view sql, RowsetProperties) override {
        if (sql.empty()) return connection_->Error(E_INVALIDARG, IID_ICommand, u"No statement was given.");
        return Traits::Execute(*connection_, sql);
    }

    HRESULT OpenCommandRowset(const char16_t* sql, RowsetProperties properties, RowLayout layout,
                              ComPtr<IRowset>& rowset) override {
        rowset = nullptr;
        const char16_t* text = sql;
        if (!text) {
            if (layout == RowLayout::Attribute) text = kAttributeRowDefaultSql;
            if (layout == RowLayout::DatumStream) text = kOverflowRowDefaultSql;
        }
        if (!text || !*text)
            return connection_->Error(E_INVALIDARG, IID_ICommand,
                                      u"No command text was given for the rowset.");
        return Traits::CreateCommandRowset(connection_, text, properties, layout, rowset);
    }

    HRESULT OpenTableRowset(std::u16string_view table, RowLayout layout, ComPtr<IRowset>& rowset) override {
        rowset = nullptr;
        if (table.empty()) return connection_->Error(DB_E_NOTABLE, IID_IOpenRowset, u"No table was named.");
        return Traits::CreateCommandRowset(connection_,
                                           u"SELECT * FROM " + Traits::TableName(*connection_, table),
                                           RowsetProperties::None, layout, rowset);
    }

    HRESULT OpenTablesSchema(ComPtr<IRowset>& rowset) override {
        rowset = nullptr;
        return Traits::CreateTablesRowset(connection_, rowset);
    }

    HRESULT TakeSkippedRows(std::vector<AttributeRow>& rows) override {
        return Traits::TakeSkippedRows(*connection_, rows);
    }

  private:
    ~ServerSession() = default;
    RefCount count_;
    ConnectionPtr connection_;
};

template <class Traits>
class ServerDataSource final : public IDataSource {
  public:
    using Connection = typename Traits::Connection;
    // target: what the connection is made from.
    template <class Target>
    explicit ServerDataSource(Target target) : connection_(std::make_shared<Connection>(std::move(target))) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return AnswerInterface(static_cast<IDataSource*>(this),
                               iid == IID_IUnknown || iid == IID_IDBInitialize || iid == IID_IDBProperties ||
                                   iid == IID_IDBCreateSession || iid == IID_ITransactionLocal,
                               out);
    }
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override {
        return count_.Release([this] { delete this; });
    }

    HRESULT Initialize() override { return connection_->Connect(); }

    HRESULT GetProperties(const std::vector<DataSourceProperty>& ids, std::vector<Variant>& values) override {
        values.clear();
        if (!connection_->Connected()) return NotInitialized(IID_IDBProperties);
        for (DataSourceProperty id : ids) {
            switch (id) {
                case DataSourceProperty::DataSourceName:
                    values.push_back(Variant::Bstr(connection_->DataSourceName()));
                    break;
                case DataSourceProperty::DbmsName:
                    values.push_back(Variant::Bstr(connection_->DbmsName()));
                    break;
                case DataSourceProperty::DbmsVersion:
                    values.push_back(Variant::Bstr(connection_->DbmsVersion()));
                    break;
                case DataSourceProperty::MaxValueBytes:
                    values.push_back(Variant::I8(kServerMaxValueBytes));
                    break;
            }
        }
        return S_OK;
    }

    HRESULT CreateSession(ComPtr<ISession>& session) override {
        session = nullptr;
        if (!connection_->Connected()) return NotInitialized(IID_IDBCreateSession);
        session = ComPtr<ISession>(new ServerSession<Traits>(connection_));
        return S_OK;
    }

    HRESULT BeginTransaction(bool readOnly) override {
        if (!connection_->Connected()) return NotInitialized(IID_ITransactionLocal);
        return connection_->Begin(readOnly);
    }
    HRESULT CommitTransaction() override {
        if (!connection_->Connected()) return NotInitialized(IID_ITransactionLocal);
        return connection_->End(true);
    }
    HRESULT AbortTransaction() override {
        if (!connection_->Connected()) return NotInitialized(IID_ITransactionLocal);
        return connection_->End(false);
    }
    HRESULT Interrupt() override {
        connection_->Interrupt();
        return S_OK;
    }

  private:
    ~ServerDataSource() = default;
    HRESULT NotInitialized(const IID& iid) const {
        return connection_->Error(E_UNEXPECTED, iid, u"The data source is not initialised.");
    }
    RefCount count_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace tq::db
