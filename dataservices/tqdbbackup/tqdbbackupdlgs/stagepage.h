// What the backup and the restore page share: two stages in one page, the
// file-name rule for "Next >", the file dialogs, and the Output Results page
// they open and come back to.
#pragma once

#include <QPointer>

#include <vector>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/outputresultsdlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"
#include "dataservices/tqdbbackup/tqjobs/jobs.h"

class QFileDialog;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace tq {

class CTQDBBackupOrRestoreDlg;

// "Next >" is enabled exactly when the text has more than 6 characters and
// ends with ".tqbkp", case ignored, or has more than 10 and ends with
// ".tqbkp.zst" (a compressed backup).
bool IsBackupFileName(const QString& text);

// The file dialogs go without the sidebar of places.
void HidePlaces(QFileDialog& dialog);

// The filters of the backup file dialogs: plain backups, compressed ones.
extern const char* const kBackupFileFilter;
extern const char* const kCompressedBackupFileFilter;

// The controls both pages have, with the ids each page gives them.
struct StagePageIds {
    const char* name;        // the page's class
    const char* fileGroup;   // the stage-2 group box's text
    const char* previousId;  // "< Previous"
    const char* nextId;      // "Next >"
    bool save;               // a save dialog (backup) or an open dialog (restore)
};

class TQStagePage : public TQPage {
  public:
    TQStagePage(CTQDBBackupOrRestoreDlg* chooser, const StagePageIds& ids);
    ~TQStagePage() override;

    int Stage() const { return stage_; }
    virtual void OnNext() = 0;
    virtual void OnPrevious() = 0;
    CTQDBOutputResultsDlg* Output() const { return output_.data(); }

    // The Output Results page went back: this page shows again at stage 2.
    void ReturnFromOutput();
    void CloseOutput();

  protected:
    void reject() override;
    void OpenOutput(JobMode mode, const QString& file, const QString& folder);
    // The save or open file dialog for the file field.
    void BrowseFile(bool save);
    // Shows the stage-1 controls or the stage-2 file controls.
    void ShowStage(int stage);
    virtual void StageShown() {}

    CTQDBBackupOrRestoreDlg* chooser_;
    int stage_ = 1;
    std::vector<QWidget*> stageOne_;  // the page's own stage-1 controls
    QGroupBox* fileGroup_;
    QLineEdit* file_;
    QPushButton* browseFile_;
    QPushButton* next_;

  private:
    QPointer<CTQDBOutputResultsDlg> output_;
};

}  // namespace tq
