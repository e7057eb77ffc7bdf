/*
 * The shared base of the backup and restore pages. The constructor lays out the icon, the stage-2
 * file controls and the three buttons in dialog units and wires the buttons to the virtual OnNext
 * and OnPrevious, to reject and to BrowseFile. ShowStage switches between the page's own stage-1
 * controls and the file controls, then calls the StageShown hook. OpenOutput hides the page and
 * opens an Output Results page. ReturnFromOutput and CloseOutput release that page; output_ is a
 * QPointer, so it reads null once the page is gone.
 */
#include "dataservices/tqdbbackup/tqdbbackupdlgs/stagepage.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/outputresultsdlg.h"

namespace tq {

namespace {
// Case is ignored, so "a.TQBKP.ZST" counts; it only chooses which filter the dialog opens with.
bool IsCompressedName(const QString& text) {
    return text.endsWith(QStringLiteral(".zst"), Qt::CaseInsensitive);
}
}  // namespace

const char* const kBackupFileFilter = "TQ Workspace Backup (*.tqbkp)";
const char* const kCompressedBackupFileFilter = "Compressed TQ Workspace Backup (*.tqbkp.zst)";

// Clearing the URLs empties the places list; a Qt-drawn dialog also has a child named "sidebar",
// which is hidden when found.
void HidePlaces(QFileDialog& dialog) {
    dialog.setSidebarUrls({});
    if (auto* places = dialog.findChild<QWidget*>(QStringLiteral("sidebar"))) places->hide();
}

// The name must be longer than the ending: ".tqbkp" alone (6 characters) is refused, "x.tqbkp"
// passes, and "x.tqbkp.zst" passes through the second ending.
bool IsBackupFileName(const QString& text) {
    const auto endsWith = [&](const QString& suffix) {
        return text.size() > suffix.size() &&
               text.right(suffix.size()).compare(suffix, Qt::CaseInsensitive) == 0;
    };
    return endsWith(QStringLiteral(".tqbkp")) || endsWith(QStringLiteral(".tqbkp.zst"));
}

TQStagePage::TQStagePage(CTQDBBackupOrRestoreDlg* chooser, const StagePageIds& ids)
    : TQPage(282, 118, ids.name), chooser_(chooser) {
    PlaceIcon(PageIcon::Page, "icon136", 7, 7);
    fileGroup_ = Place(new QGroupBox(QString::fromUtf8(ids.fileGroup), this), "1024", 36, 7, 239, 50);
    file_ = Place(new QLineEdit(this), "1023", 46, 27, 163, 14);
    browseFile_ = Place(new QPushButton(QStringLiteral("Browse..."), this), "1003", 215, 27, 50, 14);
    auto* previous =
        Place(new QPushButton(QStringLiteral("< Previous"), this), ids.previousId, 117, 97, 50, 14);
    next_ = Place(new QPushButton(QStringLiteral("Next >"), this), ids.nextId, 171, 97, 50, 14);
    auto* cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), "2", 225, 97, 50, 14);
    // Return in any field of the page then means "Next >".
    next_->setDefault(true);
    connect(next_, &QPushButton::clicked, this, [this] { OnNext(); });
    connect(previous, &QPushButton::clicked, this, [this] { OnPrevious(); });
    // Cancel does not just close this dialog; the chooser's Finish decides what ends.
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(browseFile_, &QPushButton::clicked, this, [this, save = ids.save] { BrowseFile(save); });
}

void TQStagePage::ShowStage(int stage) {
    stage_ = stage;
    // Any stage other than 1 or 2 hides both sets; StageShown runs after stage_ is set, so the
    // page sees the new stage.
    for (QWidget* w : stageOne_) w->setVisible(stage == 1);
    fileGroup_->setVisible(stage == 2);
    file_->setVisible(stage == 2);
    browseFile_->setVisible(stage == 2);
    if (stage == 2) file_->setFocus();
    StageShown();
}

TQStagePage::~TQStagePage() {
    // If the output page is already deleted, the QPointer gives null and the delete does nothing.
    delete output_.data();
}

void TQStagePage::reject() {
    chooser_->Finish();
}

void TQStagePage::OpenOutput(JobMode mode, const QString& file, const QString& folder) {
    // The output page's ShowAsMainWindow still finds this page as the main window and takes its
    // position.
    hide();
    output_ = new CTQDBOutputResultsDlg(chooser_, this, mode, file, folder);
    output_->ShowAsMainWindow();
}

void TQStagePage::ReturnFromOutput() {
    if (output_) {
        output_->hide();
        // deleteLater leaves destruction to the event loop, so output-page code still running
        // below this call keeps a live object.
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

void TQStagePage::BrowseFile(bool save) {
    QString initial = file_->text();
    while (initial.endsWith(QLatin1Char('/')) || initial.endsWith(QLatin1Char('\\'))) initial.chop(1);
    QFileDialog dialog(this);
    dialog.setObjectName(save ? "saveFileDialog" : "openFileDialog");
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilters(
        {QString::fromUtf8(kBackupFileFilter), QString::fromUtf8(kCompressedBackupFileFilter)});
    dialog.setDefaultSuffix(QStringLiteral("tqbkp"));
    // A name without an ending gets the one of the kind chosen.
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
        dialog.setDefaultSuffix(filter == QString::fromUtf8(kCompressedBackupFileFilter)
                                    ? QStringLiteral("tqbkp.zst")
                                    : QStringLiteral("tqbkp"));
    });
    if (IsCompressedName(initial)) dialog.selectNameFilter(QString::fromUtf8(kCompressedBackupFileFilter));
    // The replace question comes when the job runs, not here.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    HidePlaces(dialog);
    // A field naming a folder (the restore page proposes the workspace
    // folder) opens the dialog in that folder, with no file name yet.
    if (!initial.isEmpty() && QFileInfo(initial).isDir())
        dialog.setDirectory(initial);
    else if (!initial.isEmpty())
        dialog.selectFile(initial);
    // A cancelled dialog or an empty selection leaves the field as it was.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        file_->setText(dialog.selectedFiles().first());
    // The focus goes to the field the dialog was for, not back to the button
    // that opened it: Return then goes on with "Next >" rather than opening
    // the dialog again.
    file_->setFocus();
}

}  // namespace tq
