#include "dataservices/tqdbbackup/tqdbbackup/runsummary.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "process.h"
#include "tempfolder.h"

namespace tq {
namespace {

std::string Json(std::string_view text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}

TEST(RunSummary, StringsAreEscapedIntoValidJson) {
    struct Case {
        std::string text, json;
    } cases[] = {
        {"plain /srv/ws", R"("plain /srv/ws")"},
        {"say \"x\" \\ y", R"("say \"x\" \\ y")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0bell\x07"
                     "del\x7f",
                     13),
         R"("nul\u0000bell\u0007del\u007f")"},
        // Well-formed UTF-8 stays as it is, up to four bytes.
        {"Zürich \xE2\x82\xAC \xF0\x9F\x98\x80", "\"Zürich \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Text that turns a line around when shown, and JavaScript's line breaks.
        {"a\xE2\x80\xAE"
         "b\xE2\x81\xA6"
         "c\xE2\x80\x8F"
         "d\xD8\x9C"
         "e\xE2\x80\xA8",
         R"("a\u202eb\u2066c\u200fd\u061ce\u2028")"},
        // Bytes that are not UTF-8: a stray continuation byte, a cut sequence,
        // an overlong form, a surrogate's form, a code beyond U+10FFFF.
        {"x\x80y", R"("x\ufffdy")"},
        {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const Case& c : cases) EXPECT_EQ(Json(c.text), c.json) << c.text;
}

TEST(RunSummary, UnknownFiguresAndEmptyTextsAreNull) {
    JobSummary job;
    job.command = "Verify";
    job.file = "-";
    job.exitCode = 1;
    job.seconds = 1.5;
    job.error = "Unable to open file";
    EXPECT_EQ(JobSummaryJson(job),
              R"({"command":"Verify","workspace":null,"file":"-","bytes":null,"rows":null,"blobs":null,)"
              R"("seconds":1.500,"exit_code":1,"warnings":0,"error":"Unable to open file","sha256":null})");
    job.bytes = 0;
    job.rows = 12345678901LL;
    job.blobs = 3;
    job.sha256 = "ab";
    job.error.clear();
    EXPECT_EQ(JobSummaryJson(job),
              R"({"command":"Verify","workspace":null,"file":"-","bytes":0,"rows":12345678901,"blobs":3,)"
              R"("seconds":1.500,"exit_code":1,"warnings":0,"error":null,"sha256":"ab"})");
}

// Lines from separate runs add up in one file, and a real JSON parser reads
// every line back with its texts unchanged, whatever bytes they held.
TEST(RunSummary, WriterAppendsLinesAJsonParserReads) {
    test::TempFolder tmp;
    const std::string path = tmp / "night.jsonl";
    for (const char* workspace : {"/srv/ws \"one\"\n\xE2\x80\xAE", "/srv/two\x80"}) {
        SummaryWriter writer;
        ASSERT_EQ(writer.Open(Widen(path)), 0);
        EXPECT_FALSE(writer.ToStandardOutput());
        JobSummary job;
        job.command = "Backup";
        job.workspace = workspace;
        job.bytes = 10;
        ASSERT_EQ(writer.Write(job), 0);
    }
    const test::ProcessResult r = test::Run(
        "/usr/bin/env", {"python3", "-c",
                         "import json,sys\n"
                         "for line in open(sys.argv[1], encoding='utf-8'):\n"
                         "    o = json.loads(line)\n"
                         "    print(ascii(o['workspace']), o['bytes'], o['rows'], o['exit_code'])\n",
                         path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "'/srv/ws \"one\"\\n\\u202e' 10 None 0\n"
              "'/srv/two\\ufffd' 10 None 0\n");
}

TEST(RunSummary, WriterReportsWhyItCannotOpen) {
    test::TempFolder tmp;
    SummaryWriter writer;
    EXPECT_EQ(writer.Open(Widen(tmp / "missing/night.jsonl")), ENOENT);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.WriteLine("{}"), EBADF);
    EXPECT_EQ(writer.Open(Widen(tmp.Path())), EISDIR);
}

}  // namespace
}  // namespace tq
