#include "dataservices/tqdbbackup/tqdbbackupdlgs/backupdlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "diagnostics/errordialog.h"

namespace tq {

CTQDBBackupDlg::CTQDBBackupDlg(CTQDBBackupOrRestoreDlg* chooser, int listPosition)
    : TQStagePage(chooser, "CTQDBBackupDlg"), listPosition_(listPosition) {
    listGroup_ =
        Place(new QGroupBox(QStringLiteral("Select Workspace to Backup"), this), "1025", 36, 7, 239, 50);
    list_ = Place(new QComboBox(this), "1022", 46, 27, 219, 14);
    list_->setMaxVisibleItems(12);
    fileGroup_ =
        Place(new QGroupBox(QStringLiteral("Select Backup File Location"), this), "1024", 36, 7, 239, 50);
    file_ = Place(new QLineEdit(this), "1023", 46, 27, 163, 14);
    browse_ = Place(new QPushButton(QStringLiteral("Browse..."), this), "1003", 215, 27, 50, 14);
    auto* previous = Place(new QPushButton(QStringLiteral("< Previous"), this), "3", 117, 97, 50, 14);
    next_ = Place(new QPushButton(QStringLiteral("Next >"), this), "1021", 171, 97, 50, 14);
    auto* cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), "2", 225, 97, 50, 14);
    next_->setDefault(true);
    ShowStage(1);

    connect(next_, &QPushButton::clicked, this, [this] { OnNext(); });
    connect(previous, &QPushButton::clicked, this, [this] { OnPrevious(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(browse_, &QPushButton::clicked, this, [this] { BrowseFile(file_, true); });
    connect(list_, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelection(i); });
    connect(file_, &QLineEdit::textChanged, this, [this](const QString& t) { OnFileChanged(t); });
}

void CTQDBBackupDlg::Initialise() {
    TQComException ex(nullptr, 0);
    RunFrontEnd(ex, TQ_HERE, [&] {
        LoadWorkspaceCatalogue(ex, GetWorkspacesFolder(chooser_->ProgramFolder()), entries_);
    });
    const int remembered = listPosition_;
    {
        const QSignalBlocker quiet(list_);
        for (const CatalogueEntry& e : entries_) list_->addItem(Q(e.name));
    }
    if (FAILED(ex.hr)) {
        next_->setEnabled(false);
        ShowErrorDialog(ex);
        return;
    }
    const int position = remembered >= 0 && remembered < list_->count() ? remembered : 0;
    {
        const QSignalBlocker quiet(list_);
        list_->setCurrentIndex(position);
    }
    OnSelection(position);
}

void CTQDBBackupDlg::ShowStage(int stage) {
    stage_ = stage;
    listGroup_->setVisible(stage == 1);
    list_->setVisible(stage == 1);
    fileGroup_->setVisible(stage == 2);
    file_->setVisible(stage == 2);
    browse_->setVisible(stage == 2);
    (stage == 1 ? static_cast<QWidget*>(list_) : file_)->setFocus();
}

void CTQDBBackupDlg::OnSelection(int index) {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    listPosition_ = index;
    file_->setText(Q(entries_[static_cast<std::size_t>(index)].folder) + QStringLiteral("/") +
                   list_->itemText(index) + QStringLiteral(".tqbkp"));
}

void CTQDBBackupDlg::OnFileChanged(const QString& text) {
    next_->setEnabled(IsBackupFileName(text));
}

void CTQDBBackupDlg::OnNext() {
    if (!next_->isEnabled()) return;
    if (stage_ == 1) {
        ShowStage(2);
        return;
    }
    const int index = listPosition_;
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    OpenOutput(JobMode::Backup, file_->text(), Q(entries_[static_cast<std::size_t>(index)].folder));
}

void CTQDBBackupDlg::OnPrevious() {
    if (stage_ == 2) {
        ShowStage(1);
        return;
    }
    chooser_->ReturnFromBackup(listPosition_);
}

}  // namespace tq
