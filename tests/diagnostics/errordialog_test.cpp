/*
 * Checks how an exception becomes dialog texts: ShowErrorDialog gives the installed user interface
 * the first Desc of the record chain as the message, the whole chain as details and the title
 * Error. MakeErrorDialogTexts falls back to the system text of the HRESULT, to plain text taken
 * whole, or to a fixed message.
 */
#include "diagnostics/errordialog.h"

#include <gtest/gtest.h>

#include "platform/ui/userinterface.h"
#include "support/tracecapture.h"

namespace tq {
namespace {

class RecordingInterface final : public ui::itqUserInterface {
  public:
    int MessageBox(const std::u16string&, const std::u16string&, unsigned) override { return ui::IDOK; }
    void ShowError(const std::u16string& title, const std::u16string& message,
                   const std::u16string& details) override {
        title_ = title;
        message_ = message;
        details_ = details;
    }
    std::u16string title_, message_, details_;
};

TEST(ErrorDialog, ShowsFirstDescAndWholeChain) {
    RecordingInterface ui;
    ui::SetCurrent(&ui);
    test::CapturingDevice device;
    TQComException ex;
    ex.hr = E_FAIL;
    const std::u16string chain =
        u"<TQError Desc=\"one 100%\" HR=\"E_FAIL\" />\r\n<TQError Desc=\"two\" />\r\n<TQError Desc=\"three\" "
        u"/>";
    ex.errorInfo = ErrorInfo::Create(u"x", chain);
    ShowErrorDialog(ex);
    // Reset so that no later test reaches the interface, which lives on this test's stack.
    ui::SetCurrent(nullptr);
    EXPECT_EQ(ui.message_, u"one 100%");
    EXPECT_EQ(ui.details_, chain);
    EXPECT_EQ(ui.title_, u"Error");
    EXPECT_EQ(device.wide_, chain);  // "%" reaches the trace pane unchanged
}

TEST(ErrorDialog, FallsBackToSystemMessageAndPlainText) {
    GetErrorInfo();
    TQComException ex;
    ex.hr = E_ACCESSDENIED;
    ErrorDialogTexts t = MakeErrorDialogTexts(ex);
    // Without error info, the system text of E_ACCESSDENIED serves as both message and details.
    EXPECT_EQ(t.message, u"Access is denied.");
    EXPECT_EQ(t.details, u"Access is denied.");

    ex.errorInfo = ErrorInfo::Create(u"", u"just some words");
    EXPECT_EQ(MakeErrorDialogTexts(ex).message, u"just some words");

    TQComException none;
    EXPECT_EQ(MakeErrorDialogTexts(none).message, u"Unspecified Error");
}

}  // namespace
}  // namespace tq
