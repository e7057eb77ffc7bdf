// Base64 as the backup file writes blobs: RFC 4648, standard alphabet, "="
// fill, no line breaks; and the decoding table the restore reads them with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tq {

extern const char16_t kBase64Alphabet[65];

// A blob is read and encoded this many bytes at a time, its text appended
// block after block. Only the last block of a blob may end in "=" fill, so
// every other block must be a whole number of 3-byte groups.
constexpr std::size_t kBlobBlockBytes = 2016;
static_assert(kBlobBlockBytes % 3 == 0, "a blob block must encode without '=' fill");

// Appends the Base64 text of bytes[0..n) to out (4 characters per 3 bytes,
// the last group filled with "=").
void Base64Append(const unsigned char* bytes, std::size_t n, std::u16string& out);
// The same text as ASCII bytes (which are also its UTF-8 form).
void Base64Append(const unsigned char* bytes, std::size_t n, std::string& out);

// The value of a character: 0..63 for the alphabet, 255 for "=", 254 for
// every other code. Codes 128 to 255 map as the code 128 below them; codes
// above 255 are outside the table and count as 254 (not a Base64 character).
unsigned char Base64Value(char16_t c);

// Decodes the whole groups of four characters in text[0..n) (characters after
// the last whole group are ignored) and appends the bytes to out. A group
// whose 4th value is "=" gives 2 bytes, whose 3rd is "=" too gives 1.
void Base64DecodeGroups(const char16_t* text, std::size_t n, std::vector<unsigned char>& out);

// True when every character is in the alphabet or "=", with "=" only as the
// fill at the end of the text: what a backup writes.
bool IsCanonicalBase64(const char16_t* text, std::size_t n);

}  // namespace tq
