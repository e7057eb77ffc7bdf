// The command-line front end through the real binary.
#include <gtest/gtest.h>

#include "process.h"

namespace tq {
namespace {

TEST(AppCli, HelpAndUnknownCommands) {
    for (const char* help : {"--help", "-h", "/?"}) {
        test::ProcessResult r = test::RunTool({help});
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << help;
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << help;
    }
    for (const char* unknown : {"/Rest", "-Frobnicate", "/home/u/ws"}) {
        test::ProcessResult r = test::RunTool({unknown});
        EXPECT_EQ(r.exitCode, 2) << unknown;
        EXPECT_NE(r.err.find("unknown command"), std::string::npos) << unknown;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << unknown;
    }
}

}  // namespace
}  // namespace tq
