// The SQLite backend in the contract suite: a workspace made by the fixture
// in a temporary folder.
#include <gtest/gtest.h>

#include "backendkit.h"
#include "fixture.h"
#include "support/tempfolder.h"

namespace tq::db::contract {
namespace {

class SqliteKit final : public BackendKit {
  public:
    void SetUp() override { fixture::CreateEmptyWorkspace(Folder()); }

    ComPtr<IDataSource> Connect() override {
        ComPtr<IDataSource> ds;
        EXPECT_EQ(OpenDataSource(Widen(Folder() + "/" + fixture::kDataLinkName), ds), S_OK);
        return ds;
    }

    std::u16string DuplicateKeyWord() const override { return u"UNIQUE constraint failed"; }
    std::u16string SyntaxErrorWord() const override { return u"syntax error"; }

  private:
    std::string Folder() const { return temp_ / "ws"; }

    tq::test::TempFolder temp_;
};

[[maybe_unused]] const bool registered =
    RegisterBackend("SQLite", [] { return std::make_unique<SqliteKit>(); });

}  // namespace
}  // namespace tq::db::contract
