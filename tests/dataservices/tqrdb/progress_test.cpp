// What the engine reports to the progress sink: a backup counts rows against
// the rows of the workspace, a restore bytes of the file against its size.
#include <gtest/gtest.h>

#include <filesystem>

#include "enginetest.h"
#include "platform/ui/progress.h"

namespace tq {
namespace {

using test::ErrorText;
using test::OpenIn;

struct Recorded {
    std::string what;
    ui::ProgressUnit unit = ui::ProgressUnit::Rows;
    std::uint64_t total = 0;
    std::vector<std::uint64_t> updates;
    bool ended = false;
};

class RecordingProgress final : public ui::itqProgress {
  public:
    RecordingProgress() { ui::SetCurrentProgress(this); }
    ~RecordingProgress() override { ui::SetCurrentProgress(nullptr); }
    void Begin(std::u16string_view what, ui::ProgressUnit unit, std::uint64_t total) override {
        jobs.push_back({Narrow(what), unit, total, {}, false});
    }
    void Update(std::uint64_t done) override { jobs.back().updates.push_back(done); }
    void End() override { jobs.back().ended = true; }
    std::vector<Recorded> jobs;
};

TEST(EngineProgress, BackupCountsRowsAndRestoreCountsBytesOfTheFile) {
    test::TestWorkspace w;
    fixture::GenerateOptions g;
    g.attributes = 200;
    g.longPercent = 10;
    g.blobs = 7;
    fixture::GenerateWorkspace(w.folder, g);
    const std::string file = w.temp / "b.tqbkp";
    {
        RecordingProgress progress;
        TQRDBEngine engine;
        ASSERT_EQ(OpenIn(engine, w.folder), S_OK) << ErrorText();
        ASSERT_EQ(engine.SaveBackup(Widen(file)), S_OK) << ErrorText();
        ASSERT_EQ(progress.jobs.size(), 1u);
        const Recorded& job = progress.jobs[0];
        EXPECT_EQ(job.what, "Backup");
        EXPECT_EQ(job.unit, ui::ProgressUnit::Rows);
        EXPECT_EQ(job.total, 207u);
        ASSERT_EQ(job.updates.size(), 207u);
        EXPECT_EQ(job.updates.front(), 1u);
        EXPECT_EQ(job.updates.back(), 207u);
        EXPECT_TRUE(job.ended);
    }

    fixture::CreateEmptyWorkspace(w.temp / "target");
    RecordingProgress progress;
    TQRDBEngine engine;
    ASSERT_EQ(OpenIn(engine, w.temp / "target"), S_OK) << ErrorText();
    ASSERT_EQ(engine.RestoreBackup(Widen(file)), S_OK) << ErrorText();
    ASSERT_FALSE(progress.jobs.empty());
    const Recorded& job = progress.jobs.back();
    EXPECT_EQ(job.unit, ui::ProgressUnit::Bytes);
    EXPECT_EQ(job.total, std::filesystem::file_size(file));
    ASSERT_FALSE(job.updates.empty());
    EXPECT_TRUE(std::is_sorted(job.updates.begin(), job.updates.end()));
    EXPECT_EQ(job.updates.back(), job.total);
    EXPECT_TRUE(job.ended);
}

}  // namespace
}  // namespace tq
