#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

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

namespace {

// A record's attributes (name, value) and what follows them ("/>" or
// nothing); false for a line that is not a record. A value holds no double
// quote: the records write each one as an apostrophe.
bool ParseRecord(std::string_view line, std::vector<std::pair<std::string, std::string>>& attributes,
                 std::string& tail) {
    constexpr std::string_view kOpen = "<TQError ";
    if (!line.starts_with(kOpen)) return false;
    attributes.clear();
    std::size_t i = kOpen.size();
    while (true) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t eq = line.find("=\"", i);
        if (i >= line.size() || line[i] == '/' || eq == std::string_view::npos) break;
        const std::size_t close = line.find('"', eq + 2);
        if (close == std::string_view::npos) return false;
        attributes.emplace_back(line.substr(i, eq - i), line.substr(eq + 2, close - eq - 2));
        i = close + 1;
    }
    tail = line.substr(std::min(i, line.size()));
    return true;
}

std::string DescOf(const std::vector<std::pair<std::string, std::string>>& attributes) {
    for (const auto& [name, value] : attributes)
        if (name == "Desc") return value;
    return {};
}

}  // namespace

std::string TerminalUserInterface::DetailLines(const std::u16string& details) {
    // The records are joined by CR LF; a terminal and a log want LF. Each
    // layer that passes a failure on adds a record, often with the same
    // text: a record whose Desc repeats the one before it is shown with only
    // what it adds (its Activity, its source), and not at all when it adds
    // nothing. The wizard's details keep the whole chain.
    const std::string text = Narrow(details);
    std::string out;
    std::vector<std::pair<std::string, std::string>> previous, current;
    bool previousIsRecord = false;
    std::string tail;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 2;
        const bool isRecord = ParseRecord(line, current, tail);
        std::string shown(line);
        if (isRecord && previousIsRecord && !DescOf(current).empty() && DescOf(current) == DescOf(previous)) {
            std::string added;
            for (const auto& attribute : current)
                if (std::find(previous.begin(), previous.end(), attribute) == previous.end())
                    added += attribute.first + "=\"" + attribute.second + "\" ";
            shown = added.empty() ? std::string() : "<TQError " + added + tail;
        }
        previousIsRecord = isRecord;
        previous.swap(current);
        if (shown.empty() && isRecord) continue;
        if (!first) out += '\n';
        out += shown;
        first = false;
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
