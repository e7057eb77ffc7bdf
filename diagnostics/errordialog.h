// The error dialog: the one place where a failure reaches the user. It shows
// the first Desc of the record chain as its main message and the whole chain
// as details; before showing, the details go to the trace device too.
#pragma once

#include <optional>
#include <string>

#include "diagnostics/tqcomexception.h"

namespace tq {

struct ErrorDialogTexts {
    std::u16string title;
    std::u16string message;
    std::u16string details;
};

// The texts the dialog shows for ex (details from its error object, else the
// thread's; else the HRESULT's message), without showing anything.
ErrorDialogTexts MakeErrorDialogTexts(const TQComException& ex,
                                      const std::optional<std::u16string>& messageOverride = std::nullopt,
                                      const std::optional<std::u16string>& titleOverride = std::nullopt);

// Writes the details to the trace device and shows the dialog through the
// current user interface.
void ShowErrorDialog(const TQComException& ex,
                     const std::optional<std::u16string>& messageOverride = std::nullopt,
                     const std::optional<std::u16string>& titleOverride = std::nullopt);

}  // namespace tq
