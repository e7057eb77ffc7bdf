// Data links to ODBC connection strings: translation, quoting, masking.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crt/utf.h"
#include "platform/dataaccess/datalink.h"
#include "platform/dataaccess/odbc/odbcconnectionstring.h"
#include "platform/dataaccess/providers.h"

namespace tq::db::odbc {
namespace {

// Narrows UTF-16 so that comparisons and failure messages print as readable text in gtest output.
std::string N(const std::u16string& s) {
    return Narrow(s);
}

InitProperties Parse(const char16_t* init) {
    InitProperties p;
    std::u16string error;
    // A parse failure is reported without stopping the test; the properties are returned as they
    // stand.
    EXPECT_TRUE(ParseInitString(init, p, error)) << N(error);
    return p;
}

// Sets an environment variable for one case's lifetime; a null name makes it do nothing, so cases
// without envName leave the environment alone.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The final 1 overwrites any value already set.
        if (name_) setenv(name_, value, 1);
    }
    ~ScopedEnv() {
        // Unsets rather than restoring whatever value the variable had before.
        if (name_) unsetenv(name_);
    }

  private:
    const char* name_;
};

// With expected and error both null, the translation only has to succeed here; its string is
// checked after the loop.
struct Translation {
    const char16_t* init;
    const char16_t* expected;  // the connection string, or null when refused
    const char16_t* error;     // part of the refusal message
    const char* envName = nullptr;
    const char* envValue = nullptr;
};

// The options a psqlODBC link is given; the expected strings below place them after the link's own
// keys and before pqopt.
constexpr const char16_t* kPgOptions =
    u"UseDeclareFetch=1;Fetch=100;Protocol=7.4-0;MaxLongVarcharSize=1073741823;ByteaAsLongVarBinary=1;";

TEST(OdbcDataLink, TranslatesEveryFormOfLink) {
    const std::u16string pg = kPgOptions;
    const Translation cases[] = {
        {u"Provider=MSDASQL.1;Extended Properties=\"DSN=Workspace;UID=tq;PWD=s3cret\"",
         u"DSN=Workspace;UID=tq;PWD=s3cret;", nullptr},
        {u"Provider=MSDASQL;Data Source=Workspace;User ID=tq;Password=s3cret;Initial Catalog=ws",
         u"DSN=Workspace;Database=ws;UID=tq;PWD=s3cret;", nullptr},
        // The connection string's own keys win over the OLE DB ones.
        {u"Provider=MSDASQL;Extended Properties=\"DSN=A;UID=x\";User ID=y;Password=p", u"DSN=A;UID=x;PWD=p;",
         nullptr},
        {u"DSN=Workspace;UID=tq", u"DSN=Workspace;UID=tq;", nullptr},
        {u"Provider=SQLOLEDB.1;Data Source=srv\\inst;Initial Catalog=ws;User ID=sa;Password=\"a;b}c\"",
         u"Driver={FreeTDS};Server=srv\\inst;Database=ws;UID=sa;PWD={a;b}}c};", nullptr},
        {u"Provider=SQLNCLI11;Data Source=srv,1444;Integrated Security=SSPI",
         u"Driver={FreeTDS};Server=srv;Port=1444;Trusted_Connection=Yes;", nullptr},
        {u"Provider=MSOLEDBSQL;Data Source=srv,1444;Integrated Security=False",
         u"Driver={ODBC Driver 18 for SQL Server};Server=srv,1444;", nullptr, kSqlServerDriverSetting,
         "ODBC Driver 18 for SQL Server"},
        {u"Provider=OraOLEDB.Oracle.1;Data Source=ORCL;User ID=scott;Password=tiger",
         u"Driver={Oracle};DBQ=ORCL;UID=scott;PWD=tiger;", nullptr},
        {u"Provider=MSDAORA;Data Source=ORCL", u"Driver={Oracle 21 ODBC driver};DBQ=ORCL;", nullptr,
         kOracleDriverSetting, "Oracle 21 ODBC driver"},
        {u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\ws\\db.mdb",
         u"Driver={MDBTools};DBQ=C:\\ws\\db.mdb;", nullptr},
        {u"Provider=Microsoft.ACE.OLEDB.12.0;Data Source=db.accdb;Jet OLEDB:Database Password=\"x;y\"",
         u"Driver={MDBTools};DBQ=db.accdb;PWD={x;y};", nullptr},
        // psqlODBC gets the options the backend relies on, unless the link
        // sets them itself.
        {u"Driver={PostgreSQL Unicode};Server=h;Port=5432;Connect Timeout=5", nullptr, nullptr},
        {u"Provider=MSDASQL;Extended Properties=\"Driver={PostgreSQL Unicode};UseDeclareFetch=0;Fetch=50\"",
         nullptr, nullptr},
        // Values never add keys.
        {u"Provider=SQLOLEDB;Data Source=srv;User ID=\"sa;Trusted_Connection=Yes\";Password=\"}{;UID=root\"",
         u"Driver={FreeTDS};Server=srv;UID={sa;Trusted_Connection=Yes};PWD={}}{;UID=root};", nullptr},
        // Refused links.
        {u"Provider=SQLOLEDB;Initial Catalog=ws;Password=hunter22", nullptr, u"no server"},
        {u"Provider=MSDASQL;User ID=x", nullptr, u"neither an ODBC connection string"},
        {u"Provider=MSDASQL;Extended Properties=\"DSN=x;PWD={hunter22\"", nullptr, u"never closed"},
        {u"Provider=SQLite;Data Source=x.db", nullptr, u"not one the ODBC backend serves"},
        {u"Server=h;UID=u", nullptr, u"no provider and no ODBC data source"},
        {u"DSN=x;Bad}Key=1", nullptr, u"cannot be passed"},
    };
    for (const Translation& c : cases) {
        SCOPED_TRACE(N(c.init));
        // Declared inside the loop so the variable is set only while this one case is translated.
        ScopedEnv env(c.envName, c.envValue);
        ConnectTarget target;
        std::u16string error;
        const bool ok = TranslateDataLink(Parse(c.init), target, error);
        // Built even when the translation is refused, so a wrongly accepted link shows what it
        // turned into.
        const std::u16string built = BuildConnectionString(target.pairs);
        if (c.error) {
            EXPECT_FALSE(ok) << N(built);
            EXPECT_NE(error.find(c.error), std::u16string::npos) << N(error);
            // hunter22 is the password in two of the refused links, and no refusal message may
            // carry it.
            EXPECT_EQ(error.find(u"hunter22"), std::u16string::npos) << N(error);
            continue;
        }
        ASSERT_TRUE(ok) << N(error);
        if (c.expected) {
            EXPECT_EQ(N(built), N(c.expected));
        }
    }

    ConnectTarget target;
    std::u16string error;
    // cases[11] is the Driver link with Connect Timeout=5: the timeout comes out as
    // pqopt=connect_timeout=5 and as loginTimeoutSeconds 5, with kPgOptions inserted after Port.
    ASSERT_TRUE(TranslateDataLink(Parse(cases[11].init), target, error));
    EXPECT_EQ(N(BuildConnectionString(target.pairs)),
              N(u"Driver={PostgreSQL Unicode};Server=h;Port=5432;" + pg + u"pqopt=connect_timeout=5;"));
    EXPECT_EQ(target.loginTimeoutSeconds, 5);
    // cases[12] sets UseDeclareFetch=0 and Fetch=50 itself; those stay, only the other three
    // options are added, and connect_timeout is 15 when the link gives none.
    ASSERT_TRUE(TranslateDataLink(Parse(cases[12].init), target, error));
    EXPECT_EQ(N(BuildConnectionString(target.pairs)),
              N(u"Driver={PostgreSQL Unicode};UseDeclareFetch=0;Fetch=50;Protocol=7.4-0;"
                u"MaxLongVarcharSize=1073741823;ByteaAsLongVarBinary=1;pqopt=connect_timeout=15;"));
}

// Provider names match in any case and with a version suffix, but MSDASQLX and a bare
// Microsoft.Jet do not; a link with no provider is served only when it has DSN or Driver, and
// Provider=SQLite refuses even with a DSN.
TEST(OdbcDataLink, KnowsWhichProvidersItServes) {
    const std::pair<const char16_t*, bool> cases[] = {
        {u"Provider=MSDASQL", true},
        {u"Provider=msdasql.1", true},
        {u"Provider=SQLOLEDB.1", true},
        {u"Provider=SQLNCLI10", true},
        {u"Provider=MSOLEDBSQL19", true},
        {u"Provider=OraOLEDB.Oracle", true},
        {u"Provider=MSDAORA.1", true},
        {u"Provider=Microsoft.Jet.OLEDB.4.0", true},
        {u"Provider=Microsoft.ACE.OLEDB.16.0", true},
        {u"DSN=Workspace", true},
        {u"Driver={PostgreSQL Unicode};Server=h", true},
        {u"Provider=SQLite;Data Source=x.db", false},
        {u"Provider=MSDASQLX", false},
        {u"Provider=Microsoft.Jet", false},
        {u"Provider=SQLite;DSN=x", false},
        {u"Data Source=x.db", false},
    };
    for (const auto& [init, served] : cases) EXPECT_EQ(IsOdbcProvider(Parse(init)), served) << N(init);
}

TEST(OdbcConnectionString, QuotedValuesComeBackUnchangedAndAddNoKeys) {
    // Each value holds something the quoting must hide: separators, braces, an equals sign, edge
    // spaces, the empty string and characters outside the BMP.
    const char16_t* values[] = {u";",
                                u"}",
                                u"{",
                                u"}}",
                                u"a;b=c",
                                u" leading",
                                u"x ",
                                u"{x}",
                                u"",
                                u"x}y{z;W=1",
                                u"p\u00e9\U0001F600"};
    for (const char16_t* v : values) {
        // Putting UID after PWD checks that the quoted value neither swallows nor splits the pair
        // that follows it.
        const std::u16string built = BuildConnectionString({{u"PWD", v}, {u"UID", u"u"}});
        Pairs back;
        std::u16string error;
        ASSERT_TRUE(ParseConnectionString(built, back, error)) << N(built) << " " << N(error);
        // Exactly two pairs back proves that no character of the value started a key of its own.
        ASSERT_EQ(back.size(), 2u) << N(built);
        EXPECT_EQ(N(back[0].second), N(v)) << N(built);
        EXPECT_EQ(N(back[1].second), "u");
    }
}

// A malformed string is described by position only: any segment of it may
// be a password typed wrongly.
TEST(OdbcConnectionString, RefusesMalformedStringsShowingNoPartOfThem) {
    // Positions count from 1: in the first text the opening brace is the 11th character, and in
    // the second, 14 is the character just after the closing brace at 13; in the fourth the pairs
    // before the bare word take 66 characters, so it begins at 67.
    const struct {
        const char16_t* text;
        const char16_t* says;
    } bad[] = {
        {u"DSN=x;PWD={TopSecretPw42", u"at position 11 is never closed"},
        {u"DSN=x;PWD={a}TopSecretPw42;", u"after a braced value at position 14"},
        {u"TopSecretPw42", u"the pair that begins at position 1 has no '='"},
        {u"Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=ws;UID=u;TopSecretPw42",
         u"the pair that begins at position 67 has no '='"},
        {u"=TopSecretPw42", u"without a usable key at position 1"},
        {u"DSN=x;{TopSecretPw42}=1", u"without a usable key at position 7"},
    };
    for (const auto& c : bad) {
        Pairs pairs;
        std::u16string error;
        EXPECT_FALSE(ParseConnectionString(c.text, pairs, error)) << N(c.text);
        EXPECT_NE(error.find(c.says), std::u16string::npos) << N(error);
        // Every 4-character window of the 13-character secret, ten in all (k from 0 to 9), must be
        // absent, so not even a fragment of the string leaks.
        for (std::size_t k = 0; k + 4 <= 13; ++k)
            EXPECT_EQ(error.find(std::u16string_view(u"TopSecretPw42").substr(k, 4)), std::u16string::npos)
                << N(error);
    }
}

// Values of PWD or Password, in any case and with spaces round the equals sign, become *****; a
// braced value is taken whole including its ; and doubled braces, and masking stops at a line end.
TEST(OdbcConnectionString, MasksSecrets) {
    const struct {
        const char16_t* text;
        std::vector<std::u16string> secrets;
        const char16_t* expected;
    } cases[] = {
        {u"DRIVER={x};PWD=abc;UID=u", {}, u"DRIVER={x};PWD=*****;UID=u"},
        {u"DSN=x;Password={a;b}}c};UID=u", {}, u"DSN=x;Password=*****;UID=u"},
        {u"pwd = hunter22\nnext line", {}, u"pwd =*****\nnext line"},
        {u"login failed for hunter22 (hunter22)", {u"hunter22"}, u"login failed for ***** (*****)"},
        // Too short to hunt for as bare text; still masked as a value.
        {u"ab cab PWD=ab", {u"ab"}, u"ab cab PWD=*****"},
        {u"password authentication failed", {}, u"password authentication failed"},
    };
    // A listed secret is also masked wherever it appears as bare text, while the word password
    // with no value after it is left alone.
    for (const auto& c : cases) EXPECT_EQ(N(MaskSecrets(c.text, c.secrets)), N(c.expected)) << N(c.text);
}

}  // namespace
}  // namespace tq::db::odbc
