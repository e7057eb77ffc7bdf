/*
 * Starts Qt, names the application and its desktop entry, installs the user-interface scope and an
 * About box owned by the current main window, then shows the chooser page. The event loop runs
 * until the chooser's onFinished exits it with 0; the chooser is destroyed inside the block,
 * before the About factory is cleared.
 */
#include "dataservices/tqdbbackup/tqdbbackupdlgs/wizard.h"

#include <QApplication>

#include "dataservices/tqdbbackup/tqaboutdialog/aboutbox.h"
#include "dataservices/tqdbbackup/tqaboutdialog/qtaboutbox.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/qtuserinterface.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"

namespace tq {

int RunWizardApplication(const std::u16string& programFolder) {
    // Static, because QApplication keeps references to argc and argv for its whole lifetime.
    static int argc = 1;
    static char name[] = "tqdbbackup";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TQDBBackup"));
    // The name of the desktop entry: the window is matched to its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tqdbbackup"));
    QApplication::setWindowIcon(ProgramIcon());
    QtUserInterfaceScope ui;
    InstallQtAboutBox([] { return MainWindow(); });
    int code = 0;
    {
        CTQDBBackupOrRestoreDlg chooser(programFolder);
        chooser.onFinished = [] { QCoreApplication::exit(0); };
        chooser.ShowAsMainWindow();
        code = app.exec();
    }
    SetAboutBoxFactory(nullptr);
    return code;
}

}  // namespace tq
