// Old datum text into the current form, and the pieces of an object's system
// data taken from its bookkeeping attributes.
#include <gtest/gtest.h>

#include <algorithm>

#include "dataservices/tqdbbackup/tqrdb/legacyrestore.h"
#include "diagnostics/tqcomexception.h"
#include "platform/crt/utf.h"
#include "support/tracecapture.h"

namespace tq {
namespace {

const std::u16string kLine =
    u"<Attribute OID=\"5\" Case=\"0\" AttributeID=\"9\" DatumLen=\"4\" Name=\"X\">\n";

// A message as an error record carries it: quotation marks become apostrophes.
std::string Recorded(std::u16string message) {
    std::replace(message.begin(), message.end(), u'"', u'\'');
    return Narrow(message);
}

// The message a failing call raised (E_FAIL), or a test failure.
template <class F>
std::u16string Refusal(F&& call) {
    try {
        call();
    } catch (TQComException& e) {
        EXPECT_EQ(e.hr, E_FAIL);
        return e.errorInfo ? ExtractDesc(e.errorInfo->Description()) : u"(no error object)";
    }
    return u"(not refused)";
}

const std::u16string kEnd = u"<K/></D></DS>";

std::u16string Repeated(std::u16string_view piece, std::size_t times) {
    std::u16string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(DatumConversion, ConvertsToTheCurrentForm) {
    const struct {
        std::u16string old, converted;
    } cases[] = {
        {u"<SS V=\"s3:ab\"/>", u"<DS><D><S V=\"s3:ab\"/><K/></D></DS>"},
        {u"<LS ID=\"l7\"/>", u"<DS><D><L V=\"l7\"/><K/></D></DS>"},
        {u"<SS/>", u"<DS><D><S/><K/></D></DS>"},
        // Only the first attribute's name is looked at; the rest is kept.
        {u"<SS A=\"x\" ID=\"y\"/>", u"<DS><D><S A=\"x\" ID=\"y\"/><K/></D></DS>"},
        {u"<SV C=\"l2\"><SS V=\"s3:ab\"/><SS V=\"s3:cd\"/></SV>",
         u"<DS><D><S V=\"s3:ab\"/><S V=\"s3:cd\"/><K/></D></DS>"},
        {u"<LV C=\"l2\"><LS ID=\"l5\"/><LS ID=\"l-6\"/></LV>",
         u"<DS><D><L V=\"l5\"/><L V=\"l-6\"/><K/></D></DS>"},
        // The string count carries the scan over ">" and quotation marks.
        {u"<SV C=\"l1\"><SS V=\"s4:a>b\"/></SV>", u"<DS><D><S V=\"s4:a>b\"/><K/></D></DS>"},
        {u"<SV C=\"l2\"><SS V=\"s6:a\"/>b\"/><SS V=\"s1:\"/></SV>",
         u"<DS><D><S V=\"s6:a\"/>b\"/><S V=\"s1:\"/><K/></D></DS>"},
        // A count of 0 reads as 1: the empty string.
        {u"<SV C=\"l1\"><SS V=\"s0:\"/></SV>", u"<DS><D><S V=\"s0:\"/><K/></D></DS>"},
        {u"<LV C=\"l0\"></LV>", u"<DS><D><K/></D></DS>"},
        {u"<LV C=\"l-4\"></LV>", u"<DS><D><K/></D></DS>"},
        // More elements counted than written: the end tag's "/" gives empty ones.
        {u"<SV C=\"l3\"><SS V=\"s3:ab\"/><SS V=\"s3:cd\"/></SV>",
         u"<DS><D><S V=\"s3:ab\"/><S V=\"s3:cd\"/><S/><K/></D></DS>"},
        // Elements past the count are not read.
        {u"<SV C=\"l1\"><SS V=\"s3:ab\"/><SS V=\"s3:cd\"/></SV>", u"<DS><D><S V=\"s3:ab\"/><K/></D></DS>"},
        {u"<DV C=\"l3\"><DS V=\"d1.5\"/><DS/></DV>", u"<DS><D><D V=\"d1.5\"/><D/><D/><K/></D></DS>"},
        // A count larger than the text is long: as many empty elements.
        {u"<SV C=\"l100\"><SS V=\"s3:ab\"/></SV>", u"<DS><D><S V=\"s3:ab\"/>" + Repeated(u"<S/>", 99) + kEnd},
        // Up to the allowance beyond the old text.
        {u"<LV C=\"l1000000\"></LV>", u"<DS><D>" + Repeated(u"<L/>", 1000000) + kEnd},
    };
    for (const auto& c : cases) {
        std::u16string out = u"left from before";
        LegacyRestore::ConvertDatum12to13(c.old, out, kLine);
        EXPECT_EQ(Narrow(out), Narrow(c.converted)) << Narrow(c.old);
    }
}

TEST(DatumConversion, RefusesMalformedTextWithoutReadingPastIt) {
    const struct {
        std::u16string old, message;
    } cases[] = {
        // The line as a message shows it: without its line end.
        {u"<SV>", u"Incomplete attribute datum: " + kLine.substr(0, kLine.size() - 1)},
        {u"", u"Incomplete attribute datum: " + kLine.substr(0, kLine.size() - 1)},
        {u"<SV><SS V=\"s3:ab\"/></SV>", u"Missing Count in attribute datum: <SV><SS V=\"s3:ab\"/></SV>"},
        {u"<SV C=\"l1\">", u"Missing token in attribute datum: V C=\"l1\">"},
        {u"<SV C=\"l1\"><SS V=\"s3:ab\"/", u"Missing end of element in attribute datum: \"s3:ab\"/"},
        {u"<LV C=\"l1\"><LS V=\"l1\"", u"Missing end of element in attribute datum: \"l1\""},
        {u"<SV C=\"l1\"><SS V=\"s", u"Missing end of element in attribute datum: \"s"},
        // A string count that runs past the end of the text.
        {u"<SV C=\"l1\"><SS V=\"s20:ab\"/></SV>",
         u"Missing end of element in attribute datum: \"s20:ab\"/></SV>"},
        {u"<SV C=\"l1\"><SS V=\"s9999999999999999999999:a\"/>",
         u"Missing end of element in attribute datum: \"s9999999999999999999999:a\"/>"},
        {u"<SV C=\"l1\"><SS V=\"s3ab\"/></SV>",
         u"Missing end of element in attribute datum: \"s3ab\"/></SV>"},
        // A value glued to the element name: no name part to keep.
        {u"<SS\"s3:ab\"/>", u"Missing end of element in attribute datum: \"s3:ab\"/>"},
        {u"<SV C=\"l1\"><SS\"s3:ab\"/></SV>",
         u"Missing end of element in attribute datum: <SS\"s3:ab\"/></SV>"},
        // A count whose empty elements would outgrow the allowance: refused
        // before its memory is taken.
        {u"<SV C=\"l2000000000\"></SV>",
         u"Attribute datum too long once converted (a count of 2000000000 elements, more than 4194304 "
         u"characters beyond its text): " +
             kLine.substr(0, kLine.size() - 1)},
        {u"<SV C=\"l1048590\"><SS V=\"s3:ab\"/></SV>",
         u"Attribute datum too long once converted (a count of 1048590 elements, more than 4194304 "
         u"characters beyond its text): " +
             kLine.substr(0, kLine.size() - 1)},
    };
    for (const auto& c : cases) {
        std::u16string out;
        EXPECT_EQ(Narrow(Refusal([&] { LegacyRestore::ConvertDatum12to13(c.old, out, kLine); })),
                  Recorded(c.message))
            << Narrow(c.old);
    }
}

TEST(SystemData, BookkeepingValues) {
    std::u16string text;
    LegacyRestore::StartSystemAttribute(text, u"Pump");
    EXPECT_EQ(Narrow(text), "<OS><O N=\"s5:Pump\"");
    LegacyRestore::AddSystemAttribute(text, u'O', u"ID", u"<LS ID=\"l12\"/>");
    LegacyRestore::AddSystemAttribute(text, u'G', u"V", u"<LS V=\"l2\"/>");
    // Decoded, not escaped again.
    LegacyRestore::AddSystemAttribute(text, u'A', u"V", u"<SS V=\"s4:a&amp;b\"/>");
    LegacyRestore::AddSystemVectorAttribute(
        text, u'C', u"C", u"<LV C=\"l3\"><LS V=\"l1\"/><LS V=\"l2\"/><LS V=\"l-10\"/></LV>");
    LegacyRestore::AddSystemVectorAttribute(text, u'C', u"C", u"<LV C=\"l0\"></LV>");
    LegacyRestore::TerminateSystemAttribute(text);
    EXPECT_EQ(Narrow(text),
              "<OS><O N=\"s5:Pump\" O=\"l12\" G=\"l2\" A=\"s4:a&b\" C=\"s11:3!1!2!-10!\" C=\"s3:0!\"/></OS>");

    // A missing key is a warning; nothing is added.
    test::CapturingDevice trace;
    std::u16string other = u"<OS>";
    LegacyRestore::AddSystemAttribute(other, u'G', u"V", u"<LS X=\"l2\"/>");
    EXPECT_EQ(Narrow(other), "<OS>");
    EXPECT_EQ(trace.narrow_, "Warning! Missing V specifier in system attribut: <LS X=\"l2\"/>\r\n");
}

TEST(SystemData, MalformedVectorsAreRefused) {
    const struct {
        std::u16string datum, message;
    } cases[] = {
        {u"<LV><LS V=\"l1\"/></LV>", u"Missing Count in attribute datum: <LV><LS V=\"l1\"/></LV>"},
        {u"<LV C=\"l1\">", u"Missing token in attribute datum: V C=\"l1\">"},
        {u"<LV C=\"l2\"><LS V=\"l1\"/></LV>", u"Missing token in attribute datum: \"/></LV>"},
        {u"<LV C=\"l1\"><LS V=", u"Missing token in attribute datum: <LS V="},
        {u"<LV C=\"l1\"><LS V=\"l1", u"Missing token in attribute datum: <LV C=\"l1\"><LS V=\"l1"},
    };
    for (const auto& c : cases) {
        std::u16string text = u"<OS>";
        EXPECT_EQ(
            Narrow(Refusal([&] { LegacyRestore::AddSystemVectorAttribute(text, u'C', u"C", c.datum); })),
            Recorded(c.message))
            << Narrow(c.datum);
    }
}

}  // namespace
}  // namespace tq
