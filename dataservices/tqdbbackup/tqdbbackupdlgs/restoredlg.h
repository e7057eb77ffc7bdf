// The restore page: which workspace folder, then which backup file.
#pragma once

#include "dataservices/tqdbbackup/tqdbbackupdlgs/stagepage.h"

class QGroupBox;

namespace tq {

class CTQDBRestoreDlg final : public TQStagePage {
  public:
    // folder, file: what the chooser remembers; empty at first.
    CTQDBRestoreDlg(CTQDBBackupOrRestoreDlg* chooser, const QString& folder, const QString& file);

    // Fills the workspace field (the remembered folder, else the workspaces
    // folder of the catalogue); on failure "Next >" is disabled and the error
    // dialog shown.
    void Initialise();

    void OnNext();
    void OnPrevious();
    void OnBtnBrowseRestore();
    void UpdateNext();

  private:
    void ShowStage(int stage);

    QGroupBox* folderGroup_;
    QLineEdit* folder_;
    QPushButton* browseFolder_;
    QGroupBox* fileGroup_;
    QLineEdit* file_;
    QPushButton* browseFile_;
    QPushButton* next_;
};

}  // namespace tq
