/*
 * Checks the activity trace and the trace device through capturing doubles: Trace writes a line
 * only when its level is above the threshold, with a marker for each kind, and TraceAt writes only
 * for a known file. TracePrintf cuts narrow text at 2047 characters while TracePrintfW keeps wide
 * text whole, and without a capturing device narrow text goes to standard error and wide text is
 * lost.
 */
#include "diagnostics/activitytrace.h"

#include <gtest/gtest.h>

#include "support/tracecapture.h"

namespace tq {
namespace {

TEST(ActivityTrace, LinesByKindAndLevel) {
    test::CapturingSink sink;
    Trace(1, '>', u"TQRDB::OpenWorkspace");  // not above the threshold of 1
    EXPECT_EQ(sink.text_, u"");
    Trace(3, '!', u"<TQError HR=\"E_FAIL\" />");
    EXPECT_EQ(sink.text_, u"&TQCE& !!!! <TQError HR=\"E_FAIL\" />\n");
    // The '!' line reaches the sink in four pieces rather than as one joined string.
    EXPECT_EQ(sink.pieces_, 4);

    struct Case {
        char kind;
        const char16_t* text;
        std::u16string want;
    } cases[] = {
        {'>', u"TQRDB::SaveBackup", u"&TQCE& >>>> Enter TQRDB::SaveBackup()\n"},
        {'<', u"TQRDB::SaveBackup", u"&TQCE& <<<< Leave TQRDB::SaveBackup()\n"},
        {'.', u"Loading UDL file", u"&TQCE& ....      Loading UDL file\n"},
        {'a', u"ends\n", u"&TQCE& .... ATL: ends\n"},
        {'a', u"", u"&TQCE& .... ATL: \n"},
        {'?', u"ignored", u"&TQCE&"},
    };
    // Kind 'a' adds no second newline when the text already ends in one, and an unknown kind such
    // as '?' writes only the prefix, with no newline.
    for (const Case& c : cases) {
        sink.text_.clear();
        Trace(2, c.kind, c.text);
        EXPECT_EQ(sink.text_, c.want) << c.kind;
    }
}

TEST(ActivityTrace, TraceAtNeedsAFile) {
    test::CapturingSink sink;
    // An empty file name and a null one both suppress the line.
    TraceAt(SourcePos{"", 10}, u"nothing");
    TraceAt(SourcePos{nullptr, 10}, u"nothing");
    EXPECT_EQ(sink.text_, u"");
    TraceAt(SourcePos{"src/a.cpp", 42}, u"!!!! TQComException Error !!!!");
    EXPECT_EQ(sink.text_, u"src/a.cpp(42) : !!!! TQComException Error !!!!\n");
}

TEST(TraceDevice, NarrowTextIsCutWideTextGrows) {
    test::CapturingDevice device;
    TracePrintf("%s", std::string(3000, 'x'));
    EXPECT_EQ(device.narrow_, std::string(2047, 'x'));
    TracePrintfW(u"%ls", std::u16string(10000, u'y'));
    EXPECT_EQ(device.wide_, std::u16string(10000, u'y'));
    device.narrow_.clear();
    TracePrintf("Starting backup of workspace. %ls \r\n", u"Sat Dec 05 02:07:54 2026");
    EXPECT_EQ(device.narrow_, "Starting backup of workspace. Sat Dec 05 02:07:54 2026 \r\n");
}

TEST(TraceDevice, WithoutADeviceNarrowGoesToStandardErrorAndWideIsDropped) {
    ::testing::internal::CaptureStderr();
    TracePrintf("to the debugger output %d\n", 5);
    TracePrintfW(u"lost\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to the debugger output 5\n");
}

}  // namespace
}  // namespace tq
