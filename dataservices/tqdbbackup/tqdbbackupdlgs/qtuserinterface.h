// The wizard's user interface for the engine and the diagnostics: message
// boxes and the error dialog as windows owned by the page on screen. A call
// from a worker thread waits while the user interface thread asks.
#pragma once

#include <QObject>

#include "platform/ui/userinterface.h"

namespace tq {

class QtUserInterface final : public QObject, public ui::itqUserInterface {
  public:
    QtUserInterface();  // create on the user interface thread

    int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned flags) override;
    void ShowError(const std::u16string& title, const std::u16string& message,
                   const std::u16string& details) override;

  private:
    template <class F>
    void OnUiThread(F&& f);
};

// Installs the Qt user interface for the life of the object.
class QtUserInterfaceScope {
  public:
    QtUserInterfaceScope() { ui::SetCurrent(&ui_); }
    ~QtUserInterfaceScope() { ui::SetCurrent(nullptr); }

  private:
    QtUserInterface ui_;
};

}  // namespace tq
