// The throwaway PostgreSQL server of scripts/pg.sh, for the tests that need
// one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tq::test {

// Sets connect to the server's ODBC connection string (TQ_TEST_PG_CONNECT).
// Without a server the calling test is skipped, or fails when the test
// script asked for one (TQ_TEST_PG_REQUIRED); connect stays empty and the
// caller returns.
inline void FindPostgres(std::string& connect) {
    connect.clear();
    const char* value = std::getenv("TQ_TEST_PG_CONNECT");
    if (value && *value) {
        connect = value;
        return;
    }
    if (std::getenv("TQ_TEST_PG_REQUIRED")) FAIL() << "TQ_TEST_PG_CONNECT is not set";
    GTEST_SKIP() << "No PostgreSQL server for this test: start one with\n"
                    "  eval \"$(bash scripts/pg.sh start)\"\n"
                    "then run ctest again from the same shell (scripts/pg.sh stop ends it).";
}

}  // namespace tq::test
