/*
 * Turns argv back into one UTF-16 command line, then checks switches on it and reads their values.
 * CheckArguments refuses arguments that RebuildCommandLine could not carry whole, returning an
 * empty string when all pass. RebuildCommandLine quotes an argument with whichever quote character
 * it lacks. CheckOptions walks the line word by word against a command's OptionRule list and
 * returns the first usage error, with a suggestion found by edit distance. ReadOptions uses
 * FindNextSwitch and GetOptionValue to pick each key's value. Every walk treats a quoted stretch
 * as one word, and treats an unquoted word that IsProgramSwitch accepts as a switch, never as a
 * value.
 */
#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"

#include <algorithm>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/crt/zstdstream.h"

namespace tq {

namespace {
bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// True when the bytes come back unchanged from the in-memory text: a byte
// that is not UTF-8 would come back as U+FFFD, naming another file.
bool IsValidUtf8(std::string_view text) {
    return Utf16ToUtf8(Utf8ToUtf16(text)) == text;
}
}  // namespace

// Arguments from argv[1] on are joined by single blanks. An argument is quoted when it is empty,
// or holds a blank or either quote: say "hi" becomes 'say "hi"', and an empty argument becomes ""
// so it keeps its place.
std::u16string RebuildCommandLine(int argc, const char* const* argv) {
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        std::u16string arg = Widen(argv[i]);
        if (i > 1) line.push_back(u' ');
        bool needsQuotes = arg.empty();
        for (char16_t c : arg)
            if (IsBlank(c) || c == u'"' || c == u'\'') needsQuotes = true;
        if (!needsQuotes) {
            line += arg;
            continue;
        }
        // Single quotes only when the argument has a double quote and no single one, double quotes
        // otherwise; an argument holding both would close its own quotes early, which
        // CheckArguments refuses.
        char16_t q = (arg.find(u'"') != std::u16string::npos && arg.find(u'\'') == std::u16string::npos)
                         ? u'\''
                         : u'"';
        line.push_back(q);
        line += arg;
        line.push_back(q);
    }
    return line;
}

// Returns the first problem, with its argv index, or an empty string when every argument passes.
std::string CheckArguments(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!IsValidUtf8(arg))
            return FormatA(
                "argument %d is not valid UTF-8 text; file and folder names must be UTF-8 (the "
                "program would otherwise write to a file of another name)",
                i);
        if (arg.find('"') != std::string_view::npos && arg.find('\'') != std::string_view::npos)
            return FormatA(
                "argument %d holds both quote characters (\" and '); a value can be quoted with "
                "only one of them, so it cannot be passed whole",
                i);
    }
    return {};
}

bool IsProgramSwitch(std::u16string_view word) {
    static constexpr std::u16string_view kSwitches[] = {u"Backup",
                                                        u"Restore",
                                                        u"Verify",
                                                        u"Version",
                                                        u"Help",
                                                        u"WorkspaceLocation",
                                                        u"BackupFileLocation",
                                                        u"ReplaceExistingFile",
                                                        u"IgnoreRestoreWarning",
                                                        u"IgnoreIf12TablesExist",
                                                        u"Compress",
                                                        u"BackupAll",
                                                        u"BackupFolder",
                                                        u"Keep",
                                                        u"Catalogue",
                                                        u"Quiet",
                                                        u"Summary",
                                                        u"Metrics",
                                                        u"DryRun",
                                                        u"KeepDaily",
                                                        u"KeepWeekly",
                                                        u"KeepMonthly"};
    // Accepts /Name, -Name and --Name with case ignored, plus ? and h. Example: "--" leaves "-"
    // after the first strip, too short for the second, and matches nothing.
    if (word.size() < 2 || (word[0] != u'/' && word[0] != u'-')) return false;
    word.remove_prefix(1);
    if (word.size() > 1 && word[0] == u'-') word.remove_prefix(1);  // "--version"
    if (word == u"?" || word == u"h") return true;
    for (std::u16string_view name : kSwitches)
        if (IEquals(word, name)) return true;
    return false;
}

// Returns the index just after the '-' or '/' that opens the next word at or after pos, or
// kNoSwitch. Quoted words are skipped whole, and an unclosed quote runs to the end. A call from a
// returned index starts inside the switch word, so --Keep is reported twice: at the second dash
// and at K.
std::size_t FindNextSwitch(std::u16string_view line, std::size_t pos) {
    const std::size_t n = line.size();
    std::size_t i = pos;
    while (true) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) return kNoSwitch;
        char16_t c = line[i];
        if (c == u'-' || c == u'/') return i + 1;
        if (c == u'"' || c == u'\'') {
            std::size_t close = line.find(c, i + 1);
            i = close == std::u16string_view::npos ? n : close + 1;
            continue;
        }
        while (i < n && !IsBlank(line[i])) ++i;
    }
}

// keyLength counts from switchPos, the index after the switch character. A quoted value is taken
// without its quotes, up to the matching quote or the line's end. An unquoted word is the value
// unless it is itself a program switch, so "/Keep /Quiet" gives Keep an empty value. Text right
// after the key counts too: key Keep on /Keep5 gives 5.
std::u16string GetOptionValue(std::u16string_view line, std::size_t switchPos, std::size_t keyLength) {
    std::u16string value;
    const std::size_t n = line.size();
    std::size_t i = switchPos + keyLength;
    if (i > n) return value;
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) return value;
    char16_t c = line[i];
    if (c == u'"' || c == u'\'') {
        std::size_t close = line.find(c, i + 1);
        std::size_t end = close == std::u16string_view::npos ? n : close;
        value.assign(line.substr(i + 1, end - i - 1));
        return value;
    }
    std::size_t end = i;
    while (end < n && !IsBlank(line[end])) ++end;
    const std::u16string_view word = line.substr(i, end - i);
    if (!IsProgramSwitch(word)) value.assign(word);
    return value;
}

std::vector<std::u16string> ReadOptions(std::u16string_view line,
                                        const std::vector<std::u16string_view>& keys) {
    std::vector<std::u16string> values(keys.size());
    // Each switch is tried against the keys in order and the first prefix match wins, so a key
    // that is a prefix of another must be listed after it unless it ends in a blank. A switch
    // given twice keeps its last value; a key never seen stays empty.
    for (std::size_t pos = FindNextSwitch(line, 0); pos != kNoSwitch; pos = FindNextSwitch(line, pos)) {
        std::u16string_view rest = line.substr(pos);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (IStartsWith(rest, keys[k])) {
                values[k] = GetOptionValue(line, pos, keys[k].size());
                break;
            }
        }
    }
    return values;
}

CompressOption ReadCompressOption(std::u16string_view value) {
    // Empty means the switch was absent or given with no value; both read as Absent.
    if (value.empty()) return CompressOption::Absent;
    if (IEquals(value, u"zstd")) return CompressOption::Zstd;
    if (IEquals(value, u"none")) return CompressOption::None;
    return CompressOption::Unknown;
}

std::string CheckCompressOption(std::u16string_view file, std::u16string_view value, bool& compress) {
    const CompressOption option = ReadCompressOption(value);
    if (option == CompressOption::Unknown)
        return FormatA("/Compress %s is not known: use /Compress zstd (or none)", Narrow(value).c_str());
    // For "-" there is no file name to check, so the option alone decides, and Absent means
    // uncompressed.
    if (file == u"-") {
        compress = option == CompressOption::Zstd;
        return {};
    }
    // Otherwise the .zst name decides, and an explicit option must agree with it; compress is set
    // from the name even when a mismatch error is returned, and is left untouched on an unknown
    // option.
    compress = IsCompressedFileName(file);
    if (option == CompressOption::Zstd && !compress)
        return FormatA(
            "/Compress zstd does not fit the backup file %s: a compressed backup file's name ends in .zst "
            "(for example %s.zst)",
            Narrow(file).c_str(), Narrow(file).c_str());
    if (option == CompressOption::None && compress)
        return FormatA(
            "/Compress none does not fit the backup file %s: a file whose name ends in .zst is written "
            "compressed",
            Narrow(file).c_str());
    return {};
}

// Case is ignored. An empty value counts as No, so a YesNo switch given without a value passes
// CheckOptions.
YesNo ReadYesNo(std::u16string_view value) {
    for (std::u16string_view yes : {u"True", u"Yes", u"1"})
        if (IEquals(value, yes)) return YesNo::Yes;
    if (value.empty()) return YesNo::No;
    for (std::u16string_view no : {u"False", u"No", u"0"})
        if (IEquals(value, no)) return YesNo::No;
    return YesNo::Invalid;
}

namespace {

// The edit distance between two words, case ignored, a swap of two
// neighbours counting as one edit (optimal string alignment).
std::size_t EditDistance(std::u16string_view a, std::u16string_view b) {
    // d[i][j] holds the distance between the first i characters of a and the first j of b, filled
    // row by row from the empty-prefix edges.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            // Two swapped neighbours cost one edit here: Qiuet to Quiet is 1, not 2.
            if (i > 1 && j > 1 && AsciiLower(a[i - 1]) == AsciiLower(b[j - 2]) &&
                AsciiLower(a[i - 2]) == AsciiLower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The name nearest to word when it is at most two edits away and those
// edits are a small part of the name ("Kep" is Keep, "Kp" is nothing).
std::u16string_view Nearest(std::u16string_view word, const std::vector<std::u16string_view>& names) {
    while (!word.empty() && word[0] == u'-') word.remove_prefix(1);  // "--dry-run"
    std::u16string_view best;
    // Starting at 3 admits distances of at most 2, and only a strictly smaller distance replaces
    // the best, so on a tie the earlier name wins. Example: dry-run against DryRun is one
    // deletion, and 1 times 3 is within 6, so DryRun is suggested.
    std::size_t bestDistance = 3;
    for (std::u16string_view name : names) {
        const std::size_t d = EditDistance(word, name);
        if (d < bestDistance && d * 3 <= name.size()) {
            best = name;
            bestDistance = d;
        }
    }
    return best;
}

// A key ending in a blank matches by prefix only when a blank follows the switch, so "Keep " does
// not take /KeepDaily; trimming gives the bare name for messages, suggestions and the end-of-line
// match.
std::u16string_view TrimKey(std::u16string_view key) {
    while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
    return key;
}

// An argument as a usage error shows it: quoted, with the characters that
// would hide or turn around what follows written as escapes.
std::string Shown(std::u16string_view word) {
    std::string shown = "'";
    shown += Narrow(VisibleText(word));
    shown += '\'';
    return shown;
}

}  // namespace

// Empty when no command name is close enough.
std::u16string SuggestCommand(std::u16string_view word) {
    return std::u16string(
        Nearest(word, {u"Backup", u"Restore", u"Verify", u"BackupAll", u"Version", u"Help"}));
}

// One key per rule, in rule order, so ReadOptions' values line up with the rules by index.
std::vector<std::u16string_view> OptionKeys(const std::vector<OptionRule>& rules) {
    std::vector<std::u16string_view> keys;
    keys.reserve(rules.size());
    for (const OptionRule& rule : rules) keys.push_back(rule.key);
    return keys;
}

// The line must be a run of switches, each optionally followed by one value; any other word is an
// error. The first switch is the command and is skipped. Returns the first error, or an empty
// string.
std::string CheckOptions(std::u16string_view line, const std::vector<OptionRule>& rules) {
    const std::size_t n = line.size();
    bool commandSeen = false;
    std::size_t i = 0;
    while (true) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) return {};
        const char16_t c = line[i];
        std::size_t end = i;
        if (c == u'"' || c == u'\'') {
            const std::size_t close = line.find(c, i + 1);
            end = close == std::u16string_view::npos ? n : close + 1;
        } else {
            while (end < n && !IsBlank(line[end])) ++end;
        }
        const std::u16string_view word = line.substr(i, end - i);
        if (c != u'-' && c != u'/')
            return FormatA(
                "unexpected argument %s: it is no switch and no switch's value (a value holding "
                "blanks is quoted)",
                Shown(word).c_str());
        if (!commandSeen) {  // the command, found and checked by the caller
            commandSeen = true;
            i = end;
            continue;
        }
        // rest runs to the end of the line, not just this word. A key matches when rest starts
        // with it, or when rest is exactly the trimmed key, so a blank-ended key such as "Quiet "
        // still matches /Quiet as the last word.
        const std::u16string_view rest = line.substr(i + 1);
        const OptionRule* rule = nullptr;
        for (const OptionRule& r : rules)
            if (IStartsWith(rest, r.key) || IEquals(rest, TrimKey(r.key))) {
                rule = &r;
                break;
            }
        if (!rule) {
            std::vector<std::u16string_view> names;
            for (const OptionRule& r : rules) names.push_back(TrimKey(r.key));
            // substr(1) drops the leading / or -, and Nearest strips any further dashes.
            const std::u16string_view near = Nearest(word.substr(1), names);
            if (!near.empty())
                return FormatA("unknown switch %s; did you mean /%s?", Shown(word).c_str(),
                               Narrow(near).c_str());
            // A switch of another command gets its own message, but only when no name of this
            // command is near.
            if (IsProgramSwitch(word)) return FormatA("this command does not take %s", Shown(word).c_str());
            return FormatA("unknown switch %s", Shown(word).c_str());
        }
        const std::size_t keyLength = TrimKey(rule->key).size();
        const std::u16string value = GetOptionValue(line, i + 1, keyLength);
        // Where the value ends: what GetOptionValue took, quotes included.
        std::size_t next = i + 1 + keyLength;
        while (next < n && IsBlank(line[next])) ++next;
        // A quoted value ends after its closing quote, and an unquoted one is skipped by its
        // length. An empty value leaves next at the following word, which is then checked as a
        // switch.
        if (next < n && (line[next] == u'"' || line[next] == u'\'')) {
            const std::size_t close = line.find(line[next], next + 1);
            next = close == std::u16string_view::npos ? n : close + 1;
        } else if (!value.empty()) {
            next += value.size();
        }
        std::string name = "/";
        name += Narrow(TrimKey(rule->key));
        // A required value that was itself a program switch reads as empty and is reported as
        // missing.
        if (rule->value == OptionValue::Required && value.empty())
            return FormatA("%s needs a value", name.c_str());
        if (rule->value == OptionValue::YesNo && ReadYesNo(value) == YesNo::Invalid)
            return FormatA("%s %s is neither yes nor no: use True, Yes or 1, or False, No or 0", name.c_str(),
                           Shown(value).c_str());
        i = next;
    }
}

}  // namespace tq
