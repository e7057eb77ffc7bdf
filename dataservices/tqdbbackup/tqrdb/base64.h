// Base64 as the backup file writes blobs: RFC 4648, standard alphabet, "="
// fill, no line breaks; and the decoding table the restore reads them with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

extern const char16_t kBase64Alphabet[65];

// A blob is read and encoded this many bytes at a time, its text appended
// block after block. Only the last block of a blob may end in "=" fill, so
// every other block must be a whole number of 3-byte groups.
constexpr std::size_t kBlobBlockBytes = 2016;
static_assert(kBlobBlockBytes % 3 == 0, "a blob block must encode without '=' fill");

// Appends the Base64 text of bytes[0..n) to out as ASCII (which is also its
// UTF-8 form): 4 characters per 3 bytes, the last group filled with "=".
void Base64Append(const unsigned char* bytes, std::size_t n, std::string& out);

// The value of a byte of the text: 0..63 for the alphabet, 255 for "=", 254
// for every other byte (a byte above 127 maps as the byte 128 below it, and
// is refused by IsCanonicalBase64).
unsigned char Base64Value(unsigned char c);

// Decodes the whole groups of four characters of text (characters after the
// last whole group are ignored) and appends the bytes to out. A group whose
// 4th value is "=" gives 2 bytes, whose 3rd is "=" too gives 1.
void Base64DecodeGroups(std::string_view text, std::vector<unsigned char>& out);

// True when every byte is an ASCII character of the alphabet or "=", with
// "=" only as the fill at the end of the text: what a backup writes.
bool IsCanonicalBase64(std::string_view text);

}  // namespace tq
