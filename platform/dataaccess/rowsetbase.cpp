#include "platform/dataaccess/rowsetbase.h"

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
    attributeUtf8_ = AttributeRowUtf8();
    datumUtf8_ = {};
    hasDatumUtf8_ = false;
    datumUtf8Stream_ = false;
}

}  // namespace tq::db
