// Shared by the data access tests: what a failing operation left in the
// thread's error object, UTF-16 bytes, and filling a row buffer to insert.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::dbtest {

// The description of the thread's error object and every record, joined;
// the object is taken, as a caller would.
inline std::u16string TakeErrorText() {
    ComPtr<ErrorInfo> info = GetErrorInfo();
    if (!info) return u"(no error object)";
    std::u16string text = info->Description();
    for (const ProviderErrorRecord& r : info->Records()) text += u" | " + r.source + u": " + r.description;
    return text;
}

// The first provider record of the thread's error object, taken.
inline ProviderErrorRecord TakeRecord() {
    ComPtr<ErrorInfo> info = GetErrorInfo();
    if (!info || info->Records().empty()) return {};
    return info->Records()[0];
}

// The provider record of the thread's error object when it is the only one.
inline ProviderErrorRecord TakeOnlyRecord() {
    ComPtr<ErrorInfo> info = GetErrorInfo();
    if (!info || info->Records().size() != 1) return {};
    return info->Records()[0];
}

inline bool Has(const std::u16string& text, std::u16string_view part) {
    return text.find(part) != std::u16string::npos;
}

inline std::vector<unsigned char> Utf16Bytes(std::u16string_view text) {
    std::vector<unsigned char> out;
    for (char16_t c : text) {
        out.push_back(static_cast<unsigned char>(c & 0xFF));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

inline std::vector<unsigned char> StreamBytes(ISequentialStream* s) {
    std::vector<unsigned char> out;
    EXPECT_EQ(ReadWholeStream(s, 0, out), S_OK);
    return out;
}

// At least units of text with characters outside the BMP (surrogate pairs
// across every piece boundary of a stream), accented Latin, CJK and line
// ends, as long datums hold.
inline std::u16string LongMixedText(std::size_t units) {
    std::u16string text;
    for (int i = 0; text.size() < units; ++i) {
        text += u"datum ";
        text += (i % 3 == 0) ? u"\U0001F600" : (i % 3 == 1 ? u"\u00e9\u4e16\r\n" : u"\U00010348x");
    }
    return text;
}

// Random bytes, the same for the same seed, with NUL among them.
inline std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed = 42) {
    std::vector<unsigned char> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    if (size > 0) bytes[0] = bytes[size / 2] = 0;
    return bytes;
}

// Inserts an attribute row of case 0.
inline HRESULT InsertAttributeRow(IRowset* r, std::int32_t id, std::int32_t oid, std::u16string name,
                                  std::u16string a, std::u16string b = {}) {
    AttributeRow& row = r->AttributeBuffer();
    row.AttributeID = id;
    row.OID = oid;
    row.Attribute = std::move(name);
    row.CaseID = 0;
    row.DatumA = std::move(a);
    row.DatumB = std::move(b);
    return InsertRow(r);
}

// Inserts an overflow or blob row; bytes: none for NULL.
inline HRESULT InsertDatumRow(IRowset* r, std::int32_t id, std::int16_t inUse,
                              std::optional<std::vector<unsigned char>> bytes) {
    DatumStreamRow& row = r->DatumBuffer();
    row.Id = id;
    row.InUse = inUse;
    row.DatumStatus = bytes ? DBSTATUS_S_OK : DBSTATUS_S_ISNULL;
    row.DatumLength = bytes ? bytes->size() : 0;
    row.Datum = bytes ? MemoryReadStream::Create(std::move(*bytes)) : ComPtr<ISequentialStream>();
    return InsertRow(r);
}

}  // namespace tq::db::dbtest
