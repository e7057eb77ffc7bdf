// What every backend's rowset keeps alike: its reference count, its row
// layout and the row buffers of the layouts, with the UTF-8 views a backend
// that passes text through fills in their place. A backend's rowset derives
// from it and writes only how it runs a command, fetches and inserts.
//
// Nothing here is virtual beyond IRowset's own calls: a fetch loop clears
// and fills the buffers through plain member access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dataaccess/dataaccess.h"

namespace tq::db {

class RowsetBase : public IRowset {
  public:
    explicit RowsetBase(RowLayout layout) : layout_(layout) {}
    RowsetBase(const RowsetBase&) = delete;
    RowsetBase& operator=(const RowsetBase&) = delete;

    std::uint32_t AddRef() final { return count_.Add(); }
    std::uint32_t Release() final {
        return count_.Release([this] { delete this; });
    }

    RowLayout Layout() const final { return layout_; }
    AttributeRow& AttributeBuffer() final { return attribute_; }
    DatumStreamRow& DatumBuffer() final { return datum_; }
    TableInfoRow& TableBuffer() final { return table_; }
    const AttributeRowUtf8* AttributeUtf8Buffer() const final { return utf8_ ? &attributeUtf8_ : nullptr; }
    const std::string_view* DatumUtf8() const final { return hasDatumUtf8_ ? &datumUtf8_ : nullptr; }
    bool DatumStreamIsUtf8() const final { return datumUtf8Stream_; }

  protected:
    virtual ~RowsetBase() = default;

    // The columns a statement gives for the layout to be filled, bound by
    // ordinal: a TABLES row takes its texts from five (TABLE_GUID has none).
    std::size_t LayoutColumns() const {
        switch (layout_) {
            case RowLayout::Attribute:
                return 6;
            case RowLayout::DatumStream:
                return 3;
            case RowLayout::TableInfo:
                return 5;
        }
        return 0;
    }

    // Empties the row of the layout before the next one is fetched (only
    // that layout's buffer is ever filled), and the UTF-8 views. The
    // attribute row's texts keep their storage, as it is cleared for every
    // row.
    void ClearBuffer();

    // For a backend that fetches text as UTF-16: after UseUtf8Text, the row
    // just fetched handed out through the UTF-8 views too, converted: an
    // attribute row's texts, or a Datum that holds text (datumIsText) as a
    // stream of its UTF-8.
    void ShowFetchedAsUtf8(bool datumIsText);
    // For a backend that fetches text as UTF-8: the attribute row just
    // fetched into attributeUtf8_ given as UTF-16 too, each text cut to its
    // bound width. True when a text was cut.
    bool ShowFetchedAsUtf16();

    const RowLayout layout_;
    AttributeRow attribute_;
    DatumStreamRow datum_;
    TableInfoRow table_;
    // After UseUtf8Text: attribute rows are fetched into attributeUtf8_, a
    // Datum kept as text into datumUtf8_ (hasDatumUtf8_ set), or, when too
    // long to hand out whole, as a stream of its UTF-8 bytes
    // (datumUtf8Stream_ set).
    bool utf8_ = false;
    AttributeRowUtf8 attributeUtf8_;
    std::string_view datumUtf8_;
    bool hasDatumUtf8_ = false;
    bool datumUtf8Stream_ = false;

  private:
    RefCount count_;
    std::string convertedName_, convertedA_, convertedB_;  // see ShowFetchedAsUtf8
};

}  // namespace tq::db
