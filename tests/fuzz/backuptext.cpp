/*
 * Splits a backup file's bytes into lines that keep their LF, finds the records (start tag,
 * payload lines, end tag) in them, and rewrites each start tag's DatumLen or BlobLen to the UTF-16
 * unit count of its payload. The usual path is SplitLines, then FixLengths, which uses
 * FindRecords, Payload, Units and SetAttribute, then JoinLines. The generators draw only from the
 * Random passed to them, so a given seed always yields the same lengths, datums, Base64 and
 * numbers.
 */
#include "fuzz/backuptext.h"

#include <algorithm>
#include <array>

namespace tq::fuzz {

namespace {

// Only ASCII letters change, so a byte of 0x80 or above never matches a different byte.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The payload of a record: the lines between its tags, without the line end
// that ends the last of them (the file's own, not the payload's).
std::string Payload(const std::vector<std::string>& lines, const Record& r) {
    std::string payload;
    // Lines begin+1 up to end-2 are joined, each still ending in its LF, so line ends inside the
    // payload count toward its length.
    for (std::size_t i = r.begin + 1; i + 1 < r.end; ++i) payload += lines[i];
    if (!payload.empty() && payload.back() == '\n') payload.pop_back();
    // Only the last LF and then one CR before it go, so a last line "ab\r\n" gives "ab", while an
    // earlier "\r\n" stays part of the payload.
    if (!payload.empty() && payload.back() == '\r') payload.pop_back();
    return payload;
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        // n includes the LF; a final piece without one takes the rest. "a\nb" gives "a\n" and "b",
        // an empty text gives no lines, and JoinLines gives back the same bytes.
        const std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

bool IsTag(std::string_view line, std::string_view tag) {
    // This is a prefix test, so a line longer than the tag still matches.
    if (line.size() < tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i)
        if (Lower(line[i]) != Lower(tag[i])) return false;
    return true;
}

std::size_t Units(std::string_view bytes) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A CR directly before an LF counts as one unit with it, while a lone CR counts as one by
        // itself.
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            i += 2;
            ++units;
            continue;
        }
        // Only the bit patterns of the lead byte and the continuation bytes are checked. A stray
        // continuation byte or a byte of 0xF8 or above gives 0 and counts as a single unit, and ED
        // A0 80 passes as one three-byte character.
        const std::size_t n = c < 0x80             ? 1
                              : (c & 0xE0) == 0xC0 ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
        bool whole = n > 0 && i + n <= bytes.size();
        for (std::size_t k = 1; whole && k < n; ++k)
            whole = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (!whole) {
            ++i;
            ++units;
            continue;
        }
        i += n;
        // A four-byte character makes a surrogate pair, so "é😀" gives 1 + 2 = 3 units.
        units += n == 4 ? 2 : 1;
    }
    return units;
}

bool SetAttribute(std::string& line, std::string_view name, std::string_view value) {
    // The leading space and =" make "OID" miss "XOID=" and match only a whole attribute name. Only
    // the first such attribute is changed, up to the next quote, and the value is inserted without
    // escaping.
    std::string key = " ";
    key += name;
    key += "=\"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return false;
    const std::size_t from = at + key.size();
    const std::size_t to = line.find('"', from);
    if (to == std::string::npos) return false;
    line.replace(from, to - from, value);
    return true;
}

std::vector<Record> FindRecords(const std::vector<std::string>& lines) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool blob = IsTag(lines[i], "<Blob ");
        // Only lines that begin with "<Blob " or "<Attribute " (case ignored) start a record.
        if (!blob && !IsTag(lines[i], "<Attribute ")) continue;
        const std::string_view endTag = blob ? "</Blob>" : "</Attribute>";
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            if (IsTag(lines[j], endTag)) {
                records.push_back({i, j + 1, blob});
                // The scan goes on after the end tag, so records never overlap.
                i = j;
                break;
            }
            // A start tag before the end tag: this record has none.
            if (IsTag(lines[j], "<Attribute ") || IsTag(lines[j], "<Blob ")) break;
        }
    }
    return records;
}

void FixLengths(std::vector<std::string>& lines) {
    for (const Record& r : FindRecords(lines)) {
        // A record of just a start and an end tag keeps its announced length.
        if (r.end - r.begin < 3) continue;  // no payload line
        const std::string length = std::to_string(Units(Payload(lines, r)));
        // When the attribute is missing, SetAttribute returns false and the line stays as it was.
        SetAttribute(lines[r.begin], r.blob ? "BlobLen" : "DatumLen", length);
    }
}

std::size_t InterestingLength(Random& random, std::size_t most) {
    static constexpr std::array<std::size_t, 17> kEdges = {
        0, 1, 2, 3, 63, 64, 65, 128, 1799, 1800, 1801, 2016, 2017, 3599, 3600, 3601, 4000};
    // One draw in three is uniform below 8192; the others pick one of the listed edges. The result
    // is then capped at most.
    std::size_t n = Below(random, 3) == 0 ? Below(random, 8192) : kEdges[Below(random, kEdges.size())];
    return std::min(n, most);
}

std::string MakeDatum(Random& random, std::size_t units) {
    // Pieces and the units each gives.
    struct Piece {
        std::string_view bytes;
        std::size_t units;
    };
    static constexpr std::array<Piece, 17> kPieces = {
        {{"a", 1},
         {"Word ", 5},
         {"\r\n", 1},
         {"\n", 1},
         {"\r", 1},
         {"<", 1},
         {"&amp;", 5},
         {"\"'>", 3},
         {"\xC3\xA9", 1},
         {"\xE4\xB8\xAD", 1},
         {"\xF0\x9F\x98\x80", 2},
         {"\xED\xA0\x80", 1},
         {"\xFF", 1},
         {"\n</Attribute>\n", 14},
         {"\n<Attributes>\n", 14},
         {"\n<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"4\">\n", 41},
         {"\t", 1}}};
    std::string text;
    std::size_t have = 0;
    // A datum of one piece repeated is as real as a mixed one.
    const bool repeat = Below(random, 4) == 0;
    const Piece& only = kPieces[Below(random, kPieces.size())];
    while (have < units) {
        const Piece& p = repeat ? only : kPieces[Below(random, kPieces.size())];
        // A piece that would overshoot is replaced by one 'x', so the result always has exactly
        // units units. For example, units 3 with "Word " gives "x", and a repeated 14-unit piece
        // with units 10 gives ten 'x'.
        if (have + p.units > units) {
            text += 'x';
            ++have;
            continue;
        }
        text += p.bytes;
        have += p.units;
    }
    return text;
}

std::string MakeBase64(Random& random, std::size_t count) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes(count, '\0');
    // Each byte is the low 8 bits of one draw.
    for (char& b : bytes) b = static_cast<char>(random());
    std::string text;
    for (std::size_t i = 0; i < count; i += 3) {
        // The last group may hold 1 or 2 bytes and is zero-padded. With k <= n it emits n + 1
        // characters and then '=' for the rest, so count 4 gives 4 characters and then 2
        // characters and "==".
        const std::size_t n = std::min<std::size_t>(3, count - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) text += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return text;
}

std::string InterestingNumber(Random& random) {
    static constexpr std::array<std::string_view, 16> kNumbers = {
        "0",           "1",          "-1",
        "2147483647",  "2147483648", "-2147483648",
        "-2147483649", "4294967296", "99999999999999999999",
        "007",         "+5",         "",
        "1e3",         " 1",         "0x10",
        "65536"};
    // One draw in three gives a plain number; the signed remainder keeps its sign, which makes it
    // fall in -99999..99999.
    if (Below(random, 3) == 0) return std::to_string(static_cast<std::int32_t>(random()) % 100000);
    return std::string(kNumbers[Below(random, kNumbers.size())]);
}

}  // namespace tq::fuzz
