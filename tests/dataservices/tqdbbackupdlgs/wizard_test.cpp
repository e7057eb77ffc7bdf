// The wizard driven through its real pages, offscreen: the page flow, the
// file-name rule, what the chooser remembers, the catalogue on the backup
// page, the output page running real jobs on SQLite workspaces, the error
// dialog and the About box.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <filesystem>
#include <set>
#include <thread>

#include "dataservices/tqdbbackup/tqaboutdialog/aboutbox.h"
#include "dataservices/tqdbbackup/tqaboutdialog/qtaboutbox.h"
#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/backupdlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/outputresultsdlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/progressbarsink.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/qtuserinterface.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/restoredlg.h"
#include "diagnostics/tracedevice.h"
#include "platform/crt/utf.h"
#include "process.h"
#include "wizardtest.h"

namespace tq {
namespace {

using test::Answerer;
using test::Installation;

// Polls the event loop in slices of up to 20 ms until done() holds or ms milliseconds have passed;
// false on timeout lets callers ASSERT on it. Deferred deletes are flushed each round, so widgets
// closed with deleteLater are gone before done() runs again.
bool WaitUntil(const std::function<bool()>& done, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Three rounds of event processing with deferred deletes flushed after each, so work posted by one
// round, such as a page switch, and the deletions that work posts are handled before the test
// inspects the window.
void Settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Saves a picture of a page: into the build folder, and into the pictures
// the README shows when TQ_DOCS_PICTURES=1 (they hold times and temporary
// paths, so an ordinary test run leaves the checkout as it was).
void Picture(QWidget* w, const char* name) {
    // A null widget is skipped, so callers can pass w.Page() without checking it first.
    if (!w) return;
    const QImage image = w->grab().toImage();
    // mkpath creates the build picture folder when it is missing; the copy into the docs folder is
    // written only when TQ_DOCS_PICTURES is exactly "1".
    QDir().mkpath(QString::fromUtf8(TQ_PICTURES_DIR));
    image.save(QString::fromUtf8(TQ_PICTURES_DIR) + "/" + name + ".png");
    if (qgetenv("TQ_DOCS_PICTURES") == "1") image.save(QString::fromUtf8(TQ_DOCS_DIR) + "/" + name + ".png");
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file as bytes. A missing file gives an empty string, because a stream that failed
    // to open yields no characters.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The wizard from its first page.
struct Wizard {
    // The first page. The Wizard owns it; the pages after it are reached through MainWindow().
    CTQDBBackupOrRestoreDlg chooser;
    bool finished = false;
    explicit Wizard(const std::string& program) : chooser(Widen(program)) {
        // Set before the window is shown, so Cancel on any page marks the run finished.
        chooser.onFinished = [this] { finished = true; };
        chooser.ShowAsMainWindow();
        Settle();
    }
    // Settles on the way out, so deletions posted by the last page are handled before the next
    // case builds its own wizard.
    ~Wizard() { Settle(); }

    // Read through MainWindow() each time instead of being stored, because moving on replaces the
    // page widget.
    QWidget* Page() const { return MainWindow(); }
    template <class T>
    T* Child(const char* id) const {
        // Looks the child up by object name, which the pages set to their control ids such as
        // "1023"; gives nullptr when there is no page.
        return Page() ? Page()->findChild<T*>(id) : nullptr;
    }
    // Where the wizard is: chooser, backup1, backup2, restore1, restore2,
    // output-backup, output-restore, finished.
    std::string Where() const {
        // finished is checked first, because after Cancel a page may still exist without being
        // shown.
        if (finished) return "finished";
        QWidget* p = Page();
        if (!p || !p->isVisible()) return "none";
        const QString name = p->objectName();
        if (name == "CTQDBBackupOrRestoreDlg") return "chooser";
        // Backup and restore pages each have two stages, so the stage number is part of the
        // answer, for example "backup2".
        if (auto* b = dynamic_cast<CTQDBBackupDlg*>(p)) return "backup" + std::to_string(b->Stage());
        if (auto* r = dynamic_cast<CTQDBRestoreDlg*>(p)) return "restore" + std::to_string(r->Stage());
        if (name == "CTQDBOutputResultsDlg")
            return "output-" + Child<QPushButton>("1027")->text().toLower().toStdString();
        // Any other page is reported by its object name, so a failing comparison shows where the
        // wizard ended up.
        return name.toStdString();
    }
    void Click(const char* id) {
        QPushButton* b = Child<QPushButton>(id);
        // An ASSERT in a void helper only returns from Click; the test goes on, but the message
        // names the page it was on.
        ASSERT_NE(b, nullptr) << id << " on " << Where();
        b->click();
        Settle();
    }
    // The page's own id for Next and Previous.
    void Next() {
        const std::string w = Where();
        // Next is id 1016 on the chooser, 1021 on backup pages and 1019 on all others;
        // rfind(prefix, 0) == 0 tests for a prefix.
        Click(w == "chooser" ? "1016" : w.rfind("backup", 0) == 0 ? "1021" : "1019");
    }
    void Previous() {
        const std::string w = Where();
        // Previous is 3 on backup pages, 1020 on restore pages and 1026 on any other page.
        Click(w.rfind("backup", 0) == 0 ? "3" : w.rfind("restore", 0) == 0 ? "1020" : "1026");
    }
    void Key(int key) {
        // Sends the key where a user's keystroke would go, to the focused widget, and to the page
        // when nothing has the focus.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : Page(),
                        static_cast<Qt::Key>(key));
        Settle();
    }
    // nullptr unless the current page is the output page.
    CTQDBOutputResultsDlg* Output() const { return dynamic_cast<CTQDBOutputResultsDlg*>(Page()); }
};

TEST(Wizard, PageFlow) {
    // Two catalogue entries; only plant's folder is created on disk.
    Installation inst(test::Entries{{"Plant", "plant"}, {"Alpha", "alpha"}});
    std::filesystem::create_directories(inst.workspaces + "/plant");
    struct Case {
        // Words: next, prev, cancel; restore selects restore on the chooser; file fills the
        // restore file field; missing puts a folder that does not exist in the restore folder
        // field; move moves the window.
        const char* steps;  // space-separated
        const char* where;
        const char* message;  // what a modal window said, or ""
    } cases[] = {
        {"", "chooser", ""},
        {"next", "backup1", ""},
        {"restore next", "restore1", ""},
        {"next next", "backup2", ""},
        {"next next next", "output-backup", ""},
        {"next next prev", "backup1", ""},
        {"next prev", "chooser", ""},
        {"next next next prev", "backup2", ""},
        {"restore next next", "restore2", ""},
        {"restore next next file next", "output-restore", ""},
        {"restore next next file next prev", "restore2", ""},
        {"restore next next prev", "restore1", ""},
        {"restore next prev", "chooser", ""},
        {"restore next missing next", "restore1",
         "The file path provided is not valid.\nPlease select a valid workspace path."},
        {"cancel", "finished", ""},
        {"next cancel", "finished", ""},
        {"next next cancel", "finished", ""},
        {"restore next next cancel", "finished", ""},
        {"next next next cancel", "finished", ""},
        {"restore next next file next cancel", "finished", ""},
        // Wherever the user put the window, the next page shows there.
        {"next next next move prev prev", "backup1", ""},
        {"restore next move next file next move prev prev prev", "chooser", ""},
    };
    for (const Case& c : cases) {
        // A fresh Answerer and wizard for each case, so neither modal records nor page state carry
        // from one case to the next.
        Answerer answerer;
        Wizard w(inst.program);
        // Each page shows where the page before it was.
        QPoint place(131, 87);
        w.Page()->move(place);
        QStringList steps = QString::fromUtf8(c.steps).split(' ', Qt::SkipEmptyParts);
        for (const QString& s : steps) {
            // After Cancel no page is shown, so the position is not checked.
            if (!w.finished) {
                EXPECT_EQ(w.Page()->pos(), place) << c.steps << " before " << s.toStdString();
            }
            if (s == "move") {
                // Moving by (40, 25) changes the position the following pages must take over.
                place += QPoint(40, 25);
                w.Page()->move(place);
            }
            if (s == "next") w.Next();
            if (s == "prev") w.Previous();
            if (s == "cancel") w.Click("2");
            if (s == "restore") w.Child<QRadioButton>("1018")->setChecked(true);
            if (s == "file")
                w.Child<QLineEdit>("1023")->setText(QString::fromStdString(inst.temp / "x.tqbkp"));
            if (s == "missing")
                w.Child<QLineEdit>("1027")->setText(QString::fromStdString(inst.temp / "none"));
        }
        EXPECT_EQ(w.Where(), c.where) << c.steps;
        if (!w.finished) {
            EXPECT_EQ(w.Page()->pos(), place) << c.steps;
        }
        // Only the last modal's text is compared; the count below also requires exactly one modal
        // when a message is expected and none when it is not.
        const std::string said = answerer.seen.empty() ? "" : answerer.seen.back().text;
        EXPECT_EQ(said, c.message) << c.steps;
        EXPECT_EQ(answerer.seen.size(), std::string(c.message).empty() ? 0u : 1u) << c.steps;
    }
}

// Every page carries the program's own icon, the one its desktop entry
// names, in each size it is drawn in.
TEST(Wizard, WindowIconIsTheProgramsIcon) {
    Installation inst(test::Entries{{"Plant", "plant"}});
    Answerer answerer;
    // The same wizard shows the chooser and then backup1, so both pages' icons are checked.
    Wizard w(inst.program);
    for (const char* step : {"chooser", "backup"}) {
        const QIcon icon = w.Page()->windowIcon();
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            // The reference pictures are the desktop entry's PNG files, one per size, found
            // relative to TQ_DOCS_DIR.
            const QImage drawn(QString::fromUtf8(TQ_DOCS_DIR) +
                               QStringLiteral("/../desktop/tqdbbackup-%1.png").arg(size));
            ASSERT_FALSE(drawn.isNull()) << size;
            // Both images are converted to premultiplied ARGB, so pixels compare equal whatever
            // format each was loaded or drawn in.
            const QImage expected = drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const QImage shown =
                icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            ASSERT_EQ(shown.size(), drawn.size()) << step << " " << size;
            // Differing pixels are counted instead of stopping at the first, so a failure shows
            // how much of the icon differs.
            int differing = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) differing += shown.pixel(x, y) != expected.pixel(x, y);
            EXPECT_EQ(differing, 0) << step << " " << size;
        }
        // Moves on to backup1 for the next round of the loop.
        w.Next();
    }
}

TEST(Wizard, FileNameRule) {
    struct Case {
        const char* text;
        // enabled is whether Next (1021) can be pressed: the name must end in .tqbkp in any mix of
        // case and have something before it, so ".tqbkp" alone, a shorter ending or a trailing
        // blank fails.
        bool enabled;
    } cases[] = {
        {"/b/plant.tqbkp", true},   {"/b/PLANT.TQBKP", true}, {"a.TqBkP", true},
        {"/b/plant.tqbk", false},   {".tqbkp", false},        {"", false},
        {"/b/plant.tqbkp ", false},
    };
    Installation inst(test::Entries{{"Plant", "plant"}});
    Answerer answerer;
    Wizard w(inst.program);
    w.Next();
    w.Next();
    // backup2 is the file page, where the name rule applies.
    ASSERT_EQ(w.Where(), "backup2");
    for (const Case& c : cases) {
        w.Child<QLineEdit>("1023")->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(w.Child<QPushButton>("1021")->isEnabled(), c.enabled) << c.text;
    }
}

TEST(Wizard, BackupPageSortsTheCatalogueByTheUsersLocale) {
    // The default locale is saved and put back at the end, because setDefault changes it for the
    // whole process and the tests that follow.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Ärger must sort between apfel and Bach, as German collation sorts Ä with A and ignores case;
    // byte order would put the capitals first and Ä after all of them.
    Installation inst(test::Entries{{"Zeta", "z"}, {"\xc3\x84rger", "a"}, {"apfel", "p"}, {"Bach", "b"}});
    Answerer answerer;
    Wizard w(inst.program);
    w.Next();
    auto* list = w.Child<QComboBox>("1022");
    QStringList order;
    for (int i = 0; i < list->count(); ++i) order << list->itemText(i);
    EXPECT_EQ(order.join(","), QString::fromUtf8("apfel,\xc3\x84rger,Bach,Zeta"));
    // The folders go with their names.
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), inst.workspaces + "/p/apfel.tqbkp");
    list->setCurrentIndex(1);
    // Index 1 after sorting is Ärger, whose folder is a.
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), inst.workspaces + "/a/\xc3\x84rger.tqbkp");
    QLocale::setDefault(before);
}

TEST(Wizard, BackupPageListsTheCatalogueAndRemembersThePosition) {
    // Entries written out of order; the list shows them sorted, alpha first.
    Installation inst(test::Entries{{"zeta", "z"}, {"Plant 1", "p1"}, {"alpha", "a"}});
    Answerer answerer;
    Wizard w(inst.program);
    Picture(w.Page(), "chooser");
    w.Next();
    auto* list = w.Child<QComboBox>("1022");
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(0), "alpha");
    EXPECT_EQ(list->itemText(2), "zeta");
    EXPECT_EQ(list->currentIndex(), 0);
    // The proposed file lies in the selected workspace's folder and is named after the workspace.
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), inst.workspaces + "/a/alpha.tqbkp");
    EXPECT_TRUE(w.Child<QPushButton>("1021")->isEnabled());
    list->setCurrentIndex(1);
    Picture(w.Page(), "backup-workspace");
    w.Next();
    // The file page proposes a name for the workspace chosen before, index 1 being "Plant 1" with
    // folder p1.
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), inst.workspaces + "/p1/Plant 1.tqbkp");
    Picture(w.Page(), "backup-file");
    w.Previous();
    w.Previous();
    ASSERT_EQ(w.Where(), "chooser");
    w.Next();
    // Going back to the chooser and forward again keeps the earlier selection and the file name
    // derived from it.
    EXPECT_EQ(w.Child<QComboBox>("1022")->currentIndex(), 1);
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), inst.workspaces + "/p1/Plant 1.tqbkp");
    // No modal came up through all of these steps.
    EXPECT_TRUE(answerer.seen.empty());
}

TEST(Wizard, BackupPageWithoutACatalogueDisablesNext) {
    // An empty catalogue to start from. The cases spoil the same installation in turn and nothing
    // is undone, so each case also carries the damage of the cases before it.
    Installation inst(test::Entries{});
    struct Case {
        std::function<void()> spoil;
        std::string message;
    } cases[] = {
        {[&] {}, "No workspaces were found in the Workspace.lst file."},
        {[&] { std::filesystem::remove(inst.workspaces + "/Workspaces.lst"); },
         "Unable to open Workspaces.lst file at location\n" + inst.workspaces + "/Workspaces.lst"},
        {[&] { test::WriteText(inst.program + "/Broker.ini", "[Broker]\n"); },
         "Unable read the workspace.lst file directory path"},
        {[&] { std::filesystem::remove(inst.program + "/Broker.ini"); },
         // An installed program's catalogue is looked for too, and named.
         "Unable to open broker.ini file at location\n" + inst.program + "/Broker.ini\nor at location\n" +
             Narrow(SystemCataloguePath()) + "\n"},
    };
    for (const Case& c : cases) {
        c.spoil();
        Answerer answerer;
        Wizard w(inst.program);
        w.Next();
        EXPECT_EQ(w.Where(), "backup1");
        EXPECT_FALSE(w.Child<QPushButton>("1021")->isEnabled());
        // The page still opens, with Next disabled and exactly one error.
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].kind, "error");
        // rfind(message, 0) == 0 checks only that the text starts with the expected message, since
        // the full text goes on after it.
        EXPECT_EQ(answerer.seen[0].text.rfind(c.message, 0), 0u) << answerer.seen[0].text;
    }
}

TEST(Wizard, RestorePageRemembersItsTextsAndChecksTheFolder) {
    Installation inst(test::Entries{});
    const std::string plainFile = inst.temp / "a file";
    // A plain file, not a folder, used below as the restore folder text.
    test::WriteText(plainFile, "x");
    Answerer answerer;
    Wizard w(inst.program);
    w.Child<QRadioButton>("1018")->setChecked(true);
    w.Next();
    // The restore folder field starts from the workspaces folder named in the installation's
    // settings.
    EXPECT_EQ(w.Child<QLineEdit>("1027")->text().toStdString(), inst.workspaces);
    Picture(w.Page(), "restore-folder");
    w.Child<QLineEdit>("1027")->setText("");
    // An empty folder field disables Next (1019).
    EXPECT_FALSE(w.Child<QPushButton>("1019")->isEnabled());
    // An existing plain file passes the test; the file field starts from it.
    w.Child<QLineEdit>("1027")->setText(QString::fromStdString(plainFile));
    w.Next();
    ASSERT_EQ(w.Where(), "restore2");
    // The file field starts from the folder page's text; Next stays disabled because that text
    // lacks a backup ending.
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), plainFile);
    EXPECT_FALSE(w.Child<QPushButton>("1019")->isEnabled());
    // A compressed backup's name passes too, and only the whole ending.
    w.Child<QLineEdit>("1023")->setText(QString::fromStdString(inst.temp / "b.tqbkp.zst"));
    // .tqbkp.zst is accepted but .zst alone is not: the check is on the whole compound ending.
    EXPECT_TRUE(w.Child<QPushButton>("1019")->isEnabled());
    w.Child<QLineEdit>("1023")->setText(QString::fromStdString(inst.temp / "b.zst"));
    EXPECT_FALSE(w.Child<QPushButton>("1019")->isEnabled());
    w.Child<QLineEdit>("1023")->setText(QString::fromStdString(inst.temp / "b.tqbkp"));
    EXPECT_TRUE(w.Child<QPushButton>("1019")->isEnabled());
    Picture(w.Page(), "restore-file");
    w.Previous();
    w.Previous();
    ASSERT_EQ(w.Where(), "chooser");
    w.Next();
    // Both texts survive a trip back to the chooser and forward again.
    EXPECT_EQ(w.Child<QLineEdit>("1027")->text().toStdString(), plainFile);
    w.Next();
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), inst.temp / "b.tqbkp");
    EXPECT_TRUE(answerer.seen.empty());
}

TEST(Wizard, BrowseDialogsFillTheirFields) {
    Installation inst(test::Entries{{"Plant", "plant"}});
    std::filesystem::create_directories(inst.workspaces + "/plant");
    Answerer answerer;
    QString chosen;
    std::vector<std::string> directories;
    // Handles file dialogs only and records each as kind = object name, text = title, details =
    // name filters joined by "|" for file dialogs, empty for the folder dialog.
    answerer.onModal = [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) return false;
        // Directory mode marks the restore folder chooser; the save and open dialogs must add
        // "tqbkp" by default and must not ask about overwriting, since the output page asks that
        // itself.
        const bool folders = dialog->fileMode() == QFileDialog::Directory;
        answerer.seen.push_back({dialog->objectName().toStdString(), dialog->windowTitle().toStdString(),
                                 folders ? "" : dialog->nameFilters().join("|").toStdString()});
        if (!folders) {
            EXPECT_EQ(dialog->defaultSuffix(), "tqbkp");
            EXPECT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
        }
        // No sidebar of places.
        EXPECT_TRUE(dialog->sidebarUrls().isEmpty());
        auto* places = dialog->findChild<QWidget*>("sidebar");
        EXPECT_TRUE(!places || !places->isVisible());
        // The folder each dialog opened in, compared at the end.
        directories.push_back(dialog->directory().absolutePath().toStdString());
        dialog->selectFile(chosen);
        // Selecting the file and accepting stands for a user who picks it and presses Save or
        // Open, so the page receives chosen.
        static_cast<QDialog*>(dialog)->accept();  // as the Save or Open button does
        return true;
    };
    Wizard w(inst.program);
    w.Next();
    w.Next();
    chosen = QString::fromStdString(inst.temp / "chosen.tqbkp");
    w.Click("1003");
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text(), chosen);
    w.Previous();
    w.Previous();
    w.Child<QRadioButton>("1018")->setChecked(true);
    w.Next();
    // The restore folder chooser gets a folder that exists, which is why plant's folder was
    // created.
    chosen = QString::fromStdString(inst.workspaces + "/plant");
    w.Click("1028");
    EXPECT_EQ(w.Child<QLineEdit>("1027")->text(), chosen);
    w.Next();
    chosen = QString::fromStdString(inst.temp / "chosen.tqbkp");
    // The restore file is written first, so the open dialog is given a file that exists.
    test::WriteText(chosen.toStdString(), "x");
    // The file field holds the workspace folder: the dialog opens in it.
    ASSERT_EQ(w.Child<QLineEdit>("1023")->text().toStdString(), inst.workspaces + "/plant");
    w.Click("1003");
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text(), chosen);
    // Three dialogs in order: save on backup2, folder on restore1, open on restore2.
    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[0].kind, "saveFileDialog");
    EXPECT_EQ(answerer.seen[0].details,
              "TQ Workspace Backup (*.tqbkp)|Compressed TQ Workspace Backup (*.tqbkp.zst)");
    EXPECT_EQ(answerer.seen[1].text, "Select the Workspace folder to Restore To");
    EXPECT_EQ(answerer.seen[2].kind, "openFileDialog");
    ASSERT_EQ(directories.size(), 3u);
    // The save dialog opens in the proposed backup file's folder, and the open dialog in the
    // workspace folder the file field held.
    EXPECT_EQ(directories[0], inst.workspaces + "/plant");  // the backup file's folder
    EXPECT_EQ(directories[2], inst.workspaces + "/plant");
}

// A Browse button pressed as the user does (it takes the focus): once its
// dialog has filled the field, Return goes on with "Next >".
TEST(Wizard, ReturnAfterBrowseGoesOn) {
    Installation inst(test::Entries{{"Plant", "plant"}});
    std::filesystem::create_directories(inst.workspaces + "/plant");
    Answerer answerer;
    QString chosen;
    int dialogs = 0;
    // Counts the dialogs and accepts each with chosen, in the same way as the test above.
    answerer.onModal = [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) return false;
        ++dialogs;
        dialog->selectFile(chosen);
        static_cast<QDialog*>(dialog)->accept();
        return true;
    };
    // The page active again after the dialog, as the window manager makes
    // it, with the focus where the page left it.
    auto activate = [](Wizard& w) {
        w.Page()->activateWindow();
        // Fails the lambda's ASSERT when the window never becomes active within the wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.Page()));
    };
    auto browse = [&](Wizard& w, const char* id) {
        activate(w);
        // A real mouse click, so the Browse button takes the focus as it would for a user; the
        // second activation brings the page back in front after the dialog.
        QTest::mouseClick(w.Child<QPushButton>(id), Qt::LeftButton);
        Settle();
        activate(w);
    };
    Wizard w(inst.program);
    w.Next();
    w.Next();
    ASSERT_EQ(w.Where(), "backup2");
    chosen = QString::fromStdString(inst.temp / "chosen.tqbkp");
    browse(w, "1003");
    EXPECT_EQ(w.Child<QLineEdit>("1023")->text(), chosen);
    // Return after Browse must press Next, not the focused Browse button again; a count of one
    // shows no second dialog opened.
    w.Key(Qt::Key_Return);
    ASSERT_EQ(w.Where(), "output-backup");
    EXPECT_EQ(dialogs, 1);

    // Three steps back from the output page lead to the chooser.
    w.Previous();
    w.Previous();
    w.Previous();
    w.Child<QRadioButton>("1018")->setChecked(true);
    w.Next();
    ASSERT_EQ(w.Where(), "restore1");
    chosen = QString::fromStdString(inst.workspaces + "/plant");
    browse(w, "1028");
    EXPECT_EQ(w.Child<QLineEdit>("1027")->text(), chosen);
    // The folder filled by Browse is accepted with Return, moving on to restore2.
    w.Key(Qt::Key_Return);
    ASSERT_EQ(w.Where(), "restore2");
    chosen = QString::fromStdString(inst.temp / "chosen.tqbkp");
    test::WriteText(chosen.toStdString(), "x");
    browse(w, "1003");
    w.Key(Qt::Key_Return);
    EXPECT_EQ(w.Where(), "output-restore");
    // One dialog per browse, three in all.
    EXPECT_EQ(dialogs, 3);
}

// A generated workspace in the catalogue and an empty one beside it.
struct Workspaces {
    // Two catalogue entries, Source and Target, whose folders the constructor fills.
    Installation inst{test::Entries{{"Source", "source"}, {"Target", "target"}}};
    std::string source = inst.workspaces + "/source";
    std::string target = inst.workspaces + "/target";
    // Source comes from the fixture generator and target is created empty; the attribute count is
    // the only setting callers change, 20 where a short job is enough.
    Workspaces(std::uint64_t attributes = 150) {
        fixture::GenerateOptions g;
        g.attributes = attributes;
        g.longPercent = 10;
        g.blobs = 5;
        fixture::GenerateWorkspace(source, g);
        fixture::CreateEmptyWorkspace(target);
    }
};

TEST(Wizard, KeyboardBackupAndRestoreEqualTheUnattendedFiles) {
    Workspaces ws;
    const std::string cliFile = ws.inst.temp / "cli.tqbkp";
    // A backup made by the command-line tool is the reference: the wizard's files must equal it
    // byte for byte.
    ASSERT_EQ(
        test::RunTool({"/Backup", "/WorkspaceLocation", ws.source, "/BackupFileLocation", cliFile}).exitCode,
        0);
    {
        // Return on every page takes its default button.
        Answerer answerer({"Return"});
        Wizard w(ws.inst.program);
        // Return on the chooser takes the preselected Backup choice; the list starts on Source,
        // first by name.
        w.Key(Qt::Key_Return);
        ASSERT_EQ(w.Where(), "backup1");
        EXPECT_EQ(w.Child<QComboBox>("1022")->currentText(), "Source");
        w.Key(Qt::Key_Return);
        ASSERT_EQ(w.Where(), "backup2");
        w.Key(Qt::Key_Return);
        ASSERT_EQ(w.Where(), "output-backup");
        auto* out = w.Output();
        // Return on the output page starts the job, which keeps running while the test looks at
        // the page.
        w.Key(Qt::Key_Return);
        EXPECT_TRUE(out->Running());
        // While the job runs no button takes Return: the pane (read only)
        // has the focus, and Exit has become Stop.
        for (const char* id : {"1027", "1026", "1007", "1008"})
            EXPECT_FALSE(w.Child<QPushButton>(id)->isEnabled()) << id;
        EXPECT_EQ(w.Child<QPushButton>("2")->text(), "Stop");
        EXPECT_EQ(QApplication::focusWidget(), w.Child<QPlainTextEdit>("1009"));
        // Return on the read-only pane during the run must press nothing; the job ends by itself.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(WaitUntil([&] { return !out->Running(); }));
        EXPECT_EQ(w.Child<QPushButton>("2")->text(), "Exit");
        EXPECT_EQ(w.Child<QProgressBar>("progress")->text(), "Backup done");
        EXPECT_TRUE(answerer.seen.empty());
        EXPECT_NE(out->TraceText().indexOf("The Workspace Backup has successfully completed."), -1)
            << out->TraceText().toStdString();
        Picture(out, "output-backup");
        // Again: the replace question comes first, on an empty bar, then a
        // fresh run.
        QString barAtQuestion;
        // Records the bar's text at the moment a modal appears, so a question asked before any
        // work finds an empty bar.
        answerer.onModal = [&](QWidget*) {
            barAtQuestion = w.Child<QProgressBar>("progress")->text();
            return false;
        };
        // A second run started directly: the file from the first run now exists, so the replace
        // question comes up and is answered with Return.
        out->OnBtnClickedGenerate();
        ASSERT_TRUE(WaitUntil([&] { return !out->Running(); }));
        EXPECT_EQ(barAtQuestion, "");
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text,
                  ws.source + "/Source.tqbkp already exists. \nDo you want to replace it?");
        // One start line after two runs: the second run begins with the pane cleared.
        EXPECT_EQ(out->TraceText().count("Starting backup of workspace."), 1);
    }
    // The wizard's backup of Source, named after the workspace, equals the command-line file.
    EXPECT_EQ(ReadAll(ws.source + "/Source.tqbkp"), ReadAll(cliFile));

    {
        Answerer answerer({"Return"});
        Wizard w(ws.inst.program);
        // Down on the chooser moves the choice to the restore button.
        w.Key(Qt::Key_Down);  // to "&Restore Workspace"
        ASSERT_TRUE(w.Child<QRadioButton>("1018")->isChecked());
        w.Key(Qt::Key_Return);
        ASSERT_EQ(w.Where(), "restore1");
        w.Child<QLineEdit>("1027")->selectAll();
        // Selecting all and typing replaces the proposed folder with target, as a user would.
        QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(ws.target));
        w.Key(Qt::Key_Return);
        ASSERT_EQ(w.Where(), "restore2");
        // Typed after the folder text that fills the file field, this names a file two levels
        // above target, where the test expects cli.tqbkp.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("/../../cli.tqbkp"));
        w.Key(Qt::Key_Return);
        ASSERT_EQ(w.Where(), "output-restore");
        auto* out = w.Output();
        w.Key(Qt::Key_Return);
        ASSERT_TRUE(WaitUntil([&] { return !out->Running(); }));
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text.rfind("Any data in the specified workspace will be overwritten.", 0),
                  0u);
        EXPECT_NE(out->TraceText().indexOf("Starting restore of workspace."), -1)
            << out->TraceText().toStdString();
        Picture(out, "output-restore");
    }
    const std::string again = ws.inst.temp / "again.tqbkp";
    ASSERT_EQ(
        test::RunTool({"/Backup", "/WorkspaceLocation", ws.target, "/BackupFileLocation", again}).exitCode,
        0);
    // A new backup of the restored target equals the command-line backup of source, so the restore
    // reproduced the source exactly.
    EXPECT_EQ(ReadAll(again), ReadAll(cliFile));
}

// The output page on its own, as the page before creates it.
struct OutputPage {
    Installation inst{test::Entries{}};
    CTQDBBackupOrRestoreDlg chooser{Widen(inst.program)};
    // Members are built in order: inst, then the chooser from its program folder, then the page,
    // which takes the chooser as its first argument.
    CTQDBOutputResultsDlg page;
    OutputPage(JobMode mode, const std::string& file, const std::string& folder)
        : page(&chooser, nullptr, mode, QString::fromStdString(file), QString::fromStdString(folder)) {
        // The page is shown as the main window, as the page before it would show it.
        page.ShowAsMainWindow();
        Settle();
    }
    // Clears the main window before the members are destroyed, so nothing keeps reaching a page
    // that is gone.
    ~OutputPage() { SetMainWindow(nullptr); }
    void Run() {
        // Starts the job as the Generate button would and waits up to the default minute for it to
        // end; questions are answered by the Answerer the test has open.
        page.OnBtnClickedGenerate();
        ASSERT_TRUE(WaitUntil([&] { return !page.Running(); }));
    }
};

TEST(OutputPage, QuestionsComeInTheirOrderAndFailuresReachThePane) {
    // 20 attributes: a small source, so each job ends quickly.
    Workspaces ws(20);
    {
        // Backup over an existing file, answered No: nothing opened, file kept.
        test::WriteText(ws.source + "/keep.tqbkp", "old");
        Answerer answerer({"No"});
        OutputPage out(JobMode::Backup, "keep.tqbkp", ws.source);
        out.Run();
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, "keep.tqbkp already exists. \nDo you want to replace it?");
        // Answered No to the replace question: the bar says not started, the file still holds
        // "old" and no start line reaches the pane.
        EXPECT_EQ(out.page.findChild<QProgressBar*>("progress")->text(), "Backup not started");
        EXPECT_EQ(ReadAll(ws.source + "/keep.tqbkp"), "old");
        EXPECT_EQ(out.page.TraceText().indexOf("Starting backup"), -1);
    }
    {
        // Restore: the warning before the folder is entered.
        Answerer answerer({"OK"});
        // The restore folder does not exist: the overwrite warning comes first, then the folder
        // change fails.
        OutputPage out(JobMode::Restore, "x.tqbkp", ws.inst.temp / "missing");
        out.Run();
        ASSERT_EQ(answerer.seen.size(), 2u);
        EXPECT_EQ(answerer.seen[0].kind, "message");
        EXPECT_EQ(answerer.seen[1].kind, "error");
        EXPECT_EQ(answerer.seen[1].text, "Unable to change to the specified workspace directory");
        EXPECT_NE(out.page.TraceText().indexOf("Unable to change to the specified workspace directory"), -1);
    }
    {
        // The engine's failure: its first Desc as the message, the chain in
        // the pane.
        Answerer answerer({"OK"});
        // The file does not exist in target: the engine's failure arrives with its chain of
        // records in details.
        OutputPage out(JobMode::Restore, "nothere.tqbkp", ws.target);
        out.Run();
        ASSERT_EQ(answerer.seen.size(), 2u);
        EXPECT_EQ(answerer.seen[1].kind, "error");
        EXPECT_NE(answerer.seen[1].details.find("<TQError"), std::string::npos);
        // The first record line, up to the CR that ends it, must appear in the pane too.
        const std::string firstLine = answerer.seen[1].details.substr(0, answerer.seen[1].details.find('\r'));
        EXPECT_NE(out.page.TraceText().toStdString().find(firstLine), std::string::npos);
        EXPECT_EQ(out.page.findChild<QProgressBar*>("progress")->text(), "Restore failed");
        // The record lines are wider than the pane; afterwards it shows the
        // start of its lines again.
        auto* pane = out.page.findChild<QPlainTextEdit*>("1009");
        // Long record lines give a horizontal scroll range, yet the scroll position is back at 0.
        EXPECT_GT(pane->horizontalScrollBar()->maximum(), 0);
        EXPECT_EQ(pane->horizontalScrollBar()->value(), 0);
    }
    {
        // A file that does not match its checksum file is refused here as
        // from the command line: the wizard's restore is the engine's.
        ASSERT_EQ(test::RunTool({"/Backup", "/WorkspaceLocation", ws.source, "/BackupFileLocation",
                                 ws.target + "/b.tqbkp"})
                      .exitCode,
                  0);
        // A checksum line beside the backup, digest, two blanks and the file name, whose digest
        // the restore must find at odds with the file.
        test::WriteText(ws.target + "/b.tqbkp.sha256", std::string(64, '0') + "  b.tqbkp\n");
        Answerer answerer({"OK"});
        OutputPage out(JobMode::Restore, "b.tqbkp", ws.target);
        out.Run();
        ASSERT_EQ(answerer.seen.size(), 2u);
        EXPECT_NE(answerer.seen[1].text.find("does not match its checksum file"), std::string::npos)
            << answerer.seen[1].text;
        EXPECT_EQ(out.page.findChild<QProgressBar*>("progress")->text(), "Restore failed");
    }
}

// A workspace whose data link waits a minute for another connection's lock:
// a job held up by a lock the test takes ends early only when it is stopped.
void PatientLink(const std::string& folder) {
    // Busy Timeout=60000 lets the job wait up to 60000 ms on a held lock, far longer than the
    // 20000 ms the tests wait, so only a stop can end the job in time.
    fixture::WriteDataLink(folder, u"Provider=SQLite;Data Source=workspace.db;Busy Timeout=60000");
}

// Backs up with the command-line tool, replacing any existing file, and returns the file's bytes
// as a fingerprint of the workspace.
std::string BackupBytes(const std::string& folder, const std::string& file) {
    EXPECT_EQ(test::RunTool({"/Backup", "/WorkspaceLocation", folder, "/BackupFileLocation", file,
                             "/ReplaceExistingFile", "True"})
                  .exitCode,
              0);
    return ReadAll(file);
}

TEST(OutputPage, StopEndsARestoreAndTheWorkspaceStaysAsItWas) {
    Workspaces ws(20);
    const std::string file = ws.inst.temp / "f.tqbkp";
    BackupBytes(ws.source, file);
    // A workspace of its own content, of the older generation, so that the
    // job waits at the question while the test takes the lock.
    const std::string target = ws.inst.temp / "held";
    fixture::GenerateOptions g;
    g.attributes = 30;
    g.seed = 7;
    // A separately seeded workspace; the extra tblQAttributes120 table makes the restore ask its
    // "12 workspace" question, during which the test takes the lock.
    fixture::GenerateWorkspace(target, g);
    fixture::WorkspaceDb(target).Exec("CREATE TABLE tblQAttributes120 (OID int)");
    PatientLink(target);
    // Fingerprint of target before the restore, compared with one taken after the stop.
    const std::string before = BackupBytes(target, ws.inst.temp / "before.tqbkp");

    // A second connection of the test's own, which holds the lock.
    fixture::WorkspaceDb lock(target);
    bool locked = false;
    // Answers in order: OK to the overwrite warning, OK to the workspace question, Yes to the stop
    // question.
    Answerer answerer({"OK", "OK", "Yes"});
    OutputPage out(JobMode::Restore, file, target);
    auto* bar = out.page.findChild<QProgressBar*>("progress");
    QString barAtError;
    answerer.onModal = [&](QWidget* modal) {
        if (modal->objectName() == "stopQuestion") Picture(modal, "stop-question");
        if (dynamic_cast<TQErrorDialog*>(modal)) barAtError = bar->text();
        auto* box = qobject_cast<QMessageBox*>(modal);
        // The lock is taken while the question is open and only once, so the job blocks when it
        // goes on to write.
        if (box && box->text().contains("12 workspace") && !locked) {
            lock.Exec("BEGIN IMMEDIATE");  // the restore waits to write
            locked = true;
        }
        return false;
    };
    out.page.OnBtnClickedGenerate();
    // Waits for the emptying phase: the job is past its questions and blocked on the lock.
    ASSERT_TRUE(WaitUntil([&] { return bar->text() == "Emptying the workspace"; }, 20000))
        << bar->text().toStdString();
    EXPECT_TRUE(out.page.Running());
    Picture(&out.page, "output-restore-phase");
    // Escape asks; No lets the job go on, Yes stops it.
    QTest::keyClick(&out.page, Qt::Key_Escape);
    // Escape opens the stop question, and Yes there must end the job although the lock wait has
    // most of its minute left.
    ASSERT_TRUE(WaitUntil([&] { return !out.page.Running(); }, 20000)) << "the stop did not end the wait";
    // Four modals: warning, workspace question, stop question and the stopped error.
    ASSERT_EQ(answerer.seen.size(), 4u);
    EXPECT_EQ(answerer.seen[2].text, "Stop the restore? The workspace stays as it was before the restore.");
    EXPECT_EQ(answerer.seen[3].kind, "error");
    EXPECT_EQ(answerer.seen[3].text,
              "The restore was stopped by the user; the workspace stays as it was before the restore");
    EXPECT_NE(out.page.TraceText().indexOf("The restore was stopped by the user"), -1);
    // Neither while the error shows nor after does the bar claim the step
    // was done.
    EXPECT_EQ(barAtError.indexOf("100%"), -1) << barAtError.toStdString();
    // "Stopped", with the value below the maximum, so the bar does not look complete.
    EXPECT_EQ(bar->text(), "Stopped");
    EXPECT_LT(bar->value(), bar->maximum());
    EXPECT_EQ(out.page.findChild<QPushButton*>("2")->text(), "Exit");
    lock.Exec("ROLLBACK");
    // With the lock released, a new backup of target equals the one from before: nothing of the
    // stopped restore remains.
    EXPECT_EQ(BackupBytes(target, ws.inst.temp / "after.tqbkp"), before);
}

TEST(OutputPage, StopEndsABackupAndTheOldFileStays) {
    Workspaces ws(20);
    PatientLink(ws.source);
    test::WriteText(ws.source + "/keep.tqbkp", "old");
    fixture::WorkspaceDb lock(ws.source);
    bool locked = false;
    // The first No leaves the job running; the Stop button asks again.
    Answerer answerer({"Yes", "No", "Yes"});
    answerer.onModal = [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box && box->text().contains("already exists") && !locked) {
            lock.Exec("BEGIN EXCLUSIVE");  // the backup waits to read
            locked = true;
        }
        return false;
    };
    OutputPage out(JobMode::Backup, "keep.tqbkp", ws.source);
    out.page.OnBtnClickedGenerate();
    // The job now waits on the lock after the replace question, the only modal so far.
    ASSERT_TRUE(WaitUntil([&] { return locked && answerer.seen.size() == 1; }, 20000));
    QTest::keyClick(&out.page, Qt::Key_Escape);
    EXPECT_TRUE(out.page.Running());
    QTest::qWait(200);
    // After Escape and No the job goes on, and it is still running 200 ms later.
    EXPECT_TRUE(out.page.Running());
    // Button 2 reads "Stop" while a job runs; pressing it asks the same question again.
    out.page.findChild<QPushButton*>("2")->click();
    ASSERT_TRUE(WaitUntil([&] { return !out.page.Running(); }, 20000)) << "the stop did not end the wait";
    ASSERT_EQ(answerer.seen.size(), 4u);
    EXPECT_EQ(answerer.seen[1].text, "Stop the backup? The previous backup file stays as it was.");
    EXPECT_EQ(answerer.seen[2].text, answerer.seen[1].text);
    // The last error names the full path and says the file was not written.
    EXPECT_EQ(answerer.seen[3].text,
              "Writing " + ws.source + "/keep.tqbkp was stopped by the user; the file was not written");
    EXPECT_EQ(out.page.findChild<QProgressBar*>("progress")->text(), "Stopped");
    // Below 1000, the bar's full scale, as the sink test's 50% at value 500 shows.
    EXPECT_LT(out.page.findChild<QProgressBar*>("progress")->value(), 1000);
    lock.Exec("ROLLBACK");
    EXPECT_EQ(ReadAll(ws.source + "/keep.tqbkp"), "old");
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ws.source)) names.insert(e.path().filename());
    // Only the data link, the old file and the database are in the folder: the stopped job left no
    // partial file beside keep.tqbkp.
    EXPECT_EQ(names, (std::set<std::string>{"Workspace.udl", "keep.tqbkp", "workspace.db"}));
}

// The job ends while its stop question is open: the question goes away by
// itself and the page tells the end as it was.
TEST(OutputPage, AStopQuestionLeftOpenClosesWhenTheJobEnds) {
    Workspaces ws(20);
    PatientLink(ws.source);
    test::WriteText(ws.source + "/keep.tqbkp", "old");
    fixture::WorkspaceDb lock(ws.source);
    bool locked = false;
    // Started when the stop question first appears, to measure how long it stays open.
    QElapsedTimer asked;
    Answerer answerer({"Yes"});
    answerer.onModal = [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box && box->text().contains("already exists") && !locked) {
            lock.Exec("BEGIN EXCLUSIVE");  // the backup waits to read
            locked = true;
        }
        if (modal->objectName() != "stopQuestion") return false;
        // Left unanswered; the job goes on and ends. A question still open
        // long after is answered No, so that a fault fails the test rather
        // than hanging it.
        if (!asked.isValid()) {
            asked.start();
            answerer.seen.push_back({"stop", {}, {}});
            // On the first showing the lock is released, so the blocked backup goes on and ends
            // while the question is still open.
            lock.Exec("ROLLBACK");
        }
        if (asked.elapsed() > 20000) static_cast<QMessageBox*>(modal)->button(QMessageBox::No)->click();
        return true;
    };
    OutputPage out(JobMode::Backup, "keep.tqbkp", ws.source);
    out.page.OnBtnClickedGenerate();
    ASSERT_TRUE(WaitUntil([&] { return locked && answerer.seen.size() == 1; }, 20000));
    QTest::keyClick(&out.page, Qt::Key_Escape);  // returns once the question has gone
    ASSERT_TRUE(WaitUntil([&] { return !out.page.Running(); }, 20000));
    // The question closed long before the 20000 ms deadline, and no modal is left open.
    EXPECT_LT(asked.elapsed(), 20000) << "the question stayed open";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[1].kind, "stop");
    EXPECT_EQ(out.page.findChild<QProgressBar*>("progress")->text(), "Backup done");
    EXPECT_EQ(out.page.findChild<QPushButton*>("2")->text(), "Exit");
    // The page reports the job's real end: done, Exit back, and the old file replaced.
    EXPECT_NE(ReadAll(ws.source + "/keep.tqbkp"), "old");
}

TEST(OutputPage, StaysResponsiveWhileTheJobWaitsOrWorks) {
    Workspaces ws(20);
    // The extra table makes the restore ask the "12 workspace" question, answered Cancel here.
    fixture::WorkspaceDb(ws.target).Exec("CREATE TABLE tblQAttributes120 (OID int)");
    const std::string file = ws.inst.temp / "f.tqbkp";
    ASSERT_EQ(
        test::RunTool({"/Backup", "/WorkspaceLocation", ws.source, "/BackupFileLocation", file}).exitCode, 0);
    // OK to the overwrite warning, Cancel to the workspace question, which ends the job before the
    // restore starts.
    Answerer answerer({"OK", "Cancel"});
    OutputPage out(JobMode::Restore, file, ws.target);
    bool runningAtQuestion = false;
    QString paneAtQuestion;
    answerer.onModal = [&](QWidget*) {
        runningAtQuestion = out.page.Running();
        paneAtQuestion = out.page.TraceText();
        return false;
    };
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // A 1 ms timer counts how often the event loop served it during the run; ticks above zero show
    // the loop kept running.
    ticker.start(1);
    out.Run();
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[1].text,
              "The workspace you have selected is a 12 workspace.\nDo you wish to continue?");
    // The question came while the job was still running, after the engine's
    // lines had reached the pane.
    EXPECT_TRUE(runningAtQuestion);
    EXPECT_NE(paneAtQuestion.indexOf("DBMS info: Name=SQLite"), -1) << paneAtQuestion.toStdString();
    EXPECT_GT(ticks, 0);
    // Cancel at the question means the restore never started.
    EXPECT_EQ(out.page.TraceText().indexOf("Starting restore"), -1);
}

TEST(OutputPage, ProgressBarFollowsTheEngineReportsFromAWorker) {
    Installation inst(test::Entries{});
    CTQDBBackupOrRestoreDlg chooser(Widen(inst.program));
    CTQDBOutputResultsDlg page(&chooser, nullptr, JobMode::Backup, "a.tqbkp", "/tmp");
    auto* bar = page.findChild<QProgressBar*>("progress");
    ProgressBarSink sink(bar, 10);
    // While the scope lives, the worker's ProgressScope reports reach this sink, as the wait below
    // checks.
    ProgressSinkScope scope(&sink);
    std::thread worker([] {
        ui::ProgressScope p(u"Backup", ui::ProgressUnit::Rows, 200);
        // Counts up to 100 of 200 rows, half the total.
        for (int i = 1; i <= 100; ++i) p.Update(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Half of the bar's 1000 steps is 500: the reports crossed from the worker thread to the bar.
    EXPECT_TRUE(WaitUntil([&] { return bar->value() == 500; }, 5000)) << bar->value();
    EXPECT_EQ(bar->text(), "Backup 50%");
    EXPECT_NE(bar->toolTip().indexOf("100 rows of 200 rows"), -1) << bar->toolTip().toStdString();
    worker.join();
    // The job has ended, how is not known yet: the bar stays where the count
    // was until the job's last word.
    QTest::qWait(50);
    EXPECT_EQ(bar->value(), 500);
    EXPECT_EQ(bar->text(), "Backup 50%");
    // A failed finish keeps the value and only changes the text; the successful finish below fills
    // the bar.
    sink.Finish("Stopped", false);
    EXPECT_EQ(bar->value(), 500);
    EXPECT_EQ(bar->text(), "Stopped");
    sink.Finish("Backup done", true);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(OutputPage, WideningMovesTheBottomRightAndStretchesThePane) {
    Installation inst(test::Entries{});
    CTQDBBackupOrRestoreDlg chooser(Widen(inst.program));
    CTQDBOutputResultsDlg page(&chooser, nullptr, JobMode::Backup, "a.tqbkp", "/tmp");
    page.show();
    Settle();
    std::map<std::string, QRect> before;
    // Geometries before widening: Clear (1007), Copy (1008), the pane (1009) and the bottom-right
    // controls.
    for (const char* id : {"1007", "1008", "1009", "1026", "1027", "2", "1029", "65535"})
        before[id] = page.findChild<QWidget*>(id)->geometry();
    page.resize(page.width() + 100, page.height());
    Settle();
    auto now = [&](const char* id) { return page.findChild<QWidget*>(id)->geometry(); };
    for (const char* id : {"1026", "1027", "2", "1029", "65535"})
        EXPECT_EQ(now(id), before[id].translated(100, 0)) << id;
    for (const char* id : {"1007", "1008"}) EXPECT_EQ(now(id), before[id]) << id;
    EXPECT_EQ(now("1009"), before["1009"].adjusted(0, 0, 100, 0));
    page.resize(page.width(), page.height() + 40);
    Settle();
    EXPECT_EQ(now("1009").height(), before["1009"].height() + 40);
    // Heightening by 40 grows the pane by 40 and moves button 2 down, while 65535 only keeps its
    // earlier move to the right.
    EXPECT_EQ(now("2"), before["2"].translated(100, 40));
    EXPECT_EQ(now("65535"), before["65535"].translated(100, 0));
}

TEST(OutputPage, CopyAndClearTrace) {
    Installation inst(test::Entries{});
    CTQDBBackupOrRestoreDlg chooser(Widen(inst.program));
    auto page =
        std::make_unique<CTQDBOutputResultsDlg>(&chooser, nullptr, JobMode::Backup, "a.tqbkp", "/tmp");
    TracePrintf("line one %d%%\r\n", 1);
    // Trace lines written before the copy: CR LF becomes LF in the pane, and non-ASCII text
    // survives the UTF-16 path.
    TracePrintfW(u"%ls", std::u16string(u"zwei \u00e9\u6f22\r\n"));
    page->findChild<QPushButton*>("1008")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "line one 1%\nzwei \u00e9\u6f22\n");
    // Copy leaves no selection behind in the pane.
    EXPECT_FALSE(page->findChild<QPlainTextEdit*>("1009")->textCursor().hasSelection());
    page->findChild<QPushButton*>("1007")->click();
    EXPECT_TRUE(page->TraceText().isEmpty());
    // Tab leaves the pane; Ctrl+Tab types a tab into it.
    page->show();
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    auto* pane = page->findChild<QPlainTextEdit*>("1009");
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_Tab, Qt::ControlModifier);
    // Ctrl+Tab inserts a tab and keeps the focus in the pane.
    EXPECT_EQ(page->TraceText(), "\t");
    EXPECT_EQ(QApplication::focusWidget(), pane);
    QTest::keyClick(pane, Qt::Key_Tab);
    // A plain Tab moves the focus on and adds nothing to the text.
    EXPECT_NE(QApplication::focusWidget(), pane);
    EXPECT_EQ(page->TraceText(), "\t");
    page.reset();
    // Destroying the page leaves no current trace device.
    EXPECT_EQ(CurrentTraceDevice(), nullptr);
}

TEST(ErrorDialog, TextsLinkAndSizes) {
    const QString details = QStringLiteral(
        "<TQError Desc=\"Open failed\" Activity=\"Loading UDL file\" HR=\"0x80004005\" />\r\n"
        "<TQError Desc=\"inner\" Activity=\"\" HR=\"0x80004005\" />");
    TQErrorDialog dialog(nullptr, QString(), QStringLiteral("Open failed"), details);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Error");
    EXPECT_EQ(dialog.Link()->text(), "Show detailed error information");
    EXPECT_EQ(dialog.Link()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(dialog.Details()->isVisible());
    // Collapsed, the dialog is at least kMinWidthCollapsed wide; expanded, at least
    // kMinWidthExpanded.
    EXPECT_GE(dialog.width(), TQErrorDialog::kMinWidthCollapsed);
    EXPECT_TRUE(dialog.Ok()->isDefault());
    dialog.Link()->click();
    EXPECT_EQ(dialog.Link()->text(), "Hide detailed error information");
    EXPECT_TRUE(dialog.Details()->isVisible());
    EXPECT_TRUE(dialog.Details()->isReadOnly());
    EXPECT_EQ(dialog.Details()->toPlainText(), QString(details).replace("\r\n", "\n"));
    EXPECT_GE(dialog.width(), TQErrorDialog::kMinWidthExpanded);
    // Long record lines: a horizontal scroll bar and no wrapping.
    EXPECT_EQ(dialog.Details()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // OK sits below the details field.
    EXPECT_GE(dialog.Ok()->geometry().top(), dialog.Details()->geometry().bottom());
    Picture(&dialog, "error-dialog");
    dialog.Link()->click();
    EXPECT_FALSE(dialog.Details()->isVisible());

    // Short detail lines: no scroll bar.
    TQErrorDialog plain(nullptr, QString(), QStringLiteral("x"), QStringLiteral("short"));
    plain.Toggle();
    EXPECT_EQ(plain.Details()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Short details leave the expanded dialog at exactly its minimum width.
    EXPECT_EQ(plain.width(), TQErrorDialog::kMinWidthExpanded);
    // Stretched to the content width minus 8, from the left edge at 8.
    EXPECT_EQ(plain.Details()->geometry().left(), 8);
    EXPECT_EQ(plain.Details()->width(), plain.width() - 8);

    // A long message wraps at about half the screen width.
    const int screen = QGuiApplication::primaryScreen()->geometry().width();
    // A 2000-character message with a blank after every 9 characters, so it can wrap.
    TQErrorDialog wide(nullptr, QString(), QString(2000, 'w').replace(QRegularExpression("(w{9})"), "\\1 "),
                       QStringLiteral("d"));
    EXPECT_LE(wide.width(), screen / 2 + 200);
    // The width stays within half the screen plus 200, and the message takes more than three
    // lines.
    EXPECT_GT(wide.Message()->height(), wide.fontMetrics().height() * 3);

    // One word that no wrapping can break (a damaged line's token): the
    // dialog stays within half the screen and so do the label and the field;
    // the label shortens the word, the field scrolls to all of it.
    const QString token(6000, 'Q');
    const QString longMessage = "Line 3: unexpected text " + token + " at the end";
    const QString longDetails = "<TQError Desc=\"" + longMessage + "\" HR=\"0x80004005\" />\r\n" +
                                "<TQError Desc=\"Unable to restore\" />";
    TQErrorDialog damaged(nullptr, QString(), longMessage, longDetails);
    for (int expanded = 0; expanded < 2; ++expanded) {
        EXPECT_LE(damaged.width(), screen / 2 + 200) << expanded;
        EXPECT_LE(damaged.Message()->geometry().right(), damaged.width()) << expanded;
        if (expanded) damaged.Toggle();
    }
    ASSERT_TRUE(damaged.Expanded());
    EXPECT_LE(damaged.width(), screen / 2 + 200);
    EXPECT_LE(damaged.Details()->geometry().right(), damaged.width());
    EXPECT_EQ(damaged.MessageText(), longMessage);
    // The label shows the start and the end of the message with an ellipsis (U+2026) between them,
    // while MessageText and the tooltip keep all of it.
    EXPECT_TRUE(damaged.Message()->text().startsWith("Line 3: unexpected text QQQ"));
    EXPECT_TRUE(damaged.Message()->text().endsWith("QQQ at the end"));
    EXPECT_NE(damaged.Message()->text().indexOf(QChar(0x2026)), -1);
    EXPECT_EQ(damaged.Message()->toolTip(), longMessage);
    EXPECT_EQ(damaged.Details()->toPlainText(), QString(longDetails).replace("\r\n", "\n"));
    EXPECT_EQ(damaged.Details()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(damaged.Details()->lineWrapMode(), QPlainTextEdit::NoWrap);
    damaged.show();
    Settle();
    // The scroll range exceeds the field's width, so all of the 6000-character token can be
    // reached.
    EXPECT_GT(damaged.Details()->horizontalScrollBar()->maximum(), damaged.Details()->width());
    Picture(&damaged, "error-dialog-long-word");

    // Many records: the field stops at half the screen's height and scrolls.
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    TQErrorDialog many(nullptr, QString(), QStringLiteral("x"),
                       QString("<TQError Desc=\"r\" />\n").repeated(300));
    many.Toggle();
    // 300 records: the dialog fits within the screen's height and the field scrolls vertically.
    EXPECT_LE(many.height(), screenHeight);
    EXPECT_EQ(many.Details()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// An About box that records the calls it gets.
struct RecordingBox final : itqAboutBox {
    std::vector<std::string>* calls;
    HRESULT failWith;
    // Records the call and returns failWith, so one run can make every call fail.
    HRESULT Note(std::string c) {
        calls->push_back(std::move(c));
        return failWith;
    }
    HRESULT SetProductName(const std::u16string& v) override { return Note("name " + Narrow(v)); }
    HRESULT SetVersion(const std::u16string& v) override { return Note("version " + Narrow(v)); }
    HRESULT SetFirstYear(const std::u16string& v) override { return Note("first " + Narrow(v)); }
    HRESULT SetLastYear(const std::u16string& v) override { return Note("last " + Narrow(v)); }
    HRESULT SetRelease(const std::u16string& v) override { return Note("release " + Narrow(v)); }
    HRESULT SetNotice(const std::u16string& v) override {
        // Only a notice longer than four characters that ends in CR LF is recorded as "notice";
        // anything else shows as "bad notice" in the comparison.
        return Note(v.size() > 4 && v.substr(v.size() - 2) == u"\r\n" ? "notice" : "bad notice");
    }
    HRESULT SetShowNotice(bool b) override { return Note(b ? "flag true" : "flag false"); }
    HRESULT Show() override { return Note("show"); }
};

TEST(AboutBox, EightCallsInOrderAndSilentFailures) {
    const std::vector<std::string> expected = {"name Corvane", "version 38.0", "first 2003", "last 2026",
                                               "release 13.1", "notice",       "flag true",  "show"};
    // Once with every call succeeding, once with every call failing: the same eight calls in the
    // same order, and no error info left behind either way.
    for (HRESULT result : {S_OK, E_FAIL}) {
        std::vector<std::string> calls;
        // The factory hands out a fresh RecordingBox bound to this run's calls and result.
        SetAboutBoxFactory([&](std::unique_ptr<itqAboutBox>& box) {
            auto b = std::make_unique<RecordingBox>();
            b->calls = &calls;
            b->failWith = result;
            box = std::move(b);
            return S_OK;
        });
        TQClientTools::ShowSplashScreen();
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(PeekErrorInfo(), nullptr);
    }
    std::u16string notice = kAboutNotice;
    // The notice must carry no company suffix, web address or mail sign.
    for (const char16_t* word : {u"Inc", u"Ltd", u"GmbH", u"http", u"www", u"@"})
        EXPECT_EQ(notice.find(word), std::u16string::npos) << Narrow(word);

    // No component: F1 does nothing visible and the page goes on.
    SetAboutBoxFactory(nullptr);
    Installation inst(test::Entries{{"Plant", "plant"}});
    {
        Answerer answerer;
        Wizard w(inst.program);
        // F1 without a factory shows nothing, and the wizard still moves on.
        w.Key(Qt::Key_F1);
        Settle();
        EXPECT_TRUE(answerer.seen.empty());
        w.Next();
        EXPECT_EQ(w.Where(), "backup1");
    }
    // The Qt box: F1 and the context menu's item open it.
    InstallQtAboutBox([] { return MainWindow(); });
    {
        Answerer answerer;
        Wizard w(inst.program);
        // The context menu's action is found on the page by object name.
        QAction* about = w.Page()->findChild<QAction*>("aboutAction");
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->text(), "&About TQ Backup...");
        // Checks the Qt box's product and version labels when it comes up, and leaves the box to
        // the Answerer.
        answerer.onModal = [](QWidget* box) {
            if (box->objectName() != "AboutBox") return false;
            EXPECT_EQ(box->findChild<QLabel*>("product")->text(), "<b>Corvane</b>");
            EXPECT_NE(box->findChild<QLabel*>("version")->text().indexOf("release 13.1"), -1);
            Picture(box, "about");
            return false;
        };
        w.Key(Qt::Key_F1);
        // Waits up to 5 s for the box to be recorded.
        ASSERT_TRUE(WaitUntil([&] { return !answerer.seen.empty(); }, 5000));
        EXPECT_EQ(answerer.seen[0].kind, "AboutBox");
    }
    // The factory is cleared, so later tests start without an About component.
    SetAboutBoxFactory(nullptr);
}

TEST(WizardStart, WithoutADisplayOneLineAndExitTwo) {
    // env -u removes all display variables and the platform override, so the binary starts with
    // none of them set.
    test::ProcessResult r = test::Run("/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                                       "QT_QPA_PLATFORM", test::BinaryPath()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("the wizard needs a display"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    // One newline in stderr: the message is exactly one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    // A display that names no running X server: the same, not Qt's abort.
    // Display numbers this high are never served on a test machine.
    for (const char* display : {":59999", "unix:59998.0", "127.0.0.1:3999"}) {
        // Only DISPLAY is set, naming a server that is not there, so it alone decides.
        r = test::Run("/usr/bin/env", {"-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                       std::string("DISPLAY=") + display, test::BinaryPath()});
        EXPECT_EQ(r.exitCode, 2) << display << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("no X server answers at DISPLAY=") + display), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The program without its wizard module, or with a broken one (Qt missing
// on the machine fails the same way): one line naming the file and the
// loader's cause, exit code 2, and the unattended commands named.
TEST(WizardStart, WithoutItsModuleOneLineAndExitTwo) {
    namespace fs = std::filesystem;
    test::TempFolder temp;
    const fs::path bin = temp / "bin";
    fs::create_directories(bin);
    const fs::path built(test::BinaryPath());
    fs::copy_file(built, bin / "tqdbbackup");
    // A copy of the program and its core library in a fresh bin folder, without the wizard module.
    fs::copy_file(built.parent_path() / "libtqcore.so", bin / "libtqcore.so");
    const std::string installed = (bin / TQ_WIZARD_MODULE_DIR / TQ_WIZARD_MODULE_FILE).lexically_normal();
    // installed is the module's normal place below bin; beside is the module file directly in bin,
    // which the program also tries, as the invalid-module case shows.
    const std::string beside = bin / TQ_WIZARD_MODULE_FILE;

    const auto start = [&] {
        // An offscreen platform, so a display is present and only the module decides the outcome.
        return test::Run("/usr/bin/env", {"QT_QPA_PLATFORM=offscreen", (bin / "tqdbbackup").string()});
    };
    // Missing (the program's package without the wizard's): the installed
    // place and the package that brings it are named, before any display is
    // looked for, so a server without one is told the same.
    const test::ProcessResult missing[] = {
        start(), test::Run("/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                            (bin / "tqdbbackup").string()})};
    for (const test::ProcessResult& m : missing) {
        EXPECT_EQ(m.exitCode, 2) << m.err;
        EXPECT_NE(m.err.find("the wizard is not installed (no " + installed + "): it comes with the " +
                             TQ_GUI_PACKAGE + " package"),
                  std::string::npos)
            << m.err;
        EXPECT_NE(m.err.find("--help"), std::string::npos) << m.err;
        EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << m.err;
    }
    test::ProcessResult r;

    // Not a module: the file is named once, then the loader's cause.
    test::WriteBytes(beside, std::string(256, 'x'));
    // A 256-byte file of 'x' where the module is looked for: the loader's own reason follows the
    // path.
    r = start();
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("the wizard cannot be loaded from " + beside + ": invalid ELF header"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // --version names what it would load, without loading it.
    r = test::Run((bin / "tqdbbackup").string(), {"--version"});
    EXPECT_EQ(r.exitCode, 0);
    // --version succeeds and names the module it would load, without loading it, though this one
    // is not valid.
    EXPECT_NE(r.out.find("GUI (wizard): module " + beside), std::string::npos) << r.out;
    fs::remove(beside);
    r = test::Run((bin / "tqdbbackup").string(), {"--version"});
    // With the file removed, --version reports the module missing at its installed place.
    EXPECT_NE(r.out.find("GUI (wizard): module missing (" + installed + ")"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tq

int main(int argc, char** argv) {
    // Set before QApplication exists, because the platform is chosen when it is built.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Held for the whole run of the tests.
    tq::QtUserInterfaceScope ui;
    return RUN_ALL_TESTS();
}
