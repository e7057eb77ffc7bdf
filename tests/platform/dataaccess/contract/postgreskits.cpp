// PostgreSQL in the contract suite, through both of its backends: psqlODBC
// and libpq. Each test gets a schema of its own on the throwaway server of
// scripts/pg.sh; the tables are made through ODBC, the connection under test
// is the backend's own.
#include "backendkit.h"
#include "platform/dataaccess/providers.h"
#include "support/pgfixture.h"

namespace tq::db::contract {
namespace {

// Shared by both PostgreSQL backends: SetUp opens an admin data source with no schema, builds the
// test's schema and its workspace tables through it, and keeps the admin session for TearDown,
// while each subclass supplies only Connect.
class PostgresKit : public BackendKit {
  public:
    void SetUp() override {
        std::string connect;
        tq::test::FindPostgres(connect);
        // With no server found nothing is set up and session_ stays empty, which is what makes
        // TearDown return at once.
        if (connect.empty()) return;
        connect_ = Widen(connect);
        schema_ = test::TestSchemaName();
        admin_ = test::OpenPostgres(connect_, {});
        ASSERT_TRUE(admin_);
        ASSERT_EQ(OpenSession(admin_.Get(), session_), S_OK);
        // Dropping first with CASCADE clears any schema of the same name and everything in it, so
        // CREATE SCHEMA below cannot fail on a leftover.
        Exec(u"DROP SCHEMA IF EXISTS " + schema_ + u" CASCADE");
        Exec(u"CREATE SCHEMA " + schema_);
        // A session-level setting: the tables created next land in the new schema, on this admin
        // session only.
        Exec(u"SET search_path TO " + schema_);
        for (const std::u16string& sql : test::WorkspaceTableSql()) Exec(sql);
    }

    void TearDown() override {
        if (!session_) return;
        // The result is ignored; GetErrorInfo takes whatever error object the drop left, so it
        // cannot be read as the next test's error.
        ExecuteCommand(session_.Get(), u"DROP SCHEMA IF EXISTS " + schema_ + u" CASCADE");
        GetErrorInfo();
    }

    // Both backends report the server's SQLSTATE in brackets.
    std::u16string DuplicateKeyWord() const override { return u"[23505]"; }
    std::u16string SyntaxErrorWord() const override { return u"[42601]"; }

  protected:
    std::u16string connect_;
    std::u16string schema_;

  private:
    // A failed ASSERT here returns from Exec only, not from SetUp, so the remaining statements
    // still run after a failure.
    void Exec(const std::u16string& sql) {
        ASSERT_EQ(ExecuteCommand(session_.Get(), sql), S_OK) << test::N(sql) << "\n"
                                                             << test::N(test::TakeErrorText());
    }

    ComPtr<IDataSource> admin_;
    ComPtr<ISession> session_;
};

class PostgresOdbcKit final : public PostgresKit {
  public:
    ComPtr<IDataSource> Connect() override { return test::OpenPostgres(connect_, schema_); }
};

class PostgresLibpqKit final : public PostgresKit {
  public:
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value; search_path is set through a session that is released on return.
    ComPtr<IDataSource> Connect() override {
        ComPtr<IDataSource> ds;
        EXPECT_EQ(CreatePostgresDataSource(test::MsdasqlLink(connect_), ds), S_OK)
            << test::N(test::TakeErrorText());
        if (!ds) return {};
        EXPECT_EQ(ds->Initialize(), S_OK) << test::N(test::TakeErrorText());
        ComPtr<ISession> s;
        EXPECT_EQ(OpenSession(ds.Get(), s), S_OK);
        EXPECT_EQ(ExecuteCommand(s.Get(), u"SET search_path TO " + schema_), S_OK)
            << test::N(test::TakeErrorText());
        return ds;
    }
    bool QueuesInserts() const override { return true; }
};

[[maybe_unused]] const bool odbcRegistered =
    RegisterBackend("PostgresOdbc", [] { return std::make_unique<PostgresOdbcKit>(); });
[[maybe_unused]] const bool libpqRegistered =
    RegisterBackend("PostgresLibpq", [] { return std::make_unique<PostgresLibpqKit>(); });

}  // namespace
}  // namespace tq::db::contract
