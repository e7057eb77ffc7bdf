// Tests against the throwaway PostgreSQL server of scripts/pg.sh, reached
// through psqlODBC. TQ_TEST_PG_CONNECT holds the ODBC connection string; each
// test works in a schema of its own, so tests may run side by side.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/odbc/odbcconnectionstring.h"
#include "platform/dataaccess/providers.h"
#include "platform/dataaccess/streams.h"
#include "support/postgres.h"

namespace tq::db::test {

inline std::string N(const std::u16string& s) {
    return Narrow(s);
}

// Every record text of the thread's error object, joined (and the object
// taken, as a caller would).
inline std::u16string TakeErrorText() {
    ComPtr<ErrorInfo> info = GetErrorInfo();
    if (!info) return {};
    std::u16string text = info->Source() + u"|" + info->Description();
    for (const auto& r : info->Records()) text += u"|" + r.source + u"|" + r.description;
    return text;
}

inline ComPtr<ISequentialStream> StreamOf(const std::u16string& text) {
    std::vector<unsigned char> bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
    return MemoryReadStream::Create(std::move(bytes));
}

inline std::vector<unsigned char> ReadAll(ISequentialStream* stream) {
    std::vector<unsigned char> out;
    EXPECT_EQ(ReadWholeStream(stream, 0, out), S_OK);
    return out;
}

inline std::u16string AsText(const std::vector<unsigned char>& bytes) {
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

inline InitProperties MsdasqlLink(const std::u16string& connect) {
    InitProperties p;
    p.Set(u"Provider", u"MSDASQL");
    p.Set(u"Extended Properties", connect);
    return p;
}

// An initialised data source on the given ODBC connection string, working in
// schema (when given).
inline ComPtr<IDataSource> OpenPostgres(const std::u16string& connect, const std::u16string& schema) {
    ComPtr<IDataSource> ds;
    EXPECT_EQ(CreateOdbcDataSource(MsdasqlLink(connect), ds), S_OK) << N(TakeErrorText());
    if (!ds) return {};
    const HRESULT hr = ds->Initialize();
    EXPECT_EQ(hr, S_OK) << N(TakeErrorText());
    if (FAILED(hr)) return {};
    if (!schema.empty()) {
        ComPtr<ISession> s;
        EXPECT_EQ(OpenSession(ds.Get(), s), S_OK);
        EXPECT_EQ(ExecuteCommand(s.Get(), u"SET search_path TO " + schema), S_OK);
    }
    return ds;
}

// A schema name of the running test's own, so that tests may run side by
// side on one server.
inline std::u16string TestSchemaName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tq_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    return Widen(name.substr(0, 40) + "_" + std::to_string(getpid()));
}

// The workspace tables as the engine creates them on PostgreSQL.
inline const std::vector<std::u16string>& WorkspaceTableSql() {
    static const std::vector<std::u16string> sql = {
        u"CREATE TABLE tblQAttributes130 (OID integer NOT NULL,Attribute varchar(255) NOT NULL,CaseID "
        u"integer "
        u"NOT NULL,DatumA varchar(1800) NULL,DatumB varchar(1800) NULL,AttributeID integer NOT NULL)",
        u"ALTER TABLE tblQAttributes130 ADD PRIMARY KEY (OID,Attribute,CaseID)",
        u"CREATE TABLE tblQDatumOverflow130 (OverflowID integer NOT NULL,InUse smallint NOT NULL,Datum text "
        u"NULL)",
        u"ALTER TABLE tblQDatumOverflow130 ADD PRIMARY KEY (OverflowID)",
        u"CREATE TABLE tblQDatumBlob170 (BlobID integer NOT NULL,InUse smallint NOT NULL,Datum bytea NULL)",
        u"ALTER TABLE tblQDatumBlob170 ADD PRIMARY KEY (BlobID)",
    };
    return sql;
}

class PgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string connect;
        tq::test::FindPostgres(connect);
        if (connect.empty()) return;
        connect_ = Widen(connect);
        std::u16string error;
        ASSERT_TRUE(odbc::ParseConnectionString(connect_, pairs_, error)) << N(error);
        schema_ = TestSchemaName();

        dataSource_ = OpenWith(connect_);
        ASSERT_TRUE(dataSource_);
        ASSERT_EQ(OpenSession(dataSource_.Get(), session_), S_OK);
        Exec(u"DROP SCHEMA IF EXISTS " + schema_ + u" CASCADE");
        Exec(u"CREATE SCHEMA " + schema_);
        Exec(u"SET search_path TO " + schema_);
    }

    void TearDown() override {
        if (!dataSource_) return;
        dataSource_->AbortTransaction();
        GetErrorInfo();
        ExecuteCommand(session_.Get(), u"DROP SCHEMA IF EXISTS " + schema_ + u" CASCADE");
        for (const auto& role : roles_) ExecuteCommand(session_.Get(), u"DROP ROLE IF EXISTS " + role);
        GetErrorInfo();
    }

    // The server's connection string with some keys changed.
    std::u16string ConnectWith(const odbc::Pairs& changes) const {
        odbc::Pairs pairs = pairs_;
        for (const auto& [k, v] : changes) {
            bool found = false;
            for (auto& [pk, pv] : pairs) {
                if (!IEquals(pk, k)) continue;
                pv = v;
                found = true;
            }
            if (!found) pairs.emplace_back(k, v);
        }
        return odbc::BuildConnectionString(pairs);
    }
    std::u16string Password() const { return *odbc::FindKey(pairs_, u"PWD"); }

    // An initialised data source on the given ODBC connection string, in
    // this test's schema.
    ComPtr<IDataSource> OpenWith(const std::u16string& connect) { return OpenPostgres(connect, schema_); }

    // A login role that exists until the end of the test.
    std::u16string MakeRole(const std::u16string& password) {
        const std::u16string role = schema_ + u"_r" + Widen(std::to_string(roles_.size()));
        Exec(u"CREATE ROLE " + role + u" LOGIN PASSWORD '" + password + u"'");
        Exec(u"GRANT USAGE ON SCHEMA " + schema_ + u" TO " + role);
        roles_.push_back(role);
        return role;
    }

    void Exec(const std::u16string& sql) {
        ASSERT_EQ(ExecuteCommand(session_.Get(), sql), S_OK) << N(sql) << "\n" << N(TakeErrorText());
    }

    // One integer from a query, read through the overflow row layout.
    std::int32_t QueryInt(const std::u16string& sql, ISession* session = nullptr) {
        ComPtr<IRowset> r;
        const std::u16string text = u"SELECT (" + sql + u")::integer, 0::smallint, NULL::text";
        EXPECT_EQ(OpenCommandRowset(session ? session : session_.Get(), text.c_str(), RowsetProperties::None,
                                    RowLayout::DatumStream, r),
                  S_OK)
            << N(TakeErrorText());
        if (!r) return -1;
        EXPECT_EQ(MoveNext(r.Get()), S_OK) << N(TakeErrorText());
        const std::int32_t v = r->DatumBuffer().Id;
        CloseRowset(r);
        return v;
    }

    // The workspace tables as the engine creates them on PostgreSQL.
    void CreateAttributeTable() { CreateTable(0); }
    void CreateOverflowTable() { CreateTable(2); }
    void CreateBlobTable() { CreateTable(4); }
    void CreateTable(std::size_t first) {
        Exec(WorkspaceTableSql()[first]);
        Exec(WorkspaceTableSql()[first + 1]);
    }

    std::u16string connect_;
    odbc::Pairs pairs_;
    std::u16string schema_;
    std::vector<std::u16string> roles_;
    ComPtr<IDataSource> dataSource_;
    ComPtr<ISession> session_;
};

}  // namespace tq::db::test
