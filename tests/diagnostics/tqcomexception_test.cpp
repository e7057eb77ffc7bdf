/*
 * Checks the error model: a scope's body runs inside RunComMethod, RunFrontEnd or RunRaising,
 * which catch a TQComException or ComError, leave its HRESULT in ex.hr and publish a chain of
 * TQError records as the current error info, outermost scope first. Step names the activity a
 * record carries, Check stores a failing HRESULT with its pending error without raising, and
 * ThrowAt, ThrowHr, CheckAt and CheckPointer raise. Provider records set by SetError follow the
 * operation's records, and exceptions of other types pass through.
 */
#include "diagnostics/tqcomexception.h"

#include <gtest/gtest.h>

#include "diagnostics/errordialog.h"
#include "support/tracecapture.h"

namespace tq {
namespace {

// An inner COM-style operation that fails at a step with its own message.
HRESULT InnerOperation() {
    // Check records E_FAIL without raising, so the chain gets its system text, Unspecified error,
    // beneath the record that ThrowAt raises.
    TQComException ex(u"Test::Inner", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        ex.Step(u"Opening the table");
        ex.Check(E_FAIL);
        ex.ThrowAt(TQ_HERE, u"Failed to open the database");
    });
}

// The pending chain's text, or empty when none is set.
std::u16string Current() {
    const ErrorInfo* e = PeekErrorInfo();
    return e ? e->Description() : u"";
}

// GetErrorInfo around each test takes any pending error info, so none passes from one test to the
// next.
class ErrorModel : public ::testing::Test {
  protected:
    void SetUp() override { GetErrorInfo(); }
    void TearDown() override { GetErrorInfo(); }
};

TEST_F(ErrorModel, DirectoryFailureIsOneRecord) {
    TQComException ex(u"CTQDBBackupApp::BackupFromCommandLine", 1);
    RunFrontEnd(ex, TQ_HERE,
                [&] { ex.ThrowHr(E_FAIL, u"Unable to find the specified workspace directory"); });
    ASSERT_EQ(ex.hr, E_FAIL);
    // One record: ThrowHr's message and HRESULT, with the exception's name as the error info's
    // source.
    EXPECT_EQ(ex.errorInfo->Description(),
              u"<TQError Desc=\"Unable to find the specified workspace directory\" HR=\"E_FAIL\" />");
    EXPECT_EQ(ex.errorInfo->Source(), u"CTQDBBackupApp::BackupFromCommandLine");
    ErrorDialogTexts t = MakeErrorDialogTexts(ex);
    EXPECT_EQ(t.message, u"Unable to find the specified workspace directory");
    EXPECT_EQ(t.title, u"Error");
}

TEST_F(ErrorModel, NestedScopesChainOutermostFirst) {
    TQComException ex(u"Test::Outer", 0);
    HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        ex.Step(u"Restoring attributes");
        ex.Check(InnerOperation());
        // Check stored the inner failure in ex.hr without raising, so the outer scope raises here;
        // with no message of its own, its record copies the inner Desc and carries its own
        // activity.
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
    });
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(
        Current(),
        u"<TQError Desc=\"Failed to open the database\" Activity=\"Restoring attributes\" HR=\"E_FAIL\" "
        u"/>\r\n"
        u"<TQError Desc=\"Failed to open the database\" Activity=\"Opening the table\" HR=\"E_FAIL\" />\r\n"
        u"<TQError Desc=\"Unspecified error\" HR=\"E_FAIL\" />");
}

TEST_F(ErrorModel, ProviderRecordsFollowTheOperationRecords) {
    ProviderErrorRecord withSource{DB_E_NOTABLE, IID_ICommand, u"SQLite", u"no such table: \"x\""};
    ProviderErrorRecord withoutSource{E_FAIL, IID_IRowset, u"", u"second"};
    // Provider records come after the operation's record: double quotes in their text become
    // apostrophes, a record with an empty source gets one naming its interface, and an HRESULT
    // without a symbolic name is shown in hex.
    SetError(DB_E_NOTABLE, u"SQLite", u"no such table: \"x\"", {withSource, withoutSource});
    TQComException ex(u"TQRDB::DumpObjectAttributes", 0);
    RunComMethod(ex, TQ_HERE, [&] {
        ex.Check(DB_E_NOTABLE);
        ex.ThrowAt(TQ_HERE, u"Failed to open tblQAttributes");
    });
    EXPECT_EQ(Current(),
              u"<TQError Desc=\"Failed to open tblQAttributes\" HR=\"0x80040e37\" />\r\n"
              u"<TQError Desc=\"no such table: 'x'\" Src=\"SQLite\" HR=\"0x80040e37\" \r\n"
              u"<TQError Desc=\"second\" Src=\"OLEDB Interface::{0C733A7C-2A1C-11CE-ADE5-00AA0044773D}\" "
              u"HR=\"0x80004005\" ");
}

TEST_F(ErrorModel, PlainComErrorIsConvertedWithItsSource) {
    SetError(E_ACCESSDENIED, u"Provider", u"The \"file\" is read-only");
    TQComException ex(u"TQRDB::DetectTables", 1);
    RunComMethod(ex, TQ_HERE, [&] {
        ex.Step(u"Creating");
        ex.Check(E_ACCESSDENIED);
        ex.ThrowAt(TQ_HERE, u"Could not create the table");
    });
    EXPECT_EQ(
        Current(),
        u"<TQError Desc=\"Could not create the table\" Activity=\"Creating\" HR=\"E_ACCESSDENIED\" />\r\n"
        u"<TQError Desc=\"The 'file' is read-only\" Src=\"Provider\" HR=\"E_ACCESSDENIED\" />");
}

TEST_F(ErrorModel, UnknownHresultMessageAndHrAttribute) {
    TQComException ex(u"Test::Op", 0);
    // An HRESULT with no known text gets Unknown error and its hex value in Desc.
    RunComMethod(ex, TQ_HERE, [&] { ex.ThrowHr(MakeHr(0x80041234)); });
    EXPECT_EQ(Current(), u"<TQError Desc=\"Unknown error 0x80041234\" HR=\"0x80041234\" />");
}

TEST_F(ErrorModel, DefaultMessageNamesTheActivity) {
    TQComException ex(u"Test::Op", 0);
    RunComMethod(ex, TQ_HERE, [&] {
        ex.Step(u"Reading");
        // Without a message, Desc is built as Error while, the activity, then the HRESULT's system
        // text in parentheses.
        ex.ThrowHr(E_OUTOFMEMORY);
    });
    EXPECT_EQ(
        Current(),
        u"<TQError Desc=\"Error while Reading (Not enough memory resources are available to complete this "
        u"operation.)\" Activity=\"Reading\" HR=\"E_OUTOFMEMORY\" />");
}

TEST_F(ErrorModel, ScopeCatchingItsOwnExceptionAddsNoRecord) {
    test::CapturingSink sink;
    // A threshold of -1 lets every trace level from 0 up through.
    ActivityTrace::Get().SetThreshold(-1);
    TQComException ex(u"Test::Self", 0);
    RunComMethod(ex, TQ_HERE, [&] { ex.ThrowHr(E_FAIL, u"once"); });
    EXPECT_EQ(Current(), u"<TQError Desc=\"once\" HR=\"E_FAIL\" />");
    EXPECT_NE(sink.text_.find(u"~~~~ Caught TQComException ~~~~"), std::u16string::npos);
    EXPECT_EQ(sink.text_.find(u"!!!! TQComException Error !!!!"), std::u16string::npos);  // no position given
    // Exactly one record line is traced, so a scope catching its own exception does not record it
    // twice.
    std::size_t records = 0;
    for (std::size_t p = sink.text_.find(u" !!!! <TQError"); p != std::u16string::npos;
         p = sink.text_.find(u" !!!! <TQError", p + 1))
        ++records;
    EXPECT_EQ(records, 1u);
}

// CheckAt passes a success by without a trace or record, and on a failure
// raises at the caller's line with the message it was given.
TEST_F(ErrorModel, CheckAtRaisesAtTheCallersLine) {
    test::CapturingSink sink;
    ActivityTrace::Get().SetThreshold(-1);
    TQComException ex(u"Test::CheckAt", 0);
    int failingLine = 0;
    HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        ex.Step(u"Reading");
        ex.CheckAt(TQ_HERE, S_FALSE, u"not raised");
        EXPECT_EQ(sink.text_.find(u"!!!! TQComException Error !!!!"), std::u16string::npos);
        // Taken from the line below, so the expected trace position matches the failing CheckAt.
        failingLine = __LINE__ + 1;
        ex.CheckAt(TQ_HERE, InnerOperation(), u"Failed to read row %d", 7);
        // Reached only if a failed CheckAt returned instead of raising.
        ADD_FAILURE() << "a failed check goes on";
    });
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(
        Current(),
        u"<TQError Desc=\"Failed to read row 7\" Activity=\"Reading\" HR=\"E_FAIL\" />\r\n"
        u"<TQError Desc=\"Failed to open the database\" Activity=\"Opening the table\" HR=\"E_FAIL\" />\r\n"
        u"<TQError Desc=\"Unspecified error\" HR=\"E_FAIL\" />");
    // TraceAt writes file(line) : text, so the line number alone identifies where the raise
    // happened.
    const std::u16string at = FormatW(u"(%d) : !!!! TQComException Error !!!!", failingLine);
    EXPECT_NE(sink.text_.find(at), std::u16string::npos) << Narrow(sink.text_);
}

TEST_F(ErrorModel, ShortPlainDescriptionStaysPlain) {
    SetError(E_FAIL, u"", u"Bad row");
    TQComException ex(u"Test::Op", 0);
    RunComMethod(ex, TQ_HERE, [&] {
        ex.Check(E_FAIL);
        ex.ThrowAt(TQ_HERE);
    });
    // The pending description is appended as it is, after the record built from it.
    EXPECT_EQ(Current(), u"<TQError Desc=\"Bad row\" HR=\"E_FAIL\" />\r\nBad row");
}

TEST_F(ErrorModel, CheckPointerReplacesEarlierText) {
    TQComException ex(u"TQXMLFileWriter::Create", 0);
    RunComMethod(ex, TQ_HERE, [&] {
        ex.Step(u"Checking");
        // The message names the exception's name, which also becomes Src; an exception built
        // without a name gives a record with only HR.
        ex.CheckPointer(nullptr);
    });
    EXPECT_EQ(ex.hr, E_POINTER);
    EXPECT_EQ(Current(),
              u"<TQError Desc=\"Invalid pointer passed to method TQXMLFileWriter::Create\" "
              u"Src=\"TQXMLFileWriter::Create\" Activity=\"Checking\" HR=\"E_POINTER\" />");
    TQComException anonymous;
    RunComMethod(anonymous, TQ_HERE, [&] { anonymous.CheckPointer(nullptr); });
    EXPECT_EQ(Current(), u"<TQError HR=\"E_POINTER\" />");
}

TEST_F(ErrorModel, RaisingOperationRethrowsACopy) {
    auto raising = [] {
        TQComException ex(u"Test::Raising", 0);
        // RunRaising lets a copy of the exception reach the outer scope, whose record takes its
        // Desc and HRESULT and adds its own activity; %ls is substituted into the message.
        RunRaising(ex, TQ_HERE, [&] { ex.ThrowHr(E_INVALIDARG, u"bad %ls", u"value"); });
    };
    TQComException outer(u"Test::Outer", 0);
    RunComMethod(outer, TQ_HERE, [&] {
        outer.Step(u"Calling");
        raising();
    });
    EXPECT_EQ(outer.hr, E_INVALIDARG);
    EXPECT_EQ(Current(),
              u"<TQError Desc=\"bad value\" Activity=\"Calling\" HR=\"E_INVALIDARG\" />\r\n"
              u"<TQError Desc=\"bad value\" HR=\"E_INVALIDARG\" />");
}

TEST_F(ErrorModel, ComErrorIsCaughtAsARecord) {
    TQComException ex(u"Test::Op", 0);
    RunComMethod(ex, TQ_HERE, [&] {
        ex.Step(u"Calling");
        // A ComError gets the system text of its HRESULT both in the scope's record and in the
        // record under it.
        throw ComError(E_UNEXPECTED);
    });
    EXPECT_EQ(ex.hr, E_UNEXPECTED);
    EXPECT_EQ(Current(),
              u"<TQError Desc=\"Catastrophic failure\" Activity=\"Calling\" HR=\"E_UNEXPECTED\" />\r\n"
              u"<TQError Desc=\"Catastrophic failure\" HR=\"E_UNEXPECTED\" />");
}

TEST_F(ErrorModel, UnknownExceptionsPassThrough) {
    TQComException ex(u"Test::Op", 0);
    // Exceptions other than TQComException and ComError propagate out of RunComMethod.
    EXPECT_THROW(RunComMethod(ex, TQ_HERE, [] { throw std::bad_alloc(); }), std::bad_alloc);
}

TEST(DescExtraction, Cases) {
    struct Case {
        std::u16string text, want;
    } cases[] = {
        {u"plain text", u"plain text"},
        {u"<TQError Desc=\"first\" HR=\"E_FAIL\" />\r\n<TQError Desc=\"second\" />", u"first"},
        {u"<tqerror   desc=\"lower\" />", u"lower"},
        {u"<TQError Activity=\"a\" HR=\"E_FAIL\" />", u""},
        {u"<TQError Desc=\"unterminated", u"unterminated"},
        {u"<TQError", u""},
    };
    // ExtractDesc returns the first Desc, matching tag and attribute names case-insensitively and
    // allowing extra spaces; plain text comes back whole, a missing Desc gives empty, and an
    // unterminated value runs to the end.
    for (const Case& c : cases)
        EXPECT_EQ(ExtractDesc(c.text), c.want) << std::string(c.text.begin(), c.text.end());
}

}  // namespace
}  // namespace tq
