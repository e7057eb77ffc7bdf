/*
 * Keeps the record of one unattended job and writes it as a summary line at the end. The flow
 * opens the summary before the job runs, fills Job() while the job runs, and calls Finish last.
 * Finish stamps the exit code and the seconds since construction. Without a summary target, Finish
 * only returns the code.
 */
#include "dataservices/tqdbbackup/tqdbbackup/jobreport.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/files.h"
#include "platform/crt/utf.h"

namespace tq {

JobReport::JobReport(std::string command) : start_(std::chrono::steady_clock::now()) {
    job_.command = std::move(command);
}

int JobReport::OpenSummary(const std::u16string& target, bool backupToStandardOutput) {
    if (target.empty()) return 0;
    if (target == u"-" && backupToStandardOutput)
        return UsageError(
            "/Summary - would write the summary into the backup on standard output; name a file for it");
    if (const int err = writer_.Open(target)) {
        std::fprintf(stderr, "tqdbbackup: cannot write the summary to %s: %s\n", Narrow(target).c_str(),
                     std::strerror(err));
        std::fflush(stderr);
        return kExitFailed;
    }
    return 0;
}

void JobReport::SetError(const TQComException& ex) {
    job_.error = Narrow(MakeErrorDialogTexts(ex).message);
}

int JobReport::Finish(int code) {
    if (!writer_.IsOpen()) return code;
    job_.exitCode = code;
    job_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (const int err = writer_.Write(job_)) {
        std::fprintf(stderr, "tqdbbackup: cannot write the summary: %s\n", std::strerror(err));
        std::fflush(stderr);
        // A successful run becomes a failure when its line is lost, while a failed run keeps its
        // own code.
        return code == kExitDone || code == kExitWarnings ? kExitFailed : code;
    }
    return code;
}

long long FileSizeOrUnknown(const std::u16string& path) {
    std::string native;
    struct stat st;
    // Only a regular file has a size here. A folder, a device, "-", a path that cannot be
    // converted and a path stat cannot read all give -1.
    if (path == u"-" || ToNativePath(path, native) != 0 || ::stat(native.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

}  // namespace tq
