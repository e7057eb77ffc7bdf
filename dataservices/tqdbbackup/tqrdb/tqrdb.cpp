/*
 * Implements TQRDB by forwarding every call to the TQRDBEngine it owns, returning the engine's
 * HRESULT unchanged. It also implements StoppedJob, which a caller applies to a step's HRESULT
 * afterwards: a failure that follows a stop request becomes E_ABORT, with a message that says what
 * the stop left behind.
 */
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"

#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "platform/crt/interrupt.h"

namespace tq {

HRESULT StoppedJob(HRESULT hr, bool backup, const std::u16string& path) {
    const int signal = PendingInterrupt();
    // A success, or a failure with no interrupt pending (signal 0), comes back as it was. Only a
    // failed step after a stop is rewritten.
    if (!FAILED(hr) || !signal) return hr;
    GetErrorInfo();  // what the interrupted step said goes
    TQComException ex(nullptr, 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        // What went out on a stream cannot be called back; it ends so that
        // a restore refuses it.
        if (backup && path == kStandardStream)
            ex.ThrowHr(E_ABORT,
                       u"Writing standard output was stopped by %hs; a partial stream was written, which a "
                       u"restore or verify refuses",
                       InterruptName(signal));
        // With backup false the job is a restore, so the last message is the restore's.
        if (backup)
            ex.ThrowHr(E_ABORT, u"Writing %ls was stopped by %hs; the file was not written", path,
                       InterruptName(signal));
        ex.ThrowHr(E_ABORT,
                   u"The restore was stopped by %hs; the workspace stays as it was before the restore",
                   InterruptName(signal));
    });
}

// The engine is the object's only state. The destructor is defaulted here, where TQRDBEngine is a
// complete type, so the unique_ptr can delete it.
TQRDB::TQRDB() : engine_(std::make_unique<TQRDBEngine>()) {}
TQRDB::~TQRDB() = default;

HRESULT TQRDB::OpenWorkspace(const std::u16string& workspaceFolder, std::uint8_t& twelveTablesFound,
                             WorkspaceUse use) {
    return engine_->OpenWorkspace(workspaceFolder, twelveTablesFound, use);
}

HRESULT TQRDB::SaveBackup(const std::u16string& path, bool compress) {
    return engine_->SaveBackup(path, compress);
}

HRESULT TQRDB::RestoreBackup(const std::u16string& path) {
    return engine_->RestoreBackup(path);
}

HRESULT TQRDB::VerifyBackup(const std::u16string& path, VerifyReport& report) {
    return engine_->VerifyBackup(path, report);
}

int TQRDB::BackupWarnings() const {
    return engine_->BackupWarnings();
}

std::string TQRDB::BackupDigest() const {
    return engine_->BackupDigest();
}

std::uint64_t TQRDB::BackupAttributes() const {
    return engine_->BackupAttributes();
}

std::uint64_t TQRDB::BackupBlobs() const {
    return engine_->BackupBlobs();
}

}  // namespace tq
