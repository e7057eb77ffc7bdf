// The libpq data source and its sessions.
#include "platform/crt/utf.h"
#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

class PqSession final : public ISession {
  public:
    explicit PqSession(ConnectionPtr connection) : connection_(std::move(connection)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IOpenRowset) {
            AddRef();
            *out = static_cast<ISession*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override {
        return count_.Release([this] { delete this; });
    }

    HRESULT ExecuteCommand(std::u16string_view sql, RowsetProperties) override {
        if (sql.empty()) return connection_->Error(E_INVALIDARG, IID_ICommand, u"No statement was given.");
        return connection_->ExecuteStatement(Narrow(sql), IID_ICommand);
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
        return CreateCommandRowset(connection_, text, properties, layout, rowset);
    }

    HRESULT OpenTableRowset(std::u16string_view table, RowLayout layout, ComPtr<IRowset>& rowset) override {
        rowset = nullptr;
        if (table.empty()) return connection_->Error(DB_E_NOTABLE, IID_IOpenRowset, u"No table was named.");
        return CreateCommandRowset(connection_, u"SELECT * FROM " + Widen(Identifier(Narrow(table))),
                                   RowsetProperties::None, layout, rowset);
    }

    HRESULT OpenTablesSchema(ComPtr<IRowset>& rowset) override {
        return CreateTablesRowset(connection_, rowset);
    }

    HRESULT TakeSkippedRows(std::vector<AttributeRow>& rows) override {
        rows.clear();
        const HRESULT hr = connection_->FlushQueues(IID_IRowsetChange);
        if (FAILED(hr)) return hr;
        rows = connection_->TakeSkipped();
        return S_OK;
    }

  private:
    ~PqSession() = default;
    RefCount count_;
    ConnectionPtr connection_;
};

class PqDataSource final : public IDataSource {
  public:
    explicit PqDataSource(ConnectParams params)
        : connection_(std::make_shared<Connection>(std::move(params))) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDBInitialize || iid == IID_IDBProperties ||
            iid == IID_IDBCreateSession || iid == IID_ITransactionLocal) {
            AddRef();
            *out = static_cast<IDataSource*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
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
                    values.push_back(Variant::Bstr(connection_->DatabaseName()));
                    break;
                case DataSourceProperty::DbmsName:
                    values.push_back(Variant::Bstr(u"PostgreSQL"));
                    break;
                case DataSourceProperty::DbmsVersion:
                    values.push_back(Variant::Bstr(connection_->DbmsVersion()));
                    break;
            }
        }
        return S_OK;
    }

    HRESULT CreateSession(ComPtr<ISession>& session) override {
        session = nullptr;
        if (!connection_->Connected()) return NotInitialized(IID_IDBCreateSession);
        session = ComPtr<ISession>(new PqSession(connection_));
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

  private:
    ~PqDataSource() = default;
    HRESULT NotInitialized(const IID& iid) const {
        return connection_->Error(E_UNEXPECTED, iid, u"The data source is not initialised.");
    }
    RefCount count_;
    ConnectionPtr connection_;
};

}  // namespace

}  // namespace tq::db::pq

namespace tq::db::pq {

HRESULT CreateDataSource(ConnectParams params, ComPtr<IDataSource>& dataSource) {
    dataSource = ComPtr<IDataSource>(new PqDataSource(std::move(params)));
    return S_OK;
}

}  // namespace tq::db::pq
