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

// True when an option value asks for the switch to be on: any non-empty text
// other than "False" (case ignored).
bool IsSwitchOn(std::u16string_view value);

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
