#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"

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
        char16_t q = (arg.find(u'"') != std::u16string::npos && arg.find(u'\'') == std::u16string::npos)
                         ? u'\''
                         : u'"';
        line.push_back(q);
        line += arg;
        line.push_back(q);
    }
    return line;
}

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
                                                        u"Catalogue"};
    if (word.size() < 2 || (word[0] != u'/' && word[0] != u'-')) return false;
    word.remove_prefix(1);
    if (word.size() > 1 && word[0] == u'-') word.remove_prefix(1);  // "--version"
    if (word == u"?" || word == u"h") return true;
    for (std::u16string_view name : kSwitches)
        if (IEquals(word, name)) return true;
    return false;
}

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
    if (value.empty()) return CompressOption::Absent;
    if (IEquals(value, u"zstd")) return CompressOption::Zstd;
    if (IEquals(value, u"none")) return CompressOption::None;
    return CompressOption::Unknown;
}

std::string CheckCompressOption(std::u16string_view file, std::u16string_view value, bool& compress) {
    const CompressOption option = ReadCompressOption(value);
    if (option == CompressOption::Unknown)
        return FormatA("/Compress %s is not known: use /Compress zstd (or none)", Narrow(value).c_str());
    if (file == u"-") {
        compress = option == CompressOption::Zstd;
        return {};
    }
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

bool IsSwitchOn(std::u16string_view value) {
    return !value.empty() && !IEquals(value, u"False");
}

}  // namespace tq
