// Shared pieces of the engine tests: workspaces made by the fixture, the
// engine opened on them, files read back, and what the engine reported.
#pragma once

#include <unistd.h>

#include <string>

#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "fixture.h"
#include "platform/crt/utf.h"
#include "platform/ui/userinterface.h"
#include "support/tempfolder.h"

namespace tq::test {

// Opens the engine on a workspace folder the way the front ends do: the
// folder becomes the current directory first.
inline HRESULT OpenIn(TQRDBEngine& engine, const std::string& folder, std::uint8_t* twelve = nullptr) {
    std::uint8_t t = 0;
    if (chdir(folder.c_str()) != 0) return E_FAIL;
    HRESULT hr = engine.OpenWorkspace(Widen(folder), t);
    if (twelve) *twelve = t;
    return hr;
}

// The text of the thread's current error object (the record chain).
inline std::string ErrorText() {
    const ErrorInfo* e = PeekErrorInfo();
    return e ? Narrow(e->Description()) : std::string();
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A user interface that answers every question with a fixed button and
// remembers what it was shown.
class RecordingUi final : public ui::itqUserInterface {
  public:
    explicit RecordingUi(int answer = ui::IDOK) : answer_(answer) { ui::SetCurrent(this); }
    ~RecordingUi() override { ui::SetCurrent(nullptr); }
    int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned) override {
        messages.push_back(Narrow(caption) + ": " + Narrow(text));
        return answer_;
    }
    void ShowError(const std::u16string&, const std::u16string& message, const std::u16string&) override {
        errors.push_back(Narrow(message));
    }
    std::vector<std::string> messages;
    std::vector<std::string> errors;

  private:
    int answer_;
};

// A workspace folder inside a temporary folder.
struct TestWorkspace {
    tq::test::TempFolder temp;
    std::string folder = temp / "ws";
};

}  // namespace tq::test
