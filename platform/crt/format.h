// printf-style formatting for wide (UTF-16) and narrow (UTF-8) text.
//
// The system's messages are printf formats ("Open failed for %s", "%ld"), so
// formatting follows printf's grammar, but the arguments are type-checked:
// each argument is captured with its kind, and a conversion takes it as the
// conversion asks. In a wide format %s and %ls both take wide text (as the
// wide printf family of the original platform does) and %hs narrow text; in a
// narrow format %s takes narrow text and %ls wide text (written as UTF-8).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tq {

struct FmtArg {
    enum class Kind { Int, UInt, Double, Wide, Narrow, Pointer };
    Kind kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    const char16_t* w = nullptr;
    std::size_t wlen = 0;
    const char* n = nullptr;
    std::size_t nlen = 0;

    FmtArg(int v) : kind(Kind::Int), i(v) {}
    FmtArg(long v) : kind(Kind::Int), i(v) {}
    FmtArg(long long v) : kind(Kind::Int), i(v) {}
    FmtArg(short v) : kind(Kind::Int), i(v) {}
    FmtArg(unsigned v) : kind(Kind::UInt), u(v) {}
    FmtArg(unsigned long v) : kind(Kind::UInt), u(v) {}
    FmtArg(unsigned long long v) : kind(Kind::UInt), u(v) {}
    FmtArg(unsigned short v) : kind(Kind::UInt), u(v) {}
    FmtArg(double v) : kind(Kind::Double), d(v) {}
    FmtArg(char16_t v) : kind(Kind::UInt), u(v) {}
    FmtArg(const char16_t* v);
    FmtArg(const std::u16string& v) : kind(Kind::Wide), w(v.c_str()), wlen(v.size()) {}
    FmtArg(std::u16string_view v) : kind(Kind::Wide), w(v.data()), wlen(v.size()) {}
    FmtArg(const char* v);
    FmtArg(const std::string& v) : kind(Kind::Narrow), n(v.c_str()), nlen(v.size()) {}
    FmtArg(const void* v) : kind(Kind::Pointer), u(reinterpret_cast<std::uintptr_t>(v)) {}
};

std::u16string FormatWv(std::u16string_view format, std::initializer_list<FmtArg> args);
std::string FormatAv(std::string_view format, std::initializer_list<FmtArg> args);

// Text from a file or a database as a message quotes it: every control character (C0, DEL and C1) is
// written visibly, NUL as \0, tab, LF and CR as \t, \n and \r, the others as \x and two hex digits (\x1b
// for ESC), so a message is never cut at a NUL and never sends an escape sequence to a terminal; and the
// characters that turn the direction of the text after them (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) as \u and four hex digits (\u202e). Everything else, backslashes included, stays.
std::u16string VisibleText(std::u16string_view text);

template <class... A>
std::u16string FormatW(std::u16string_view format, const A&... args) {
    return FormatWv(format, {FmtArg(args)...});
}

template <class... A>
std::string FormatA(std::string_view format, const A&... args) {
    return FormatAv(format, {FmtArg(args)...});
}

// A server's or driver's message as one line: CR, LF and tabs become blanks,
// runs of blanks one, no blank is left at either end, and any other control
// character is shown visibly (a value the server quotes back may hold one).
std::u16string OneLine(std::u16string_view text);

}  // namespace tq
