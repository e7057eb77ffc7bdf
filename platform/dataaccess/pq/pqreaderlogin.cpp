// Reader connections: each logs in as the transaction's connection did and
// joins the snapshot its read-only transaction exported.
//
// A login costs tens of milliseconds of round trips and password hashing on
// both sides, and a backup wants two readers at once from its first read on
// (the attribute walk, and the long values looked up beside it). So when a
// read-only transaction begins, a thread logs the two in, one after the
// other as before, while this connection asks the server about the tables;
// the first reads then find their readers ready or nearly so. One after the
// other, not at once: where the server allows one more connection only (a
// role's connection limit), two logins at once may both be refused, where
// one alone is let in.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

constexpr int kReadersAhead = 2;

}  // namespace

// The options the connection was made with, the password among them (libpq
// keeps it for the connection's life), with the snapshot and search path a
// reader takes on; wiped when the last login is done with them.
struct Connection::ReaderLogin {
    std::vector<std::string> keys, values;
    std::string snapshot, searchPath;
    ~ReaderLogin() {
        for (std::string& v : values) std::fill(v.begin(), v.end(), '\0');
    }
};

std::shared_ptr<const Connection::ReaderLogin> Connection::ReaderLoginNow() const {
    PQconninfoOption* options = PQconninfo(conn_);
    if (!options) return nullptr;
    auto login = std::make_shared<ReaderLogin>();
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        login->keys.emplace_back(o->keyword);
        login->values.emplace_back(o->val);
        if (std::strcmp(o->keyword, "password") == 0) std::memset(o->val, 0, std::strlen(o->val));
    }
    PQconninfoFree(options);
    login->snapshot = snapshot_;
    login->searchPath = searchPath_;
    return login;
}

PGconn* Connection::LogInReader(const ReaderLogin& login) {
    std::vector<const char*> keys, values;
    for (std::size_t i = 0; i < login.keys.size(); ++i) {
        keys.push_back(login.keys[i].c_str());
        values.push_back(login.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* reader = PQconnectdbParams(keys.data(), values.data(), 0);
    if (reader && PQstatus(reader) == CONNECTION_OK) {
        Cancellable(reader);
        KeepIdleTransactions(reader);
        const std::string begin =
            "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET TRANSACTION SNAPSHOT '" + login.snapshot +
            "'";
        Result r(PQexec(reader, begin.c_str()));
        const char* path = login.searchPath.c_str();
        Result set(PQexecParams(reader, "SELECT pg_catalog.set_config('search_path', $1, false)", 1, nullptr,
                                &path, nullptr, nullptr, 0));
        if (r && PQresultStatus(r.Get()) == PGRES_COMMAND_OK && set &&
            PQresultStatus(set.Get()) == PGRES_TUPLES_OK)
            return reader;
    }
    Finish(reader);
    return nullptr;
}

void Connection::StartReaderLogins() {
    if (noReaders_) return;
    const std::shared_ptr<const ReaderLogin> login = ReaderLoginNow();
    if (!login) return;
    auto promises = std::make_shared<std::vector<std::promise<PGconn*>>>(kReadersAhead);
    for (std::promise<PGconn*>& p : *promises) loggingIn_.push_back(p.get_future());
    try {
        loginThread_ = std::thread([this, login, promises] {
            // A login the server refused says the next would be refused too.
            bool refused = false;
            for (std::promise<PGconn*>& p : *promises) {
                PGconn* reader = refused ? nullptr : LogInReader(*login);
                refused = reader == nullptr;
                p.set_value(reader);
            }
        });
    } catch (const std::system_error&) {
        loggingIn_.clear();  // no thread to be had: the readers log in when they are wanted
    }
}

PGconn* Connection::NewReader() {
    // None after a refusal: the caller makes no more readers in this
    // transaction, and the logins after it were not tried.
    if (!loggingIn_.empty()) {
        PGconn* reader = loggingIn_.front().get();
        loggingIn_.erase(loggingIn_.begin());
        return reader;
    }
    const std::shared_ptr<const ReaderLogin> login = ReaderLoginNow();
    return login ? LogInReader(*login) : nullptr;
}

void Connection::CloseReaders() {
    for (std::future<PGconn*>& login : loggingIn_)
        if (PGconn* reader = login.get()) Finish(reader);
    loggingIn_.clear();
    if (loginThread_.joinable()) loginThread_.join();
    for (PGconn* reader : readers_) Finish(reader);
    readers_.clear();
}

}  // namespace tq::db::pq
