#include "dataservices/tqdbbackup/tqdbbackupdlgs/outputresultsdlg.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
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

namespace tq {

namespace {

class WizardQuestions final : public itqJobQuestions {
  public:
    bool Confirm(JobQuestion, const std::u16string& text, unsigned flags) override {
        return AskUser(text, flags);
    }
};

}  // namespace

QRect AnchoredRect(const AnchoredChild& e, QSize from, QSize to) {
    const int dW = to.width() - from.width();
    const int dH = to.height() - from.height();
    const double sx = from.width() ? double(to.width()) / from.width() : 1.0;
    const double sy = from.height() ? double(to.height()) / from.height() : 1.0;
    const int l = e.rect.left(), t = e.rect.top();
    const int r = e.rect.left() + e.rect.width(), b = e.rect.top() + e.rect.height();
    int nl, nr, nt, nb;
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
    progress_ = Place(new QProgressBar(this), "progress", 7, 136, 116, 14);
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

    CaptureLayout();
    SetTraceDevice(this);
}

CTQDBOutputResultsDlg::~CTQDBOutputResultsDlg() {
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
    static const Flags kFlags[] = {
        {"1007", 3, 24}, {"1008", 3, 24}, {"1009", 6, 48},  {"1026", 5, 40},     {"1027", 5, 40},
        {"2", 5, 40},    {"1029", 5, 40}, {"65535", 5, 24}, {"progress", 6, 40},
    };
    for (QObject* o : children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || w->isWindow() || w->objectName().isEmpty()) continue;
        AnchoredChild e{w, w->geometry()};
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
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(t);
    trace_->setTextCursor(cursor);
    trace_->ensureCursorVisible();
}

void CTQDBOutputResultsDlg::WriteA(const char* text) {
    const QString t = QString::fromUtf8(text);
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
    run_->setEnabled(!busy);
    previous_->setEnabled(!busy);
    exit_->setEnabled(!busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void CTQDBOutputResultsDlg::OnBtnClickedGenerate() {
    if (running_) return;
    trace_->clear();
    SetBusy(true);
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
        RunFrontEnd(ex, TQ_HERE, [&] { RunJobSteps(ex, request, questions); });
        if (FAILED(ex.hr)) ShowErrorDialog(ex);
        QMetaObject::invokeMethod(
            this, [this] { JobEnded(); }, Qt::QueuedConnection);
    });
}

void CTQDBOutputResultsDlg::JobEnded() {
    if (worker_.joinable()) worker_.join();
    ui::SetCurrentProgress(nullptr);
    sink_->Refresh();
    SetBusy(false);
    run_->setFocus();
}

void CTQDBOutputResultsDlg::OnPrevious() {
    if (running_) return;
    if (before_) before_->ReturnFromOutput();
}

void CTQDBOutputResultsDlg::OnExit() {
    if (running_) return;
    chooser_->Finish();
}

void CTQDBOutputResultsDlg::reject() {
    OnExit();
}

void CTQDBOutputResultsDlg::closeEvent(QCloseEvent* event) {
    if (running_) {
        event->ignore();
        return;
    }
    event->accept();
    OnExit();
}

}  // namespace tq
