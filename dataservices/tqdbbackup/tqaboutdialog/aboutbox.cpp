/*
 * Holds the About box texts and one replaceable factory that makes the box. ShowSplashScreen asks
 * the factory for a box, passes it the texts in a fixed order and then calls Show. A failed call
 * is recorded on the TQComException and the run goes on, so one bad setter stops neither the
 * others nor the dialog.
 */
#include "dataservices/tqdbbackup/tqaboutdialog/aboutbox.h"

#include "diagnostics/tqcomexception.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/format.h"

namespace tq {

const char16_t* const kAboutProductName = u"Corvane";
const char16_t* const kAboutVersion = u"38.0";
const char16_t* const kAboutFirstYear = u"2003";
const char16_t* const kAboutLastYear = u"2026";
const char16_t* const kAboutNotice =
    u"Corvane and its workspace backup are protected by copyright law. Copying, changing or passing on "
    u"this program, or any part of it, is allowed only as its licence permits.\r\n\r\n"
    u"Corvane is a trademark of its owner. Other names used here may be trademarks of their respective "
    u"owners and are used only to identify their products.\r\n\r\n"
    u"This program is provided as is, without warranty of any kind, to the extent the law allows.\r\n";

namespace {

// A function-local static, so the factory exists on first use whatever the order of static
// initialisation; it stays empty until SetAboutBoxFactory fills it.
AboutBoxFactory& Factory() {
    static AboutBoxFactory factory;
    return factory;
}

}  // namespace

void SetAboutBoxFactory(AboutBoxFactory factory) {
    Factory() = std::move(factory);
}

void TQClientTools::ShowSplashScreen() {
    TQComException ex(u"TQClientTools::ShowSplashScreen", 1);
    RunFrontEnd(ex, TQ_HERE, [&] {
        std::unique_ptr<itqAboutBox> box;
        // With no factory installed, hr keeps this value and creation fails as a class that is not
        // registered.
        HRESULT hr = REGDB_E_CLASSNOTREG;
        if (Factory()) hr = Factory()(box);
        if (FAILED(hr) || !box) {
            // A factory that reports success but leaves box empty is reported as E_POINTER.
            ex.Check(FAILED(hr) ? hr : E_POINTER);
            ex.Throw(u"Unable to create instance of About Box");
        }
        // Every call is made; a failing one is recorded and the next goes on.
        bool failed = false;
        auto check = [&](HRESULT result) {
            ex.Check(result);
            if (FAILED(result)) {
                ex.Record();
                failed = true;
            }
        };
        check(box->SetProductName(kAboutProductName));
        check(box->SetVersion(kAboutVersion));
        check(box->SetFirstYear(kAboutFirstYear));
        check(box->SetLastYear(kAboutLastYear));
        // FormatW turns the two numbers into the release text 13.1.
        check(box->SetRelease(FormatW(u"%ld.%ld", 13L, 1L)));
        check(box->SetNotice(kAboutNotice));
        check(box->SetShowNotice(true));
        check(box->Show());
        // The recorded failures alone do not fail the call; this marks it failed once all eight
        // calls have run.
        if (failed) ex.hr = E_FAIL;
    });
    // Nothing reaches the user: the records went to the activity trace.
    GetErrorInfo();
}

}  // namespace tq
