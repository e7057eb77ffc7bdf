/*
 * Tests the XML file writer through its COM-style interfaces. Most cases create a writer on a file
 * in a temporary folder, make a series of calls, close it, and compare the decoded file text with
 * the expected output. The fixture clears the thread's error object before and after each test, so
 * a message left by one test is not read by another. The cases cover element layout in compact and
 * formatted modes, escaping, numbers under a comma-decimal locale, typed values, misuse messages,
 * interface queries, full-disk and missing-folder failures, and the mode where the target is
 * replaced only at Commit.
 */
#include "globalinclude/tqxmlutils/tqxmlwriter.h"
#include "platform/crt/textfile.h"
#include "platform/crt/utf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "xmltestsupport.h"

namespace tq {
namespace {

using test::FileText;
using test::ReadBytes;
using test::TakeErrorMessage;
using test::TempFolder;
using test::WriteBytes;

using Ops = std::function<void(itqXMLFileWriter&)>;

// Each test gets its own temporary folder, and WriteWith hands out a new file name per call.
class XmlWriter : public ::testing::Test {
  protected:
    // GetErrorInfo takes and clears the thread's error object, so an error left over from an
    // earlier test cannot be read by TakeErrorMessage here.
    void SetUp() override { GetErrorInfo(); }
    void TearDown() override { GetErrorInfo(); }

    // The text a fresh writer leaves in its file after ops.
    std::u16string WriteWith(bool formatted, const Ops& ops) {
        // Each call gets its own name (case1, case2, …), so no case reopens or overwrites the file
        // of an earlier case in the same test.
        const std::string name = "case" + std::to_string(++cases_);
        ComPtr<itqXMLFileWriter> writer;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from functions
        // returning void. On failure the helper returns a text that no case expects, so the case
        // fails instead of dereferencing a null writer.
        EXPECT_EQ(CreateXMLFileWriter(dir_.WPath(name).c_str(), 0, writer.Put()), S_OK);
        if (!writer) return u"(no writer)";
        // Cases need both modes, so each one sets formatting explicitly rather than relying on the
        // writer's initial setting.
        writer->SetFormatted(formatted);
        ops(*writer);
        // The writer buffers its text (see FlushPutsTheTextOnDiskBeforeClose), so the file is only
        // complete after Close has flushed it.
        EXPECT_EQ(writer->Close(), S_OK);
        // FileText strips the byte order mark but keeps line ends, so expected texts must carry
        // the "\r\n" the writer produces.
        return FileText(dir_.Path(name));
    }

    // Path gives the narrow form for reading files back; WPath gives the UTF-16 form the writer's
    // API takes.
    TempFolder dir_;
    int cases_ = 0;
};

// Escaping the UTF-16 text and then converting it must give the same bytes as converting first and
// escaping the UTF-8. The texts include an embedded NUL (built with an explicit length of 5), a
// surrogate pair and other non-ASCII characters.
TEST(XmlEscape, Utf8FormMatchesTheUtf16Form) {
    const std::u16string texts[] = {
        u"",         u"plain", u"a\"b'c<d>e&f\ng\rh", std::u16string(u"nul\0x", 5), u"名前 & \U0001F600 <é>",
        u"&&&<<<>>>"};
    for (const std::u16string& text : texts) {
        std::u16string wide;
        AppendXmlEscaped(wide, text);
        // The "kept " prefix shows that the UTF-8 overload appends to the string rather than
        // replacing it.
        std::string narrow = "kept ";
        AppendXmlEscaped(narrow, Utf16ToUtf8(text));
        EXPECT_EQ(narrow, "kept " + Utf16ToUtf8(wide));
    }
}

// Unformatted output has no line breaks. Formatted output puts each start tag on a new line with
// two spaces per depth, and an element's end tag on its own line only when it had child elements.
TEST_F(XmlWriter, LaysOutElementsAsTheCallsAsk) {
    struct Case {
        const char* what;
        bool formatted;
        Ops ops;
        std::u16string text;
    } cases[] = {
        {"empty element", false,
         [](itqXMLFileWriter& w) {
             // A start tag stays open until content arrives, so an element with only attributes
             // closes as "<a n=\"5\"/>".
             w.StartElement(u"a");
             w.WriteAttribute(u"n", 5);
             w.EndElement(u"a");
         },
         u"<a n=\"5\"/>"},
        {"closed start tag", false,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             w.WriteAttribute(u"n", 5);
             // CloseStartTag writes the ">" now, so EndElement can no longer self-close and writes
             // a full end tag.
             w.CloseStartTag();
             w.EndElement(u"a");
         },
         u"<a n=\"5\"></a>"},
        {"nested, formatted: parent's end tag on its own line", true,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             w.StartElement(u"b");
             w.StartElement(u"c");
             w.EndElement(u"c");
             w.EndElement(u"b");
             // WriteElement at depth 1 writes a complete element, indented like the children
             // opened with StartElement.
             w.WriteElement(u"n", 1);
             w.EndElement(u"a");
         },
         u"\r\n<a>\r\n  <b>\r\n    <c/>\r\n  </b>\r\n  <n>1</n>\r\n</a>"},
        {"text keeps the end tag on the line", true,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             w.WriteText(u"x");
             w.EndElement(u"a");
         },
         u"\r\n<a>x</a>"},
        {"end tag takes the name it is given", false,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             w.WriteText(u"t");
             // The writer does not compare the end tag's name with the open element's name;
             // whatever name is passed is written.
             w.EndElement(u"b");
         },
         u"<a>t</b>"},
        {"complete elements", false,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"p");
             // Numbers are written as decimal text and true is written as 1. Text is escaped. An
             // empty string and a null pointer both give a self-closed element.
             w.WriteElement(u"i", -7);
             w.WriteElement(u"d", 2.5);
             w.WriteElement(u"b", true);
             w.WriteElement(u"t", u"a<b");
             w.WriteElement(u"e", u"");
             w.WriteElement(u"z", static_cast<const char16_t*>(nullptr));
             w.EndElement(u"p");
         },
         u"<p><i>-7</i><d>2.5</d><b>1</b><t>a&lt;b</t><e/><z/></p>"},
        {"declaration and raw text", false,
         [](itqXMLFileWriter& w) {
             // The declaration adds no line break of its own. The "\n" in the raw text becomes
             // "\r\n", so even raw writes have their line ends converted.
             w.WriteDeclaration();
             w.WriteRaw(u"\n<x/>", 5);
         },
         u"<?xml version=\"1.0\"?>\r\n<x/>"},
        {"CDATA splits around ]]>", false,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"c");
             // "]]>" cannot appear inside a CDATA section, so the text is split. "a]]>b" becomes a
             // section "a", a section "]]", and a section ">b". An empty call still writes an
             // empty section, and "]]>]]>" gives the sections "", "]]", ">", "]]", ">".
             w.WriteCData(u"a]]>b");
             w.WriteCData(u"");
             w.WriteCData(u"]]>]]>");
             w.EndElement(u"c");
         },
         u"<c><![CDATA[a]]><![CDATA[]]]]><![CDATA[>b]]><![CDATA[]]><![CDATA[]]]]><![CDATA[>]]><![CDATA[]]]]>"
         u"<![CDATA[>]]></c>"},
        {"empty CDATA and text still close the start tag", false,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             // A null CDATA or an empty text still counts as content: it closes the start tag, and
             // the element ends with a full end tag instead of "/>".
             w.WriteCData(nullptr);
             w.EndElement(u"a");
             w.StartElement(u"b");
             w.WriteText(u"");
             w.EndElement(u"b");
         },
         u"<a></a><b></b>"},
        {"escapes in attributes and text", false,
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             // In attributes, the five markup characters become entities. LF and CR become &#10;
             // and &#13; so that XML attribute-value normalisation does not turn them into spaces.
             // The é is written as it is, a null value writes an empty attribute, and an embedded
             // NUL becomes &#00;.
             w.WriteAttribute(u"v", u"<\"&'>\n\r\u00e9");
             w.WriteAttribute(u"absent", static_cast<const char16_t*>(nullptr));
             w.WriteAttribute(u"nul", Variant::Bstr(std::u16string(u"x\0y", 3)));
             w.WriteText(u"1 < 2 & \"q\"\n");
             w.EndElement(u"a");
         },
         u"<a v=\"&lt;&quot;&amp;&apos;&gt;&#10;&#13;\u00e9\" absent=\"\" nul=\"x&#00;y\">1 &lt; 2 &amp; "
         u"&quot;q&quot;&#10;</a>"},
    };
    // The streamed description labels which case failed.
    for (const Case& c : cases) EXPECT_EQ(WriteWith(c.formatted, c.ops), c.text) << c.what;
}

// FormatXmlDouble must give the C form with a point even while the process locale uses a comma.
// Exponents are written with a sign and two digits, as printf's %g writes them. 1/3 stops at 16
// digits, so this is not a fixed 17-digit form.
TEST_F(XmlWriter, NumbersUseTheCFormatWithAPointInEveryLocale) {
    struct Case {
        double value;
        std::u16string text;
    } cases[] = {
        {0.1, u"0.1"}, {1.0 / 3.0, u"0.3333333333333333"}, {1e20, u"1e+20"}, {-2.5, u"-2.5"},
        {0.0, u"0"},   {1234567.25, u"1234567.25"},        {1e-7, u"1e-07"},
    };
    // setlocale's result points to storage that a later call may overwrite, so the old name is
    // copied before switching.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE locale (package locales-all) is needed";
    // The probe proves that the comma locale really took effect; without it the test could pass
    // without testing anything.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5");  // the locale is really in force
    for (const Case& c : cases) {
        EXPECT_EQ(FormatXmlDouble(c.value), c.text);
        // The attribute path is checked too, so both uses of the number formatting are covered
        // under the comma locale.
        EXPECT_EQ(WriteWith(false,
                            [&](itqXMLFileWriter& w) {
                                w.StartElement(u"a");
                                w.WriteAttribute(u"d", c.value);
                                w.EndElement(u"a");
                            }),
                  u"<a d=\"" + c.text + u"\"/>");
    }
    // The checks above are EXPECTs and do not leave the test early, so this restore runs even when
    // a case fails.
    std::setlocale(LC_ALL, before.c_str());
    // INT_MIN has no positive counterpart in int, which makes it the edge case for integer
    // formatting.
    EXPECT_EQ(FormatXmlInt(INT_MIN), u"-2147483648");
}

// Each kind is written once as an attribute and once as an element, each into its own file. A null
// expectation means the writer must refuse the value with E_FAIL and a message.
TEST_F(XmlWriter, TypedValuesWriteByKind) {
    // ByRef points at seven, so seven must outlive the cases array that refers to it.
    const Variant seven = Variant::I4(7);
    // Only the kind is set here. The array case expects a refusal for the VT_ARRAY | VT_I4 kind.
    Variant arrayOfInts = Variant::Of(VT_ARRAY | VT_I4);
    struct Case {
        const char* what;
        Variant value;
        const char16_t* attribute;  // the value written, or null for a refusal
        const char16_t* element;    // the whole element, or null
    } cases[] = {
        {"empty", Variant::Empty(), u"", u"<e/>"},
        {"null", Variant::Null(), u"", u"<e/>"},
        {"I1", Variant::I1(-3), u"-3", u"<e>-3</e>"},
        {"I2", Variant::I2(-300), u"-300", u"<e>-300</e>"},
        {"I4", Variant::I4(INT_MIN), u"-2147483648", u"<e>-2147483648</e>"},
        {"INT", Variant::Int(42), u"42", u"<e>42</e>"},
        {"UI1", Variant::UI1(200), u"200", u"<e>200</e>"},
        {"UI2", Variant::UI2(65535), u"65535", u"<e>65535</e>"},
        {"UI4 in range", Variant::UI4(2147483647u), u"2147483647", u"<e>2147483647</e>"},
        {"UI4 above the signed range", Variant::UI4(4000000000u), nullptr, nullptr},
        {"UINT", Variant::UInt(9), u"9", u"<e>9</e>"},
        {"R4", Variant::R4(0.5f), u"0.5", u"<e>0.5</e>"},
        {"R8", Variant::R8(0.1), u"0.1", u"<e>0.1</e>"},
        {"DATE", Variant::Date(45000.25), u"45000.25", u"<e>45000.25</e>"},
        {"BSTR", Variant::Bstr(u"a&b"), u"a&amp;b", u"<e>a&amp;b</e>"},
        {"empty BSTR", Variant::Bstr(u""), u"", u"<e/>"},
        {"BOOL", Variant::Bool(true), u"1", u"<e>1</e>"},
        {"BOOL false", Variant::Bool(false), u"0", u"<e>0</e>"},
        {"by reference", Variant::ByRef(&seven), u"7", u"<e>7</e>"},
        {"I8", Variant::I8(5), nullptr, nullptr},
        {"UI8", Variant::UI8(5), nullptr, nullptr},
        {"CY", Variant::Of(VT_CY), nullptr, nullptr},
        {"ERROR", Variant::Of(VT_ERROR), nullptr, nullptr},
        {"UNKNOWN", Variant::Of(VT_UNKNOWN), nullptr, nullptr},
        {"DECIMAL", Variant::Of(VT_DECIMAL), nullptr, nullptr},
        {"array", arrayOfInts, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        HRESULT attributeHr = S_OK;
        HRESULT elementHr = S_OK;
        std::u16string attributeMessage;
        std::u16string elementMessage;
        // The error message is taken right after the failing call, before EndElement and Close
        // run.
        const std::u16string attributeText = WriteWith(false, [&](itqXMLFileWriter& w) {
            w.StartElement(u"a");
            attributeHr = w.WriteAttribute(u"v", c.value);
            if (FAILED(attributeHr)) attributeMessage = TakeErrorMessage();
            w.EndElement(u"a");
        });
        const std::u16string elementText = WriteWith(false, [&](itqXMLFileWriter& w) {
            elementHr = w.WriteElement(u"e", c.value);
            if (FAILED(elementHr)) elementMessage = TakeErrorMessage();
        });
        // Accepted values: UI4 up to 2147483647, DATE written as its number, BOOL as 1 or 0,
        // Empty, Null and an empty BSTR as an empty value, and a by-reference value through its
        // target. Refused: UI4 4000000000 (above the signed 32-bit range) and every kind listed
        // after BOOL false except by reference.
        if (c.attribute) {
            EXPECT_EQ(attributeHr, S_OK) << c.what;
            EXPECT_EQ(attributeText, u"<a v=\"" + std::u16string(c.attribute) + u"\"/>") << c.what;
            EXPECT_EQ(elementText, c.element) << c.what;
        } else {
            EXPECT_EQ(attributeHr, E_FAIL) << c.what;
            EXPECT_EQ(attributeMessage, u"Could not convert attribute value to a string") << c.what;
            // A refused attribute is left out entirely, so the element closes as "<a/>". A refused
            // element writes nothing, so its file stays empty.
            EXPECT_EQ(attributeText, u"<a/>") << c.what;
            EXPECT_EQ(elementHr, E_FAIL) << c.what;
            EXPECT_EQ(elementMessage, u"Could not convert element value to a string") << c.what;
            EXPECT_EQ(elementText, u"") << c.what;
        }
    }
}

// Each case gets a fresh writer on the same file name; creating a writer replaces any file already
// there.
TEST_F(XmlWriter, MisuseFailsWithItsMessage) {
    struct Case {
        const char* what;
        std::function<HRESULT(itqXMLFileWriter&)> call;
        HRESULT hr;
        std::u16string message;
    } cases[] = {
        {"close at depth 0", [](itqXMLFileWriter& w) { return w.EndElement(u"a"); }, E_FAIL,
         u"Cannot close more XML elements than are currently open"},
        {"attribute without a name",
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             return w.WriteAttribute(nullptr, 1);
         },
         E_FAIL, u"An XML Attribute must have a name and a value"},
        {"attribute with an empty name",
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             return w.WriteAttribute(u"", u"v");
         },
         E_FAIL, u"An XML Attribute must have a name and a value"},
        {"attribute after the start tag was closed",
         [](itqXMLFileWriter& w) {
             w.StartElement(u"a");
             w.CloseStartTag();
             return w.WriteAttribute(u"n", true);
         },
         E_FAIL, u"Cannot write attributes outside of an element start"},
        {"attribute outside any element", [](itqXMLFileWriter& w) { return w.WriteAttribute(u"n", u"v"); },
         E_FAIL, u"Cannot write attributes outside of an element start"},
    };
    for (const Case& c : cases) {
        ComPtr<itqXMLFileWriter> writer;
        ASSERT_EQ(CreateXMLFileWriter(dir_.WPath("misuse").c_str(), 0, writer.Put()), S_OK);
        // Each misuse returns E_FAIL and leaves a specific message on the thread's error object.
        EXPECT_EQ(c.call(*writer), c.hr) << c.what;
        EXPECT_EQ(TakeErrorMessage(), c.message) << c.what;
    }
}

// A writer with no file accepts a zero-length raw write. Every call that must put text somewhere
// fails with "File not opened". Close reports S_OK, and Open rejects an empty or null name with
// E_INVALIDARG.
TEST_F(XmlWriter, WithoutAFileOnlyAnEmptyRawWriteSucceeds) {
    ComPtr<itqXMLFileWriter> writer;
    ASSERT_EQ(CreateUnopenedXMLFileWriter(IID_itqXMLFileWriter, writer.PutVoid()), S_OK);
    EXPECT_EQ(writer->WriteRaw(nullptr, 0), S_OK);
    EXPECT_EQ(writer->WriteRaw(u"x", 1), E_FAIL);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
    EXPECT_EQ(writer->StartElement(u"a"), E_FAIL);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
    EXPECT_EQ(writer->Flush(), E_FAIL);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
    EXPECT_EQ(writer->Close(), S_OK);
    EXPECT_EQ(writer->Open(u"", 0), E_INVALIDARG);
    EXPECT_EQ(TakeErrorMessage(), u"No filename provided");
    EXPECT_EQ(writer->Open(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(TakeErrorMessage(), u"No filename provided");
}

// The writer answers itqXMLWriter at its own address and ISequentialStream at a separate address.
// It refuses IUnknown and IErrorInfo, and a query through the stream interface leads back to the
// same writer.
TEST_F(XmlWriter, AnswersItsInterfacesOnly) {
    ComPtr<itqXMLFileWriter> writer;
    ASSERT_EQ(CreateUnopenedXMLFileWriter(IID_itqXMLFileWriter, writer.PutVoid()), S_OK);
    void* p = nullptr;
    ASSERT_EQ(writer->QueryInterface(IID_itqXMLWriter, &p), S_OK);
    EXPECT_EQ(p, static_cast<itqXMLWriter*>(writer.Get()));
    // Release returns the remaining count. 1 means that only `writer`'s reference remains, so the
    // query added exactly one.
    EXPECT_EQ(static_cast<itqXMLWriter*>(p)->Release(), 1u);
    ASSERT_EQ(writer->QueryInterface(IID_ISequentialStream, &p), S_OK);
    EXPECT_NE(p, static_cast<void*>(writer.Get()));
    EXPECT_EQ(static_cast<ISequentialStream*>(p)->Release(), 1u);  // the query's reference dropped again
    EXPECT_EQ(writer->QueryInterface(IID_IUnknown, &p), E_NOINTERFACE);
    // A refused query sets the out pointer to null.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(writer->QueryInterface(IID_IErrorInfo, &p), E_NOINTERFACE);
    ComPtr<ISequentialStream> face;
    ASSERT_EQ(writer->QueryInterface(IID_ISequentialStream, face.PutVoid()), S_OK);
    ASSERT_EQ(face->QueryInterface(IID_itqXMLFileWriter, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(writer.Get()));
    // This drops the reference added by the query. The two ComPtrs release their own references at
    // the end of the scope.
    static_cast<itqXMLFileWriter*>(p)->Release();
}

// With a null out pointer the call fails before touching the disk, so no file is created.
TEST_F(XmlWriter, CreateRefusesAMissingOutPointer) {
    EXPECT_EQ(CreateXMLFileWriter(dir_.WPath("x").c_str(), 0, nullptr), E_POINTER);
    EXPECT_EQ(TakeErrorMessage(), u"Invalid pointer passed to method CreateXMLFileWriter");
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("x")));
}

TEST_F(XmlWriter, CreateInAMissingFolderFailsWithTheSystemError) {
    const std::u16string path = dir_.WPath("missing/backup.tqbkp");
    // A non-null value, so the test can see that a failed creation writes null into the out
    // pointer.
    itqXMLFileWriter* writer = reinterpret_cast<itqXMLFileWriter*>(1);
    // ENOENT from the failed open is turned into an HRESULT. The message names the path and gives
    // the system's error text.
    EXPECT_EQ(CreateXMLFileWriter(path.c_str(), 0, &writer), HresultFromErrno(ENOENT));
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(TakeErrorMessage(), u"Open failed for " + path + u": No such file or directory");

    EXPECT_EQ(CreateXMLFileWriter(u"", 0, &writer), E_INVALIDARG);
    EXPECT_EQ(TakeErrorMessage(), u"No filename provided");
}

// The old file is 1000 bytes and read-only. The result holds only the new bytes, so the old file
// was replaced rather than written over in place.
TEST_F(XmlWriter, ReplacesAnExistingFileAndReleaseClosesIt) {
    const std::string path = dir_.Path("backup.tqbkp");
    WriteBytes(path, std::string(1000, 'o'));
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);  // deleted, not truncated: a read-only old file is no obstacle
    itqXMLFileWriter* writer = nullptr;
    ASSERT_EQ(CreateXMLFileWriter(Widen(path).c_str(), 0, &writer), S_OK);
    writer->SetFormatted(false);
    // 24 is the length in UTF-16 units of the text, counting the final "\n" as one.
    EXPECT_EQ(writer->WriteRaw(u"<Header Version=\"131\"/>\n", 24), S_OK);
    // Releasing the last reference also closes the file: the text is on disk right afterwards.
    EXPECT_EQ(writer->Release(), 0u);  // the caller held the only reference
    EXPECT_EQ(ReadBytes(path), "\xEF\xBB\xBF<Header Version=\"131\"/>\r\n");
}

// Writes to /dev/full fail with ENOSPC, which HresultFromErrno must turn into the disk-full
// HRESULT asserted here.
TEST_F(XmlWriter, AFullDiskIsReportedAndTheDeviceKept) {
    struct stat st;
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full here";
    const HRESULT diskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    ASSERT_EQ(HresultFromErrno(ENOSPC), diskFull);
    {
        // A short write stays in the buffer: Flush meets the full disk.
        ComPtr<itqXMLFileWriter> writer;
        ASSERT_EQ(CreateXMLFileWriter(u"/dev/full", 0, writer.Put()), S_OK);
        EXPECT_EQ(writer->WriteRaw(u"<Header/>\n", 10), S_OK);
        // The 10 units fit in the buffer, so WriteRaw succeeds and the failure first shows at
        // Flush.
        EXPECT_EQ(writer->Flush(), diskFull);
        EXPECT_EQ(TakeErrorMessage(), u"Can't write to file /dev/full: No space left on device");
        // After one failed write, later writing calls report the same failure.
        EXPECT_EQ(writer->StartElement(u"a"), diskFull);  // every later write fails too
        EXPECT_EQ(TakeErrorMessage(), u"Can't write to file /dev/full: No space left on device");
        EXPECT_EQ(writer->Close(), diskFull);
    }
    {
        // More than the buffer holds: the writing thread meets the full disk
        // and the failure shows at the latest at the next call.
        ComPtr<itqXMLFileWriter> writer;
        ASSERT_EQ(CreateXMLFileWriter(u"/dev/full", 0, writer.Put()), S_OK);
        // Each 'x' encodes to one UTF-8 byte, so this text alone is as large as the whole buffer.
        const std::u16string big(Utf8TextWriter::kDefaultBufferBytes, u'x');
        const HRESULT written = writer->WriteRaw(big.data(), static_cast<std::uint32_t>(big.size()));
        // Whether the writing thread has already met the full disk when WriteRaw returns depends
        // on timing, so both results are accepted.
        EXPECT_TRUE(written == S_OK || written == diskFull) << written;
        // This clears any message from WriteRaw, so the next check reads Flush's message.
        GetErrorInfo();
        EXPECT_EQ(writer->Flush(), diskFull);
        EXPECT_EQ(TakeErrorMessage(), u"Can't write to file /dev/full: No space left on device");
    }
    // The device must still be a character device after the writers are gone: the writer did not
    // replace it with a regular file.
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(XmlWriter, FlushPutsTheTextOnDiskBeforeClose) {
    ComPtr<itqXMLFileWriter> writer;
    ASSERT_EQ(CreateXMLFileWriter(dir_.WPath("f").c_str(), 0, writer.Put()), S_OK);
    writer->SetFormatted(false);
    EXPECT_FALSE(writer->GetFormatted());
    writer->StartElement(u"a");
    writer->EndElement(u"a");
    // Until Flush, the text is only in the writer's buffer, so the file is still empty.
    EXPECT_EQ(ReadBytes(dir_.Path("f")), "");
    EXPECT_EQ(writer->Flush(), S_OK);
    EXPECT_EQ(FileText(dir_.Path("f")), u"<a/>");
}

TEST_F(XmlWriter, StreamFaceWritesUtf16BytesAndRefusesReads) {
    ComPtr<itqXMLFileWriter> writer;
    ASSERT_EQ(CreateXMLFileWriter(dir_.WPath("s").c_str(), 0, writer.Put()), S_OK);
    ComPtr<ISequentialStream> stream;
    ASSERT_EQ(writer->QueryInterface(IID_ISequentialStream, stream.PutVoid()), S_OK);

    const std::u16string text = u"ab\n\u00e9";
    std::uint32_t written = 99;
    EXPECT_EQ(stream->Write(text.data(), 8, &written), S_OK);
    EXPECT_EQ(written, 8u);
    // Half a unit cannot be stored: refused, nothing written.
    EXPECT_EQ(stream->Write(text.data(), 3, &written), E_INVALIDARG);
    EXPECT_EQ(written, 0u);
    // This clears the refused write's error, so the check below reads the message from Read.
    GetErrorInfo();

    char buffer[4];
    std::uint32_t read = 99;
    // Read is refused with STG_E_ACCESSDENIED, and the count is set to 0 rather than left at 99.
    EXPECT_EQ(stream->Read(buffer, 4, &read), STG_E_ACCESSDENIED);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(TakeErrorMessage(), u"Stream does not support Read operations");

    EXPECT_EQ(writer->Close(), S_OK);
    EXPECT_EQ(ReadBytes(dir_.Path("s")),
              "\xEF\xBB\xBF"
              "ab\r\n\xC3\xA9");
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// The names are sorted, so comparisons do not depend on the order in which the directory is read.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// In this mode the text goes elsewhere until Commit: the target keeps its old bytes, and the
// folder lists only the target's name. Releasing the writer without Commit keeps the old file. The
// long name is 249 'n's plus ".tqbkp", 6 bytes, for 255 in all.
TEST_F(XmlWriter, AFileWrittenWhenCompleteReplacesItsTargetOnlyAtCommit) {
    // A name of 255 bytes: the longest the system allows, and no temporary
    // name may need more.
    for (const std::string& name : {std::string("backup.tqbkp"), std::string(249, 'n') + ".tqbkp"}) {
        const std::string path = dir_.Path(name);
        WriteBytes(path, "old");
        for (const bool commit : {false, true}) {
            ComPtr<itqXMLFileWriter> writer;
            ASSERT_EQ(CreateXMLFileWriter(Widen(path).c_str(), kXmlWriteWhenComplete, writer.Put()), S_OK)
                << Narrow(TakeErrorMessage());
            ASSERT_EQ(writer->WriteRaw(u"new\n", 4), S_OK);
            ASSERT_EQ(writer->Flush(), S_OK);
            EXPECT_EQ(ReadBytes(path), "old");  // still the old file while writing
            EXPECT_EQ(FolderEntries(dir_.Path("")), std::vector<std::string>{name});
            if (commit) {
                EXPECT_EQ(writer->Commit(), S_OK);
            }
            // Releasing the writer here either leaves the committed text in place or drops the
            // uncommitted text.
            writer = nullptr;
            // After Commit the target holds the byte order mark and "new\r\n"; otherwise it still
            // holds "old".
            EXPECT_EQ(ReadBytes(path), commit ? "\xEF\xBB\xBFnew\r\n" : "old") << commit;
            EXPECT_EQ(FolderEntries(dir_.Path("")), std::vector<std::string>{name});
        }
        // The file is removed so that the next name's listing at the checks above contains only
        // that name.
        std::filesystem::remove(path);
    }
    // With no file there yet, the committed file appears under the name.
    ComPtr<itqXMLFileWriter> writer;
    ASSERT_EQ(CreateXMLFileWriter(dir_.WPath("fresh.tqbkp").c_str(), kXmlWriteWhenComplete, writer.Put()),
              S_OK);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("fresh.tqbkp")));
    EXPECT_EQ(writer->Commit(), S_OK);
    // Nothing was written before Commit, so the new file holds only the byte order mark.
    EXPECT_EQ(ReadBytes(dir_.Path("fresh.tqbkp")), "\xEF\xBB\xBF");
}

// In this mode a target that is a folder, a device, or in a missing folder is refused at creation
// with the matching errno.
TEST_F(XmlWriter, AFileWrittenWhenCompleteNeverReplacesAFolderOrADevice) {
    std::filesystem::create_directory(dir_.Path("folder"));
    const struct {
        std::u16string path;
        int err;
    } cases[] = {
        {dir_.WPath("folder"), EISDIR}, {u"/dev/null", EPERM}, {dir_.WPath("missing/b.tqbkp"), ENOENT}};
    for (const auto& c : cases) {
        ComPtr<itqXMLFileWriter> writer;
        EXPECT_EQ(CreateXMLFileWriter(c.path.c_str(), kXmlWriteWhenComplete, writer.Put()),
                  HresultFromErrno(c.err))
            << Narrow(c.path);
        // Only the prefix of the message is checked; the system's error text follows it.
        EXPECT_NE(TakeErrorMessage().find(u"Open failed for " + c.path + u": "), std::u16string::npos);
    }
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // /dev/null must still be a character device after the refused attempt.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(XmlWriter, ASignalFailsTheNextWriteAndTheFileIsNotCommitted) {
    const std::string path = dir_.Path("b.tqbkp");
    WriteBytes(path, "old");
    struct sigaction before;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        ComPtr<itqXMLFileWriter> writer;
        ASSERT_EQ(CreateXMLFileWriter(Widen(path).c_str(), kXmlWriteWhenComplete, writer.Put()), S_OK);
        ASSERT_EQ(writer->WriteRaw(u"a\n", 2), S_OK);
        // Under the default disposition SIGTERM would end the test process. Surviving here shows
        // that the writer handles the signal while its file is open.
        ASSERT_EQ(::raise(SIGTERM), 0);  // noted, not fatal, while the file is open
        EXPECT_EQ(writer->WriteRaw(u"b\n", 2), E_ABORT);
        EXPECT_EQ(TakeErrorMessage(),
                  u"Writing " + Widen(path) + u" was stopped by SIGTERM; the file was not written");
        // After the signal, Commit also refuses, so the old file stays in place.
        EXPECT_EQ(writer->Commit(), E_ABORT);
        // This drops Commit's error object, which is not checked.
        GetErrorInfo();
    }
    EXPECT_EQ(ReadBytes(path), "old");
    EXPECT_EQ(FolderEntries(dir_.Path("")), std::vector<std::string>{"b.tqbkp"});
    struct sigaction after;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    // After the writer is gone, SIGTERM's handler must again be the one recorded before the test
    // started.
    EXPECT_EQ(after.sa_handler, before.sa_handler);  // the program's own handling is back
}

}  // namespace
}  // namespace tq
