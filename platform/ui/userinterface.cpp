/*
 * Keeps the current user interface in a plain global pointer and falls back to a quiet
 * implementation that shows nothing.
 */
#include "platform/ui/userinterface.h"

namespace tq::ui {

namespace {

class QuietInterface final : public itqUserInterface {
  public:
    int MessageBox(const std::u16string&, const std::u16string&, unsigned flags) override {
        // Only the low four bits pick the buttons. MB_YESNO | MB_ICONQUESTION (0x24) masks to 0x4
        // and answers IDNO, MB_OKCANCEL answers IDCANCEL, and MB_OK or any other set answers IDOK.
        switch (flags & MB_TYPEMASK) {
            case MB_YESNO:
                return IDNO;
            case MB_OKCANCEL:
                return IDCANCEL;
            default:
                return IDOK;
        }
    }
    void ShowError(const std::u16string&, const std::u16string&, const std::u16string&) override {}
};

QuietInterface g_quiet;
itqUserInterface* g_current = nullptr;

}  // namespace

itqUserInterface& Current() {
    return g_current ? *g_current : g_quiet;
}
void SetCurrent(itqUserInterface* ui) {
    g_current = ui;
}

}  // namespace tq::ui
