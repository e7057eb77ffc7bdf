// The backup page: which workspace (a name from the catalogue), then which
// backup file.
#pragma once

#include <vector>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/stagepage.h"

class QComboBox;

namespace tq {

class CTQDBBackupDlg final : public TQStagePage {
  public:
    CTQDBBackupDlg(CTQDBBackupOrRestoreDlg* chooser, int listPosition);

    // Loads the catalogue and proposes the backup file; on failure "Next >"
    // is disabled and the error dialog shown.
    void Initialise();

    void OnNext() override;
    void OnPrevious() override;
    void OnSelection(int index);
    void OnFileChanged(const QString& text);

    const std::vector<CatalogueEntry>& Entries() const { return entries_; }

  private:
    void StageShown() override;

    int listPosition_;
    std::vector<CatalogueEntry> entries_;
    QComboBox* list_;
};

}  // namespace tq
