// ODBC connection strings: reading and writing them with ODBC's quoting, the
// translation of a data link into one, and the masking of its secrets.
//
// A data link reaches the ODBC backend in one of three forms:
//   - "Provider=MSDASQL" with the ODBC connection string in "Extended
//     Properties" (or a DSN in "Data Source");
//   - the ODBC keys themselves ("DSN=..." or "Driver=..."), without a provider;
//   - a Windows provider that a workspace copied from Windows names (SQL
//     Server, Oracle, Jet/Access), whose OLE DB keys are translated to the keys
//     of the ODBC driver configured for that DBMS.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dataaccess/datalink.h"

namespace tq::db::odbc {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// Settings naming the ODBC driver used for the translated Windows providers,
// and their defaults.
constexpr const char* kSqlServerDriverSetting = "TQ_ODBC_DRIVER_SQLSERVER";
constexpr const char* kOracleDriverSetting = "TQ_ODBC_DRIVER_ORACLE";
constexpr const char* kAccessDriverSetting = "TQ_ODBC_DRIVER_ACCESS";
constexpr const char16_t* kDefaultSqlServerDriver = u"FreeTDS";
constexpr const char16_t* kDefaultOracleDriver = u"Oracle";
constexpr const char16_t* kDefaultAccessDriver = u"MDBTools";

// Seconds a login may take unless the data link says otherwise
// ("Connect Timeout").
constexpr int kDefaultLoginTimeout = 15;

// Splits "key=value;..." with ODBC's rules: a value in braces may hold ';'
// and '=', and "}}" inside braces stands for one '}'. Keys keep their case;
// blanks around keys and unbraced values are dropped. False with a message
// on unbalanced braces or a pair without '='.
bool ParseConnectionString(std::u16string_view text, Pairs& pairs, std::u16string& error);

// A value as it is written into a connection string: in braces, with '}'
// doubled, when it could otherwise end the pair or be misread.
std::u16string QuoteValue(std::u16string_view value);
std::u16string BuildConnectionString(const Pairs& pairs);

// Case-insensitive look-up in pairs; null when absent.
const std::u16string* FindKey(const Pairs& pairs, std::u16string_view key);

// True for the keys whose values are secrets (PWD, Password, and the
// database password of Jet/Access links).
bool IsSecretOdbcKey(std::u16string_view key);

// Replaces every secret in text by "*****": the value of each secret key
// written as key=value (braced or not), and each literal secret given.
std::u16string MaskSecrets(std::u16string_view text, const std::vector<std::u16string>& secrets);

// What the backend connects with.
struct ConnectTarget {
    Pairs pairs;                          // the ODBC connection string
    std::vector<std::u16string> secrets;  // values to mask wherever text is shown
    int loginTimeoutSeconds = kDefaultLoginTimeout;
};

// Which Windows provider family a Provider value names; None for a provider
// this backend does not serve.
enum class ProviderFamily { None, Msdasql, SqlServer, Oracle, Access };
ProviderFamily FamilyOfProvider(std::u16string_view provider);

// Translates a data link into an ODBC connection. False with a message (never
// holding a secret) for a link this backend cannot use.
bool TranslateDataLink(const InitProperties& properties, ConnectTarget& target, std::u16string& error);

// The driver named by the pairs looks like psqlODBC.
bool NamesPostgresDriver(const Pairs& pairs);

// Adds the psqlODBC options the backend relies on, keeping any the link sets
// itself: a server-side cursor for every result (bounded memory, and other
// statements may run while a result is read), long text reported as long,
// no automatic savepoint per statement (the backend sets its own where a
// failure must not end the transaction), and a connect timeout.
void AddPostgresOptions(Pairs& pairs, int loginTimeoutSeconds);

}  // namespace tq::db::odbc
