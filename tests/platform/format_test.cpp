/*
 * Tests the printf-style formatters FormatW (UTF-16 output) and FormatA (narrow output), and
 * VisibleText, which escapes characters in quoted text. Each test builds a table in which every
 * formatted result is computed when the array is initialised, then compares each result with the
 * expected text.
 */
#include <gtest/gtest.h>

#include "platform/crt/format.h"

namespace tq {
namespace {

// The cases fix the edge rules. A missing argument prints nothing. A lone trailing % stays
// literal. A null %ls prints (null). %hs reads a narrow string. %ld reads 32 signed bits, so
// 4294967295u comes out as -1, while %lld keeps 4294967296.
TEST(Format, WideConversions) {
    struct Case {
        std::u16string got;
        std::u16string want;
    } cases[] = {
        {FormatW(u"Open failed for %s", std::u16string(u"/x/y")), u"Open failed for /x/y"},
        {FormatW(u"%ls-%ld-%d", u"a", -12, 7), u"a--12-7"},
        {FormatW(u"Unknown error 0x%0lX", 0x80040E2Fu), u"Unknown error 0x80040E2F"},
        {FormatW(u"0x%lx", 0x80004005u), u"0x80004005"},
        {FormatW(u"%08lX", 0x1A2u), u"000001A2"},
        {FormatW(u"100%% %hs", "narrow"), u"100% narrow"},
        {FormatW(u"[%5d|%-4d]", 42, 7), u"[   42|7   ]"},
        {FormatW(u"%.16g", 0.1), u"0.1"},
        {FormatW(u"%ls", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {FormatW(u"missing %ld"), u"missing "},
        {FormatW(u"trailing %"), u"trailing %"},
        {FormatW(u"%ld", 4294967295u), u"-1"},
        {FormatW(u"%lld", 4294967296LL), u"4294967296"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, NarrowTakesWideTextAsUtf8) {
    // A wide %ls argument is written as UTF-8, so the single unit U+00E9 becomes the two bytes C3
    // A9.
    EXPECT_EQ(FormatA("Filename = %ls\r\n", u"caf\u00e9.db"), "Filename = caf\xc3\xa9.db\r\n");
    EXPECT_EQ(FormatA("%s|%d", "x", 3), "x|3");
}

// Text quoted in a message: every control character visible, nothing cut,
// everything else (backslashes, letters beyond ASCII) as it is.
TEST(Format, VisibleTextShowsEveryControlCharacter) {
    struct Case {
        std::u16string text;
        std::u16string shown;
    } cases[] = {
        {std::u16string(u"<Attribute OID=\"1\0\" Case=\"0\"", 28), u"<Attribute OID=\"1\\0\" Case=\"0\""},
        {u"a\x1b[2Jb\x07\x7f", u"a\\x1b[2Jb\\x07\\x7f"},
        {u"tab\tcr\rlf\n", u"tab\\tcr\\rlf\\n"},
        {u"c1 \u009b and \u0085", u"c1 \\x9b and \\x85"},
        {u"C:\\ws\\x.db \u00e9\U0001F600 \u00a0", u"C:\\ws\\x.db \u00e9\U0001F600 \u00a0"},
        {u"", u""},
        // Characters that turn the line around are escaped; their neighbours are not.
        {u"x.tqbkp\u202Egpj.exe", u"x.tqbkp\\u202egpj.exe"},
        {u"\u061C\u200E\u200F\u202A\u2066\u2069\u206A\u200D",
         u"\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069\u206A\u200D"},
    };
    for (const Case& c : cases) EXPECT_EQ(VisibleText(c.text), c.shown);
}

}  // namespace
}  // namespace tq
