// Values between the engine's UTF-16 and the server's UTF-8, COPY text and
// binary results.
#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/crt/utf.h"
#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

// Type oids of the catalogue (pg_type.dat): fixed since the first releases.
constexpr Oid kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kOid = 26, kBpchar = 1042, kVarchar = 1043, kUnknown = 705;

// Lower-case digits, indexed by a byte's high or low four bits in AppendHex.
const char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Sorts a column's type oid into the kinds the engine handles; oid counts as Integer and unknown
// as Text, and every other type is Other.
ColumnKind KindOfType(Oid type) {
    switch (type) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
            return ColumnKind::Integer;
        case kBool:
            return ColumnKind::Boolean;
        case kChar:
        case kName:
        case kText:
        case kBpchar:
        case kVarchar:
        case kUnknown:
            return ColumnKind::Text;
        case kBytea:
            return ColumnKind::Bytes;
        default:
            return ColumnKind::Other;
    }
}

namespace {

// How many bytes from p on (at most n) pass COPY text as they are: no
// control character, no backslash. Bytes of multi-byte characters are 0x80
// and above, so they pass.
std::size_t PlainCopyBytes(const char* p, std::size_t n) {
    // Finds the first byte COPY text would have to escape or refuse; with SSE2 it checks 16 bytes
    // at a time and finishes the tail one byte at a time.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i controls = _mm_set1_epi8(0x1F);
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // min(v, 0x1F) equals v only for bytes 0x00 to 0x1F, compared unsigned, so bytes of 0x80
        // and above are not flagged.
        const __m128i special =
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v), _mm_cmpeq_epi8(v, backslash));
        // The lowest set bit is the first flagged lane: for "ab\tc..." bit 2 is set and 2 is
        // returned.
        if (const int mask = _mm_movemask_epi8(special))
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) < 0x20 || p[i] == '\\') break;
    return i;
}

}  // namespace

// Appends text as UTF-8, escaped for COPY text when forCopy is set; on a NUL or lone surrogate it
// returns false with badPosition as the 1-based UTF-16 unit of the fault, and badIsNul telling
// which.
bool AppendUtf8Text(std::string& out, std::string_view text, bool forCopy, std::size_t& badPosition,
                    bool& badIsNul) {
    if (HasSurrogateForm(text)) {
        // Text kept from UTF-16: its units decide. A lone surrogate is
        // refused, a pair written as two 3-byte forms is one character.
        const std::u16string units = Utf8ToUtf16(text);
        for (std::size_t i = 0; i < units.size(); ++i) {
            const bool pair =
                IsHighSurrogate(units[i]) && i + 1 < units.size() && IsLowSurrogate(units[i + 1]);
            if (pair) {
                ++i;
            } else if (units[i] == 0 || IsHighSurrogate(units[i]) || IsLowSurrogate(units[i])) {
                badPosition = i + 1;
                badIsNul = units[i] == 0;
                return false;
            }
        }
        // Re-enters with the text re-encoded from the units just checked.
        return AppendUtf8Text(out, Utf16ToUtf8(units), forCopy, badPosition, badIsNul);
    }
    const std::size_t start = out.size();
    out.resize(start + text.size() * 2);  // every byte escaped at most
    char* d = out.data() + start;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t plain = PlainCopyBytes(p + i, n - i);
        std::memcpy(d, p + i, plain);
        d += plain;
        i += plain;
        if (i == n) break;
        const char c = p[i++];
        if (c == '\0') {
            // Nothing of this value stays in out on failure.
            out.resize(start);
            std::size_t units = i - 1;
            // The fault's place counts UTF-16 units before the NUL: for "ab\0", i is 3 and two
            // units precede it, so badPosition is 3.
            if (!Utf8Utf16Length(text.substr(0, i - 1), units))
                units = Utf8ToUtf16(text.substr(0, i - 1)).size();
            badPosition = units + 1;
            badIsNul = true;
            return false;
        }
        // Without forCopy, control bytes other than NUL are copied unchanged.
        if (forCopy && (c == '\\' || c == '\t' || c == '\n' || c == '\r')) {
            *d++ = '\\';
            *d++ = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
            continue;
        }
        *d++ = c;
    }
    out.resize(static_cast<std::size_t>(d - out.data()));
    return true;
}

// The 11-byte signature followed by a zero flags word and a zero-length header extension; rows
// written after it follow the binary COPY layout.
void AppendCopyBinaryHeader(std::string& out) {
    out.append("PGCOPY\n\377\r\n", 11);
    PutInt(out, 0, 4);  // flags
    PutInt(out, 0, 4);  // header extension
}

// Writes one binary COPY field: a 4-byte length, then the value in the type's width. Values
// outside int2 or int4 range give false, e.g. 40000 for int2; bool is one byte, 1 for any non-zero
// value.
bool AppendBinaryInteger(std::string& out, Oid type, std::int64_t v) {
    int bytes = 0;
    switch (type) {
        case kBool:
            PutInt(out, 1, 4);
            out += static_cast<char>(v != 0);
            return true;
        case kInt2:
            if (v < INT16_MIN || v > INT16_MAX) return false;
            bytes = 2;
            break;
        case kInt4:
            if (v < INT32_MIN || v > INT32_MAX) return false;
            bytes = 4;
            break;
        case kInt8:
            bytes = 8;
            break;
        default:
            return false;
    }
    PutInt(out, static_cast<std::uint64_t>(bytes), 4);
    PutInt(out, static_cast<std::uint64_t>(v), bytes);
    return true;
}

// Whether a value of the engine's kind can go into this column type in binary COPY; Integer covers
// bool because AppendBinaryInteger writes it.
bool BinaryCopyTakes(Oid type, ColumnKind given) {
    switch (given) {
        case ColumnKind::Integer:
            return type == kBool || type == kInt2 || type == kInt4 || type == kInt8;
        case ColumnKind::Text:
            // "char" and name take their binary form differently from text.
            return type == kText || type == kVarchar || type == kBpchar;
        case ColumnKind::Bytes:
            return type == kBytea;
        default:
            return false;
    }
}

namespace {

// Reads 1 to 4 bytes big-endian.
std::uint32_t GetInt(const char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

// A row is a 2-byte field count, then per field a 4-byte length and its bytes; length 0xFFFFFFFF
// is NULL and gives an empty optional. Bytes left over after the last field make it false.
bool BinaryRowFields(std::string_view row, std::vector<std::optional<std::string_view>>& fields) {
    fields.clear();
    if (row.size() < 2) return false;
    const std::uint32_t count = GetInt(row.data(), 2);
    std::size_t at = 2;
    for (std::uint32_t f = 0; f < count; ++f) {
        // at never passes row.size(), so this subtraction cannot wrap.
        if (row.size() - at < 4) return false;
        const std::uint32_t length = GetInt(row.data() + at, 4);
        at += 4;
        if (length == 0xFFFFFFFFu) {
            fields.emplace_back();
            continue;
        }
        if (row.size() - at < length) return false;
        fields.emplace_back(row.substr(at, length));
        at += length;
    }
    return at == row.size();
}

// Offsets where each row starts, followed by data.size(), so row k spans rows[k] to rows[k+1].
// Field lengths are clamped to the bytes left, so a cut-off row ends at the data's end.
std::vector<std::size_t> BinaryRowStarts(std::string_view data) {
    std::vector<std::size_t> rows;
    std::size_t at = 0;
    while (data.size() - at >= 2) {
        rows.push_back(at);
        const std::uint32_t count = GetInt(data.data() + at, 2);
        at += 2;
        for (std::uint32_t f = 0; f < count && data.size() - at >= 4; ++f) {
            const std::uint32_t length = GetInt(data.data() + at, 4);
            at += 4;
            if (length != 0xFFFFFFFFu) at += std::min<std::size_t>(length, data.size() - at);
        }
    }
    rows.push_back(data.size());
    return rows;
}

// Fields 0, 1 and 3 are integers and 2, 4 and 5 are text; NULL or missing fields leave the row's
// defaults. The return of BinaryRowFields is not checked, so fields parsed before a fault are
// still used.
AttributeRow AttributeRowFromBinaryCopy(std::string_view row) {
    AttributeRow out;
    std::vector<std::optional<std::string_view>> fields;
    BinaryRowFields(row, fields);
    std::int32_t* numbers[] = {&out.AttributeID, &out.OID, nullptr, &out.CaseID, nullptr, nullptr};
    std::u16string* texts[] = {nullptr, nullptr, &out.Attribute, nullptr, &out.DatumA, &out.DatumB};
    for (std::size_t c = 0; c < 6 && c < fields.size(); ++c) {
        if (!fields[c]) continue;  // NULL
        const std::string_view field = *fields[c];
        if (texts[c]) {
            AppendUtf16FromUtf8(*texts[c], field);
            continue;
        }
        // Big-endian, of the column's width.
        std::uint64_t v = 0;
        for (char b : field) v = (v << 8) | static_cast<unsigned char>(b);
        const int bits = static_cast<int>(field.size()) * 8;
        // Sign extension from the field's width: bytes FF FE give v = 0xFFFE and bits = 16; bit 15
        // is set, so v becomes ...FFFE, which is -2.
        if (bits > 0 && bits < 64 && (v >> (bits - 1)) & 1) v |= ~std::uint64_t{0} << bits;  // sign
        *numbers[c] = static_cast<std::int32_t>(static_cast<std::int64_t>(v));
    }
    return out;
}

// Splits a COPY text line at tabs into the same six fields as AttributeRowFromBinaryCopy; \N is
// NULL, and \t, \n, \r are undone while any other escaped byte stands for itself. A line with
// fewer fields stops early and leaves the rest default.
AttributeRow AttributeRowFromCopy(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    AttributeRow row;
    std::int32_t* numbers[] = {&row.AttributeID, &row.OID, nullptr, &row.CaseID, nullptr, nullptr};
    std::u16string* texts[] = {nullptr, nullptr, &row.Attribute, nullptr, &row.DatumA, &row.DatumB};
    std::string field;
    for (std::size_t c = 0; c < 6; ++c) {
        const std::size_t tab = line.find('\t');
        const std::string_view text = line.substr(0, tab);
        line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        if (text == "\\N") continue;  // NULL
        field.clear();
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A backslash at the very end of a field is kept as is.
            if (text[i] != '\\' || i + 1 == text.size()) {
                field += text[i];
                continue;
            }
            const char escaped = text[++i];
            field += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped;
        }
        if (numbers[c])
            *numbers[c] = static_cast<std::int32_t>(std::strtol(field.c_str(), nullptr, 10));
        else
            AppendUtf16FromUtf8(*texts[c], field);
        if (tab == std::string_view::npos) break;
    }
    return row;
}

// Writes bytes in bytea hex form; in COPY text the backslash is itself escaped, so 0xA5 gives
// \\xa5 there and \xa5 elsewhere.
void AppendHex(std::string& out, const unsigned char* data, std::size_t size, bool forCopy) {
    out += forCopy ? "\\\\x" : "\\x";
    const std::size_t start = out.size();
    out.resize(start + size * 2);
    char* d = out.data() + start;
    for (std::size_t i = 0; i < size; ++i) {
        d[2 * i] = kHexDigits[data[i] >> 4];
        d[2 * i + 1] = kHexDigits[data[i] & 15];
    }
}

namespace {

// Decodes a binary result field in network order; a negative length means NULL and yields 0 with
// success. A width that does not match the type fails.
bool ReadIntegerField(Oid type, const char* data, int length, std::int64_t& value) {
    value = 0;
    if (length < 0) return true;  // NULL
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    switch (type) {
        case kBool:
            // True reads as -1, false as 0.
            value = (length == 1 && p[0]) ? -1 : 0;
            return true;
        case kInt2: {
            if (length != 2) return false;
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            value = static_cast<std::int16_t>(ntohs(v));
            return true;
        }
        case kInt4:
        case kOid: {
            if (length != 4) return false;
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            v = ntohl(v);
            // Oid is unsigned: FFFFFFFF reads as 4294967295 for oid but -1 for int4.
            value = type == kOid ? static_cast<std::int64_t>(v)
                                 : static_cast<std::int64_t>(static_cast<std::int32_t>(v));
            return true;
        }
        case kInt8: {
            if (length != 8) return false;
            std::uint64_t v = 0;
            for (int k = 0; k < 8; ++k) v = (v << 8) | p[k];
            value = static_cast<std::int64_t>(v);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// Passes -1 as the length for NULL so it reads as 0.
bool ReadInteger(const PGresult* r, int row, int column, std::int64_t& value) {
    return ReadIntegerField(PQftype(r, column), PQgetvalue(r, row, column),
                            PQgetisnull(r, row, column) ? -1 : PQgetlength(r, row, column), value);
}

bool ReadInteger(const Fields& fields, int column, std::int64_t& value) {
    // A column past the row's field count reads as 0, the same as NULL.
    if (column >= fields.count) {
        value = 0;
        return true;
    }
    return ReadIntegerField(fields.type[column], fields.value[column], fields.length[column], value);
}

// Leaves a name unquoted when it starts with a letter or underscore and goes on with letters,
// digits, $ or dots, so schema.table passes as is. Otherwise it is double-quoted with inner quotes
// doubled: my"col becomes "my""col".
std::string Identifier(std::string_view name) {
    bool plain = !name.empty();
    for (std::size_t i = 0; i < name.size() && plain; ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        plain = letter || (i > 0 && (digit || c == '$' || c == '.'));
    }
    if (plain) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// ASCII only: 'A' to 'Z' gain 32 to become 'a' to 'z', and every other byte, multi-byte UTF-8
// included, is unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace tq::db::pq
