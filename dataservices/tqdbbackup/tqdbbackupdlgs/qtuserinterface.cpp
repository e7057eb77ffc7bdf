/*
 * Shows the engine's message boxes and error dialogs as Qt dialogs owned by the current main
 * window. Each call runs its dialog through OnUiThread, which calls it at once on the object's own
 * thread and otherwise queues it with a blocking connection. A worker therefore waits until the
 * user answers and finds the answer in a local written by reference.
 */
#include "dataservices/tqdbbackup/tqdbbackupdlgs/qtuserinterface.h"

#include <QMessageBox>
#include <QThread>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"
#include "diagnostics/errordialogqt/tqerrordialog.h"

namespace tq {

QtUserInterface::QtUserInterface() {
    setObjectName("QtUserInterface");
}

template <class F>
void QtUserInterface::OnUiThread(F&& f) {
    // A blocking queued call to the object's own thread would deadlock, so that case runs
    // directly.
    if (QThread::currentThread() == thread())
        f();
    else
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

int QtUserInterface::MessageBox(const std::u16string& text, const std::u16string& caption, unsigned flags) {
    int result = ui::IDCANCEL;
    OnUiThread([&] {
        QMessageBox box(MainWindow());
        box.setObjectName("TQMessageBox");
        box.setWindowTitle(caption.empty() ? PageTitle() : Q(caption));
        box.setText(Q(text));
        // Only the icon bits choose the icon; any combination other than the four named shows
        // none.
        switch (flags & 0xF0) {
            case ui::MB_ICONERROR:
                box.setIcon(QMessageBox::Critical);
                break;
            case ui::MB_ICONQUESTION:
                box.setIcon(QMessageBox::Question);
                break;
            case ui::MB_ICONEXCLAMATION:
                box.setIcon(QMessageBox::Warning);
                break;
            case ui::MB_ICONINFORMATION:
                box.setIcon(QMessageBox::Information);
                break;
            default:
                box.setIcon(QMessageBox::NoIcon);
        }
        switch (flags & ui::MB_TYPEMASK) {
            case ui::MB_YESNO:
                box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
                // Return answers Yes and Escape answers No.
                box.setDefaultButton(QMessageBox::Yes);
                box.setEscapeButton(QMessageBox::No);
                break;
            case ui::MB_OKCANCEL:
                box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
                box.setDefaultButton(QMessageBox::Ok);
                box.setEscapeButton(QMessageBox::Cancel);
                break;
            default:
                box.setStandardButtons(QMessageBox::Ok);
        }
        switch (box.exec()) {
            case QMessageBox::Ok:
                result = ui::IDOK;
                break;
            case QMessageBox::Yes:
                result = ui::IDYES;
                break;
            case QMessageBox::No:
                result = ui::IDNO;
                break;
            default:
                // A box closed without a button, or any unmapped button, counts as No for a yes or
                // no question and as Cancel otherwise.
                result = (flags & ui::MB_TYPEMASK) == ui::MB_YESNO ? ui::IDNO : ui::IDCANCEL;
        }
    });
    return result;
}

void QtUserInterface::ShowError(const std::u16string& title, const std::u16string& message,
                                const std::u16string& details) {
    OnUiThread([&] {
        TQErrorDialog dialog(MainWindow(), Q(title), Q(message), Q(details));
        dialog.exec();
    });
}

}  // namespace tq
