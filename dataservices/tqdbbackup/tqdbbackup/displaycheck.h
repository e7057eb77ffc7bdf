// Whether the wizard can open a window: which display the environment names,
// and whether an X server answers there. Qt aborts the process when it cannot
// connect, so the program asks first and says what is wrong instead.
#pragma once

#include <string>

namespace tq {

enum class DisplayState {
    None,         // no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM
    Reachable,    // a platform was chosen, or an X server answered
    Unreachable,  // DISPLAY names an X server that does not answer
};

// Looks at the environment; for a plain X display (no Wayland, no platform
// chosen by QT_QPA_PLATFORM) connects to its socket and closes it again.
// display receives the DISPLAY value when it is the one looked at.
DisplayState CheckDisplay(std::string& display);

// True when an X server accepts a connection at display (":0", "unix:1.0",
// "host:10"); gives up after about two seconds on a network display.
bool XServerAnswers(const std::string& display);

}  // namespace tq
