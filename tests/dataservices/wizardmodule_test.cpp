// The wizard's libraries stay out of unattended runs: the loader's own
// report (LD_DEBUG=files) of every library a run maps shows the core library
// and neither Qt nor the ICU it brings, for every command and for a start
// without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "process.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using test::Has;

TEST(WizardModule, UnattendedRunsLoadNeitherQtNorIcu) {
    test::TempFolder temp;
    const std::string ws = temp / "ws";
    const std::string restored = temp / "restored";
    const std::string file = temp / "ws.tqbkp";
    fixture::GenerateOptions options;
    options.attributes = 200;
    options.blobs = 2;
    options.realistic = true;
    fixture::GenerateWorkspace(ws, options);
    fixture::CreateEmptyWorkspace(restored);

    const struct {
        std::vector<std::string> args;
        int exitCode;
    } runs[] = {
        {{"--version"}, 0},
        {{"--help"}, 0},
        {{"/Backup", "/WorkspaceLocation", ws, "/BackupFileLocation", file}, 0},
        {{"/Verify", "/BackupFileLocation", file}, 0},
        {{"/Restore", "/WorkspaceLocation", restored, "/BackupFileLocation", file, "/IgnoreRestoreWarning",
          "True"},
         0},
        {{"/Nonsense"}, 2},
        // No command and no display: the wizard is not started, so not loaded.
        {{}, 2},
    };
    for (const auto& run : runs) {
        std::vector<std::string> args = {"-u",
                                         "DISPLAY",
                                         "-u",
                                         "WAYLAND_DISPLAY",
                                         "-u",
                                         "QT_QPA_PLATFORM",
                                         "LD_DEBUG=files",
                                         test::BinaryPath()};
        args.insert(args.end(), run.args.begin(), run.args.end());
        const test::ProcessResult r = test::Run("/usr/bin/env", args);
        const std::string what = run.args.empty() ? "(no command)" : run.args[0];
        EXPECT_EQ(r.exitCode, run.exitCode) << what << ": " << r.err;
        // The report is there at all: the core library is named in it.
        EXPECT_TRUE(Has(r.err, "file=libtqcore.so")) << what << ": " << r.err;
        EXPECT_FALSE(Has(r.err, "file=libQt")) << what << ": " << r.err;
        EXPECT_FALSE(Has(r.err, "file=libicu")) << what << ": " << r.err;
        EXPECT_FALSE(Has(r.err, "libtqwizard")) << what << ": " << r.err;
    }
}

}  // namespace
}  // namespace tq
