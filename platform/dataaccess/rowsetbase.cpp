/*
 * Clears a rowset's row buffers between fetches. It also copies a fetched row between its UTF-16
 * buffers and the UTF-8 views, in whichever direction the backend needs: ShowFetchedAsUtf8 after a
 * UTF-16 fetch, ShowFetchedAsUtf16 after a UTF-8 one.
 */
#include "platform/dataaccess/rowsetbase.h"

#include "platform/crt/utf.h"
#include "platform/dataaccess/streams.h"

namespace tq::db {

void RowsetBase::ClearBuffer() {
    switch (layout_) {
        case RowLayout::Attribute:
            attribute_.AttributeID = attribute_.OID = attribute_.CaseID = 0;
            attribute_.Attribute.clear();
            attribute_.DatumA.clear();
            attribute_.DatumB.clear();
            break;
        case RowLayout::DatumStream:
            datum_ = DatumStreamRow();
            break;
        case RowLayout::TableInfo:
            table_ = TableInfoRow();
            break;
    }
    // The UTF-8 views are reset whatever the layout, so no view carries over from the previous
    // row.
    attributeUtf8_ = AttributeRowUtf8();
    datumUtf8_ = {};
    hasDatumUtf8_ = false;
    datumUtf8Stream_ = false;
}

void RowsetBase::ShowFetchedAsUtf8(bool datumIsText) {
    // Without UseUtf8Text nothing is converted, and a TableInfo row is not converted at all.
    if (!utf8_) return;
    if (layout_ == RowLayout::Attribute) {
        // The three members are cleared and refilled for each row, so their storage is reused from
        // row to row.
        convertedName_.clear();
        convertedA_.clear();
        convertedB_.clear();
        AppendUtf8(convertedName_, attribute_.Attribute);
        AppendUtf8(convertedA_, attribute_.DatumA);
        AppendUtf8(convertedB_, attribute_.DatumB);
        attributeUtf8_ = {attribute_.AttributeID, attribute_.OID, convertedName_,
                          attribute_.CaseID,      convertedA_,    convertedB_};
    } else if (layout_ == RowLayout::DatumStream && datumIsText && datum_.Datum) {
        // The UTF-16 stream is handed over and replaced by one that yields its UTF-8 bytes, which
        // DatumStreamIsUtf8 then reports.
        datum_.Datum = Utf8FromUtf16Stream(std::move(datum_.Datum));
        datumUtf8Stream_ = true;
    }
}

bool RowsetBase::ShowFetchedAsUtf16() {
    const AttributeRowUtf8& r = attributeUtf8_;
    attribute_.AttributeID = r.AttributeID;
    attribute_.OID = r.OID;
    attribute_.CaseID = r.CaseID;
    bool cut = false;
    // Width is counted in UTF-16 units after conversion: a text that converts to width + 3 units
    // keeps its first width units and sets cut.
    const auto text = [&](std::string_view utf8, std::size_t width, std::u16string& out) {
        out.clear();
        AppendUtf16FromUtf8(out, utf8);
        if (out.size() > width) {
            out.resize(width);
            cut = true;
        }
    };
    text(r.Attribute, kAttributeNameWidth, attribute_.Attribute);
    text(r.DatumA, kDatumWidth, attribute_.DatumA);
    text(r.DatumB, kDatumWidth, attribute_.DatumB);
    return cut;
}

}  // namespace tq::db
