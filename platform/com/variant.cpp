/*
 * Converts the writer's Variant values to a 32-bit integer, a double or text. Each conversion
 * first follows by-reference values with VariantDeref, then branches on the base type with
 * VT_BYREF masked off: signed kinds and bool are read from i, unsigned kinds from u, and single,
 * double and date from d.
 */
#include "platform/com/variant.h"

#include <cmath>
#include <limits>

#include "platform/crt/format.h"

namespace tq {

const Variant& VariantDeref(const Variant& v) {
    const Variant* p = &v;
    // Follows at most 16 links and stops at a value without VT_BYREF or with a null ref, so a
    // chain that loops back on itself still ends.
    for (int depth = 0; depth < 16 && (p->vt & VT_BYREF) && p->ref; ++depth) p = p->ref;
    return *p;
}

namespace {
std::uint16_t BaseType(const Variant& v) {
    return static_cast<std::uint16_t>(v.vt & ~VT_BYREF);
}

bool IsSignedInt(std::uint16_t t) {
    return t == VT_I1 || t == VT_I2 || t == VT_I4 || t == VT_INT || t == VT_I8;
}
bool IsUnsignedInt(std::uint16_t t) {
    return t == VT_UI1 || t == VT_UI2 || t == VT_UI4 || t == VT_UINT || t == VT_UI8;
}
bool IsFloat(std::uint16_t t) {
    return t == VT_R4 || t == VT_R8 || t == VT_DATE;
}
}  // namespace

HRESULT VariantToInt32(const Variant& in, std::int32_t& out) {
    const Variant& v = VariantDeref(in);
    const std::uint16_t t = BaseType(v);
    if (IsSignedInt(t) || t == VT_BOOL) {
        if (v.i < std::numeric_limits<std::int32_t>::min() || v.i > std::numeric_limits<std::int32_t>::max())
            return DISP_E_OVERFLOW;
        out = static_cast<std::int32_t>(v.i);
        return S_OK;
    }
    if (IsUnsignedInt(t)) {
        // Only the top needs checking: VT_UI4 3000000000 exceeds 2147483647 and overflows.
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return DISP_E_OVERFLOW;
        out = static_cast<std::int32_t>(v.u);
        return S_OK;
    }
    if (IsFloat(t)) {
        // nearbyint rounds in the current rounding mode; under the default, halves go to the even
        // neighbour, so 2.5 gives 2 and 3.5 gives 4.
        double r = std::nearbyint(v.d);
        // The range test is negated so that a NaN, for which both comparisons are false, also
        // gives DISP_E_OVERFLOW.
        if (!(r >= -2147483648.0 && r <= 2147483647.0)) return DISP_E_OVERFLOW;
        out = static_cast<std::int32_t>(r);
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT VariantToDouble(const Variant& in, double& out) {
    const Variant& v = VariantDeref(in);
    const std::uint16_t t = BaseType(v);
    if (IsFloat(t)) {
        out = v.d;
        return S_OK;
    }
    if (IsSignedInt(t) || t == VT_BOOL) {
        out = static_cast<double>(v.i);
        return S_OK;
    }
    if (IsUnsignedInt(t)) {
        out = static_cast<double>(v.u);
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT VariantToText(const Variant& in, std::u16string& out) {
    const Variant& v = VariantDeref(in);
    const std::uint16_t t = BaseType(v);
    if (t == VT_BSTR) {
        out = v.str;
        return S_OK;
    }
    if (t == VT_EMPTY) {
        out.clear();
        return S_OK;
    }
    if (t == VT_BOOL) {
        out = v.i ? u"True" : u"False";
        return S_OK;
    }
    if (IsSignedInt(t)) {
        out = FormatW(u"%lld", static_cast<long long>(v.i));
        return S_OK;
    }
    if (IsUnsignedInt(t)) {
        out = FormatW(u"%llu", static_cast<unsigned long long>(v.u));
        return S_OK;
    }
    if (IsFloat(t)) {
        // Fifteen significant digits, in fixed or exponent form, whichever is shorter, so 0.1
        // gives 0.1; a date is written as its day count.
        out = FormatW(u"%.15g", v.d);
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

}  // namespace tq
