/*
 * Runs the restore page in two stages, first the workspace folder to restore into and then the
 * backup file, before the output page runs the restore. Next is enabled only for a non-empty
 * folder in stage one or a name IsBackupFileName accepts in stage two. It is rechecked whenever
 * either field changes or a stage is shown. Previous on stage one hands both texts back to the
 * chooser, so the next visit starts from them.
 */
#include "dataservices/tqdbbackup/tqdbbackupdlgs/restoredlg.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/files.h"

namespace tq {

CTQDBRestoreDlg::CTQDBRestoreDlg(CTQDBBackupOrRestoreDlg* chooser, const QString& folder, const QString& file)
    : TQStagePage(chooser, {"CTQDBRestoreDlg", "Select Backup File", "1020", "1019", false}) {
    stageOne_.push_back(
        Place(new QGroupBox(QStringLiteral("Select the Workspace folder to Restore To"), this), "1025", 36, 7,
              239, 50));
    folder_ = Place(new QLineEdit(folder, this), "1027", 46, 27, 163, 14);
    auto* browseFolder = Place(new QPushButton(QStringLiteral("Browse..."), this), "1028", 215, 27, 50, 14);
    stageOne_.push_back(folder_);
    stageOne_.push_back(browseFolder);
    file_->setText(file);
    ShowStage(1);
    connect(browseFolder, &QPushButton::clicked, this, [this] { OnBtnBrowseRestore(); });
    connect(folder_, &QLineEdit::textChanged, this, [this] { UpdateNext(); });
    connect(file_, &QLineEdit::textChanged, this, [this] { UpdateNext(); });
}

void CTQDBRestoreDlg::Initialise() {
    // A folder handed back from an earlier visit is kept as it is.
    if (!folder_->text().isEmpty()) {
        UpdateNext();
        return;
    }
    TQComException ex(nullptr, 0);
    std::u16string folder;
    RunFrontEnd(ex, TQ_HERE,
                [&] { folder = PathAppend(GetWorkspacesFolder(chooser_->ProgramFolder()), u""); });
    // The text is set even when the lookup failed.
    folder_->setText(Q(folder));
    if (FAILED(ex.hr)) {
        next_->setEnabled(false);  // typing a folder enables it again
        ShowErrorDialog(ex);
        return;
    }
    UpdateNext();
}

void CTQDBRestoreDlg::UpdateNext() {
    const bool ok = stage_ == 1 ? !folder_->text().isEmpty() : IsBackupFileName(file_->text());
    next_->setEnabled(ok);
}

void CTQDBRestoreDlg::StageShown() {
    if (stage_ == 1) folder_->setFocus();
    UpdateNext();
}

void CTQDBRestoreDlg::OnNext() {
    // Nothing happens while Next is disabled.
    if (!next_->isEnabled()) return;
    if (stage_ == 2) {
        OpenOutput(JobMode::Restore, file_->text(), folder_->text());
        return;
    }
    TQComException ex(nullptr, 0);
    RunFrontEnd(ex, TQ_HERE, [&] {
        // Stage one goes on only if the folder exists; otherwise an error dialog explains and the
        // stage stays.
        if (!FileExists(U(folder_->text())))
            ex.ThrowHr(E_FAIL,
                       u"The file path provided is not valid.\nPlease select a valid workspace path.");
    });
    if (FAILED(ex.hr)) {
        ShowErrorDialog(ex);
        return;
    }
    // An empty file field starts from the folder.
    if (file_->text().isEmpty()) file_->setText(folder_->text());
    ShowStage(2);
}

void CTQDBRestoreDlg::OnPrevious() {
    if (stage_ == 2) {
        ShowStage(1);
        return;
    }
    // Leaving the page keeps both texts with the chooser.
    chooser_->ReturnFromRestore(folder_->text(), file_->text());
}

void CTQDBRestoreDlg::OnBtnBrowseRestore() {
    TQComException ex(u"CTQDBRestoreDlg::OnBtnBrowseRestore", 1);
    RunFrontEnd(ex, TQ_HERE, [&] {
        QFileDialog dialog(this, QStringLiteral("Select the Workspace folder to Restore To"),
                           folder_->text());
        dialog.setObjectName("folderBrowser");
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        HidePlaces(dialog);
        if (!folder_->text().isEmpty()) dialog.selectFile(folder_->text());
        // A cancelled dialog leaves the folder text as it was.
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            folder_->setText(dialog.selectedFiles().first());
    });
    // As after the file dialogs: Return goes on with "Next >".
    folder_->setFocus();
}

}  // namespace tq
