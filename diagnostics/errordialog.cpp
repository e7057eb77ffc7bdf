/*
 * Builds the dialog's title, message and details from a TQComException, then traces the details
 * and hands all three to the current user interface.
 */
#include "diagnostics/errordialog.h"

#include "diagnostics/tracedevice.h"
#include "platform/ui/userinterface.h"

namespace tq {

ErrorDialogTexts MakeErrorDialogTexts(const TQComException& ex,
                                      const std::optional<std::u16string>& messageOverride,
                                      const std::optional<std::u16string>& titleOverride) {
    ErrorDialogTexts t;
    if (ex.errorInfo) {
        t.details = ex.errorInfo->Description();
    } else if (const ErrorInfo* current = PeekErrorInfo()) {
        t.details = current->Description();
    }
    // An empty description still falls back to the HRESULT's message, but only when ex holds a
    // failure.
    if (t.details.empty() && FAILED(ex.hr)) t.details = MessageForHr(ex.hr);
    if (titleOverride) t.title = *titleOverride;
    if (t.title.empty()) t.title = u"Error";
    // An override message wins even when empty, and an empty message then becomes "Unspecified
    // Error"; an empty title override likewise becomes "Error".
    t.message = messageOverride ? *messageOverride : ExtractDesc(t.details);
    if (t.message.empty()) t.message = u"Unspecified Error";
    return t;
}

void ShowErrorDialog(const TQComException& ex, const std::optional<std::u16string>& messageOverride,
                     const std::optional<std::u16string>& titleOverride) {
    ErrorDialogTexts t = MakeErrorDialogTexts(ex, messageOverride, titleOverride);
    TracePrintfW(u"%ls", t.details);
    ui::Current().ShowError(t.title, t.message, t.details);
}

}  // namespace tq
