#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "platform/crt/heap.h"

int main(int argc, char** argv) {
    // A file grown past the limit (ulimit -f) is a write error the backup
    // reports and cleans up after, not a signal that ends the process.
    ::signal(SIGXFSZ, SIG_IGN);
    // A reader of standard output that goes away (a closed pipe) is a write
    // error the backup reports, not a signal that ends the process silently.
    ::signal(SIGPIPE, SIG_IGN);
    tq::KeepLargeBlocksForReuse();

    const std::string unusable = tq::CheckArguments(argc, argv);
    if (!unusable.empty()) {
        std::fprintf(stderr, "tqdbbackup: %s\n", unusable.c_str());
        return tq::kExitUsage;
    }

    tq::CTQDBBackupApp app;
    int code = tq::kExitFailed;
    try {
        code = app.InitInstance(tq::RebuildCommandLine(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tqdbbackup: unexpected failure: %s\n", e.what());
        code = tq::kExitFailed;
    } catch (...) {
        std::fprintf(stderr, "tqdbbackup: unexpected failure\n");
        code = tq::kExitFailed;
    }
    app.ExitInstance();
    return code;
}
