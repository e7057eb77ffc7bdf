/*
 * Formats a GUID in braced uppercase hex, with the first two data4 bytes before the last hyphen.
 */
#include "platform/com/guid.h"

#include "platform/crt/format.h"

namespace tq {

std::u16string StringFromGUID(const GUID& g) {
    return FormatW(u"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                   g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                   g.data4[7]);
}

}  // namespace tq
