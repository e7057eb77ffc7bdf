// Starts the wizard: the Qt application, the user interface the engine and
// the diagnostics call, the About box, and the first page.
#pragma once

#include <string>

namespace tq {

// Runs the wizard until the user cancels or exits; returns the exit code.
// programFolder: where Broker.ini is looked for.
int RunWizardApplication(const std::u16string& programFolder);

}  // namespace tq
