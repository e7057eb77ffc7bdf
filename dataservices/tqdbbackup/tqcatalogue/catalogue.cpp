/*
 * Finds and reads the two text files of the workspace catalogue. CataloguePath chooses the
 * Broker.ini, ReadWorkspacesFolder takes the first WorkspacesFolder line from it, and
 * LoadWorkspaceCatalogue reads each WORKSPACE line of Workspaces.lst in that folder into a
 * name-sorted list. Both files are read line by line through ReadTextLine and split with
 * ReadField; failures are raised through TQComException with messages that name the file and each
 * place looked at.
 */
#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"

#include <algorithm>
#include <string_view>

#include "platform/crt/files.h"
#include "platform/crt/format.h"
#include "platform/crt/utf.h"

// Set by the build from its configuration folder.
#ifndef TQ_SYSTEM_CATALOGUE
#define TQ_SYSTEM_CATALOGUE "/etc/tq/Broker.ini"
#endif

namespace tq {

namespace {

bool IsBlank(char16_t c) {
    // A carriage return is not a blank, so it stays part of an unquoted field.
    return c == u' ' || c == u'\t' || c == u'\n';
}

std::size_t SkipBlanks(std::u16string_view line, std::size_t pos) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    return pos;
}

// A field after optional blanks: quoted with '"' or '\'' (to the same quote,
// or the end of the line), else up to the next blank. pos moves past it.
std::u16string ReadField(std::u16string_view line, std::size_t& pos) {
    pos = SkipBlanks(line, pos);
    if (pos >= line.size()) return {};
    const char16_t first = line[pos];
    std::size_t end;
    if (first == u'"' || first == u'\'') {
        ++pos;
        // Example: for the line "My Work" data/w1 ending in a line feed, the first call returns My
        // Work and leaves pos after the closing quote; the next returns data/w1, stopping at the
        // line feed.
        end = line.find(first, pos);
        if (end == std::u16string_view::npos) end = line.size();
        std::u16string value(line.substr(pos, end - pos));
        // A missing closing quote runs to the end of the line, final line
        // feed excluded.
        if (end == line.size() && !value.empty() && value.back() == u'\n') value.pop_back();
        // pos moves past the closing quote only when there is one.
        pos = end < line.size() ? end + 1 : end;
        return value;
    }
    end = pos;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    std::u16string value(line.substr(pos, end - pos));
    pos = end;
    return value;
}

// Does line begin, after blanks, with key (case ignored)? pos: just after it.
bool StartsWithKey(std::u16string_view line, std::u16string_view key, std::size_t& pos) {
    pos = SkipBlanks(line, 0);
    // The size test comes first so substr never runs past the line; only a prefix is compared, so
    // callers check what follows the key.
    if (line.size() - pos < key.size() || !IEquals(line.substr(pos, key.size()), key)) return false;
    pos += key.size();
    return true;
}

// Values written on Windows separate folders with "\".
std::u16string WithSlashes(std::u16string value) {
    std::replace(value.begin(), value.end(), u'\\', u'/');
    return value;
}

// lookedAtFirst: a place looked at before path, where no file was either.
std::u16string OpenFailure(const char16_t* file, const std::u16string& path,
                           const std::u16string& lookedAtFirst = {}) {
    // With lookedAtFirst given, the message lists it first and then path, each on a line of its
    // own.
    const std::u16string where = lookedAtFirst.empty() ? path : lookedAtFirst + u"\nor at location\n" + path;
    return std::u16string(u"Unable to open ") + file + u" file at location\n" + where +
           u"\nMake sure that the file is available before trying to continue.";
}

bool NameLess(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
        // Only ASCII A to Z are folded to lower case; other characters compare by their UTF-16
        // value.
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        return lower(x) < lower(y);
    });
}

}  // namespace

// Reads in blocks of 1024 units and appends until a block ends with a line feed, so a longer line
// is joined from several reads; a last line without a line feed is still returned.
bool ReadTextLine(Utf8TextReader& file, std::u16string& line) {
    line.clear();
    char16_t block[1024];
    for (;;) {
        const std::size_t n = file.ReadLine(block, std::size(block));
        line.append(block, n);
        if (n == 0 || block[n - 1] == u'\n' || file.Eof() || file.Error()) break;
    }
    return !line.empty() && !file.Error();
}

std::u16string ProgramFolder() {
    std::u16string path;
    // A non-zero result is a failure and gives empty text, as does a path without "/".
    if (GetModuleFilePath(path) != 0) return {};
    const std::size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::u16string SystemCataloguePath() {
    return Widen(TQ_SYSTEM_CATALOGUE);
}

std::u16string CataloguePath(const std::u16string& programFolder, const std::u16string& systemCatalogue) {
    const std::u16string beside = programFolder + u"/Broker.ini";
    // The file beside the program wins when it exists; it is also returned, though missing, when
    // no system path is given, so the open failure names it.
    return FileExists(beside) || systemCatalogue.empty() ? beside : systemCatalogue;
}

namespace {

std::u16string ReadWorkspacesFolder(const std::u16string& path, const std::u16string& lookedAtFirst) {
    TQComException ex(nullptr, 0);
    std::u16string result;
    const std::size_t slash = path.rfind(u'/');
    // The folder of the ini file itself, or "." when path has no "/"; relative values are taken
    // from here, not from the program's folder.
    const std::u16string programFolder = slash == std::u16string::npos ? u"." : path.substr(0, slash);
    RunRaising(ex, TQ_HERE, [&] {
        Utf8TextReader file;
        if (file.Open(path) != 0)
            ex.ThrowAtHrText(TQ_HERE, E_FAIL, OpenFailure(u"broker.ini", path, lookedAtFirst));
        std::u16string line;
        while (ReadTextLine(file, line)) {
            std::size_t pos = 0;
            // Lines with other keys, and lines where the key is not followed by "=", are skipped;
            // the first line that passes wins.
            if (!StartsWithKey(line, u"WorkspacesFolder", pos)) continue;
            pos = SkipBlanks(line, pos);
            if (pos >= line.size() || line[pos] != u'=') continue;
            ++pos;
            std::u16string value = ReadField(line, pos);
            // The length is checked before any change to the value, so the limit counts the
            // characters as written in the file.
            if (value.size() > kMaxBrokerValue)
                ex.ThrowAtHr(TQ_HERE, E_FAIL,
                             u"The WorkspacesFolder value in %ls is longer than %ld characters.\nShorten "
                             u"the path before trying to continue.",
                             path, static_cast<long>(kMaxBrokerValue));
            value = WithSlashes(std::move(value));
            // Example: with path /opt/tq/Broker.ini, the value .\data becomes ./data and then
            // /opt/tq/./data. An empty value counts as found and is returned empty.
            if (!value.empty() && value.front() == u'.') value = programFolder + u"/" + value;
            result = std::move(value);
            return;
        }
    });
    return result;
}

}  // namespace

std::u16string GetWorkspacesFolder(const std::u16string& programFolder,
                                   const std::u16string& systemCatalogue) {
    const std::u16string path = CataloguePath(programFolder, systemCatalogue);
    const std::u16string beside = programFolder + u"/Broker.ini";
    // The file beside the program is named as looked at first only when CataloguePath passed over
    // it for the system file.
    return ReadWorkspacesFolder(path, path == beside ? std::u16string() : beside);
}

std::u16string GetWorkspacesFolderFromFile(const std::u16string& path) {
    return ReadWorkspacesFolder(path, {});
}

void LoadWorkspaceCatalogue(TQComException& ex, const std::u16string& workspacesFolder,
                            std::vector<CatalogueEntry>& entries) {
    // entries is emptied first; when a later step raises, it holds the entries read so far.
    entries.clear();
    if (workspacesFolder.empty())
        ex.ThrowHr(E_FAIL,
                   u"Unable read the workspace.lst file directory path from the broker.ini file.\nCheck that "
                   u"the key 'WorkspacesFolder=' contains a valid path to the file.");
    const std::u16string path = workspacesFolder + u"/Workspaces.lst";
    Utf8TextReader file;
    if (file.Open(path) != 0) ex.ThrowHrText(E_FAIL, OpenFailure(u"Workspaces.lst", path));
    ex.Step(u"Reading workspace information");
    std::u16string line;
    while (ReadTextLine(file, line)) {
        std::size_t pos = 0;
        if (!StartsWithKey(line, u"WORKSPACE", pos)) continue;
        CatalogueEntry entry;
        // The name and the relative folder are the first two fields after the key; anything after
        // them is ignored.
        entry.name = ReadField(line, pos);
        const std::u16string relative = WithSlashes(ReadField(line, pos));
        entry.folder = PathAppend(workspacesFolder, relative);
        // Both limits are checked after joining, so kMaxCataloguePath applies to the full folder;
        // the message shows at most 40 characters of the name.
        if (entry.name.size() > kMaxCatalogueName || entry.folder.size() > kMaxCataloguePath)
            ex.ThrowHr(E_FAIL,
                       u"The workspace entry '%ls' in %ls is too long: names are limited to %ld characters "
                       u"and folders to %ld.",
                       VisibleText(std::u16string_view(entry.name).substr(0, 40)), path,
                       static_cast<long>(kMaxCatalogueName), static_cast<long>(kMaxCataloguePath));
        // Where a sorted list puts the name; the folder goes to the same place.
        auto at = std::upper_bound(
            entries.begin(), entries.end(), entry,
            [](const CatalogueEntry& a, const CatalogueEntry& b) { return NameLess(a.name, b.name); });
        // upper_bound goes past every equal name, so names equal without regard to case keep their
        // file order.
        entries.insert(at, std::move(entry));
    }
    if (entries.empty())
        ex.ThrowHr(
            E_FAIL,
            u"No workspaces were found in the Workspace.lst file.\nMake sure that there are some valid "
            u"workspace references before trying to continue");
}

std::u16string ProposedBackupFile(const CatalogueEntry& entry) {
    // Example: folder /w/a and name Sales give /w/a/Sales.tqbkp; the name is used as it stands.
    return entry.folder + u"/" + entry.name + u".tqbkp";
}

}  // namespace tq
