/*
 * Runs a backup or a restore on a worker thread and shows its trace and progress. The run button
 * clears the pane, locks the buttons and starts the thread, which runs the job steps and sends
 * every engine question through AskUser. Trace text written on that thread is queued to the page's
 * thread. The end of the job is queued back as JobEnded, which joins the thread, gives the bar its
 * last words and unlocks the buttons. While the job runs, Exit and closing the window ask whether
 * to stop it, and resizing places each child from the geometry and flags captured after
 * construction.
 */
#include "dataservices/tqdbbackup/tqdbbackupdlgs/outputresultsdlg.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/backuporrestoredlg.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/progressbarsink.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/stagepage.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/interrupt.h"

namespace tq {

namespace {

// Every engine question goes to AskUser with its text and flags; which question it is makes no
// difference.
class WizardQuestions final : public itqJobQuestions {
  public:
    bool Confirm(JobQuestion, const std::u16string& text, unsigned flags) override {
        return AskUser(text, flags);
    }
};

}  // namespace

// Each edge comes from the rule its flags pick, tested in order: for the pane, flags 6 and 48 keep
// the left and top and move the right and bottom, so growing the frame by 100 by 50 turns a rect
// at 14,52 sized 598 by 208 into 14,52 sized 698 by 258; flags 5 instead move the left edge by the
// growth and keep the width.
QRect AnchoredRect(const AnchoredChild& e, QSize from, QSize to) {
    const int dW = to.width() - from.width();
    const int dH = to.height() - from.height();
    // A zero starting width or height scales by 1 rather than dividing by zero.
    const double sx = from.width() ? double(to.width()) / from.width() : 1.0;
    const double sy = from.height() ? double(to.height()) / from.height() : 1.0;
    const int l = e.rect.left(), t = e.rect.top();
    const int r = e.rect.left() + e.rect.width(), b = e.rect.top() + e.rect.height();
    int nl, nr, nt, nb;
    // Flag 2 is tested before flags 1 and 4 together, so flags 6 and 7 both keep the left edge.
    if (e.horizontal & 2)
        nl = l;
    else if ((e.horizontal & 1) && (e.horizontal & 4))
        nl = l + dW;
    else
        nl = static_cast<int>(l * sx);
    if (e.horizontal & 4)
        nr = r + dW;
    else if (e.horizontal & 1)
        nr = nl + (r - l);
    else
        nr = static_cast<int>(r * sx);
    if (e.vertical & 16)
        nt = t;
    else if ((e.vertical & 8) && (e.vertical & 32))
        nt = t + dH;
    else
        nt = static_cast<int>(t * sy);
    if (e.vertical & 32)
        nb = b + dH;
    else if (e.vertical & 8)
        nb = nt + (b - t);
    else
        nb = static_cast<int>(b * sy);
    return QRect(nl, nt, nr - nl, nb - nt);
}

CTQDBOutputResultsDlg::CTQDBOutputResultsDlg(CTQDBBackupOrRestoreDlg* chooser, TQStagePage* before,
                                             JobMode mode, const QString& file, const QString& folder)
    : TQPage(313, 157, "CTQDBOutputResultsDlg"),
      chooser_(chooser),
      before_(before),
      mode_(mode),
      file_(file),
      folder_(folder) {
    // The only page that resizes: no minimum of its own.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(Du(0, 0, 313, 157).size());
    setSizeGripEnabled(true);

    clear_ = Place(new QPushButton(QStringLiteral("Clear Trace"), this), "1007", 7, 7, 50, 14);
    copy_ = Place(new QPushButton(QStringLiteral("Copy Trace"), this), "1008", 61, 7, 50, 14);
    trace_ = Place(new QPlainTextEdit(this), "1009", 7, 26, 299, 104);
    trace_->setLineWrapMode(QPlainTextEdit::NoWrap);
    trace_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    trace_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    trace_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Tab moves the focus on, as in every other field; Ctrl+Tab types a tab.
    trace_->setTabChangesFocus(true);
    trace_->installEventFilter(this);
    progress_ = Place(new JobProgressBar(this), "progress", 7, 136, 116, 14);
    PlaceIcon(PageIcon::Output, "1029", 130, 133);
    previous_ = Place(new QPushButton(QStringLiteral("< Previous"), this), "1026", 152, 136, 50, 14);
    run_ = Place(
        new QPushButton(mode == JobMode::Backup ? QStringLiteral("Backup") : QStringLiteral("Restore"), this),
        "1027", 204, 136, 50, 14);
    exit_ = Place(new QPushButton(QStringLiteral("Exit"), this), "2", 256, 136, 50, 14);
    PlaceIcon(PageIcon::Page, "65535", 286, 3);
    run_->setDefault(true);
    run_->setFocus();
    sink_ = std::make_unique<ProgressBarSink>(progress_);

    connect(clear_, &QPushButton::clicked, this, [this] { OnClearTrace(); });
    connect(copy_, &QPushButton::clicked, this, [this] { OnCopyTrace(); });
    connect(previous_, &QPushButton::clicked, this, [this] { OnPrevious(); });
    connect(run_, &QPushButton::clicked, this, [this] { OnBtnClickedGenerate(); });
    connect(exit_, &QPushButton::clicked, this, [this] { OnExit(); });

    // The layout is captured after every child is placed and the page has its first size; every
    // later resize is measured against that.
    CaptureLayout();
    // From here the engine's trace text comes to WriteA and WriteW; the destructor gives the
    // device up only if it is still this page.
    SetTraceDevice(this);
}

CTQDBOutputResultsDlg::~CTQDBOutputResultsDlg() {
    // A worker that has not ended still uses this page, so it is joined first.
    if (worker_.joinable()) worker_.join();
    if (CurrentTraceDevice() == this) ClearTraceDevice();
}

void CTQDBOutputResultsDlg::CaptureLayout() {
    opened_ = size();
    layout_.clear();
    struct Flags {
        const char* id;
        int h, v;
    };
    // Ids with their horizontal and vertical flags: the two top buttons stay at the top left, the
    // pane and the bar widen, the bottom row follows the bottom edge with the buttons and icon
    // right of the bar keeping their size, and the corner icon stays at the top right.
    static const Flags kFlags[] = {
        {"1007", 3, 24}, {"1008", 3, 24}, {"1009", 6, 48},  {"1026", 5, 40},     {"1027", 5, 40},
        {"2", 5, 40},    {"1029", 5, 40}, {"65535", 5, 24}, {"progress", 6, 40},
    };
    for (QObject* o : children()) {
        auto* w = qobject_cast<QWidget*>(o);
        // Top-level windows and unnamed widgets are left out of the layout.
        if (!w || w->isWindow() || w->objectName().isEmpty()) continue;
        AnchoredChild e{w, w->geometry()};
        // A child whose id is not in the table keeps flags 0 and scales with the frame.
        for (const Flags& f : kFlags)
            if (w->objectName() == QLatin1String(f.id)) {
                e.horizontal = f.h;
                e.vertical = f.v;
            }
        layout_.push_back(e);
    }
}

void CTQDBOutputResultsDlg::resizeEvent(QResizeEvent* event) {
    TQPage::resizeEvent(event);
    // Every rect is worked out from the opened size, not the last one, so rounding never adds up
    // over many resizes.
    for (const AnchoredChild& e : layout_) e.child->setGeometry(AnchoredRect(e, opened_, size()));
    update();
}

QString CTQDBOutputResultsDlg::TraceText() const {
    return trace_->toPlainText();
}

void CTQDBOutputResultsDlg::Append(const QString& text) {
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextCursor cursor = trace_->textCursor();
    // Text always goes at the end, wherever the user had put the cursor.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(t);
    trace_->setTextCursor(cursor);
    trace_->ensureCursorVisible();
    // The pane has no scroll bars: a long line must not leave it scrolled to
    // the right once the text goes on from the start of a line.
    if (cursor.atBlockStart()) trace_->horizontalScrollBar()->setValue(0);
}

bool CTQDBOutputResultsDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == trace_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier) {
            // Ctrl+Tab is always swallowed; it types a tab only while the pane is editable, so
            // never while a job runs.
            if (!trace_->isReadOnly()) trace_->insertPlainText(QStringLiteral("\t"));
            return true;
        }
    }
    return TQPage::eventFilter(watched, event);
}

void CTQDBOutputResultsDlg::WriteA(const char* text) {
    const QString t = QString::fromUtf8(text);
    // On the worker the text is copied into a queued call; queued calls run in order, so the lines
    // reach the pane in the order written.
    if (QThread::currentThread() == thread())
        Append(t);
    else
        QMetaObject::invokeMethod(
            this, [this, t] { Append(t); }, Qt::QueuedConnection);
}

void CTQDBOutputResultsDlg::WriteW(const char16_t* text) {
    const QString t = QString::fromUtf16(text);
    if (QThread::currentThread() == thread())
        Append(t);
    else
        QMetaObject::invokeMethod(
            this, [this, t] { Append(t); }, Qt::QueuedConnection);
}

void CTQDBOutputResultsDlg::OnClearTrace() {
    trace_->clear();
}

void CTQDBOutputResultsDlg::OnCopyTrace() {
    // The whole text goes to the clipboard, then the selection is dropped, leaving the cursor
    // where selectAll put it.
    trace_->selectAll();
    trace_->ensureCursorVisible();
    trace_->copy();
    QTextCursor cursor = trace_->textCursor();
    cursor.clearSelection();
    trace_->setTextCursor(cursor);
    trace_->ensureCursorVisible();
}

void CTQDBOutputResultsDlg::SetBusy(bool busy) {
    running_ = busy;
    // A disabled default button hands Return to whichever button takes the
    // focus next: while the job runs the pane (read only) holds the focus and
    // every button that Return or Space could press is off.
    trace_->setReadOnly(busy);
    if (busy) trace_->setFocus();
    for (QPushButton* b : {clear_, copy_, previous_, run_}) b->setEnabled(!busy);
    // Exit becomes Stop while the job runs.
    exit_->setText(busy ? QStringLiteral("Stop") : QStringLiteral("Exit"));
    // Exit, reading Stop, stays usable while busy so the stop question can be asked; AskStop turns
    // it off after a Yes.
    exit_->setEnabled(true);
    // Each SetBusy(true) is paired with one SetBusy(false) in JobEnded, so the override cursor is
    // set and restored once per run.
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void CTQDBOutputResultsDlg::OnBtnClickedGenerate() {
    // A second start while a job runs would assign a new thread over one still joinable, which
    // ends the program.
    if (running_) return;
    trace_->clear();
    SetBusy(true);
    stopAsked_ = closeAfter_ = failed_ = notConfirmed_ = false;
    // A stop asked in the last run must not stop this one.
    ClearStopRequest();
    // Nothing of the last run stays on the bar while this one asks its
    // questions.
    sink_->Reset();
    // From now on the engine's progress reports go to the sink; JobEnded removes it again.
    ui::SetCurrentProgress(sink_.get());
    JobRequest request;
    request.mode = mode_;
    request.workspace = U(folder_);
    request.file = U(file_);
    request.texts = kWizardJobTexts;
    // Each run has a fresh engine object and scope of its own, on its own
    // thread; the error records are per thread, so the dialog texts are
    // taken there too.
    worker_ = std::thread([this, request] {
        TQComException ex(u"CTQDBOutputResultsDlg::OnBtnClickedGenerate", 1);
        WizardQuestions questions;
        JobOutcome outcome = JobOutcome::Done;
        // Whether the run failed is read from ex.hr after RunFrontEnd; outcome changes only if
        // RunJobSteps returns.
        RunFrontEnd(ex, TQ_HERE, [&] { outcome = RunJobSteps(ex, request, questions).outcome; });
        const bool failed = FAILED(ex.hr);
        // The work is over: a stop question still open has nothing left to
        // stop. Queued before the error dialog, so it goes first.
        QMetaObject::invokeMethod(
            this, [this] { CloseStopQuestion(); }, Qt::QueuedConnection);
        if (failed) ShowErrorDialog(ex);
        // The thread's last act: the results are copied into a queued call, so JobEnded runs on
        // the page's thread.
        QMetaObject::invokeMethod(
            this,
            [this, failed, outcome] {
                failed_ = failed;
                notConfirmed_ = outcome == JobOutcome::NotConfirmed;
                JobEnded();
            },
            Qt::QueuedConnection);
    });
}

void CTQDBOutputResultsDlg::CloseStopQuestion() {
    // The open question then returns No, so AskStop goes back without stopping.
    if (stopQuestion_) stopQuestion_->done(QMessageBox::No);
}

void CTQDBOutputResultsDlg::JobEnded() {
    // The worker queued this as its last act, so the join waits at most for the thread to return.
    if (worker_.joinable()) worker_.join();
    CloseStopQuestion();
    ui::SetCurrentProgress(nullptr);
    sink_->Refresh();
    const bool backup = mode_ == JobMode::Backup;
    // A stop ends the job as a failure, so a failure after a Yes reads Stopped; a run the user did
    // not confirm reads not started.
    if (failed_ && stopAsked_)
        sink_->Finish(QStringLiteral("Stopped"), false);
    else if (failed_)
        sink_->Finish(backup ? QStringLiteral("Backup failed") : QStringLiteral("Restore failed"), false);
    else if (notConfirmed_)
        sink_->Finish(backup ? QStringLiteral("Backup not started") : QStringLiteral("Restore not started"),
                      false);
    else
        sink_->Finish(backup ? QStringLiteral("Backup done") : QStringLiteral("Restore done"), true);
    SetBusy(false);
    trace_->horizontalScrollBar()->setValue(0);
    run_->setFocus();
    // A window close that asked for the stop closes the wizard now that the job has ended.
    if (closeAfter_) OnExit();
}

void CTQDBOutputResultsDlg::AskStop() {
    if (!running_ || stopAsked_) return;
    QMessageBox box(this);
    box.setObjectName("stopQuestion");
    box.setWindowTitle(PageTitle());
    box.setIcon(QMessageBox::Question);
    box.setText(mode_ == JobMode::Backup
                    ? QStringLiteral("Stop the backup? The previous backup file stays as it was.")
                    : QStringLiteral("Stop the restore? The workspace stays as it was before the restore."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // A stray Return lets the job go on.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // The pointer lets JobEnded close this box from outside; it is cleared when exec returns.
    stopQuestion_ = &box;
    const bool yes = box.exec() == QMessageBox::Yes;
    stopQuestion_ = nullptr;
    // The job may have ended while the question was open.
    if (!yes || !running_) return;
    stopAsked_ = true;
    // No second stop question can be asked; SetBusy(false) enables Exit again.
    exit_->setEnabled(false);
    RequestStop();
}

void CTQDBOutputResultsDlg::OnPrevious() {
    if (running_) return;
    // The earlier page may already be gone; the guarded pointer is then null.
    if (before_) before_->ReturnFromOutput();
}

void CTQDBOutputResultsDlg::OnExit() {
    if (running_) {
        AskStop();
        return;
    }
    chooser_->Finish();
}

void CTQDBOutputResultsDlg::reject() {
    OnExit();
}

void CTQDBOutputResultsDlg::closeEvent(QCloseEvent* event) {
    if (running_) {
        event->ignore();
        AskStop();
        // The window closes only after a Yes, once JobEnded has run.
        if (stopAsked_) closeAfter_ = true;
        return;
    }
    event->accept();
    OnExit();
}

}  // namespace tq
