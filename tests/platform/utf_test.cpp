#include <gtest/gtest.h>

#include "platform/crt/utf.h"

namespace tq {
namespace {

TEST(Utf, RoundTripsEveryKindOfUnit) {
    // ASCII, 2- and 3-byte characters, a surrogate pair, and unpaired surrogates.
    const std::u16string text = u"a\u00e9\u20ac\U0001F600" + std::u16string(1, char16_t(0xD800)) + u"x" +
                                std::u16string(1, char16_t(0xDC01));
    const std::string utf8 = Utf16ToUtf8(text);
    EXPECT_EQ(utf8.substr(0, 10), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(Utf8ToUtf16(utf8), text);
}

TEST(Utf, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"a\x80z", u"a\uFFFDz"},                              // stray continuation byte
        {"\xc0\xafz", u"\uFFFD\uFFFDz"},                      // overlong form
        {"ab\xe2\x82", u"ab\uFFFD\uFFFD"},                    // cut at the end
        {"\xe2(\xa1", u"\uFFFD(\uFFFD"},                      // broken sequence
        {"\xf5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},    // above U+10FFFF
        {"\xc2z\xdf", u"\uFFFDz\uFFFD"},                      // 2-byte leads without their byte
        {"\xe1\x80z\xec\x80", u"\uFFFD\uFFFDz\uFFFD\uFFFD"},  // 3-byte leads cut short
        {"\xe0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},              // overlong 3-byte form
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.want) << c.in;
}

TEST(Utf, EveryLeadsFirstAndLastCharacterDecodesAndAppends) {
    // The edges of each sequence length and of the leads decoded inline
    // (C2..DF, E1..EC) and by the general path (E0, ED, EE..EF, F0..F4).
    const std::u16string text =
        u"\u0080\u07FF\u0800\u0FFF\u1000\uCFFF\uD000\uD7FF\uE000\uFFFF\U00010000\U0010FFFF";
    std::u16string out = u"kept:";
    AppendUtf16FromUtf8(out, Utf16ToUtf8(text));
    EXPECT_EQ(out, u"kept:" + text);
}

TEST(Utf, DecoderJoinsSequencesAcrossBlocks) {
    const std::string utf8 = Utf16ToUtf8(u"\u20ac\U0001F600z");
    for (std::size_t cut = 0; cut <= utf8.size(); ++cut) {
        Utf8Decoder d;
        std::u16string out;
        d.Feed(utf8.data(), cut, out);
        d.Feed(utf8.data() + cut, utf8.size() - cut, out);
        d.Finish(out);
        EXPECT_EQ(out, u"\u20ac\U0001F600z") << cut;
    }
}

TEST(Utf, CaseInsensitiveHelpersIgnoreOnlyAsciiCase) {
    EXPECT_TRUE(IStartsWith(u"<HEADER VERSION", u"<Header "));
    EXPECT_FALSE(IStartsWith(u"<Head", u"<Header "));
    EXPECT_TRUE(IEquals(u"tblQAttributes130", u"TBLQATTRIBUTES130"));
    EXPECT_FALSE(IEquals(u"\u00e9", u"\u00c9"));
}

}  // namespace
}  // namespace tq
