// The text of a backup file as the fuzzers' mutator sees it: lines, the
// records they make (a start tag, its payload lines, its end tag), the
// lengths a start tag announces, and made-up payloads close to real ones.
// Everything works on the file's bytes (UTF-8), never on decoded text, so
// that damaged bytes stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tq::fuzz {

using Random = std::minstd_rand;

// A number below n (0 when n is 0).
inline std::size_t Below(Random& random, std::size_t n) {
    return n ? static_cast<std::size_t>(random() % n) : 0;
}

// The file's lines, each with its LF (the last may have none).
std::vector<std::string> SplitLines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines);

// True when line begins with tag, ASCII case ignored (as the reader sees it).
bool IsTag(std::string_view line, std::string_view tag);

// The UTF-16 units the reader delivers for bytes: CR LF gives one, a 4-byte
// character two, a byte that begins no well-formed character one.
std::size_t Units(std::string_view bytes);

// Sets the value of attribute name in a tag line (name="value"); false when
// the line has no such attribute.
bool SetAttribute(std::string& line, std::string_view name, std::string_view value);

// A record: lines [begin, end), its start tag at begin and its end tag at
// end - 1. Attributes (current and legacy layouts) and blobs.
struct Record {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool blob = false;
};
std::vector<Record> FindRecords(const std::vector<std::string>& lines);

// Makes every record's DatumLen or BlobLen the length of the payload it
// holds, so that a change inside a payload is read as a payload, not
// refused at once as a length that does not fit.
void FixLengths(std::vector<std::string>& lines);

// A payload length worth trying: the edges of the rows a datum is stored in
// (the in-row limit, the halves of a row, the overflow chunks of the fuzzed
// workspace), small ones and random ones, at most most.
std::size_t InterestingLength(Random& random, std::size_t most);

// Datum text of units UTF-16 units, as its bytes in the file: letters mixed
// with line ends of every kind, the characters XML escapes, characters of
// two, three and four bytes, lone surrogates, bytes that are no UTF-8, and
// tags of the file itself at the start of a line.
std::string MakeDatum(Random& random, std::size_t units);

// The Base64 text of count random bytes.
std::string MakeBase64(Random& random, std::size_t count);

// A number for a start tag's attribute: edges of 32-bit integers, zero,
// negative, signs, leading zeros, digits too many, not a number.
std::string InterestingNumber(Random& random);

}  // namespace tq::fuzz
