// Reading the elements of a backup file during a restore: numbers, attribute
// start tags and the payloads that follow them, with every bound checked
// against what the file can still hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/tqcomexception.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"

namespace tq {

// Tag lines longer than this are not kept whole: a header or a start tag that
// long is refused, any other such line is skipped.
constexpr std::size_t kMaxTagLine = 65536;

// A decimal integer as the restore reads numbers: leading blanks skipped, an
// optional sign, digits up to the first other character; no digits give 0;
// values beyond the 32-bit range stop at its ends.
std::int32_t ParseDecimal(std::u16string_view text);

// The value of an attribute of a tag line; a missing one raises E_FAIL with
// "Missing <name> specifier in <where>: <line>".
std::u16string RequiredValue(TQComException& ex, const std::u16string& line, std::u16string_view name,
                             std::u16string_view where);
inline std::int32_t RequiredNumber(TQComException& ex, const std::u16string& line, std::u16string_view name,
                                   std::u16string_view where) {
    return ParseDecimal(RequiredValue(ex, line, name, where));
}

struct AttributeHeader {
    std::int32_t oid = 0;
    std::int32_t caseId = 0;
    std::int32_t attributeId = 0;
    std::int32_t datumLen = 0;
    std::u16string name;
};

// Reads OID, Case, AttributeID (unless readAttributeId is false), DatumLen and
// Name from an attribute start tag, raising "Missing ... specifier in
// attribute header: %ls" for the first one missing, and refusing a name
// longer than the attribute row holds.
void ReadAttributeHeader(TQComException& ex, const std::u16string& line, bool readAttributeId,
                         AttributeHeader& h);

// Reads the payload of an element: length units (refused when negative or
// larger than the rest of the file), then the rest of the payload's line and
// the end tag, which must follow. readFailure names a failing read,
// "Incomplete ... read: %ls" style, with the start tag line.
void ReadPayload(TQComException& ex, itqXMLFileReader* reader, const std::u16string& line,
                 std::int32_t length, std::u16string& text, std::u16string_view readFailure,
                 std::u16string_view endTag, std::u16string_view lengthName);

// ReadPayload for an attribute datum.
void ReadDatum(TQComException& ex, itqXMLFileReader* reader, const std::u16string& line,
               std::int32_t datumLen, std::u16string& datum);

}  // namespace tq
