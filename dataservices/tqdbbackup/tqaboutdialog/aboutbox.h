// The About box: a component that takes the product's data in eight calls, in
// this order, and shows it. ShowSplashScreen makes those calls; a failure to
// create the component or of any call is silent for the user and leaves only
// trace records.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/com/hresult.h"

namespace tq {

class itqAboutBox {
  public:
    virtual ~itqAboutBox() = default;
    virtual HRESULT SetProductName(const std::u16string& name) = 0;
    virtual HRESULT SetVersion(const std::u16string& version) = 0;
    virtual HRESULT SetFirstYear(const std::u16string& year) = 0;
    virtual HRESULT SetLastYear(const std::u16string& year) = 0;
    virtual HRESULT SetRelease(const std::u16string& release) = 0;
    virtual HRESULT SetNotice(const std::u16string& notice) = 0;
    virtual HRESULT SetShowNotice(bool show) = 0;
    virtual HRESULT Show() = 0;
};

// Creates the component; fails (with the thread's error object set) when
// none is available. The wizard installs the one it shows.
using AboutBoxFactory = std::function<HRESULT(std::unique_ptr<itqAboutBox>& box)>;
void SetAboutBoxFactory(AboutBoxFactory factory);

// The texts passed to the box.
extern const char16_t* const kAboutProductName;
extern const char16_t* const kAboutVersion;
extern const char16_t* const kAboutFirstYear;
extern const char16_t* const kAboutLastYear;
extern const char16_t* const kAboutNotice;

struct TQClientTools {
    static void ShowSplashScreen();
};

}  // namespace tq
