// The progress report that backups and restores write through the trace
// device: banners and the local time.
#pragma once

#include <string>

#include "platform/crt/ctime.h"

namespace tq {

constexpr const char* kProgressBanner = "====================================================\r\n";

// The local time as ctime writes it, without its final line feed.
inline std::u16string ProgressTimeText() {
    std::u16string t = WCTime64Now();
    if (!t.empty() && t.back() == u'\n') t.pop_back();
    return t;
}

}  // namespace tq
