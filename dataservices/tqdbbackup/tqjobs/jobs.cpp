#include "dataservices/tqdbbackup/tqjobs/jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "platform/crt/files.h"
#include "platform/crt/interrupt.h"
#include "platform/ui/userinterface.h"

namespace tq {

const JobTexts kCommandLineJobTexts = {
    u"Unable to find the specified workspace directory",
    u"The workspace that you have selected is a 12 workspace.\nDo you wish to continue?",
};

const JobTexts kWizardJobTexts = {
    u"Unable to change to the specified workspace directory",
    u"The workspace you have selected is a 12 workspace.\nDo you wish to continue?",
};

namespace {

constexpr const char16_t* kOverwriteWarning =
    u"Any data in the specified workspace will be overwritten.\n\nYou should ensure that no users are "
    u"currently logged on to the specified workspace.";

// 0 when path names a folder that can be entered, else why not (errno).
int FolderProblem(const std::u16string& path) {
    std::string native;
    if (const int err = ToNativePath(path, native)) return err;
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return ::access(native.c_str(), X_OK) == 0 ? 0 : errno;
}

void EnterWorkspace(TQComException& ex, const JobRequest& request) {
    if (const int err = FolderProblem(request.workspace)) {
        // The message stays what it always was; the record under it says
        // which folder and why.
        ex.RecordHr(E_FAIL, u"The workspace folder %ls cannot be entered: %hs",
                    VisibleText(request.workspace), std::strerror(err));
        ex.ThrowHrText(E_FAIL, request.texts.directoryError);
    }
}

void OpenWorkspace(TQComException& ex, TQRDB& engine, const JobRequest& request, std::uint8_t& twelve) {
    // A stop that came while the workspace was being opened (a wait for a
    // lock gives up) is reported as the stop.
    const bool backup = request.mode == JobMode::Backup;
    ex.CheckAt(TQ_HERE,
               StoppedJob(engine.OpenWorkspace(request.workspace, twelve,
                                               backup ? WorkspaceUse::Backup : WorkspaceUse::Restore),
                          backup, BackupPathIn(request.workspace, request.file)));
}

}  // namespace

bool CanEnterFolder(const std::u16string& path) {
    return FolderProblem(path) == 0;
}

bool AskUser(const std::u16string& text, unsigned flags) {
    const int yes = (flags & ui::MB_TYPEMASK) == ui::MB_YESNO ? ui::IDYES : ui::IDOK;
    return ui::MessageBox(text, u"", flags) == yes;
}

JobResult RunJobSteps(TQComException& ex, const JobRequest& request, itqJobQuestions& questions) {
    // A signal while the workspace is opened (a wait for another connection's
    // lock) fails the job as one during the backup or the restore does,
    // rather than ending the program where it stands.
    InterruptScope signals;
    JobResult result;
    std::uint8_t twelve = 0;
    if (request.mode == JobMode::Backup) {
        EnterWorkspace(ex, request);
        if (request.file != kStandardStream && FileExists(BackupPathIn(request.workspace, request.file)) &&
            !questions.Confirm(JobQuestion::ReplaceFile,
                               FormatW(u"%s already exists. \nDo you want to replace it?", request.file),
                               ui::MB_YESNO)) {
            result.outcome = JobOutcome::NotConfirmed;
            return result;
        }
        TQRDB engine;
        OpenWorkspace(ex, engine, request, twelve);
        ex.CheckAt(TQ_HERE, engine.SaveBackup(request.file, request.compress));
        result.warnings = engine.BackupWarnings();
        result.sha256 = engine.BackupDigest();
        result.attributes = static_cast<long long>(engine.BackupAttributes());
        result.blobs = static_cast<long long>(engine.BackupBlobs());
        return result;
    }

    if (!questions.Confirm(JobQuestion::OverwriteWorkspace, kOverwriteWarning,
                           ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION)) {
        result.outcome = JobOutcome::NotConfirmed;
        return result;
    }
    EnterWorkspace(ex, request);
    TQRDB engine;
    OpenWorkspace(ex, engine, request, twelve);
    if (twelve && !questions.Confirm(JobQuestion::TwelveWorkspace, request.texts.twelveQuestion,
                                     ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION)) {
        result.outcome = JobOutcome::NotConfirmed;
        return result;
    }
    ex.CheckAt(TQ_HERE, engine.RestoreBackup(request.file));
    return result;
}

}  // namespace tq
