#include <cstdio>
#include <exception>

#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"

int main(int argc, char** argv) {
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
