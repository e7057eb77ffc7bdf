// The last page: runs the backup or the restore and shows what the engine
// reports in its trace pane. While the page exists it is the trace device.
// The job runs on a worker thread: the page stays responsive, each progress
// line shows as it is written, and the questions and the error dialog are
// asked on the user interface thread while the job waits.
#pragma once

#include <QPointer>

#include <memory>
#include <thread>
#include <vector>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"
#include "dataservices/tqdbbackup/tqjobs/jobs.h"
#include "diagnostics/tracedevice.h"

class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace tq {

class CTQDBBackupOrRestoreDlg;
class TQStagePage;
class ProgressBarSink;

// Anchoring flags of a child. Horizontal: 1 keep the width, 2 keep the left
// edge, 4 move the right edge with the frame. Vertical: 8 keep the height,
// 16 keep the top edge, 32 move the bottom edge with the frame. A child
// without flags scales with the frame.
struct AnchoredChild {
    QWidget* child;
    QRect rect;  // in the page's client coordinates when the page opened
    int horizontal = 0;
    int vertical = 0;
};

// The rectangle of a child after the frame went from size `from` to `to`.
QRect AnchoredRect(const AnchoredChild& entry, QSize from, QSize to);

class CTQDBOutputResultsDlg final : public TQPage, private itqCustomTraceDevice {
  public:
    CTQDBOutputResultsDlg(CTQDBBackupOrRestoreDlg* chooser, TQStagePage* before, JobMode mode,
                          const QString& file, const QString& folder);
    ~CTQDBOutputResultsDlg() override;

    void OnBtnClickedGenerate();  // the run button: starts the job
    void OnClearTrace();
    void OnCopyTrace();
    void OnPrevious();
    // Exit; while a job runs the button reads "Stop" and asks to stop it.
    void OnExit();
    // Asks whether to stop the job under way and, on Yes, stops it: the job
    // ends as a failure a moment later.
    void AskStop();

    bool Running() const { return running_; }
    QString TraceText() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

  private:
    void WriteA(const char* text) override;
    void WriteW(const char16_t* text) override;
    void Append(const QString& text);
    void AppendFromAnyThread(const QString& text);
    void CaptureLayout();
    void CloseStopQuestion();
    void JobEnded();
    void SetBusy(bool busy);

    CTQDBBackupOrRestoreDlg* chooser_;
    QPointer<TQStagePage> before_;
    JobMode mode_;
    QString file_;
    QString folder_;
    QPlainTextEdit* trace_;
    QPushButton* clear_;
    QPushButton* copy_;
    QPushButton* previous_;
    QPushButton* run_;
    QPushButton* exit_;
    QProgressBar* progress_;
    std::unique_ptr<ProgressBarSink> sink_;
    QPointer<QMessageBox> stopQuestion_;  // while the stop question is open
    std::vector<AnchoredChild> layout_;
    QSize opened_;
    std::thread worker_;
    bool running_ = false;
    bool stopAsked_ = false;   // the user said Yes to the stop question
    bool closeAfter_ = false;  // ...when closing the window: it closes when the job has ended
    bool failed_ = false;      // how the job ended, for the bar's last words
    bool notConfirmed_ = false;
};

}  // namespace tq
