// The wizard is a module of its own (everything that needs Qt), loaded only
// when the program starts without a command and a display is there. The
// unattended commands, --help and --version never load Qt or the ICU it
// brings, so they start quickly and run on a server without Qt installed.
#pragma once

#include <string>
#include <vector>

namespace tq {

// Where the module is looked for, in this order: beside the program (the
// build tree), then the installed library folder relative to the program's
// folder. Only paths derived from the program's own location, never the
// current directory or an environment variable.
std::vector<std::string> WizardModulePaths(const std::string& programFolder);

// The first of WizardModulePaths that exists, or the installed one when none
// does (where a package puts it). Loads nothing.
std::string WizardModulePath();

// Loads the module and runs the wizard; returns its exit code. When the
// module is missing or cannot be loaded (Qt not installed), says so on one
// line naming the file and the loader's cause and returns kExitUsage.
int RunWizardModule(const std::u16string& programFolder);

}  // namespace tq
