/*
 * Turns a data link's initialisation properties into the key/value pairs of an ODBC connection
 * string, then builds and parses such strings. A link without a Provider passes its keys through
 * almost unchanged; MSDASQL uses its embedded connection string or DSN; SQL Server, Oracle and
 * Jet/ACE providers are mapped to a driver taken from an environment setting. TranslateDataLink
 * collects every secret value in the link, so that error texts and, through MaskSecrets, driver
 * messages can have passwords replaced by asterisks. Values are written back with braces where
 * needed, a doubled '}' inside standing for one, which is the same form ParseConnectionString
 * reads.
 */
#include "platform/dataaccess/odbc/odbcconnectionstring.h"

#include <cstdlib>
#include <iterator>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/keyvaluetext.h"
#include "platform/dataaccess/providers.h"

namespace tq::db::odbc {

namespace {

constexpr const char16_t* kMask = u"*****";

// Shorter secrets are not hunted for as bare text: masking every "ab" of a
// message would make it unreadable, and two letters give nothing away.
constexpr std::size_t kShortestMaskedLiteral = 3;

bool IsAsciiAlnum(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// "name", "name.4.0", "name19": the provider and a version behind it.
bool MatchesProvider(std::u16string_view provider, std::u16string_view name) {
    // For example, "MSDASQL.1" and "SQLNCLI11" match their base names, but "MSDASQLX" does not.
    if (!IStartsWith(provider, name)) return false;
    const std::u16string_view rest = provider.substr(name.size());
    return rest.empty() || rest.front() == u'.' || (rest.front() >= u'0' && rest.front() <= u'9');
}

// The first key that matches decides: if its value is blank, the result is nullopt even when a
// later duplicate holds text.
std::optional<std::u16string> GetNonEmpty(const InitProperties& properties, std::u16string_view key) {
    for (const auto& [k, v] : properties.Items()) {
        if (!IEquals(k, key)) continue;
        std::u16string_view t = TrimKeyValueBlanks(v);
        if (t.empty()) return std::nullopt;
        return std::u16string(t);
    }
    return std::nullopt;
}

std::u16string DriverSetting(const char* variable, const char16_t* fallback) {
    // An environment variable that is unset or blank falls back to the built-in driver name.
    const char* value = std::getenv(variable);
    if (value) {
        std::u16string v(TrimKeyValueBlanks(Widen(value)));
        if (!v.empty()) return v;
    }
    return fallback;
}

void SetIfAbsent(Pairs& pairs, std::u16string_view key, std::u16string value) {
    // FindKey returns the first match, so a key already present (for instance from Extended
    // Properties) is never overridden.
    if (!FindKey(pairs, key)) pairs.emplace_back(std::u16string(key), std::move(value));
}

bool HasDataSourceKey(const Pairs& pairs) {
    return FindKey(pairs, u"DSN") || FindKey(pairs, u"Driver") || FindKey(pairs, u"FileDSN");
}

bool IsTrue(std::u16string_view v) {
    v = TrimKeyValueBlanks(v);
    return IEquals(v, u"SSPI") || IEquals(v, u"true") || IEquals(v, u"yes");
}

// A key taken over from the data link must not be able to change the shape
// of the connection string.
bool IsUsableKey(std::u16string_view key) {
    // Keys with '=' or ';' would split into extra pairs, and braces would open an enclosed value,
    // so all four are refused.
    return !key.empty() && key.find_first_of(u";={}") == std::u16string_view::npos;
}

// A value written in braces in the data link (Driver={PostgreSQL Unicode})
// is already in ODBC form.
std::u16string Unbrace(std::u16string_view v) {
    // Trace for "{a}}b}": 'a' is copied, then '}' is copied and its doubled partner skipped, then
    // 'b' is copied, giving "a}b".
    if (v.size() < 2 || v.front() != u'{' || v.back() != u'}') return std::u16string(v);
    std::u16string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        out += v[i];
        if (v[i] == u'}' && i + 2 < v.size() && v[i + 1] == u'}') ++i;
    }
    return out;
}

// The connect timeout the link asks for, in seconds (1 to 600), or the default.
int LoginTimeoutOf(const InitProperties& properties) {
    const std::optional<std::u16string> v = GetNonEmpty(properties, u"Connect Timeout");
    if (!v) return kDefaultLoginTimeout;
    long seconds = 0;
    for (char16_t c : *v) {
        // Any non-digit makes the whole value fall back to the default; "0" also falls back, and
        // "1000" is capped at 600 once the running total passes 600.
        if (c < u'0' || c > u'9') return kDefaultLoginTimeout;
        seconds = seconds * 10 + (c - u'0');
        if (seconds > 600) return 600;
    }
    return seconds > 0 ? static_cast<int>(seconds) : kDefaultLoginTimeout;
}

void CollectSecrets(const InitProperties& properties, ConnectTarget& target) {
    // Empty and duplicate secrets are left out, so the masking pass searches each text only once.
    auto add = [&](const std::u16string& s) {
        if (s.empty()) return;
        for (const auto& have : target.secrets)
            if (have == s) return;
        target.secrets.push_back(s);
    };
    for (const auto& [k, v] : properties.Items()) {
        if (IsSecretOdbcKey(k) || IsSecretKey(k)) {
            add(v);
            // Both the raw and the unbraced form are recorded, because either one may appear in a
            // driver's message.
            add(Unbrace(v));
        }
        // A connection string inside the link carries its own secrets.
        if (IEquals(k, u"Extended Properties")) {
            Pairs inner;
            std::u16string ignored;
            // A parse failure is ignored here; it is reported by TranslateMsdasql.
            if (ParseConnectionString(v, inner, ignored))
                for (const auto& [ik, iv] : inner)
                    if (IsSecretOdbcKey(ik)) add(iv);
        }
    }
    // Secret values that came in through Extended Properties or direct keys are covered here as
    // well.
    for (const auto& [k, v] : target.pairs)
        if (IsSecretOdbcKey(k)) add(v);
}

bool TranslateDirect(const InitProperties& properties, ConnectTarget& target, std::u16string& error) {
    for (const auto& [k, v] : properties.Items()) {
        // These two keys belong to the data link and are not passed to the driver.
        if (IEquals(k, u"Connect Timeout") || IEquals(k, u"Provider")) continue;
        if (!IsUsableKey(k)) {
            // Not echoed, as no text of a data link is.
            error =
                u"The data link holds a key with a brace ('{' or '}'), which cannot be passed to an ODBC "
                u"driver "
                u"(the key is not shown: it may hold a password).";
            return false;
        }
        // Values are trimmed and unbraced here; BuildConnectionString braces them again as needed.
        target.pairs.emplace_back(k, Unbrace(TrimKeyValueBlanks(v)));
    }
    return true;
}

bool TranslateMsdasql(const InitProperties& properties, ConnectTarget& target, std::u16string& error) {
    if (auto ext = GetNonEmpty(properties, u"Extended Properties")) {
        std::u16string why;
        // Parsed pairs are appended to target.pairs, so the checks below can see the keys the
        // connection string already names.
        if (!ParseConnectionString(*ext, target.pairs, why)) {
            error = u"The ODBC connection string in Extended Properties cannot be read: " + why;
            return false;
        }
    }
    if (!HasDataSourceKey(target.pairs)) {
        auto dsn = GetNonEmpty(properties, u"Data Source");
        if (!dsn) {
            error =
                u"The data link names the ODBC provider but neither an ODBC connection string (Extended "
                u"Properties) nor a data source name (Data Source).";
            return false;
        }
        target.pairs.emplace_back(u"DSN", *dsn);
    }
    if (auto v = GetNonEmpty(properties, u"Initial Catalog")) SetIfAbsent(target.pairs, u"Database", *v);
    if (auto v = GetNonEmpty(properties, u"User ID")) SetIfAbsent(target.pairs, u"UID", *v);
    // The password is not passed through the trimming in GetNonEmpty, so any blanks it holds are
    // kept.
    if (auto v = properties.Get(u"Password"); v && !v->empty() && !FindKey(target.pairs, u"PWD"))
        target.pairs.emplace_back(u"PWD", *v);
    return true;
}

bool TranslateWindowsProvider(ProviderFamily family, const InitProperties& properties, ConnectTarget& target,
                              std::u16string& error) {
    const std::optional<std::u16string> dataSource = GetNonEmpty(properties, u"Data Source");
    std::u16string driver;
    switch (family) {
        case ProviderFamily::SqlServer: {
            driver = DriverSetting(kSqlServerDriverSetting, kDefaultSqlServerDriver);
            if (!dataSource) {
                error = u"The data link names a SQL Server provider but no server (Data Source).";
                return false;
            }
            target.pairs.emplace_back(u"Driver", driver);
            // "host,port" is SQL Server's way of naming a port; FreeTDS wants
            // it as a key of its own.
            const std::size_t comma = dataSource->rfind(u',');
            // The split happens only for FreeTDS drivers and at the last comma: "db1, 1433"
            // becomes Server=db1 and Port=1433.
            if (comma != std::u16string::npos && IStartsWith(driver, u"FreeTDS")) {
                target.pairs.emplace_back(u"Server",
                                          std::u16string(TrimKeyValueBlanks(dataSource->substr(0, comma))));
                target.pairs.emplace_back(u"Port",
                                          std::u16string(TrimKeyValueBlanks(dataSource->substr(comma + 1))));
            } else {
                target.pairs.emplace_back(u"Server", *dataSource);
            }
            if (auto v = GetNonEmpty(properties, u"Initial Catalog"))
                target.pairs.emplace_back(u"Database", *v);
            break;
        }
        case ProviderFamily::Oracle:
            driver = DriverSetting(kOracleDriverSetting, kDefaultOracleDriver);
            if (!dataSource) {
                error = u"The data link names an Oracle provider but no database (Data Source).";
                return false;
            }
            target.pairs.emplace_back(u"Driver", driver);
            target.pairs.emplace_back(u"DBQ", *dataSource);
            break;
        case ProviderFamily::Access:
            driver = DriverSetting(kAccessDriverSetting, kDefaultAccessDriver);
            if (!dataSource) {
                error = u"The data link names a Jet/Access provider but no database file (Data Source).";
                return false;
            }
            target.pairs.emplace_back(u"Driver", driver);
            target.pairs.emplace_back(u"DBQ", *dataSource);
            break;
        default:
            return false;
    }
    if (auto v = GetNonEmpty(properties, u"User ID")) target.pairs.emplace_back(u"UID", *v);
    std::optional<std::u16string> password = properties.Get(u"Password");
    if (family == ProviderFamily::Access) {
        // For Jet/Access, a non-empty database password takes the place of Password.
        if (auto v = properties.Get(u"Jet OLEDB:Database Password"); v && !v->empty()) password = v;
    }
    if (password && !password->empty()) target.pairs.emplace_back(u"PWD", *password);
    if (family == ProviderFamily::SqlServer) {
        // "SSPI", "true" or "yes", in any case, turns on Trusted_Connection.
        if (auto v = properties.Get(u"Integrated Security"); v && IsTrue(*v))
            target.pairs.emplace_back(u"Trusted_Connection", u"Yes");
    }
    return true;
}

}  // namespace

bool ParseConnectionString(std::u16string_view s, Pairs& pairs, std::u16string& error) {
    static constexpr KeyValueSyntax kSyntax{
        u"{",
        u"}",
        u"{}",
        false,
        u"the brace that opens a value at position %llu is never closed.",
        u"unexpected text after a braced value at position %llu.",
        u"a pair without a usable key at position %llu.",
    };
    Pairs read;
    // Reading into a separate vector leaves pairs untouched on failure; on success the new pairs
    // are appended, not replaced.
    if (!ReadKeyValueText(s, kSyntax, read, error)) return false;
    pairs.insert(pairs.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}

namespace {
// Every '}' is doubled: "a}b" becomes "{a}}b}", which Unbrace and ReadKeyValueText turn back into
// "a}b".
std::u16string Brace(std::u16string_view value) {
    std::u16string out(1, u'{');
    for (char16_t c : value) {
        out += c;
        if (c == u'}') out += u'}';
    }
    out += u'}';
    return out;
}
}  // namespace

std::u16string QuoteValue(std::u16string_view value) {
    // Braces are added only when the value holds ';', '{' or '}', or has a blank at either end.
    return NeedsEnclosing(value, u";{}") ? Brace(value) : std::u16string(value);
}

std::u16string BuildConnectionString(const Pairs& pairs) {
    std::u16string out;
    for (const auto& [k, v] : pairs) {
        out += k;
        out += u'=';
        // Driver names are braced by custom, blanks and all.
        out += IEquals(k, u"Driver") ? Brace(v) : QuoteValue(v);
        out += u';';
    }
    return out;
}

const std::u16string* FindKey(const Pairs& pairs, std::u16string_view key) {
    for (const auto& [k, v] : pairs)
        if (IEquals(k, key)) return &v;
    return nullptr;
}

// Blanks around the key are ignored, so " PWD " counts as a secret key.
bool IsSecretOdbcKey(std::u16string_view key) {
    key = TrimKeyValueBlanks(key);
    return IEquals(key, u"PWD") || IEquals(key, u"Password") || IEquals(key, u"Jet OLEDB:Database Password");
}

std::u16string MaskSecrets(std::u16string_view text, const std::vector<std::u16string>& secrets) {
    // Values written as key=value: everything up to the end of the pair.
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t keyLength = 0;
        // The key must start a word: "MyPWD=x" is not matched by this pass, while "PWD=x" is.
        const bool boundary = i == 0 || !IsAsciiAlnum(text[i - 1]);
        if (boundary) {
            for (std::u16string_view key : {std::u16string_view(u"Password"), std::u16string_view(u"PWD")}) {
                if (IStartsWith(text.substr(i), key)) {
                    keyLength = key.size();
                    break;
                }
            }
        }
        std::size_t j = i + keyLength;
        while (keyLength && j < text.size() && IsKeyValueBlank(text[j])) ++j;
        if (!keyLength || j >= text.size() || text[j] != u'=') {
            out += text[i++];
            continue;
        }
        // Trace for "UID=x;PWD= {se;cret};": "PWD=" is copied, the blank and the braced value are
        // consumed, "*****" is appended, and the scan resumes at ';', giving "UID=x;PWD=*****;".
        out.append(text.substr(i, j + 1 - i));
        j++;
        while (j < text.size() && IsKeyValueBlank(text[j])) ++j;
        if (j < text.size() && text[j] == u'{') {
            ++j;
            while (j < text.size()) {
                if (text[j] == u'}') {
                    if (j + 1 < text.size() && text[j + 1] == u'}') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
        } else {
            while (j < text.size() && text[j] != u';' && text[j] != u'\n' && text[j] != u'\r') ++j;
        }
        out += kMask;
        i = j;
    }
    // And the secrets themselves wherever else they show.
    for (const std::u16string& secret : secrets) {
        if (secret.size() < kShortestMaskedLiteral) continue;
        std::size_t at = 0;
        // Matching is exact and case-sensitive. The search resumes just past the inserted mask, so
        // the asterisks are never searched again.
        while ((at = out.find(secret, at)) != std::u16string::npos) {
            out.replace(at, secret.size(), kMask);
            at += 5;
        }
    }
    return out;
}

ProviderFamily FamilyOfProvider(std::u16string_view provider) {
    provider = TrimKeyValueBlanks(provider);
    if (MatchesProvider(provider, u"MSDASQL")) return ProviderFamily::Msdasql;
    if (MatchesProvider(provider, u"SQLOLEDB") || MatchesProvider(provider, u"MSOLEDBSQL") ||
        MatchesProvider(provider, u"SQLNCLI"))
        return ProviderFamily::SqlServer;
    if (MatchesProvider(provider, u"OraOLEDB.Oracle") || MatchesProvider(provider, u"MSDAORA"))
        return ProviderFamily::Oracle;
    if (MatchesProvider(provider, u"Microsoft.Jet.OLEDB") ||
        MatchesProvider(provider, u"Microsoft.ACE.OLEDB"))
        return ProviderFamily::Access;
    return ProviderFamily::None;
}

bool TranslateDataLink(const InitProperties& properties, ConnectTarget& target, std::u16string& error) {
    // The target is reset first, so a reused ConnectTarget keeps nothing from an earlier link.
    target = ConnectTarget();
    error.clear();
    target.loginTimeoutSeconds = LoginTimeoutOf(properties);
    const std::optional<std::u16string> provider = GetNonEmpty(properties, u"Provider");
    bool ok = false;
    if (!provider) {
        bool named = false;
        for (const auto& [k, v] : properties.Items())
            named = named || IEquals(k, u"DSN") || IEquals(k, u"Driver") || IEquals(k, u"FileDSN");
        if (!named) {
            error = u"The data link names no provider and no ODBC data source (DSN or Driver).";
            return false;
        }
        ok = TranslateDirect(properties, target, error);
    } else {
        const ProviderFamily family = FamilyOfProvider(*provider);
        if (family == ProviderFamily::None) {
            error =
                FormatW(u"The provider '%ls' is not one the ODBC backend serves.", VisibleText(*provider));
            return false;
        }
        ok = family == ProviderFamily::Msdasql ? TranslateMsdasql(properties, target, error)
                                               : TranslateWindowsProvider(family, properties, target, error);
    }
    // Secrets are collected even after a failure, so that the error text, which may quote values,
    // is masked before it is returned.
    CollectSecrets(properties, target);
    if (!ok) {
        error = MaskSecrets(error, target.secrets);
        // After a failure, no partial pairs are left in the target.
        target.pairs.clear();
        return false;
    }
    // Each option is added only if absent, so values written in the link itself take precedence.
    if (NamesPostgresDriver(target.pairs)) AddPostgresOptions(target.pairs, target.loginTimeoutSeconds);
    return true;
}

bool NamesPostgresDriver(const Pairs& pairs) {
    const std::u16string* driver = FindKey(pairs, u"Driver");
    if (!driver) return false;
    std::u16string lower;
    // The Driver value is lowercased in ASCII before the search, so "{PostgreSQL Unicode}" and
    // "psqlODBC" both match.
    for (char16_t c : *driver) lower += AsciiLower(c);
    return lower.find(u"postgres") != std::u16string::npos || lower.find(u"psqlodbc") != std::u16string::npos;
}

void AddPostgresOptions(Pairs& pairs, int loginTimeoutSeconds) {
    SetIfAbsent(pairs, u"UseDeclareFetch", u"1");
    SetIfAbsent(pairs, u"Fetch", u"100");
    SetIfAbsent(pairs, u"Protocol", u"7.4-0");
    SetIfAbsent(pairs, u"MaxLongVarcharSize", u"1073741823");
    SetIfAbsent(pairs, u"ByteaAsLongVarBinary", u"1");
    // The driver's connect timeout follows the one the link asked for, or the default.
    SetIfAbsent(pairs, u"pqopt", FormatW(u"connect_timeout=%d", loginTimeoutSeconds));
}

}  // namespace tq::db::odbc

namespace tq::db {

bool IsOdbcProvider(const InitProperties& properties) {
    for (const auto& [k, v] : properties.Items()) {
        if (!IEquals(k, u"Provider")) continue;
        // The first Provider key with a non-blank value decides; a blank provider falls through to
        // the check for DSN, Driver and FileDSN.
        std::u16string_view p = v;
        while (!p.empty() && (p.front() == u' ' || p.front() == u'\t')) p.remove_prefix(1);
        if (!p.empty()) return odbc::FamilyOfProvider(p) != odbc::ProviderFamily::None;
    }
    for (const auto& [k, v] : properties.Items())
        if (IEquals(k, u"DSN") || IEquals(k, u"Driver") || IEquals(k, u"FileDSN")) return true;
    return false;
}

}  // namespace tq::db
