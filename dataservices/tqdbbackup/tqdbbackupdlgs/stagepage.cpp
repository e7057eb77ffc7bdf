#include "dataservices/tqdbbackup/tqdbbackupdlgs/stagepage.h"

#include <QFileDialog>
#include <QLineEdit>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/outputresultsdlg.h"

namespace tq {

const char* const kBackupFileFilter = "TQ Workspace Backup (*.tqbkp)";

bool IsBackupFileName(const QString& text) {
    return text.size() > 6 && text.right(6).compare(QStringLiteral(".tqbkp"), Qt::CaseInsensitive) == 0;
}

TQStagePage::TQStagePage(CTQDBBackupOrRestoreDlg* chooser, const char* name)
    : TQPage(282, 118, name), chooser_(chooser) {
    PlaceIcon(PageIcon::Page, "icon136", 7, 7);
}

TQStagePage::~TQStagePage() {
    delete output_.data();
}

void TQStagePage::reject() {
    chooser_->Finish();
}

void TQStagePage::OpenOutput(JobMode mode, const QString& file, const QString& folder) {
    hide();
    output_ = new CTQDBOutputResultsDlg(chooser_, this, mode, file, folder);
    output_->ShowAsMainWindow();
}

void TQStagePage::ReturnFromOutput() {
    if (output_) {
        output_->hide();
        output_->deleteLater();
        output_ = nullptr;
    }
    ShowAsMainWindow();
}

void TQStagePage::CloseOutput() {
    if (!output_) return;
    output_->hide();
    output_->deleteLater();
    output_ = nullptr;
}

void TQStagePage::BrowseFile(QLineEdit* field, bool save) {
    QString initial = field->text();
    while (initial.endsWith(QLatin1Char('/')) || initial.endsWith(QLatin1Char('\\'))) initial.chop(1);
    QFileDialog dialog(this);
    dialog.setObjectName(save ? "saveFileDialog" : "openFileDialog");
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilter(QString::fromUtf8(kBackupFileFilter));
    dialog.setDefaultSuffix(QStringLiteral("tqbkp"));
    // The replace question comes when the job runs, not here.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!initial.isEmpty()) dialog.selectFile(initial);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        field->setText(dialog.selectedFiles().first());
}

}  // namespace tq
