// The command-line grammar the unattended flows share: how the command is
// found, how options are recognised and how their values are cut out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// The command line as one text, rebuilt from argv[1..]: arguments joined by a
// blank, each one quoted when it holds a blank, a quote or is empty (with the
// quote character it does not contain; double quotes when it holds both).
std::u16string RebuildCommandLine(int argc, const char* const* argv);

// Why the arguments cannot be carried by that line unchanged, or empty when
// they can: an argument that holds both quote characters (no quoting keeps it
// whole), or one that is not valid UTF-8 (it would name another file).
std::string CheckArguments(int argc, const char* const* argv);

constexpr std::size_t kNoSwitch = static_cast<std::size_t>(-1);

// The position just after the next switch character ('-' or '/') at or after
// pos, stepping over plain and quoted words; kNoSwitch when there is none.
std::size_t FindNextSwitch(std::u16string_view line, std::size_t pos);

// The value that follows a matched key (trailing blank included): blanks
// skipped, then a quoted value up to the same quote (or the end), or a plain
// value up to the next blank. A plain value that is one of the program's own
// switches (an option given without its value, followed by the next one) is
// no value: the option stays empty.
std::u16string GetOptionValue(std::u16string_view line, std::size_t switchPos, std::size_t keyLength);

// Reads the options of keys (each stored with its trailing blank) from every
// switch of the line; the last occurrence of an option counts. values gets
// one entry per key, empty when absent.
std::vector<std::u16string> ReadOptions(std::u16string_view line,
                                        const std::vector<std::u16string_view>& keys);

// What a command takes after itself: each key (stored with its trailing
// blank, as ReadOptions takes it) and what its value must be.
enum class OptionValue {
    Any,       // any text, or none
    Required,  // a value must follow (an empty one is refused too)
    YesNo,     // one of the words ReadYesNo knows, or none (no)
};
struct OptionRule {
    std::u16string_view key;
    OptionValue value = OptionValue::Any;
};

// The first argument of the line that the command does not take, as one
// line of text, or empty when every argument is the command, one of the
// rules' switches or that switch's value: a plain word outside any value
// (an unquoted value with blanks cut in two), a switch the command does not
// take (with "did you mean /X?" when one it takes is a small typo away), a
// Required switch without a value, a YesNo switch with another word. The
// command itself is the line's first switch and is not looked at.
std::string CheckOptions(std::u16string_view line, const std::vector<OptionRule>& rules);

// The keys of the rules, in their order, as ReadOptions takes them.
std::vector<std::u16string_view> OptionKeys(const std::vector<OptionRule>& rules);

// What follows a usage error's line instead of the whole usage.
inline constexpr const char* kTryHelp = "Try 'tqdbbackup --help' for the switches each command takes.";

// The value of a yes-or-no switch: "True", "Yes", "1" are yes; "False",
// "No", "0" and the empty text (the switch not given) are no; case is
// ignored. Anything else is neither: a usage error, never a guess.
enum class YesNo { No, Yes, Invalid };
YesNo ReadYesNo(std::u16string_view value);
inline bool IsYes(std::u16string_view value) {
    return ReadYesNo(value) == YesNo::Yes;
}

// The known command nearest to word (a switch's text without its '/' or '-'),
// when it is a small typo away from one; empty otherwise.
std::u16string SuggestCommand(std::u16string_view word);

// What /Compress asks for: nothing given, "zstd", "none" (case ignored), or
// anything else, which is a usage error.
enum class CompressOption { Absent, Zstd, None, Unknown };
CompressOption ReadCompressOption(std::u16string_view value);

// The usage error of a /Compress that does not fit the backup file: with a
// file name, the name decides (".zst": compressed), so /Compress must agree
// with it; with "-" (standard output) it decides. Empty when it fits; compress
// tells whether the backup is compressed.
std::string CheckCompressOption(std::u16string_view file, std::u16string_view value, bool& compress);

// True for a word that is one of the program's own switches, '/' or '-'
// included ("/ReplaceExistingFile", "-restore", "--version").
bool IsProgramSwitch(std::u16string_view word);

}  // namespace tq
