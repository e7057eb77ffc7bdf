// The "key=value;" text that initialisation strings and ODBC connection
// strings are written in. The two differ only in how a value that holds ';'
// is enclosed (quotes in one, braces in the other, a doubled closer inside
// standing for one), in which keys they refuse, and in their messages; the
// reading is this one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::db {

struct KeyValueSyntax {
    // The characters that open an enclosed value, and at the same place in
    // closers the one that closes it.
    std::u16string_view openers, closers;
    // Characters a key may not hold.
    std::u16string_view keyRefuses;
    // Whether a byte order mark in front of a key or a bare value is dropped
    // with the blanks.
    bool dropsByteOrderMark = false;
    // The messages, each with a %llu for the position (1-based) it names: an
    // enclosed value never closed (the opener's position), text after an
    // enclosed value before the next ';', and a key empty or refused.
    const char16_t* unclosed;
    const char16_t* textAfterEnclosed;
    const char16_t* badKey;
};

// The blanks that reading drops around keys and bare values: space and tab.
bool IsKeyValueBlank(char16_t c);
// text without the blanks around it, and with dropByteOrderMark without a
// byte order mark in front either.
std::u16string_view TrimKeyValueBlanks(std::u16string_view text, bool dropByteOrderMark = false);
// Whether value must be enclosed to be read back as it is: it holds one of
// specials, or a blank at either end that reading would drop.
bool NeedsEnclosing(std::u16string_view value, std::u16string_view specials);

// Splits s into its pairs, in order, blanks around keys and bare values
// dropped. False with a message on a syntax error; the message names
// positions only, never text: a segment without '=' may be a password typed
// without its key.
bool ReadKeyValueText(std::u16string_view s, const KeyValueSyntax& syntax,
                      std::vector<std::pair<std::u16string, std::u16string>>& pairs, std::u16string& error);

}  // namespace tq::db
