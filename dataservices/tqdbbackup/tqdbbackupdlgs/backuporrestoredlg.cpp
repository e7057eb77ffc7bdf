/*
 * Shows the wizard's first page, a choice between backing up and restoring, and hands over to the
 * page chosen. Next hides this page and creates that page, seeded with what its last visit handed
 * back; a guarded pointer tracks it, so a page deleted elsewhere reads as null. ReturnFromBackup
 * and ReturnFromRestore store a page's values and bring the chooser back; Finish closes any open
 * page and runs onFinished once.
 */
#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"

#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/backupdlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/restoredlg.h"

namespace tq {

CTQDBBackupOrRestoreDlg::CTQDBBackupOrRestoreDlg(std::u16string programFolder)
    : TQPage(222, 118, "CTQDBBackupOrRestoreDlg"), programFolder_(std::move(programFolder)) {
    PlaceIcon(PageIcon::Page, "icon136", 7, 7);
    Place(new QGroupBox(QStringLiteral("Choose Backup Option"), this), "groupOption", 36, 7, 179, 70);
    backup_ = Place(new QRadioButton(QStringLiteral("&Backup Workspace"), this), "1017", 50, 24, 150, 12);
    restore_ = Place(new QRadioButton(QStringLiteral("&Restore Workspace"), this), "1018", 50, 48, 150, 12);
    auto* next = Place(new QPushButton(QStringLiteral("Next >"), this), "1016", 111, 97, 50, 14);
    auto* cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), "2", 165, 97, 50, 14);
    next->setDefault(true);
    backup_->setChecked(true);
    backup_->setFocus();
    connect(next, &QPushButton::clicked, this, [this] { OnNext(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Finish(); });
}

CTQDBBackupOrRestoreDlg::~CTQDBBackupOrRestoreDlg() {
    // Deletes a page still open when the chooser goes; the guarded pointer yields null if that
    // page is already gone.
    delete page_.data();
}

void CTQDBBackupOrRestoreDlg::OnNext() {
    TQPage* page = nullptr;
    if (backup_->isChecked()) {
        hide();
        auto* backup = new CTQDBBackupDlg(this, listPosition_);
        page = backup;
        page_ = page;
        backup->ShowAsMainWindow();
        // Initialise runs only once the page is the main window, so any error dialog it shows has
        // that page as its owner.
        backup->Initialise();
    } else if (restore_->isChecked()) {
        hide();
        auto* restore = new CTQDBRestoreDlg(this, restoreFolder_, restoreFile_);
        page = restore;
        page_ = page;
        restore->ShowAsMainWindow();
        restore->Initialise();
    }
}

void CTQDBBackupOrRestoreDlg::Back() {
    if (page_) {
        page_->hide();
        // Back is reached from the page's own handler, so the page is deleted later, not while its
        // method is still running.
        page_->deleteLater();
        page_ = nullptr;
    }
    ShowAsMainWindow();
}

void CTQDBBackupOrRestoreDlg::ReturnFromBackup(int listPosition) {
    listPosition_ = listPosition;
    Back();
}

void CTQDBBackupOrRestoreDlg::ReturnFromRestore(const QString& folder, const QString& file) {
    restoreFolder_ = folder;
    restoreFile_ = file;
    Back();
}

void CTQDBBackupOrRestoreDlg::Finish() {
    // Cancel, Escape and a page's Exit can each reach Finish; the flag makes every call after the
    // first do nothing.
    if (finished_) return;
    finished_ = true;
    if (page_) {
        if (auto* backup = dynamic_cast<CTQDBBackupDlg*>(page_.data())) backup->CloseOutput();
        if (auto* restore = dynamic_cast<CTQDBRestoreDlg*>(page_.data())) restore->CloseOutput();
        page_->hide();
        page_->deleteLater();
        page_ = nullptr;
    }
    hide();
    SetMainWindow(nullptr);
    if (onFinished) onFinished();
}

}  // namespace tq
