// One backend of the data access layer under the contract suite
// (contract_test.cpp): a fresh database with the workspace tables for each
// test, and the words its error records use where the contract leaves the
// text to the backend.
//
// A backend joins the suite with a kit of its own and one line in the kit's
// file, e.g.
//   [[maybe_unused]] const bool registered = RegisterBackend("SQLite", [] { return
//   std::make_unique<SqliteKit>(); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataaccess/dataaccess.h"

namespace tq::db::contract {

class BackendKit {
  public:
    virtual ~BackendKit() = default;

    // Makes a fresh database holding tblQAttributes130, tblQDatumOverflow130
    // (long text Datum) and tblQDatumBlob170 (binary Datum), all empty, as
    // the engine creates them on this DBMS. A backend whose server is not at
    // hand skips the test (or fails it when the test script asked for it).
    virtual void SetUp() = 0;
    virtual void TearDown() {}

    // A new initialised data source on that database: a connection of its
    // own at every call.
    virtual ComPtr<IDataSource> Connect() = 0;

    // Text that the backend's record of a duplicate key, and of a statement
    // with a syntax error, carries.
    virtual std::u16string DuplicateKeyWord() const = 0;
    virtual std::u16string SyntaxErrorWord() const = 0;

    // Whether insert rowsets queue their rows in a transaction and write
    // them in bulk, so that a repeated attribute key is handed out by
    // ISession::TakeSkippedRows instead of refused by InsertRow.
    virtual bool QueuesInserts() const { return false; }
};

using KitFactory = std::function<std::unique_ptr<BackendKit>()>;

// Adds a backend to the suite under a name (letters and digits: it becomes
// part of the test names). Returns true, for use in a static initialiser.
bool RegisterBackend(std::string name, KitFactory make);

// The registered backends' names, and a fresh kit of one of them.
std::vector<std::string> BackendNames();
std::unique_ptr<BackendKit> MakeKit(const std::string& name);

}  // namespace tq::db::contract
