/*
 * Tests the conversion of Win32 codes and errno values into HRESULTs, the names and message texts
 * given for HRESULTs, and the conversion of a Variant to a 32-bit integer, including overflow,
 * type mismatch and by-reference values.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/com/hresult.h"
#include "platform/com/variant.h"

namespace tq {
namespace {

TEST(Hresult, FromWin32AndErrno) {
    // A Win32 code is wrapped with the failure bit and facility 7, so code 2 becomes 0x80070002.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), MakeHr(0x80070002));
    // Zero stays zero rather than being wrapped.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
    // A value that is already an HRESULT passes through unchanged.
    EXPECT_EQ(HRESULT_FROM_WIN32(E_FAIL), E_FAIL);  // already an HRESULT
    EXPECT_EQ(HresultFromErrno(ENOENT), MakeHr(0x80070002));
    EXPECT_EQ(HresultFromErrno(EACCES), E_ACCESSDENIED);
    EXPECT_EQ(HresultFromErrno(ENOSPC), MakeHr(0x80070070));
}

TEST(Hresult, NamesAndMessages) {
    EXPECT_EQ(HrName(E_FAIL), u"E_FAIL");
    EXPECT_EQ(HrName(E_INVALIDARG), u"E_INVALIDARG");
    // Codes without a symbolic name fall back to lowercase hex with no padding, so S_FALSE shows
    // as 0x1.
    EXPECT_EQ(HrName(DB_E_INTEGRITYVIOLATION), u"0x80040e2f");
    EXPECT_EQ(HrName(S_FALSE), u"0x1");
    EXPECT_EQ(HrHex(E_FAIL), u"0x80004005");
    EXPECT_EQ(MessageForHr(E_FAIL), u"Unspecified error");
    // An unknown code gets uppercase hex inside the fallback message.
    EXPECT_EQ(MessageForHr(MakeHr(0x80041234)), u"Unknown error 0x80041234");
}

TEST(Variant, ConversionsToInt32) {
    std::int32_t v = 0;
    EXPECT_EQ(VariantToInt32(Variant::UI1(200), v), S_OK);
    EXPECT_EQ(v, 200);
    EXPECT_EQ(VariantToInt32(Variant::I2(-5), v), S_OK);
    EXPECT_EQ(v, -5);
    // 0x80000000 is one above INT32_MAX, so the conversion reports overflow.
    EXPECT_EQ(VariantToInt32(Variant::UI4(0x80000000u), v), DISP_E_OVERFLOW);
    EXPECT_EQ(VariantToInt32(Variant::I8(1), v), S_OK);
    // A string is not parsed as a number.
    EXPECT_EQ(VariantToInt32(Variant::Bstr(u"1"), v), DISP_E_TYPEMISMATCH);
    Variant inner = Variant::I4(77);
    // A by-reference Variant is followed to the Variant it points at.
    EXPECT_EQ(VariantToInt32(Variant::ByRef(&inner), v), S_OK);
    EXPECT_EQ(v, 77);
}

}  // namespace
}  // namespace tq
