#include "dataservices/tqdbbackup/tqdbbackup/terminaltrace.h"

namespace tq {

namespace {
// A run that traces this much is not a quiet one (a warning per row): what
// it holds is written, and the rest as it comes, so memory stays bounded.
constexpr std::size_t kHoldAtMost = 1 << 20;
}  // namespace

TerminalTrace::TerminalTrace(std::FILE* out, itqCustomTraceDevice* next, bool quiet)
    : out_(out), next_(next), holding_(quiet) {}

std::string TerminalTrace::LfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}

void TerminalTrace::Put(const std::string& text) {
    if (next_) {
        next_->WriteA(text.c_str());
        return;
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void TerminalTrace::WriteA(const char* text) {
    std::string lines = LfLines(text);
    if (!holding_) {
        Put(lines);
        return;
    }
    held_ += lines;
    // The engine's warnings that no message follows ("Warning! Empty datum")
    // are shown with their context, as every problem is.
    if (held_.size() > kHoldAtMost || lines.starts_with("Warning!") || lines.starts_with("!!")) Release();
}

void TerminalTrace::Release() {
    holding_ = false;
    if (!held_.empty()) Put(held_);
    held_.clear();
    held_.shrink_to_fit();
}

void TerminalTrace::ReleaseCurrent() {
    if (auto* trace = dynamic_cast<TerminalTrace*>(CurrentTraceDevice())) trace->Release();
}

}  // namespace tq
