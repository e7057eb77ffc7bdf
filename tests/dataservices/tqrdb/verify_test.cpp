// The verify of a backup file: what it counts agrees with what a restore of
// the same file stores. (Damaged files are checked against the restore's
// own messages with the restore's table of them.)
#include <gtest/gtest.h>

#include <filesystem>

#include "enginetest.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using test::ErrorText;

TEST(Verify, CountsWhatARestoreStores) {
    struct Case {
        std::uint64_t seed, attributes, blobs;
        std::uint32_t longPercent;
    } cases[] = {{1, 400, 12, 10}, {2, 6000, 0, 1}, {3, 0, 3, 0}};
    for (const Case& c : cases) {
        test::TempFolder temp;
        fixture::GenerateOptions g;
        g.attributes = c.attributes;
        g.longPercent = c.longPercent;
        g.blobs = c.blobs;
        g.blobMax = 9000;
        g.seed = c.seed;
        const fixture::GenerateResult generated = fixture::GenerateWorkspace(temp / "source", g);
        {
            TQRDBEngine engine;
            ASSERT_EQ(test::OpenIn(engine, temp / "source"), S_OK) << ErrorText();
            ASSERT_EQ(engine.SaveBackup(Widen(temp / "b.tqbkp")), S_OK) << ErrorText();
        }
        TQRDBEngine verifier;
        VerifyReport report;
        ASSERT_EQ(verifier.VerifyBackup(Widen(temp / "b.tqbkp"), report), S_OK) << ErrorText();
        EXPECT_EQ(report.version, 131);
        EXPECT_EQ(report.attributes, generated.attributes) << c.seed;
        EXPECT_EQ(report.blobs, generated.blobs) << c.seed;
        EXPECT_EQ(report.blobBytes, generated.blobBytes) << c.seed;
        EXPECT_EQ(report.fileBytes, test::ReadBytes(temp / "b.tqbkp").size());

        fixture::CreateEmptyWorkspace(temp / "target");
        TQRDBEngine restorer;
        ASSERT_EQ(test::OpenIn(restorer, temp / "target"), S_OK) << ErrorText();
        ASSERT_EQ(restorer.RestoreBackup(Widen(temp / "b.tqbkp")), S_OK) << ErrorText();
        fixture::WorkspaceDb db(temp / "target");
        std::uint64_t references = 0;
        for (const auto& r : db.Attributes())
            if (r.DatumA && !r.DatumA->empty() && (*r.DatumA)[0] == u'#') ++references;
        EXPECT_EQ(report.overflowDatums, references) << c.seed;
    }
}

// The fuzzers start from these seeds: each one must be a backup that a
// restore takes whole, or the fuzzers spend their time on refused files.
TEST(Verify, FuzzSeedsAreValidBackups) {
    int seeds = 0;
    for (const char* target : {"reader", "restore"}) {
        for (const auto& entry :
             std::filesystem::directory_iterator(std::string(TQ_FUZZ_CORPUS) + "/" + target)) {
            ++seeds;
            const std::string file = entry.path().string();
            TQRDBEngine verifier;
            VerifyReport report;
            EXPECT_EQ(verifier.VerifyBackup(Widen(file), report), S_OK) << file << ErrorText();
            test::TestWorkspace w;
            fixture::CreateEmptyWorkspace(w.folder, {1000, true});
            TQRDBEngine restorer;
            ASSERT_EQ(test::OpenIn(restorer, w.folder), S_OK) << ErrorText();
            EXPECT_EQ(restorer.RestoreBackup(Widen(file)), S_OK) << file << ErrorText();
        }
    }
    EXPECT_GE(seeds, 2);
}

}  // namespace
}  // namespace tq
