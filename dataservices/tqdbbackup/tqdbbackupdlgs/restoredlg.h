// The restore page: which workspace folder, then which backup file.
#pragma once

#include "dataservices/tqdbbackup/tqdbbackupdlgs/stagepage.h"

namespace tq {

class CTQDBRestoreDlg final : public TQStagePage {
  public:
    // folder, file: what the chooser remembers; empty at first.
    CTQDBRestoreDlg(CTQDBBackupOrRestoreDlg* chooser, const QString& folder, const QString& file);

    // Fills the workspace field (the remembered folder, else the workspaces
    // folder of the catalogue); on failure "Next >" is disabled and the error
    // dialog shown.
    void Initialise();

    void OnNext() override;
    void OnPrevious() override;
    void OnBtnBrowseRestore();
    void UpdateNext();

  private:
    void StageShown() override;

    QLineEdit* folder_;
};

}  // namespace tq
