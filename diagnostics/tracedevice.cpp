/*
 * Keeps one process-wide device pointer, not owned and set or cleared by the caller, and routes
 * each TracePrintf text to it.
 */
#include "diagnostics/tracedevice.h"

#include <cstdio>

namespace tq {

namespace {
itqCustomTraceDevice* g_device = nullptr;
}

void SetTraceDevice(itqCustomTraceDevice* device) {
    g_device = device;
}
void ClearTraceDevice() {
    g_device = nullptr;
}
itqCustomTraceDevice* CurrentTraceDevice() {
    return g_device;
}

void OutputDebugStringA(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void TracePrintfText(std::string text) {
    // Cut before routing, so the device and standard error get the same text.
    if (text.size() > kTracePrintfLimit) text.resize(kTracePrintfLimit);
    if (g_device)
        g_device->WriteA(text.c_str());
    else
        OutputDebugStringA(text.c_str());
}

void TracePrintfWText(const std::u16string& text) {
    if (g_device) g_device->WriteW(text.c_str());
}

}  // namespace tq
