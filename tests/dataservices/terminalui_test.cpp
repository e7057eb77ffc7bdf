#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"

#include <gtest/gtest.h>

#include "platform/crt/utf.h"

namespace tq {
namespace {

// A chain as the layers of a failure build it: the terminal shows each text
// once, with what a repeating record adds, and lines ended by LF.
TEST(TerminalUi, DetailLinesShowEachTextOnce) {
    const struct {
        const char* details;
        const char* shown;
    } cases[] = {
        {"<TQError Desc=\"Open failed for /dev/full\" HR=\"E_ACCESSDENIED\" />\r\n"
         "<TQError Desc=\"Open failed for /dev/full\" HR=\"E_ACCESSDENIED\" />\r\n"
         "<TQError Desc=\"Open failed for /dev/full\" HR=\"E_ACCESSDENIED\" />\r\n"
         "<TQError Desc=\"/dev/full is not a regular file\" HR=\"E_ACCESSDENIED\" />",
         "<TQError Desc=\"Open failed for /dev/full\" HR=\"E_ACCESSDENIED\" />\n"
         "<TQError Desc=\"/dev/full is not a regular file\" HR=\"E_ACCESSDENIED\" />"},
        // Same text, more to say: only the rest; a provider record has no "/>".
        {"<TQError Desc=\"refused\" HR=\"E_FAIL\" />\r\n"
         "<TQError Desc=\"refused\" Activity=\"Initializing data source\" HR=\"E_FAIL\" />\r\n"
         "<TQError Desc=\"refused\" Src=\"PostgreSQL (libpq)\" HR=\"0x80004005\" \r\n"
         "<TQError Desc=\"Could not connect\" Src=\"PostgreSQL (libpq)\" HR=\"0x80004005\" ",
         "<TQError Desc=\"refused\" HR=\"E_FAIL\" />\n"
         "<TQError Activity=\"Initializing data source\" />\n"
         "<TQError Src=\"PostgreSQL (libpq)\" HR=\"0x80004005\" \n"
         "<TQError Desc=\"Could not connect\" Src=\"PostgreSQL (libpq)\" HR=\"0x80004005\" "},
        // The same text further down, after another, is shown again.
        {"<TQError Desc=\"a\" />\r\n<TQError Desc=\"b\" />\r\n<TQError Desc=\"a\" />",
         "<TQError Desc=\"a\" />\n<TQError Desc=\"b\" />\n<TQError Desc=\"a\" />"},
        // Text that is no record is shown as it is.
        {"plain\r\nplain\r\n", "plain\nplain\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalUserInterface::DetailLines(Widen(c.details)), c.shown);
}

}  // namespace
}  // namespace tq
