#include "dataservices/tqdbbackup/tqrdb/restorereading.h"

#include <limits>

#include "platform/dataaccess/dataaccess.h"

namespace tq {

std::int32_t ParseDecimal(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                               text[i] == u'\v' || text[i] == u'\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > std::int64_t{1} << 32) value = std::int64_t{1} << 32;  // stays beyond the range
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::u16string RequiredValue(TQComException& ex, const std::u16string& line, std::u16string_view name,
                             std::u16string_view where) {
    std::u16string value;
    if (!GetTagAttribute(line, name, value))
        ex.ThrowHr(E_FAIL, u"Missing %ls specifier in %ls: %ls", name, where, line);
    return value;
}

void ReadAttributeHeader(TQComException& ex, const std::u16string& line, bool readAttributeId,
                         AttributeHeader& h) {
    constexpr std::u16string_view where = u"attribute header";
    h.oid = RequiredNumber(ex, line, u"OID", where);
    h.caseId = RequiredNumber(ex, line, u"Case", where);
    if (readAttributeId) h.attributeId = RequiredNumber(ex, line, u"AttributeID", where);
    h.datumLen = RequiredNumber(ex, line, u"DatumLen", where);
    h.name = RequiredValue(ex, line, u"Name", where);
    if (h.name.size() > db::kAttributeNameWidth)
        ex.ThrowHr(E_FAIL, u"Attribute name longer than %ld characters in attribute header: %ls",
                   static_cast<long>(db::kAttributeNameWidth), line);
}

void ReadPayload(TQComException& ex, itqXMLFileReader* reader, const std::u16string& line,
                 std::int32_t length, std::u16string& text, std::u16string_view readFailure,
                 std::u16string_view endTag, std::u16string_view lengthName) {
    if (length < 0) ex.ThrowHr(E_FAIL, u"Invalid %ls specifier %ld: %ls", lengthName, length, line);
    // Every unit takes at least one byte of the file, so a length beyond the
    // bytes left cannot be right, and nothing that large is allocated.
    std::uint64_t remaining = 0;
    ex.Check(reader->GetRemainingBytes(remaining));
    if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
    if (static_cast<std::uint64_t>(length) > remaining)
        ex.ThrowHr(E_FAIL, u"%ls specifier larger than the rest of the backup file: %ls", lengthName, line);
    text.resize(static_cast<std::size_t>(length));
    std::uint32_t got = 0;
    ex.Check(reader->ReadChars(text.data(), static_cast<std::uint32_t>(length), &got));
    if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE, readFailure, line);
    text.resize(got);
    ex.hr = S_OK;

    std::u16string end;
    ex.Check(reader->ReadLine(end));
    if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
    if (end == u"\n") {
        ex.Check(reader->ReadLine(end));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
    }
    ex.hr = S_OK;
    // The writer always puts the end tag on the line after the payload; a
    // file where anything else stands there is damaged (or its length is
    // wrong), and restoring it would store a wrong value.
    if (!IsTagLine(end, endTag)) {
        if (endTag == u"</Attribute>") ex.ThrowHr(E_FAIL, u"Incomplete attribute datum read: %ls", line);
        ex.ThrowHr(E_FAIL, readFailure, line);
    }
}

void ReadDatum(TQComException& ex, itqXMLFileReader* reader, const std::u16string& line,
               std::int32_t datumLen, std::u16string& datum) {
    ReadPayload(ex, reader, line, datumLen, datum, u"Incomplete datum read: %ls", u"</Attribute>",
                u"DatumLen");
}

}  // namespace tq
