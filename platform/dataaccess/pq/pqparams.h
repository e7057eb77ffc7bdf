// What the PostgreSQL backend connects with, and its entry point.
#pragma once

#include <string>
#include <vector>

#include "platform/dataaccess/dataaccess.h"

namespace tq::db::pq {

struct ConnectParams {
    std::string host;  // empty: the local socket
    std::string port;
    std::string database;
    std::string user;
    std::string password;
    std::string sslmode;
    int connectTimeoutSeconds = 15;
    // Values masked wherever text is shown (the password, as written).
    std::vector<std::u16string> secrets;
};

// The (not yet initialised) data source.
HRESULT CreateDataSource(ConnectParams params, ComPtr<IDataSource>& dataSource);

}  // namespace tq::db::pq
