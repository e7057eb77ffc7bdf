// The typed values the XML writer accepts (the VARIANT subset it needs), and
// the conversions it asks of them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/hresult.h"

namespace tq {

enum VarType : std::uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

constexpr std::int16_t VARIANT_TRUE = -1;
constexpr std::int16_t VARIANT_FALSE = 0;

struct Variant {
    std::uint16_t vt = VT_EMPTY;
    std::int64_t i = 0;            // every integer kind, the bool (-1/0), the error code
    std::uint64_t u = 0;           // the unsigned integer kinds
    double d = 0;                  // single, double, date (days since 1899-12-30)
    std::u16string str;            // VT_BSTR
    const Variant* ref = nullptr;  // VT_BYREF | VT_VARIANT: the referenced value

    static Variant Empty() { return {}; }
    static Variant Null() { return Of(VT_NULL); }
    static Variant I4(std::int32_t v) { return OfInt(VT_I4, v); }
    static Variant I2(std::int16_t v) { return OfInt(VT_I2, v); }
    static Variant I1(std::int8_t v) { return OfInt(VT_I1, v); }
    static Variant Int(int v) { return OfInt(VT_INT, v); }
    static Variant I8(std::int64_t v) { return OfInt(VT_I8, v); }
    static Variant UI1(std::uint8_t v) { return OfUInt(VT_UI1, v); }
    static Variant UI2(std::uint16_t v) { return OfUInt(VT_UI2, v); }
    static Variant UI4(std::uint32_t v) { return OfUInt(VT_UI4, v); }
    static Variant UInt(unsigned v) { return OfUInt(VT_UINT, v); }
    static Variant UI8(std::uint64_t v) { return OfUInt(VT_UI8, v); }
    static Variant R4(float v) { return OfDouble(VT_R4, v); }
    static Variant R8(double v) { return OfDouble(VT_R8, v); }
    static Variant Date(double v) { return OfDouble(VT_DATE, v); }
    static Variant Bstr(std::u16string s) {
        Variant v = Of(VT_BSTR);
        v.str = std::move(s);
        return v;
    }
    static Variant Bool(bool b) { return OfInt(VT_BOOL, b ? VARIANT_TRUE : VARIANT_FALSE); }
    static Variant ByRef(const Variant* target) {
        Variant v = Of(static_cast<std::uint16_t>(VT_BYREF | VT_VARIANT));
        v.ref = target;
        return v;
    }
    static Variant Of(std::uint16_t type) {
        Variant v;
        v.vt = type;
        return v;
    }

  private:
    static Variant OfInt(std::uint16_t type, std::int64_t x) {
        Variant v = Of(type);
        v.i = x;
        return v;
    }
    static Variant OfUInt(std::uint16_t type, std::uint64_t x) {
        Variant v = Of(type);
        v.u = x;
        return v;
    }
    static Variant OfDouble(std::uint16_t type, double x) {
        Variant v = Of(type);
        v.d = x;
        return v;
    }
};

// Follows by-reference values to the value they name.
const Variant& VariantDeref(const Variant& v);

// VariantChangeType to a 32-bit signed integer: integer kinds in range convert,
// out-of-range values give DISP_E_OVERFLOW, other kinds DISP_E_TYPEMISMATCH.
HRESULT VariantToInt32(const Variant& v, std::int32_t& out);
// VariantChangeType to double: integer, single, double and date kinds.
HRESULT VariantToDouble(const Variant& v, double& out);
// The value as text (VT_BSTR used directly, numbers in decimal, bool as
// "True"/"False" as the platform's conversion writes them).
HRESULT VariantToText(const Variant& v, std::u16string& out);

}  // namespace tq
