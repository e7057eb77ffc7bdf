// How the program reaches the user: message boxes, the error dialog and the
// wait cursor. The engine and the diagnostics call only this interface; the
// front end in charge (the terminal flows or the wizard) installs its own
// implementation.
#pragma once

#include <string>

namespace tq::ui {

// Buttons and icons of a message box, as the original flags combine them.
enum MessageBoxFlags : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONINFORMATION = 0x40,
};
constexpr unsigned MB_TYPEMASK = 0xF;

enum DialogResult : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

class itqUserInterface {
  public:
    virtual ~itqUserInterface() = default;
    // Returns the button chosen (IDOK, IDCANCEL, IDYES, IDNO).
    virtual int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned flags) = 0;
    // The error dialog: a short main message and the full record chain.
    virtual void ShowError(const std::u16string& title, const std::u16string& message,
                           const std::u16string& details) = 0;
    virtual void BeginWaitCursor() {}
    virtual void EndWaitCursor() {}
};

// The current user interface; a quiet default (answers the negative, prints
// nothing) stands in until a front end sets one.
itqUserInterface& Current();
void SetCurrent(itqUserInterface* ui);

inline int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned flags) {
    return Current().MessageBox(text, caption, flags);
}

// Shows the wait cursor for the life of the object.
class WaitCursor {
  public:
    WaitCursor() { Current().BeginWaitCursor(); }
    ~WaitCursor() { Current().EndWaitCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace tq::ui
