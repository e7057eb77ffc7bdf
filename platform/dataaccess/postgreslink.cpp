// Which data links the PostgreSQL backend over libpq serves, and what it
// connects with.
//
// A data link reaches that backend in two forms:
//   - "Provider=PostgreSQL;Data Source=host[:port];Location=database;
//      User ID=...;Password=..." (Initial Catalog for Location, Port too);
//   - an ODBC connection string for psqlODBC without a DSN
//     ("Driver={PostgreSQL Unicode};Server=...;Port=...;Database=...;UID=...;
//     PWD=..."), in any form the ODBC backend accepts, as long as it sets
//     nothing beyond what only shapes how ODBC presents the data. Setting
//     TQ_POSTGRES_VIA_ODBC=1 keeps such links on ODBC.
#include <cstdlib>

#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/odbc/odbcconnectionstring.h"
#include "platform/dataaccess/pq/pqparams.h"
#include "platform/dataaccess/providers.h"

namespace tq::db {

namespace {

std::u16string TrimW(std::u16string_view s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
    return std::u16string(s);
}

std::optional<std::u16string> First(const InitProperties& properties,
                                    std::initializer_list<const char16_t*> keys) {
    for (const char16_t* key : keys) {
        const std::optional<std::u16string> v = properties.Get(key);
        if (v && !TrimW(*v).empty()) return TrimW(*v);
    }
    return std::nullopt;
}

const std::u16string* FirstPair(const odbc::Pairs& pairs, std::initializer_list<const char16_t*> keys) {
    for (const char16_t* key : keys) {
        const std::u16string* v = odbc::FindKey(pairs, key);
        if (v && !TrimW(*v).empty()) return v;
    }
    return nullptr;
}

bool IsDigits(std::u16string_view s) {
    if (s.empty()) return false;
    for (char16_t c : s)
        if (c < u'0' || c > u'9') return false;
    return true;
}

int TimeoutOf(const InitProperties& properties) {
    const std::optional<std::u16string> v = First(properties, {u"Connect Timeout"});
    if (!v || !IsDigits(*v) || v->size() > 3) return 15;
    const int seconds = std::stoi(Narrow(*v));
    return seconds <= 0 ? 15 : std::min(seconds, 600);
}

// "host", "host:port" or "host,port".
void SplitHost(std::u16string_view value, pq::ConnectParams& p) {
    const std::size_t sep = value.find_last_of(u",:");
    if (sep != std::u16string_view::npos && IsDigits(value.substr(sep + 1)) &&
        value.find(u':') == value.rfind(u':')) {
        p.host = Narrow(TrimW(value.substr(0, sep)));
        p.port = Narrow(value.substr(sep + 1));
    } else {
        p.host = Narrow(TrimW(value));
    }
}

bool ViaOdbcOnly() {
    const char* v = std::getenv("TQ_POSTGRES_VIA_ODBC");
    return v && *v && std::string(v) != "0";
}

// psqlODBC options that only shape what ODBC shows of the data: the fast
// path has no use for them. Any other option may change the connection
// (SSL, a service file, libpq options) and keeps the link on ODBC.
bool IsPresentationOption(std::u16string_view key) {
    static const char16_t* const kKeys[] = {u"Driver",
                                            u"Server",
                                            u"Servername",
                                            u"Host",
                                            u"Port",
                                            u"Database",
                                            u"DB",
                                            u"UID",
                                            u"Username",
                                            u"User",
                                            u"PWD",
                                            u"Password",
                                            u"SSLmode",
                                            u"UseDeclareFetch",
                                            u"Fetch",
                                            u"Protocol",
                                            u"MaxLongVarcharSize",
                                            u"MaxVarcharSize",
                                            u"ByteaAsLongVarBinary",
                                            u"pqopt",
                                            u"TextAsLongVarchar",
                                            u"UnknownsAsLongVarchar",
                                            u"BoolsAsChar",
                                            u"ReadOnly",
                                            u"UseServerSidePrepare",
                                            u"LFConversion",
                                            u"UpdatableCursors",
                                            u"Debug",
                                            u"CommLog",
                                            u"ConnSettings"};
    for (const char16_t* k : kKeys)
        if (IEquals(key, k)) return true;
    return false;
}

// The values of every "password=..." or "pwd=..." (case ignored, blanks
// around "=", quoted or not) inside text: a libpq connection string typed
// into another key still carries a secret, which no message may show.
void AddEmbeddedSecrets(std::u16string_view text, std::vector<std::u16string>& secrets) {
    std::u16string lower(text);
    for (char16_t& c : lower) c = AsciiLower(c);
    for (std::u16string_view key : {u"password", u"pwd"}) {
        for (std::size_t at = lower.find(key); at != std::u16string::npos; at = lower.find(key, at + 1)) {
            std::size_t i = at + key.size();
            while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
            if (i >= text.size() || text[i] != u'=') continue;
            ++i;
            while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
            std::size_t end = i;
            if (i < text.size() && (text[i] == u'\'' || text[i] == u'"')) {
                const char16_t quote = text[i++];
                end = text.find(quote, i);
                if (end == std::u16string::npos) end = text.size();
            } else {
                while (end < text.size() && text[end] != u' ' && text[end] != u'\t' && text[end] != u';')
                    ++end;
            }
            if (end > i) secrets.emplace_back(text.substr(i, end - i));
        }
    }
}

bool FromOdbc(const InitProperties& properties, pq::ConnectParams& p) {
    odbc::ConnectTarget target;
    std::u16string error;
    if (!odbc::TranslateDataLink(properties, target, error)) return false;
    if (!odbc::NamesPostgresDriver(target.pairs)) return false;
    if (odbc::FindKey(target.pairs, u"DSN") || odbc::FindKey(target.pairs, u"FileDSN")) return false;
    for (const auto& [k, v] : target.pairs) {
        if (!IsPresentationOption(k)) return false;
        // Settings run at login change the session: ODBC keeps them.
        if (IEquals(k, u"ConnSettings") && !TrimW(v).empty()) return false;
        if (IEquals(k, u"pqopt")) {
            // Only the connect timeout the ODBC backend adds itself.
            const std::u16string t = TrimW(v);
            if (!t.empty() && !(IStartsWith(t, u"connect_timeout=") && IsDigits(t.substr(16)))) return false;
        }
    }
    const std::u16string* server = FirstPair(target.pairs, {u"Server", u"Servername", u"Host"});
    const std::u16string* database = FirstPair(target.pairs, {u"Database", u"DB"});
    if (!server || !database) return false;
    p.host = Narrow(TrimW(*server));
    if (const std::u16string* port = FirstPair(target.pairs, {u"Port"})) p.port = Narrow(TrimW(*port));
    p.database = Narrow(TrimW(*database));
    if (const std::u16string* user = FirstPair(target.pairs, {u"UID", u"Username", u"User"}))
        p.user = Narrow(TrimW(*user));
    if (const std::u16string* pwd = FirstPair(target.pairs, {u"PWD", u"Password"})) p.password = Narrow(*pwd);
    if (const std::u16string* ssl = FirstPair(target.pairs, {u"SSLmode"})) p.sslmode = Narrow(TrimW(*ssl));
    p.connectTimeoutSeconds = target.loginTimeoutSeconds;
    p.secrets = target.secrets;
    if (!p.password.empty()) p.secrets.push_back(Widen(p.password));
    for (const auto& [k, v] : target.pairs) AddEmbeddedSecrets(v, p.secrets);
    return true;
}

bool FromDirect(const InitProperties& properties, pq::ConnectParams& p, std::u16string& error) {
    for (const auto& [key, value] : properties.Items()) AddEmbeddedSecrets(value, p.secrets);
    const std::optional<std::u16string> source = First(properties, {u"Data Source", u"Server", u"Host"});
    // A libpq connection string is not a host name: given as one it would
    // reach the server's name lookup whole, and its messages, settings and
    // password with it. The value is not repeated here for the same reason.
    if (source && source->find(u'=') != std::u16string::npos) {
        error =
            u"The data source in the data link is not a host name (it holds '='): give the host, and the "
            u"port, database, user and password in keys of their own (Data Source, Port, Location, "
            u"User ID, Password).";
        return false;
    }
    const std::optional<std::u16string> database =
        First(properties, {u"Location", u"Initial Catalog", u"Database"});
    if (!database) {
        error = u"The data link names no database (Location or Initial Catalog).";
        return false;
    }
    if (source) SplitHost(*source, p);
    if (const std::optional<std::u16string> port = First(properties, {u"Port"})) {
        if (!IsDigits(*port)) {
            error = u"The port in the data link is not a number.";
            return false;
        }
        p.port = Narrow(*port);
    }
    p.database = Narrow(*database);
    if (const std::optional<std::u16string> user = First(properties, {u"User ID", u"UID", u"User"}))
        p.user = Narrow(*user);
    if (const std::optional<std::u16string> pwd = properties.Get(u"Password")) {
        p.password = Narrow(*pwd);
        if (!pwd->empty()) p.secrets.push_back(*pwd);
    }
    if (const std::optional<std::u16string> ssl = First(properties, {u"SSL Mode", u"SSLmode"}))
        p.sslmode = Narrow(*ssl);
    p.connectTimeoutSeconds = TimeoutOf(properties);
    return true;
}

}  // namespace

bool IsPostgresProvider(const InitProperties& properties) {
    const std::optional<std::u16string> provider = properties.Get(u"Provider");
    return provider && (IEquals(TrimW(*provider), u"PostgreSQL") || IEquals(TrimW(*provider), u"libpq"));
}

bool TakesPostgresFastPath(const InitProperties& properties) {
    if (IsPostgresProvider(properties)) return true;
    if (ViaOdbcOnly()) return false;
    pq::ConnectParams p;
    return FromOdbc(properties, p);
}

HRESULT CreatePostgresDataSource(const InitProperties& properties, ComPtr<IDataSource>& dataSource) {
    dataSource = nullptr;
    pq::ConnectParams params;
    std::u16string error;
    const bool ok =
        IsPostgresProvider(properties) ? FromDirect(properties, params, error) : FromOdbc(properties, params);
    if (!ok)
        return ProviderError(
            E_INVALIDARG, IID_IDataInitialize, u"PostgreSQL (libpq)",
            error.empty() ? u"The data link does not name a PostgreSQL server and database." : error);
    return pq::CreateDataSource(std::move(params), dataSource);
}

}  // namespace tq::db
