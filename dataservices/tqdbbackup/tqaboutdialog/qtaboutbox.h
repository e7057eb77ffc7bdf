// The About box the wizard shows: a Qt dialog that accepts the About box
// calls and shows what they gave when told to.
#pragma once

#include <functional>

class QWidget;

namespace tq {

// Makes ShowSplashScreen create the Qt box, owned by what owner returns.
void InstallQtAboutBox(std::function<QWidget*()> owner);

}  // namespace tq
