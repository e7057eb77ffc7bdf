#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"

#include "dataservices/tqdbbackup/tqrdb/engine.h"

namespace tq {

TQRDB::TQRDB() : engine_(std::make_unique<TQRDBEngine>()) {}
TQRDB::~TQRDB() = default;

HRESULT TQRDB::OpenWorkspace(const std::u16string& workspaceFolder, std::uint8_t& twelveTablesFound,
                             WorkspaceUse use) {
    return engine_->OpenWorkspace(workspaceFolder, twelveTablesFound, use);
}

HRESULT TQRDB::SaveBackup(const std::u16string& path) {
    return engine_->SaveBackup(path);
}

HRESULT TQRDB::RestoreBackup(const std::u16string& path) {
    return engine_->RestoreBackup(path);
}

HRESULT TQRDB::VerifyBackup(const std::u16string& path, VerifyReport& report) {
    return engine_->VerifyBackup(path, report);
}

int TQRDB::BackupWarnings() const {
    return engine_->backupWarnings;
}

}  // namespace tq
