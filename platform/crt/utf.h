// Conversions between the in-memory UTF-16 text and the UTF-8 used on disk and
// on the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq {

// UTF-16 to UTF-8. Surrogate pairs become 4-byte sequences. An unpaired
// surrogate is written as the 3-byte form of its code unit (the generalised
// UTF-8 that WTF-8 uses), so that nothing is lost and Utf8ToUtf16 gives the
// same unit back.
std::string Utf16ToUtf8(std::u16string_view text);
void AppendUtf8(std::string& out, std::u16string_view text);

// UTF-8 to UTF-16. The 3-byte form of a surrogate code unit decodes to that
// unit. Any other invalid byte (a stray continuation byte, a truncated or
// overlong sequence, a code above U+10FFFF) becomes one U+FFFD per byte, so a
// damaged file never cuts text short or hides bytes silently.
std::u16string Utf8ToUtf16(std::string_view text);
// The same, appended to out.
void AppendUtf16FromUtf8(std::u16string& out, std::string_view text);

// True when text is well-formed UTF-8 holding no 3-byte form of a surrogate,
// that is, exactly what Utf16ToUtf8 makes of some UTF-16 text without
// unpaired surrogates; units is then the length of that UTF-16 text. False
// otherwise (units is then meaningless): such bytes must go through
// Utf8ToUtf16, which decides what each of them becomes.
bool Utf8Utf16Length(std::string_view text, std::size_t& units);

// Text as the engine carries it from the file to the database and back:
// UTF-8 bytes (an unpaired surrogate in the 3-byte form Utf16ToUtf8 gives
// it) and the number of UTF-16 units they stand for. clean: no such form is
// among the bytes, so they are UTF-8 proper, which a database that keeps
// UTF-8 takes as they are.
struct Utf8Text {
    std::string_view bytes;
    std::size_t units = 0;
    bool clean = true;
};

// units as Utf8Text, their bytes written into storage (replacing what it held).
Utf8Text ToUtf8Text(std::u16string_view units, std::string& storage);

// Bytes as Utf8Text: the bytes themselves when they are what Utf16ToUtf8
// makes of some UTF-16 text (Utf8Utf16Length accepts them), else what
// Utf16ToUtf8 makes of Utf8ToUtf16's units for them, written into storage.
Utf8Text AsUtf8Text(std::string_view bytes, std::string& storage);

// The longest start of text (UTF-8 as Utf8Text carries it) that holds at
// most limit UTF-16 units and ends on a whole character: its bytes and its
// units. A pair that would not fit whole stays out, so the start may hold
// one unit less than limit.
struct Utf8Prefix {
    std::size_t bytes = 0;
    std::size_t units = 0;
};
Utf8Prefix Utf8UnitPrefix(std::string_view text, std::size_t limit);

// True when text ends with a high surrogate's 3-byte form, which the text
// after it may pair up with.
bool EndsInHighSurrogateForm(std::string_view text);

// Appends more to out. When out ends with a high surrogate's 3-byte form
// and more begins with a low surrogate's, the two become the 4-byte form of
// their pair, as Utf16ToUtf8 writes the units of both read together;
// returns true then.
bool AppendJoiningPairs(std::string& out, std::string_view more);

// True when bytes hold the 3-byte form of a surrogate (ED A0..BF).
bool HasSurrogateForm(std::string_view bytes);

// The two halves of a surrogate pair, and the code point a pair stands for.
inline bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
inline bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
inline char32_t CodePointOfPair(char16_t high, char16_t low) {
    return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (low - 0xDC00);
}

// The bytes of the character that a lead byte of well-formed UTF-8 starts, 1
// to 4 (a 4-byte character is two UTF-16 units, the others one).
inline std::size_t Utf8CharBytes(unsigned char lead) {
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Incremental decoder for streams: feed bytes, get complete UTF-16 units.
// Bytes of an incomplete sequence at the end of a block are kept for the next
// call; Finish() turns leftover bytes into U+FFFD.
class Utf8Decoder {
  public:
    // Decodes the whole characters of [data, data+size) into out; the bytes of
    // a character cut at the end of the block are held back for the next call.
    void Feed(const char* data, std::size_t size, std::u16string& out);
    void Finish(std::u16string& out);
    bool HasPending() const { return pendingSize_ != 0; }

  private:
    unsigned char pending_[4] = {};
    std::size_t pendingSize_ = 0;
};

// Decodes one character starting at s[0] (size bytes available). Returns the
// number of bytes used (1 to 4), or 0 when the sequence is incomplete but may
// still become valid with more bytes. The units are appended to out.
std::size_t DecodeUtf8Char(const unsigned char* s, std::size_t size, std::u16string& out);

// Text for the terminal and for narrow trace text (the "ANSI code page" here is UTF-8).
inline std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text);
}
inline std::u16string Widen(std::string_view text) {
    return Utf8ToUtf16(text);
}

// Length of a NUL-terminated UTF-16 string.
std::size_t WLen(const char16_t* s);

// ASCII-only case-insensitive comparisons, as the file formats and the command
// line need them (no locale).
char16_t AsciiLower(char16_t c);
bool IEquals(std::u16string_view a, std::u16string_view b);
// True when text begins with prefix, ignoring ASCII case.
bool IStartsWith(std::u16string_view text, std::u16string_view prefix);

}  // namespace tq
