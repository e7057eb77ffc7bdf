#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStyle>

#include "dataservices/tqdbbackup/tqaboutdialog/aboutbox.h"

namespace tq {

namespace {

QPointer<QWidget> g_mainWindow;

const char* kAboutItem = "&About TQ Backup...";

}  // namespace

QString PageTitle() {
    return QStringLiteral("%1 %2").arg(QStringLiteral("TQ Backup"), QStringLiteral("38.0"));
}

QWidget* MainWindow() {
    return g_mainWindow.data();
}

void SetMainWindow(QWidget* page) {
    g_mainWindow = page;
}

QIcon LoadPageIcon(PageIcon which) {
    QStyle* style = QApplication::style();
    switch (which) {
        case PageIcon::Window:
            return ProgramIcon();
        case PageIcon::Page:
            return style->standardIcon(QStyle::SP_DialogSaveButton);
        case PageIcon::Output:
            return style->standardIcon(QStyle::SP_ComputerIcon);
    }
    return {};
}

TQPage::TQPage(int widthDu, int heightDu, const char* name) : QDialog(nullptr) {
    setObjectName(name);
    // Dialog units: a quarter of the average character width, an eighth of
    // the character height.
    const QFontMetrics m(font());
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    baseX_ = (m.horizontalAdvance(alphabet) / 26 + 1) / 2;
    baseY_ = m.height();
    setWindowTitle(PageTitle());
    setWindowIcon(LoadPageIcon(PageIcon::Window));
    setFixedSize(Du(0, 0, widthDu, heightDu).size());

    // No window manager offers a system menu to extend: the About item is
    // in the page's context menu and on F1.
    auto* about = new QAction(QString::fromUtf8(kAboutItem), this);
    about->setObjectName("aboutAction");
    about->setShortcut(QKeySequence(Qt::Key_F1));
    about->setShortcutContext(Qt::WindowShortcut);
    connect(about, &QAction::triggered, this, [] { TQClientTools::ShowSplashScreen(); });
    addAction(about);
}

QRect TQPage::Du(int x, int y, int w, int h) const {
    auto px = [this](int du) { return (du * baseX_ + 2) / 4; };
    auto py = [this](int du) { return (du * baseY_ + 4) / 8; };
    return QRect(px(x), py(y), px(w), py(h));
}

void TQPage::PlaceIcon(PageIcon which, const char* id, int x, int y) {
    auto* label = Place(new QLabel(this), id, x, y, 20, 20);
    const int side = std::min(label->width(), label->height());
    label->setPixmap(LoadPageIcon(which).pixmap(side, side));
}

void TQPage::ShowAsMainWindow() {
    // The wizard is one window to its user: the page takes the place of the
    // page before it (already hidden, its place still known) rather than
    // wherever the window manager would put a new window.
    QWidget* before = MainWindow();
    if (before && before != this && before->testAttribute(Qt::WA_WState_Created)) move(before->pos());
    SetMainWindow(this);
    show();
    activateWindow();
}

void TQPage::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addActions(actions());
    menu.exec(event->globalPos());
}

}  // namespace tq
