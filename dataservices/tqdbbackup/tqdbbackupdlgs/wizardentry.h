// The one function the wizard module offers the program that loads it: the
// program finds it with dlsym under kWizardEntryName. C linkage keeps that name
// plain; the arguments are plain too, so nothing but this declaration has to
// agree between the program and the module.
#pragma once

#include <cstddef>

extern "C" {

// Runs the wizard until the user cancels or exits and returns the exit code.
// programFolder (length UTF-16 units): where Broker.ini is looked for.
int tqRunWizard(const char16_t* programFolder, std::size_t length);

}  // extern "C"

namespace tq {

inline constexpr char kWizardEntryName[] = "tqRunWizard";
using WizardEntry = int (*)(const char16_t* programFolder, std::size_t length);

}  // namespace tq
