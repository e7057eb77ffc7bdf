/*
 * Implements a printf-style formatter whose arguments arrive as a typed FmtArg list instead of
 * varargs, plus helpers that make text safe to show. FormatWv and FormatAv both run FormatImpl,
 * which walks the format, parses each conversion into a Spec, takes arguments in order and builds
 * one piece per conversion: strings and characters directly, numbers by rebuilding a narrow format
 * for snprintf in FormatNumber. Width padding is applied afterwards for every kind alike. OneLine
 * folds text into one line and passes it through VisibleText, which escapes control and
 * direction-changing characters.
 */
#include "platform/crt/format.h"

#include <cstdio>
#include <cstring>

#include "platform/crt/utf.h"

namespace tq {

// CR, LF and tab become blanks, each run of blanks keeps one, and leading and trailing blanks go
// before escaping: CR, LF, two blanks, "a", tab, "b", blank becomes "a b".
std::u16string OneLine(std::u16string_view text) {
    std::u16string out;
    for (char16_t c : text) {
        if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
        if (c == u' ' && (out.empty() || out.back() == u' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == u' ') out.pop_back();
    return VisibleText(out);
}

// Each pointer's length is measured once here; a null pointer gets length 0 and is printed later
// as "(null)".
FmtArg::FmtArg(const char16_t* v) : kind(Kind::Wide), w(v), wlen(v ? WLen(v) : 0) {}
FmtArg::FmtArg(const char* v) : kind(Kind::Narrow), n(v), nlen(v ? std::strlen(v) : 0) {}

namespace {

// One parsed conversion: "%[flags][width][.precision][length]conv".
struct Spec {
    std::string flags;
    // -1 means none was written; a '*' sets the matching Arg flag, and the value is then taken
    // from the argument list when the conversion letter is reached.
    int width = -1;
    bool widthArg = false;
    int precision = -1;
    bool precisionArg = false;
    char length = 0;  // 'h', 'l' (also for ll, I64, z), or 0
    char conv = 0;
};

// Each reader below converts any numeric kind to the type it returns; strings and any kind not
// listed read as 0, so a mismatched argument prints 0 instead of failing.
std::int64_t AsInt(const FmtArg& a) {
    switch (a.kind) {
        case FmtArg::Kind::Int:
            return a.i;
        case FmtArg::Kind::UInt:
        case FmtArg::Kind::Pointer:
            return static_cast<std::int64_t>(a.u);
        case FmtArg::Kind::Double:
            return static_cast<std::int64_t>(a.d);
        default:
            return 0;
    }
}

std::uint64_t AsUInt(const FmtArg& a) {
    switch (a.kind) {
        case FmtArg::Kind::Int:
            return static_cast<std::uint64_t>(a.i);
        case FmtArg::Kind::UInt:
        case FmtArg::Kind::Pointer:
            return a.u;
        case FmtArg::Kind::Double:
            return static_cast<std::uint64_t>(a.d);
        default:
            return 0;
    }
}

double AsDouble(const FmtArg& a) {
    switch (a.kind) {
        case FmtArg::Kind::Int:
            return static_cast<double>(a.i);
        case FmtArg::Kind::UInt:
            return static_cast<double>(a.u);
        case FmtArg::Kind::Double:
            return a.d;
        default:
            return 0;
    }
}

// Formats a numeric conversion with the C library, in narrow text.
std::string FormatNumber(const Spec& s, const FmtArg& a) {
    // Appended piece by piece: g++ 12 reports a false -Wrestrict for
    // "literal" + std::string in optimised builds.
    std::string f = "%";
    // Rebuilds the conversion's flags, width and precision as a printf format; each case then
    // appends a length and letter that match the C type it passes to snprintf.
    f += s.flags;
    if (s.width >= 0) f += std::to_string(s.width);
    if (s.precision >= 0) {
        f += '.';
        f += std::to_string(s.precision);
    }
    char buf[512];
    switch (s.conv) {
        case 'd':
        case 'i': {
            // Conversions without a length take a 32-bit int, as the formats
            // of this system were written for; "l" is 32-bit on the original
            // platform too. 64-bit values are only printed with "ll"/"I64".
            std::int64_t v = AsInt(a);
            // %d given the unsigned 4294967295 reads 4294967295, the cast to 32 bits makes it -1,
            // and "-1" is printed; only length L keeps all 64 bits.
            if (s.length != 'L') v = static_cast<std::int32_t>(v);
            f += "lld";
            std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(v));
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            std::uint64_t v = AsUInt(a);
            // The same narrowing for the unsigned letters: %x given the signed -1 prints ffffffff,
            // while %llx prints sixteen f digits.
            if (s.length != 'L') v = static_cast<std::uint32_t>(v);
            f += "ll";
            f += s.conv;
            std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(v));
            break;
        }
        case 'c': {
            buf[0] = 0;
            break;
        }
        case 'p': {
            // Flags, width and precision are not used for pointers here; padding still comes from
            // FormatImpl.
            std::snprintf(buf, sizeof buf, "%p",
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(AsUInt(a))));
            break;
        }
        default: {  // e E f F g G a A
            f += s.conv;
            // Floating letters take no length modifier: the value is always passed as a double.
            std::snprintf(buf, sizeof buf, f.c_str(), AsDouble(a));
            break;
        }
    }
    return buf;
}

template <class Ch>
std::basic_string<Ch> FromNarrow(const std::string& s) {
    if constexpr (sizeof(Ch) == 1) {
        return s;
    } else {
        return std::u16string(s.begin(), s.end());  // numbers are ASCII
    }
}

// The text of a string argument, in the output's character type.
template <class Ch>
std::basic_string<Ch> StringArg(const FmtArg& a) {
    // Wide arguments are converted to UTF-8 for narrow output and copied for wide output; narrow
    // arguments are read as UTF-8 and converted the other way.
    if (a.kind == FmtArg::Kind::Wide) {
        if (!a.w) {
            const char* null = "(null)";
            return std::basic_string<Ch>(null, null + 6);
        }
        if constexpr (sizeof(Ch) == 1) {
            return Utf16ToUtf8(std::u16string_view(a.w, a.wlen));
        } else {
            return std::u16string(a.w, a.wlen);
        }
    }
    if (a.kind == FmtArg::Kind::Narrow) {
        if (!a.n) {
            const char* null = "(null)";
            return std::basic_string<Ch>(null, null + 6);
        }
        if constexpr (sizeof(Ch) == 1) {
            return std::string(a.n, a.nlen);
        } else {
            return Utf8ToUtf16(std::string_view(a.n, a.nlen));
        }
    }
    // A number given for a string conversion: print it rather than guess.
    Spec s;
    // A double prints as %g, a signed value as %d and so cut to 32 bits (5000000000 prints
    // 705032704), and unsigned values and pointers as %u.
    s.conv = a.kind == FmtArg::Kind::Double ? 'g' : 'd';
    if (a.kind == FmtArg::Kind::Double || a.kind == FmtArg::Kind::Int)
        return FromNarrow<Ch>(FormatNumber(s, a));
    s.conv = 'u';
    return FromNarrow<Ch>(FormatNumber(s, a));
}

template <class Ch>
std::basic_string<Ch> FormatImpl(std::basic_string_view<Ch> fmt, std::initializer_list<FmtArg> args) {
    std::basic_string<Ch> out;
    out.reserve(fmt.size() + 32);
    const FmtArg* next = args.begin();
    const FmtArg* end = args.end();
    // take hands out arguments in order and returns null once they are used up; a conversion with
    // no argument left prints nothing but is still padded to its width.
    auto take = [&]() -> const FmtArg* { return next != end ? next++ : nullptr; };

    const std::size_t n = fmt.size();
    for (std::size_t i = 0; i < n; ++i) {
        Ch c = fmt[i];
        if (c != Ch('%')) {
            out.push_back(c);
            continue;
        }
        // %% writes one percent sign and consumes no argument.
        if (i + 1 < n && fmt[i + 1] == Ch('%')) {
            out.push_back(Ch('%'));
            ++i;
            continue;
        }
        std::size_t start = i;
        Spec s;
        ++i;
        // Flags are collected in any order and may repeat; '0' is read here as a flag, so in %05d
        // the width is 5.
        while (i < n && (fmt[i] == Ch('-') || fmt[i] == Ch('+') || fmt[i] == Ch(' ') || fmt[i] == Ch('#') ||
                         fmt[i] == Ch('0'))) {
            s.flags.push_back(static_cast<char>(fmt[i]));
            ++i;
        }
        if (i < n && fmt[i] == Ch('*')) {
            s.widthArg = true;
            ++i;
        } else {
            while (i < n && fmt[i] >= Ch('0') && fmt[i] <= Ch('9')) {
                // Each digit step caps the width at 4096, so a long run of digits cannot overflow
                // int.
                s.width = (s.width < 0 ? 0 : s.width * 10) + (fmt[i] - Ch('0'));
                if (s.width > 4096) s.width = 4096;
                ++i;
            }
        }
        if (i < n && fmt[i] == Ch('.')) {
            ++i;
            // A dot with no digits after it means precision 0, as in printf.
            s.precision = 0;
            if (i < n && fmt[i] == Ch('*')) {
                s.precisionArg = true;
                ++i;
            } else {
                while (i < n && fmt[i] >= Ch('0') && fmt[i] <= Ch('9')) {
                    s.precision = s.precision * 10 + (fmt[i] - Ch('0'));
                    if (s.precision > 4096) s.precision = 4096;
                    ++i;
                }
            }
        }
        // Length modifiers: h, l, ll, L, z, j, t, I64, I32.
        while (i < n) {
            Ch m = fmt[i];
            if (m == Ch('h')) {
                // h never replaces a length already read, and the number code treats it like no
                // length at all, narrowing to 32 bits.
                s.length = s.length == 0 ? 'h' : s.length;
                ++i;
            } else if (m == Ch('l')) {
                if (i + 1 < n && fmt[i + 1] == Ch('l')) {
                    // ll, z, j, t, L and I64 all become L, a 64-bit value; a single l stays
                    // 32-bit.
                    s.length = 'L';
                    i += 2;
                } else {
                    s.length = 'l';
                    ++i;
                }
            } else if (m == Ch('z') || m == Ch('j') || m == Ch('t') || m == Ch('L')) {
                s.length = 'L';
                ++i;
            } else if (m == Ch('I') && i + 2 < n && fmt[i + 1] == Ch('6') && fmt[i + 2] == Ch('4')) {
                s.length = 'L';
                i += 3;
            } else if (m == Ch('I') && i + 2 < n && fmt[i + 1] == Ch('3') && fmt[i + 2] == Ch('2')) {
                // I32 is consumed and leaves the length as it was.
                i += 3;
            } else {
                break;
            }
        }
        // "50%" ends right after the percent sign, so that sign is copied as it stands and the
        // scan ends.
        if (i >= n) {  // an unfinished conversion is written as it stands
            out.append(fmt.substr(start));
            break;
        }
        s.conv = static_cast<char>(fmt[i]);
        if (s.widthArg) {
            const FmtArg* a = take();
            // A missing width argument gives width 0; a negative one becomes left alignment, so *
            // given -6 acts as %-6.
            s.width = a ? static_cast<int>(AsInt(*a)) : 0;
            if (s.width < 0) {
                s.flags.push_back('-');
                s.width = -s.width;
            }
            if (s.width > 4096) s.width = 4096;
        }
        if (s.precisionArg) {
            const FmtArg* a = take();
            // A negative precision argument stays negative and so means no precision, as in
            // printf.
            s.precision = a ? static_cast<int>(AsInt(*a)) : -1;
            if (s.precision > 4096) s.precision = 4096;
        }
        std::basic_string<Ch> piece;
        const FmtArg* a = nullptr;
        switch (s.conv) {
            case 's':
            case 'S': {
                a = take();
                if (!a) break;
                piece = StringArg<Ch>(*a);
                // Precision cuts the string in units of the output type: bytes for narrow output,
                // UTF-16 units for wide.
                if (s.precision >= 0 && piece.size() > static_cast<std::size_t>(s.precision))
                    piece.resize(static_cast<std::size_t>(s.precision));
                break;
            }
            case 'c':
            case 'C': {
                a = take();
                if (!a) break;
                // For narrow output the value is taken as one UTF-16 unit and encoded as UTF-8, so
                // 0xE9 becomes two bytes; bits above the low 16 are dropped.
                std::uint64_t v = AsUInt(*a);
                if constexpr (sizeof(Ch) == 1) {
                    piece = Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(v)));
                } else {
                    piece.push_back(static_cast<Ch>(v));
                }
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
            case 'p': {
                a = take();
                if (!a) break;
                Spec numeric = s;
                numeric.width = -1;  // padding is applied below, for every kind alike
                std::string flagsNoMinus;
                // The minus flag is withheld from snprintf and applied by the padding below; with
                // the 0 flag the width goes to snprintf so zeros land after the sign: %05d with
                // -42 gives -0042.
                for (char f : s.flags)
                    if (f != '-') flagsNoMinus.push_back(f);
                numeric.flags = flagsNoMinus;
                if (flagsNoMinus.find('0') != std::string::npos && s.width > 0) numeric.width = s.width;
                piece = FromNarrow<Ch>(FormatNumber(numeric, *a));
                break;
            }
            default:
                // Unknown conversion: keep the text as written.
                piece = std::basic_string<Ch>(fmt.substr(start, i - start + 1));
                break;
        }
        // Padding counts output units: %-4s with "ab" gives "ab" and two blanks, %4s gives two
        // blanks then "ab".
        if (s.width > 0 && piece.size() < static_cast<std::size_t>(s.width)) {
            std::size_t pad = static_cast<std::size_t>(s.width) - piece.size();
            if (s.flags.find('-') != std::string::npos)
                piece.append(pad, Ch(' '));
            else
                piece.insert(0, pad, Ch(' '));
        }
        out += piece;
    }
    return out;
}

// The characters that turn the direction of the text after them.
bool IsBidiControl(char16_t c) {
    // The Unicode direction marks, embeddings, overrides and isolates; left in text, they reorder
    // how the characters around them are displayed.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Printable units pass unchanged; direction controls become a backslash, u and four lowercase hex
// digits, and C0 and C1 controls become a backslash with 0, t, n, r, or x and two hex digits (ESC
// gives x1b after the backslash).
std::u16string VisibleText(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    for (char16_t c : text) {
        if (IsBidiControl(c)) {
            out += u"\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
            continue;
        }
        // Kept: every unit from blank upward except 0x7F to 0x9F; surrogates pass through, so
        // pairs stay whole.
        if (c >= 0x20 && (c < 0x7F || c > 0x9F)) {
            out += c;
            continue;
        }
        out += u'\\';
        switch (c) {
            case 0:
                out += u'0';
                break;
            case u'\t':
                out += u't';
                break;
            case u'\n':
                out += u'n';
                break;
            case u'\r':
                out += u'r';
                break;
            default: {
                out += u'x';
                // Every unit reaching here is below 0x20 or within 0x7F to 0x9F, so two hex digits
                // hold it exactly.
                out += kHex[(c >> 4) & 0xF];
                out += kHex[c & 0xF];
                break;
            }
        }
    }
    return out;
}

// Both entry points share FormatImpl; only the unit type of the format and the result differs.
std::u16string FormatWv(std::u16string_view format, std::initializer_list<FmtArg> args) {
    return FormatImpl<char16_t>(format, args);
}

std::string FormatAv(std::string_view format, std::initializer_list<FmtArg> args) {
    return FormatImpl<char>(format, args);
}

}  // namespace tq
