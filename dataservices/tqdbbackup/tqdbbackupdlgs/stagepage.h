// What the backup and the restore page share: two stages in one page, the
// file-name rule for "Next >", the file dialogs, and the Output Results page
// they open and come back to.
#pragma once

#include <QPointer>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/outputresultsdlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"
#include "dataservices/tqdbbackup/tqjobs/jobs.h"

class QLineEdit;
class QPushButton;

namespace tq {

class CTQDBBackupOrRestoreDlg;

// "Next >" is enabled exactly when the text has more than 6 characters and
// ends with ".tqbkp", case ignored.
bool IsBackupFileName(const QString& text);

// The filter of the backup file dialogs.
extern const char* const kBackupFileFilter;

class TQStagePage : public TQPage {
  public:
    TQStagePage(CTQDBBackupOrRestoreDlg* chooser, const char* name);
    ~TQStagePage() override;

    int Stage() const { return stage_; }
    CTQDBOutputResultsDlg* Output() const { return output_.data(); }

    // The Output Results page went back: this page shows again at stage 2.
    void ReturnFromOutput();
    void CloseOutput();

  protected:
    void reject() override;
    void OpenOutput(JobMode mode, const QString& file, const QString& folder);
    // The save or open file dialog for the file field.
    void BrowseFile(QLineEdit* field, bool save);

    CTQDBBackupOrRestoreDlg* chooser_;
    int stage_ = 1;

  private:
    QPointer<CTQDBOutputResultsDlg> output_;
};

}  // namespace tq
