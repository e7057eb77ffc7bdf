#include "dataservices/tqdbbackup/tqdbbackupdlgs/wizardentry.h"

#include <string>
#include <type_traits>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/wizard.h"

// Checked by the compiler against the type the program calls it through.
static_assert(std::is_same_v<decltype(&tqRunWizard), tq::WizardEntry>);

extern "C" int tqRunWizard(const char16_t* programFolder, std::size_t length) {
    return tq::RunWizardApplication(std::u16string(programFolder, length));
}
