// The data-link service: reads data-link files ("Workspace.udl") and makes
// the data source their initialisation string names.
#include "platform/dataaccess/datalinkfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/datalink.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/keyvaluetext.h"
#include "platform/dataaccess/providers.h"

namespace tq::db {

namespace {

// Source named in every error record this service sets.
constexpr const char16_t* kDataLinkSource = u"Data Link";

// A data link is a few hundred bytes; anything far larger is not one (a
// database named by mistake, say) and is not read into memory.
constexpr std::size_t kMaxDataLinkBytes = 1 << 20;

// Every failure of the service is reported against IID_IDataInitialize, with the data link as
// Source.
HRESULT DataLinkError(HRESULT hr, std::u16string description) {
    return ProviderError(hr, IID_IDataInitialize, kDataLinkSource, std::move(description));
}

// Reads a whole file; errno-style failure in err.
bool ReadFileBytes(const std::string& path, std::vector<unsigned char>& bytes, int& err, bool& tooLarge) {
    // tooLarge is reset so the caller sees only this call's outcome; err is left untouched when
    // the file proves too large.
    tooLarge = false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = errno;
        return false;
    }
    struct stat st {};
    // fopen may succeed on a folder, so a folder is caught here and reported as EISDIR rather than
    // as a read error.
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        err = EISDIR;
        return false;
    }
    unsigned char block[8192];
    while (true) {
        std::size_t got = std::fread(block, 1, sizeof block, f);
        bytes.insert(bytes.end(), block, block + got);
        // The limit is checked after each block, so at most kMaxDataLinkBytes plus one block is
        // held before reading stops.
        if (bytes.size() > kMaxDataLinkBytes) {
            std::fclose(f);
            tooLarge = true;
            return false;
        }
        // A short block means end of file or an error; ferror below tells which.
        if (got < sizeof block) break;
    }
    const bool failed = std::ferror(f) != 0;
    err = failed ? EIO : 0;
    std::fclose(f);
    return !failed;
}

// On a case-sensitive file system a workspace copied from Windows may carry
// "workspace.UDL" where the engine asks for "Workspace.udl": when the exact
// name is missing, a single file whose name differs only in letter case is
// taken instead.
std::string FindIgnoringCase(const std::string& path) {
    // A path without a folder is searched in the current folder.
    std::filesystem::path p(path);
    std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    const std::u16string wanted = Utf8ToUtf16(p.filename().string());
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::string found;
    int matches = 0;
    while (dirent* e = readdir(dir)) {
        // Names are compared as UTF-16 with case ignored; this runs only once the exact name was
        // not found, so any match differs from it only in case.
        if (IEquals(Utf8ToUtf16(e->d_name), wanted)) {
            found = (std::filesystem::path(folder) / e->d_name).string();
            ++matches;
        }
    }
    closedir(dir);
    // Two candidates, such as workspace.UDL and WORKSPACE.udl, are ambiguous, so none is taken and
    // the caller reports the named file as missing.
    return matches == 1 ? found : std::string();
}

// Strict UTF-8 check: the project's decoder turns every invalid byte into
// U+FFFD, so text that does not come back byte for byte was not valid.
bool IsValidUtf8(std::string_view bytes, std::size_t& badOffset) {
    // Round-trips through UTF-16. On a mismatch, badOffset is the first byte where the two differ:
    // "ab\xFF" comes back as "ab" followed by the three bytes of U+FFFD, so badOffset is 2.
    const std::u16string text = Utf8ToUtf16(bytes);
    const std::string again = Utf16ToUtf8(text);
    if (again == bytes) return true;
    std::size_t i = 0;
    while (i < bytes.size() && i < again.size() && bytes[i] == again[i]) ++i;
    badOffset = i;
    return false;
}

// size is halved, so a trailing odd byte would be ignored; the caller checks for it. With
// bigEndian the first byte of each pair is the high one: 0x00 0x41 gives U+0041, and so does the
// little-endian pair 0x41 0x00.
std::u16string DecodeUtf16(const unsigned char* p, std::size_t size, bool bigEndian) {
    std::u16string out(size / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned lo = p[2 * i + (bigEndian ? 1 : 0)];
        const unsigned hi = p[2 * i + (bigEndian ? 0 : 1)];
        out[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    return out;
}

std::string FolderOf(const std::string& absolutePath) {
    return std::filesystem::path(absolutePath).parent_path().string();
}

// On error the path is returned as given; otherwise it is made absolute and lexically normalised,
// so "a/../b.udl" becomes b.udl in the current folder.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

// Reference-counted data-link service. It remembers the folder and path of the last file loaded,
// so GetDataSource can resolve relative files against that folder and name the file in a parse
// error.
class DataInitialize final : public IDataInitialize {
  public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        return AnswerInterface(static_cast<IDataInitialize*>(this),
                               iid == IID_IUnknown || iid == IID_IDataInitialize, out);
    }
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override {
        return count_.Release([this] { delete this; });
    }

    // The base folder comes from resolved rather than path, so a file found by the
    // case-insensitive search sets the folder it really lives in; both members change only after a
    // successful read.
    HRESULT LoadStringFromStorage(const std::u16string& path, std::u16string& initString) override {
        initString.clear();
        std::u16string resolved;
        HRESULT hr = ReadDataLinkFileAt(path, initString, resolved);
        if (FAILED(hr)) return hr;
        baseFolder_ = Utf8ToUtf16(FolderOf(Absolute(Utf16ToUtf8(resolved))));
        linkPath_ = path;
        return S_OK;
    }

    // An empty string parses without error but names no provider, so it is refused here before any
    // backend sees it.
    HRESULT GetDataSource(const std::u16string& initString, ComPtr<IDataSource>& dataSource) override {
        dataSource = nullptr;
        InitProperties properties;
        std::u16string error;
        if (!ParseInitString(initString, properties, error)) {
            // Names the last file loaded, when there is one, in the parse message.
            std::u16string where = linkPath_.empty() ? std::u16string() : FormatW(u" of '%ls'", linkPath_);
            return DataLinkError(E_INVALIDARG,
                                 FormatW(u"The initialisation string%ls cannot be read: %ls", where, error));
        }
        if (properties.Items().empty())
            return DataLinkError(E_INVALIDARG, u"The initialisation string is empty: it names no provider.");
        return CreateDataSourceForProperties(properties, baseFolder_, dataSource);
    }

    static HRESULT ReadDataLinkFileAt(const std::u16string& path, std::u16string& initString,
                                      std::u16string& resolved);

  private:
    ~DataInitialize() = default;
    RefCount count_;
    std::u16string baseFolder_;
    std::u16string linkPath_;
};

// resolved starts as path and changes only when the case-insensitive search finds another file.
HRESULT DataInitialize::ReadDataLinkFileAt(const std::u16string& path, std::u16string& initString,
                                           std::u16string& resolved) {
    initString.clear();
    resolved = path;
    if (path.empty()) return DataLinkError(E_INVALIDARG, u"No data link file was named.");
    std::string narrow = Utf16ToUtf8(path);
    std::vector<unsigned char> bytes;
    int err = 0;
    bool tooLarge = false;
    bool ok = ReadFileBytes(narrow, bytes, err, tooLarge);
    // The case-insensitive search runs only for a missing file, never for a folder, a read error
    // or an oversized file.
    if (!ok && !tooLarge && err == ENOENT) {
        std::string other = FindIgnoringCase(narrow);
        if (!other.empty()) {
            narrow = other;
            resolved = Utf8ToUtf16(other);
            // bytes is emptied before the second read so it holds that file alone.
            bytes.clear();
            ok = ReadFileBytes(narrow, bytes, err, tooLarge);
        }
    }
    // Size is checked before err because err is not set when the file is too large.
    if (tooLarge)
        return DataLinkError(
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
            FormatW(u"The data link file '%ls' is larger than 1 MB; it is not a data link.", path));
    if (!ok) {
        if (err == ENOENT)
            return DataLinkError(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                                 FormatW(u"The data link file '%ls' does not exist.", path));
        if (err == EISDIR)
            return DataLinkError(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                                 FormatW(u"The data link file '%ls' is a folder.", path));
        return DataLinkError(HresultFromErrno(err), FormatW(u"The data link file '%ls' cannot be read: %hs.",
                                                            path, std::strerror(err)));
    }

    std::u16string text;
    const unsigned char* p = bytes.data();
    const std::size_t n = bytes.size();
    // A UTF-16 byte order mark fixes the byte order; without one the file must be UTF-8, and a
    // UTF-8 byte order mark is skipped.
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        const bool bigEndian = p[0] == 0xFE;
        // After the mark the body must be whole 16-bit units: a 9-byte file leaves 7 bytes and is
        // refused.
        if ((n - 2) % 2 != 0)
            return DataLinkError(
                HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                FormatW(u"The data link file '%ls' begins with a UTF-16 byte order mark but holds "
                        u"an odd number of bytes; it is damaged.",
                        path));
        text = DecodeUtf16(p + 2, n - 2, bigEndian);
    } else {
        std::size_t start = (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) ? 3 : 0;
        std::string_view body(reinterpret_cast<const char*>(p) + start, n - start);
        std::size_t bad = 0;
        // The reported offset adds start, so it counts from the beginning of the file, the byte
        // order mark included.
        if (!IsValidUtf8(body, bad))
            return DataLinkError(
                HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                FormatW(u"The data link file '%ls' is neither UTF-16 with a byte order mark nor "
                        u"valid UTF-8 (invalid byte at offset %llu).",
                        path, static_cast<unsigned long long>(start + bad)));
        text = Utf8ToUtf16(body);
    }
    // UTF-16 text without a mark reads as UTF-8 with NUL bytes in it, so any NUL means the file is
    // not a data link.
    if (text.find(u'\0') != std::u16string::npos)
        return DataLinkError(
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
            FormatW(u"The data link file '%ls' holds NUL characters (UTF-16 text without its byte "
                    u"order mark?); it is not a data link.",
                    path));

    // Lines: "[oledb]" and other section lines, ";" comments and blank lines
    // are passed over; exactly one line is left, the initialisation string.
    int lineNumber = 0;
    // initLine is the 1-based number of the line taken, or 0 while none has been found.
    int initLine = 0;
    std::u16string found;
    std::size_t pos = 0;
    // pos may equal text.size(), so an empty file or a trailing line break gives one last empty
    // line, which is passed over.
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", pos);
        if (end == std::u16string::npos) end = text.size();
        ++lineNumber;
        // A line of the file is read as its keys and values are: blanks and a
        // byte order mark in front dropped.
        std::u16string_view line = TrimKeyValueBlanks(std::u16string_view(text).substr(pos, end - pos), true);
        // Only the first character decides: a line that starts with ';' or '[' is skipped, and any
        // other non-blank line is the initialisation string.
        if (!line.empty() && line.front() != u';' && line.front() != u'[') {
            if (initLine != 0)
                return DataLinkError(
                    HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                    FormatW(u"The data link file '%ls' holds more than one initialisation string "
                            u"(lines %d and %d).",
                            path, initLine, lineNumber));
            initLine = lineNumber;
            found.assign(line);
        }
        if (end == text.size()) break;
        pos = end + ((text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1);
    }
    // A file that holds only sections, comments and blank lines is refused.
    if (initLine == 0)
        return DataLinkError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                             FormatW(u"The data link file '%ls' holds no initialisation string.", path));
    initString = std::move(found);
    return S_OK;
}

}  // namespace

// Uses the same reader as the service but keeps no base folder.
HRESULT ReadDataLinkFile(const std::u16string& path, std::u16string& initString) {
    std::u16string resolved;
    return DataInitialize::ReadDataLinkFileAt(path, initString, resolved);
}

// Each call makes a new service with its own base folder and link path.
HRESULT CreateDataInitialize(ComPtr<IDataInitialize>& service) {
    service = ComPtr<IDataInitialize>(new DataInitialize());
    return S_OK;
}

}  // namespace tq::db
