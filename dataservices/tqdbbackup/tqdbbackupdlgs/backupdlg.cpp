/*
 * The backup page has two stages. Stage one picks a workspace from the catalogue list; a selection
 * proposes a backup file name, which stage two lets the user edit. Next is enabled only while
 * IsBackupFileName accepts that name, and from stage two it opens the backup output. Initialise
 * must run after construction to fill the list. listPosition_ holds the chosen row; Previous hands
 * it back to the chooser, which passes it again when the page is built anew.
 */
#include "dataservices/tqdbbackup/tqdbbackupdlgs/backupdlg.h"

#include <algorithm>

#include <QCollator>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "diagnostics/errordialog.h"

namespace tq {

CTQDBBackupDlg::CTQDBBackupDlg(CTQDBBackupOrRestoreDlg* chooser, int listPosition)
    : TQStagePage(chooser, {"CTQDBBackupDlg", "Select Backup File Location", "3", "1021", true}),
      listPosition_(listPosition) {
    stageOne_.push_back(
        Place(new QGroupBox(QStringLiteral("Select Workspace to Backup"), this), "1025", 36, 7, 239, 50));
    list_ = Place(new QComboBox(this), "1022", 46, 27, 219, 14);
    list_->setMaxVisibleItems(12);
    stageOne_.push_back(list_);
    ShowStage(1);
    connect(list_, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelection(i); });
    connect(file_, &QLineEdit::textChanged, this, [this](const QString& t) { OnFileChanged(t); });
}

void CTQDBBackupDlg::Initialise() {
    TQComException ex(nullptr, 0);
    RunFrontEnd(ex, TQ_HERE, [&] {
        // A failed load leaves its error in ex; whatever entries were read are still sorted and
        // listed below.
        LoadWorkspaceCatalogue(ex, GetWorkspacesFolder(chooser_->ProgramFolder()), entries_);
    });
    // The list is in the user's order of letters ("Ärger" before "Zeta"),
    // case ignored; equal names keep their order in the file.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // stable_sort, so names the collator finds equal keep their order in the file.
    std::stable_sort(entries_.begin(), entries_.end(), [&](const CatalogueEntry& a, const CatalogueEntry& b) {
        return collator.compare(Q(a.name), Q(b.name)) < 0;
    });
    const int remembered = listPosition_;
    {
        // Signals are blocked, so filling the list does not call OnSelection and overwrite
        // listPosition_ and the file name.
        const QSignalBlocker quiet(list_);
        for (const CatalogueEntry& e : entries_) list_->addItem(Q(e.name));
    }
    if (FAILED(ex.hr)) {
        next_->setEnabled(false);
        ShowErrorDialog(ex);
        return;
    }
    // The remembered row is used only while it is in range; otherwise the first row is used. For
    // example, remembered 5 with 3 workspaces picks 0.
    const int position = remembered >= 0 && remembered < list_->count() ? remembered : 0;
    {
        const QSignalBlocker quiet(list_);
        list_->setCurrentIndex(position);
    }
    // Called directly, because the blocked setCurrentIndex emitted no signal.
    OnSelection(position);
}

void CTQDBBackupDlg::StageShown() {
    if (stage_ == 1) list_->setFocus();
}

void CTQDBBackupDlg::OnSelection(int index) {
    // Ignores -1, which the combo box reports when it has no current item, and any row beyond the
    // entries.
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    listPosition_ = index;
    // Proposes <folder>/<name>.tqbkp; for example, folder /srv/ws and name Sales give
    // /srv/ws/Sales.tqbkp.
    file_->setText(Q(entries_[static_cast<std::size_t>(index)].folder) + QStringLiteral("/") +
                   list_->itemText(index) + QStringLiteral(".tqbkp"));
}

void CTQDBBackupDlg::OnFileChanged(const QString& text) {
    next_->setEnabled(IsBackupFileName(text));
}

void CTQDBBackupDlg::OnNext() {
    // From stage one, Next only moves on to the file stage.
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
    // From stage one, Previous returns to the chooser with the current row, so a return to this
    // page can select it again.
    chooser_->ReturnFromBackup(listPosition_);
}

}  // namespace tq
