// PostgreSQL through ODBC in the contract suite: a schema of the test's own
// on the throwaway server of scripts/pg.sh.
#include "backendkit.h"
#include "platform/dataaccess/odbc/pgfixture.h"

namespace tq::db::contract {
namespace {

// The same setup as PostgresKit in postgreskits.cpp, for the ODBC backend alone: an admin session
// builds the test's schema and tables, and Connect opens a data source with that schema.
class PostgresOdbcKit final : public BackendKit {
  public:
    void SetUp() override {
        std::string connect;
        tq::test::FindPostgres(connect);
        // No server means no setup; session_ stays empty and TearDown returns at once.
        if (connect.empty()) return;
        connect_ = Widen(connect);
        schema_ = test::TestSchemaName();
        admin_ = test::OpenPostgres(connect_, {});
        ASSERT_TRUE(admin_);
        ASSERT_EQ(OpenSession(admin_.Get(), session_), S_OK);
        Exec(u"DROP SCHEMA IF EXISTS " + schema_ + u" CASCADE");
        Exec(u"CREATE SCHEMA " + schema_);
        // Holds for the admin session only, so the WorkspaceTableSql statements create their
        // tables inside the new schema.
        Exec(u"SET search_path TO " + schema_);
        for (const std::u16string& sql : test::WorkspaceTableSql()) Exec(sql);
    }

    void TearDown() override {
        if (!session_) return;
        ExecuteCommand(session_.Get(), u"DROP SCHEMA IF EXISTS " + schema_ + u" CASCADE");
        // Takes the error object the drop may have left, so it does not reach the next test.
        GetErrorInfo();
    }

    ComPtr<IDataSource> Connect() override { return test::OpenPostgres(connect_, schema_); }

    std::u16string DuplicateKeyWord() const override { return u"[23505]"; }
    std::u16string SyntaxErrorWord() const override { return u"[42601]"; }

  private:
    // A failing ASSERT ends only this helper; SetUp goes on with its next statement.
    void Exec(const std::u16string& sql) {
        ASSERT_EQ(ExecuteCommand(session_.Get(), sql), S_OK) << test::N(sql) << "\n"
                                                             << test::N(test::TakeErrorText());
    }

    std::u16string connect_;
    std::u16string schema_;
    ComPtr<IDataSource> admin_;
    ComPtr<ISession> session_;
};

[[maybe_unused]] const bool registered =
    RegisterBackend("PostgresOdbc", [] { return std::make_unique<PostgresOdbcKit>(); });

}  // namespace
}  // namespace tq::db::contract
