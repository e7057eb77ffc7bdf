// The first page: back up or restore? It runs the wizard: it remembers what
// the pages after it hand back (the backup page's list position, the restore
// page's two texts) and closes every page when the user cancels or exits.
#pragma once

#include <QPointer>

#include <functional>
#include <string>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"

class QRadioButton;
class QPushButton;

namespace tq {

class CTQDBBackupOrRestoreDlg final : public TQPage {
  public:
    // programFolder: where Broker.ini is looked for.
    explicit CTQDBBackupOrRestoreDlg(std::u16string programFolder);
    ~CTQDBBackupOrRestoreDlg() override;

    void OnNext();
    // Cancel or Exit on any page: every page goes, then onFinished runs.
    void Finish();
    std::function<void()> onFinished;

    // A page going back to the chooser hands over what it remembers.
    void ReturnFromBackup(int listPosition);
    void ReturnFromRestore(const QString& folder, const QString& file);

    const std::u16string& ProgramFolder() const { return programFolder_; }
    int ListPosition() const { return listPosition_; }
    // The page shown after the chooser, if any.
    TQPage* Page() const { return page_.data(); }

  protected:
    void reject() override { Finish(); }

  private:
    void Back();

    std::u16string programFolder_;
    int listPosition_ = 0;
    QString restoreFolder_;
    QString restoreFile_;
    QRadioButton* backup_;
    QRadioButton* restore_;
    QPointer<TQPage> page_;
    bool finished_ = false;
};

}  // namespace tq
