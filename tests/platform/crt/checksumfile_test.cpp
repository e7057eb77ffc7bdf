#include "platform/crt/checksumfile.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crt/utf.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using test::TempFolder;
using test::WriteBytes;

const std::string kA(64, 'a');
const std::string kB = std::string(63, 'b') + "C";  // upper case is read as lower

// What sha256sum writes, in its text and binary modes, for one file or
// several, and what is no checksum file: the digest read for "x.tqbkp", or
// why the file cannot be used.
TEST(ChecksumFile, ReadsWhatSha256sumWrites) {
    TempFolder dir;
    const struct {
        std::string content;
        std::string digest;  // empty: unreadable
    } cases[] = {
        {kA + "  x.tqbkp\n", kA},
        {kA + " *x.tqbkp\n", kA},  // binary mode
        {kA + "  other.tqbkp\n" + kB + "  x.tqbkp\n", std::string(63, 'b') + "c"},
        {kA + "  renamed.tqbkp", kA},           // the only line: a pair renamed together
        {kA + "  one\n" + kB + "  two\n", ""},  // lines, none for the file
        {"\\" + kA + "  a\\\\b\\nc\n", kA},     // an escaped name
        {kA.substr(1) + "  x.tqbkp\n", ""},
        {kA + " x.tqbkp\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        WriteBytes(dir.Path("x.tqbkp.sha256"), c.content);
        const ChecksumFileContent read = ReadChecksumFile(dir.WPath("x.tqbkp"));
        if (c.digest.empty()) {
            EXPECT_EQ(read.status, ChecksumFileContent::Status::Unreadable) << c.content;
            EXPECT_FALSE(read.problem.empty());
        } else {
            EXPECT_EQ(read.status, ChecksumFileContent::Status::Found) << c.content << read.problem;
            EXPECT_EQ(read.hexDigest, c.digest) << c.content;
        }
    }
    EXPECT_EQ(ReadChecksumFile(dir.WPath("none.tqbkp")).status, ChecksumFileContent::Status::Absent);
    EXPECT_EQ(ChecksumLine(kA, "a\\b\nc"), "\\" + kA + "  a\\\\b\\nc\n");
}

}  // namespace
}  // namespace tq
