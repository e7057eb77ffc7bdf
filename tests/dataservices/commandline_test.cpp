/*
 * Checks the backup tool's command-line helpers against tables of input lines and expected
 * results. ReadOptions pulls values for a fixed list of keys, and ReadYesNo maps a value to YesNo.
 * CheckOptions names the first argument a command does not accept, and FindNextSwitch finds
 * switches outside quotes. CheckArguments and RebuildCommandLine test whether argv can be joined
 * into one quoted line. A failing row prints its line, narrowed, beside the mismatch.
 */
#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"

#include <gtest/gtest.h>

#include "platform/crt/utf.h"

namespace tq {
namespace {

// Keys are matched with their trailing space, and ReadOptions returns values in key order, so v[0]
// is the workspace, v[1] the backup file and v[2] the warning flag; the fourth key is passed but
// its value is never checked here.
const std::vector<std::u16string_view> kRestoreKeys = {u"WorkspaceLocation ", u"BackupFileLocation ",
                                                       u"IgnoreRestoreWarning ", u"IgnoreIf12TablesExist "};

// The rows fix the parsing rules: a switch starts with / or - and matches without regard to case,
// a quoted value keeps its spaces, an unclosed quote runs to the end of the line, and the last
// repeat of a key wins, so "/WorkspaceLocation C:\a /WorkspaceLocation C:\b" reads C:\b.
TEST(CommandLine, OptionValues) {
    struct Case {
        std::u16string line;
        std::u16string workspace, file, ignoreWarning;
    } cases[] = {
        {uR"(/Backup /WorkspaceLocation "C:\Work Spaces\Plant 1" /BackupFileLocation C:\b\plant1.tqbkp)",
         uR"(C:\Work Spaces\Plant 1)", uR"(C:\b\plant1.tqbkp)", u""},
        {uR"(/Backup /BackupFileLocation b.tqbkp /WorkspaceLocation ws)", u"ws", u"b.tqbkp", u""},
        {u"/Backup /WorkspaceLocation /home/u/ws /BackupFileLocation /tmp/out/b.tqbkp", u"/home/u/ws",
         u"/tmp/out/b.tqbkp", u""},
        {uR"(/Backup /WorkspaceLocation:C:\x)", u"", u"", u""},
        {u"/Backup /WorkspaceLocation", u"", u"", u""},
        {uR"(/Backup /workspacelocation C:\x)", uR"(C:\x)", u"", u""},
        {uR"(-Restore -WORKSPACELOCATION 'C:\x y')", uR"(C:\x y)", u"", u""},
        {uR"(/Restore /WorkspaceLocation "C:\open ended /BackupFileLocation f)",
         uR"(C:\open ended /BackupFileLocation f)", u"", u""},
        {uR"(/Restore /WorkspaceLocation C:\a /WorkspaceLocation C:\b)", uR"(C:\b)", u"", u""},
        {u"/Restore /WorkspaceLocation \"it's\" /BackupFileLocation 'say \"x\"'", u"it's", u"say \"x\"", u""},
        {u"/Restore /IgnoreRestoreWarning \"\" /WorkspaceLocation w", u"w", u"", u""},
        {u"/Restore /IgnoreRestoreWarning \tTRUE\t/BackupFileLocation f", u"", u"f", u"TRUE"},
        // The key includes its trailing space: a tab after the name does not match.
        {u"/Restore /BackupFileLocation\tf", u"", u"", u""},
        {u"\"/quoted/program path\" /Restore /WorkspaceLocation w", u"w", u"", u""},
        // An option directly followed by another switch has no value...
        {u"/Restore /BackupFileLocation /IgnoreRestoreWarning True", u"", u"", u"True"},
        {u"/Restore /WorkspaceLocation -restore /BackupFileLocation --version", u"", u"", u""},
        {u"/Restore /BackupFileLocation /h", u"", u"", u""},
        // ...but a path that only looks like one, or is quoted, is a value.
        {u"/Restore /BackupFileLocation /Restore.tqbkp", u"", u"/Restore.tqbkp", u""},
        {u"/Restore /BackupFileLocation \"/Restore\"", u"", u"/Restore", u""},
        {u"/Restore /WorkspaceLocation /srv/ws", u"/srv/ws", u"", u""},
    };
    for (const Case& c : cases) {
        // Indexing v[0] to v[2] for every row expects an entry for each key, empty when the key is
        // absent, rather than a shorter vector.
        std::vector<std::u16string> v = ReadOptions(c.line, kRestoreKeys);
        EXPECT_EQ(v[0], c.workspace) << Narrow(c.line);
        EXPECT_EQ(v[1], c.file) << Narrow(c.line);
        EXPECT_EQ(v[2], c.ignoreWarning) << Narrow(c.line);
    }
}

// A 5000-character value must come back whole, so values may not be cut at any fixed buffer size.
TEST(CommandLine, LongValuesAreReadWhole) {
    std::u16string longPath(5000, u'p');
    std::vector<std::u16string> v = ReadOptions(u"/Backup /WorkspaceLocation " + longPath, kRestoreKeys);
    EXPECT_EQ(v[0], longPath);
}

// Case is ignored but spelling is exact: "TRUE" and "yes" read Yes and an empty value reads No,
// while a trailing space, "y", "On" or the leading zero in "01" read Invalid.
TEST(CommandLine, YesNoValues) {
    struct Case {
        std::u16string value;
        YesNo read;
    } cases[] = {
        {u"True", YesNo::Yes},       {u"yes", YesNo::Yes},   {u"1", YesNo::Yes},     {u"TRUE", YesNo::Yes},
        {u"False", YesNo::No},       {u"NO", YesNo::No},     {u"0", YesNo::No},      {u"", YesNo::No},
        {u"false ", YesNo::Invalid}, {u"y", YesNo::Invalid}, {u"2", YesNo::Invalid}, {u"On", YesNo::Invalid},
        {u"01", YesNo::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadYesNo(c.value), c.read) << Narrow(c.value);
}

// Every argument is the command, a switch the command takes or its value;
// the first one that is not is named, with a near switch when there is one.
TEST(CommandLine, ArgumentsTheCommandDoesNotTake) {
    // A rule given only its key lets the value be left out, as a bare "/BackupFileLocation" at the
    // line's end passes; YesNo also allows no value, and Required refuses a missing, empty or
    // switch-like value.
    const std::vector<OptionRule> rules = {{u"WorkspaceLocation "},
                                           {u"BackupFileLocation "},
                                           {u"ReplaceExistingFile ", OptionValue::YesNo},
                                           {u"Keep ", OptionValue::Required}};
    const struct {
        std::u16string line;
        const char* problem;  // empty: fine
    } cases[] = {
        {u"/Backup /WorkspaceLocation /srv/ws /BackupFileLocation \"/b/my backup.tqbkp\"", ""},
        {u"/BackupNow -workspacelocation 'a b' /BackupFileLocation", ""},
        {u"/Backup /ReplaceExistingFile /WorkspaceLocation w /ReplaceExistingFile no", ""},
        {u"/Backup /WorkspaceLocation \"never closed /Keep", ""},
        {u"/Backup /BackupFileLocation /b/my backup.tqbkp", "unexpected argument 'backup.tqbkp'"},
        {u"stray /Backup", "unexpected argument 'stray'"},
        {u"/Backup /WorkspaceLocaton w",
         "unknown switch '/WorkspaceLocaton'; did you mean /WorkspaceLocation?"},
        {u"/Backup --keep 3", "unknown switch '--keep'; did you mean /Keep?"},
        {u"/Backup -q", "unknown switch '-q'"},
        {u"/Backup --json", "unknown switch '--json'"},
        {u"/Backup /Restore", "this command does not take '/Restore'"},
        {u"/Backup /WorkspaceLocation:w", "unknown switch '/WorkspaceLocation:w'"},
        {u"/Backup /Keep", "/Keep needs a value"},
        {u"/Backup /Keep \"\"", "/Keep needs a value"},
        {u"/Backup /Keep /WorkspaceLocation w", "/Keep needs a value"},
        {u"/Backup /ReplaceExistingFile Nope", "/ReplaceExistingFile 'Nope' is neither yes nor no"},
        {u"/Backup /ReplaceExistingFile 'True ' /ReplaceExistingFile True",
         "/ReplaceExistingFile 'True ' is neither"},
        {u"/Backup /Evil\u202Etxt", "unknown switch '/Evil\\u202etxt'"},
    };
    for (const auto& c : cases) {
        const std::string problem = CheckOptions(c.line, rules);
        // Only the start of a message is fixed, since rfind at position 0 is a prefix match; the
        // suggestion and the escaped character are still checked. A later valid
        // /ReplaceExistingFile does not hide an earlier bad one.
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "") << Narrow(c.line);
        else
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << Narrow(c.line) << " -> " << problem;
    }
    // SuggestCommand offers a near command name, as "Bakup" gives "Backup", and an empty string
    // when none is close.
    EXPECT_EQ(SuggestCommand(u"Bakup"), u"Backup");
    EXPECT_EQ(SuggestCommand(u"BackupAl"), u"BackupAll");
    EXPECT_EQ(SuggestCommand(u"Frobnicate"), u"");
}

// FindNextSwitch returns the index just past the switch sign, skipping quoted spans: in the
// program-path line the quotes span 0 to 23 and '-' sits at 25, so the result is 26. An unclosed
// quote hides every later switch, giving kNoSwitch.
TEST(CommandLine, FindNextSwitch) {
    EXPECT_EQ(FindNextSwitch(u"", 0), kNoSwitch);
    EXPECT_EQ(FindNextSwitch(u"plain words only", 0), kNoSwitch);
    EXPECT_EQ(FindNextSwitch(u"\"C:\\Program Files\\x.exe\" -Backup", 0), 26u);
    EXPECT_EQ(FindNextSwitch(u"'a -b' /c", 0), 8u);
    EXPECT_EQ(FindNextSwitch(u"\"never closed -x", 0), kNoSwitch);
}

// CheckArguments refuses an argument a single line cannot carry: one holding both ' and ", or
// bytes that are not valid UTF-8, including a lead byte with its sequence cut short.
TEST(CommandLine, ArgumentsTheLineCannotCarry) {
    const struct {
        std::vector<const char*> args;
        const char* why;  // empty: fine
    } cases[] = {
        {{"/Backup", "/BackupFileLocation", "a'b\"c.tqbkp"}, "argument 3 holds both quote characters"},
        {{"/Backup", "/BackupFileLocation", "b\xff"}, "argument 3 is not valid UTF-8"},
        {{"/Backup", "/BackupFileLocation", "\xc3"}, "argument 3 is not valid UTF-8"},
        {{"/Backup", "/WorkspaceLocation", "caf\xc3\xa9 \xe2\x82\xac", "/BackupFileLocation", "it's"}, ""},
        {{"/Backup", "/BackupFileLocation", "say \"x\""}, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"tqdbbackup"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Arguments are numbered by their argv index, so the value after "/BackupFileLocation" is
        // argument 3; the expected reason only has to appear somewhere in the message.
        const std::string why = CheckArguments(static_cast<int>(argv.size()), argv.data());
        if (*c.why == '\0')
            EXPECT_EQ(why, "") << c.args.back();
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// argv[0] is dropped and the rest are joined by single spaces: an empty argument or one holding a
// space or ' is wrapped in double quotes, one holding " in single quotes, so a"b becomes 'a"b'
// while /Backup stays bare.
TEST(CommandLine, RebuiltFromArguments) {
    const char* argv[] = {"tqdbbackup", "/Backup", "/WorkspaceLocation", "/home/u/my ws", "", "it's", "a\"b"};
    EXPECT_EQ(RebuildCommandLine(7, argv),
              u"/Backup /WorkspaceLocation \"/home/u/my ws\" \"\" \"it's\" 'a\"b'");
}

}  // namespace
}  // namespace tq
