#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"

#include <cctype>

#include "dataservices/tqdbbackup/tqdbbackup/terminaltrace.h"

#include "platform/crt/utf.h"

namespace tq {

TerminalUserInterface::TerminalUserInterface(std::FILE* in, std::FILE* out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {}

int TerminalUserInterface::MessageBox(const std::u16string& text, const std::u16string& caption,
                                      unsigned flags) {
    // Whatever a quiet run held back belongs before its first message.
    TerminalTrace::ReleaseCurrent();
    const unsigned buttons = flags & ui::MB_TYPEMASK;
    const std::string body = Narrow(text);
    if (buttons != ui::MB_YESNO && buttons != ui::MB_OKCANCEL) {
        // A notice with an OK button only: say it and go on.
        const bool warning = (flags & 0xF0) == ui::MB_ICONEXCLAMATION || (flags & 0xF0) == ui::MB_ICONERROR;
        if (warning) ++warnings_;
        std::string title = Narrow(caption);
        std::fprintf(out_, "%s%s%s\n", warning ? "warning: " : "",
                     title.empty() ? "" : (title + ": ").c_str(), body.c_str());
        std::fflush(out_);
        return ui::IDOK;
    }
    const int yes = buttons == ui::MB_YESNO ? ui::IDYES : ui::IDOK;
    const int no = buttons == ui::MB_YESNO ? ui::IDNO : ui::IDCANCEL;
    if (!interactive_ || !in_) {
        std::fprintf(out_, "%s\n", body.c_str());
        if (!hint_.empty())
            std::fprintf(out_, "No terminal to answer on: taken as no. Pass %s to answer yes.\n",
                         Narrow(hint_).c_str());
        else
            std::fprintf(out_, "No terminal to answer on: taken as no.\n");
        std::fflush(out_);
        hint_.clear();
        return no;
    }
    hint_.clear();
    std::fprintf(out_, "%s\n%s ", body.c_str(), buttons == ui::MB_YESNO ? "[y/N]" : "[OK = y / Cancel = N]");
    std::fflush(out_);
    char answer[64] = {};
    if (!std::fgets(answer, sizeof answer, in_)) return no;
    char* p = answer;
    while (*p == ' ' || *p == '\t') ++p;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return (c == 'y' || c == 'o') ? yes : no;
}

std::string TerminalUserInterface::DetailLines(const std::u16string& details) {
    // The records are joined by CR LF; a terminal and a log want LF. A record
    // that only repeats the one before it (each layer that passed the
    // failure on said the same) is shown once: the wizard keeps the chain.
    std::string out, previous;
    const std::string text = Narrow(details);
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string record = text.substr(start, end - start);
        if (first || record != previous) {
            if (!first) out += '\n';
            out += record;
        }
        previous = std::move(record);
        first = false;
        start = end + 2;
    }
    return out;
}

void TerminalUserInterface::ShowError(const std::u16string& title, const std::u16string& message,
                                      const std::u16string& details) {
    errorShown_ = true;
    TerminalTrace::ReleaseCurrent();
    std::fprintf(out_, "%s: %s\n", Narrow(title).c_str(), Narrow(message).c_str());
    if (!details.empty() && details != message)
        std::fprintf(out_, "Details:\n%s\n", DetailLines(details).c_str());
    std::fflush(out_);
}

}  // namespace tq
