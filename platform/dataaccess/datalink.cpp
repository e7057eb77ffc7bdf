#include "platform/dataaccess/datalink.h"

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
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/providers.h"

namespace tq::db {

namespace {

constexpr const char16_t* kDataLinkSource = u"Data Link";

// A data link is a few hundred bytes; anything far larger is not one (a
// database named by mistake, say) and is not read into memory.
constexpr std::size_t kMaxDataLinkBytes = 1 << 20;

HRESULT DataLinkError(HRESULT hr, std::u16string description) {
    return ProviderError(hr, IID_IDataInitialize, kDataLinkSource, std::move(description));
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && (IsBlank(s.front()) || s.front() == u'\xFEFF')) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Reads a whole file; errno-style failure in err.
bool ReadFileBytes(const std::string& path, std::vector<unsigned char>& bytes, int& err, bool& tooLarge) {
    tooLarge = false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = errno;
        return false;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        err = EISDIR;
        return false;
    }
    unsigned char block[8192];
    while (true) {
        std::size_t got = std::fread(block, 1, sizeof block, f);
        bytes.insert(bytes.end(), block, block + got);
        if (bytes.size() > kMaxDataLinkBytes) {
            std::fclose(f);
            tooLarge = true;
            return false;
        }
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
    std::filesystem::path p(path);
    std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    const std::u16string wanted = Utf8ToUtf16(p.filename().string());
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::string found;
    int matches = 0;
    while (dirent* e = readdir(dir)) {
        if (IEquals(Utf8ToUtf16(e->d_name), wanted)) {
            found = (std::filesystem::path(folder) / e->d_name).string();
            ++matches;
        }
    }
    closedir(dir);
    return matches == 1 ? found : std::string();
}

// Strict UTF-8 check: the project's decoder turns every invalid byte into
// U+FFFD, so text that does not come back byte for byte was not valid.
bool IsValidUtf8(std::string_view bytes, std::size_t& badOffset) {
    const std::u16string text = Utf8ToUtf16(bytes);
    const std::string again = Utf16ToUtf8(text);
    if (again == bytes) return true;
    std::size_t i = 0;
    while (i < bytes.size() && i < again.size() && bytes[i] == again[i]) ++i;
    badOffset = i;
    return false;
}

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

std::string Absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

class DataInitialize final : public IDataInitialize {
  public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDataInitialize) {
            AddRef();
            *out = static_cast<IDataInitialize*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override {
        std::uint32_t n = count_.Drop();
        if (n == 0) delete this;
        return n;
    }

    HRESULT LoadStringFromStorage(const std::u16string& path, std::u16string& initString) override {
        initString.clear();
        std::u16string resolved;
        HRESULT hr = ReadDataLinkFileAt(path, initString, resolved);
        if (FAILED(hr)) return hr;
        baseFolder_ = Utf8ToUtf16(FolderOf(Absolute(Utf16ToUtf8(resolved))));
        linkPath_ = path;
        return S_OK;
    }

    HRESULT GetDataSource(const std::u16string& initString, ComPtr<IDataSource>& dataSource) override {
        dataSource = nullptr;
        InitProperties properties;
        std::u16string error;
        if (!ParseInitString(initString, properties, error)) {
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
    if (!ok && !tooLarge && err == ENOENT) {
        std::string other = FindIgnoringCase(narrow);
        if (!other.empty()) {
            narrow = other;
            resolved = Utf8ToUtf16(other);
            bytes.clear();
            ok = ReadFileBytes(narrow, bytes, err, tooLarge);
        }
    }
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
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        const bool bigEndian = p[0] == 0xFE;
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
        if (!IsValidUtf8(body, bad))
            return DataLinkError(
                HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                FormatW(u"The data link file '%ls' is neither UTF-16 with a byte order mark nor "
                        u"valid UTF-8 (invalid byte at offset %llu).",
                        path, static_cast<unsigned long long>(start + bad)));
        text = Utf8ToUtf16(body);
    }
    if (text.find(u'\0') != std::u16string::npos)
        return DataLinkError(
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
            FormatW(u"The data link file '%ls' holds NUL characters (UTF-16 text without its byte "
                    u"order mark?); it is not a data link.",
                    path));

    // Lines: "[oledb]" and other section lines, ";" comments and blank lines
    // are passed over; exactly one line is left, the initialisation string.
    int lineNumber = 0;
    int initLine = 0;
    std::u16string found;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", pos);
        if (end == std::u16string::npos) end = text.size();
        ++lineNumber;
        std::u16string_view line = Trim(std::u16string_view(text).substr(pos, end - pos));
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
    if (initLine == 0)
        return DataLinkError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                             FormatW(u"The data link file '%ls' holds no initialisation string.", path));
    initString = std::move(found);
    return S_OK;
}

// Value text as it can be written back into an initialisation string.
std::u16string QuoteValue(const std::u16string& value) {
    const bool needs = value.find_first_of(u";\"'") != std::u16string::npos ||
                       (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())));
    if (!needs) return value;
    const char16_t q = (value.find(u'"') != std::u16string::npos && value.find(u'\'') == std::u16string::npos)
                           ? u'\''
                           : u'"';
    std::u16string out(1, q);
    for (char16_t c : value) {
        if (c == q) out += q;
        out += c;
    }
    out += q;
    return out;
}

}  // namespace

std::optional<std::u16string> InitProperties::Get(std::u16string_view key) const {
    for (const auto& [k, v] : items_)
        if (IEquals(k, key)) return v;
    return std::nullopt;
}

void InitProperties::Set(std::u16string key, std::u16string value) {
    for (auto& [k, v] : items_) {
        if (IEquals(k, key)) {
            v = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(key), std::move(value));
}

namespace {

// A value may itself be a connection string ("Extended Properties" holds
// the ODBC one, with its own PWD): its secrets are masked too. A value that
// cannot be read that way but names a secret is masked as a whole.
std::u16string MaskedValue(const std::u16string& value) {
    if (value.find(u'=') == std::u16string::npos) return QuoteValue(value);
    InitProperties inner;
    std::u16string error;
    if (ParseInitString(value, inner, error)) {
        bool secret = false;
        for (const auto& [k, v] : inner.Items())
            secret |= IsSecretKey(k) || v.find(u'=') != std::u16string::npos;
        return secret ? QuoteValue(inner.ToMaskedString()) : QuoteValue(value);
    }
    std::u16string lower;
    for (char16_t c : value) lower += AsciiLower(c);
    if (lower.find(u"pwd") != std::u16string::npos || lower.find(u"password") != std::u16string::npos)
        return u"*****";
    return QuoteValue(value);
}

}  // namespace

std::u16string InitProperties::ToMaskedString() const {
    std::u16string out;
    for (const auto& [k, v] : items_) {
        if (!out.empty()) out += u';';
        out += k;
        out += u'=';
        out += IsSecretKey(k) ? std::u16string(u"*****") : MaskedValue(v);
    }
    return out;
}

bool IsSecretKey(std::u16string_view key) {
    // Also "Jet OLEDB:Database Password", "Jet OLEDB:New Database Password".
    std::u16string lower;
    for (char16_t c : key) lower += AsciiLower(c);
    return lower == u"pwd" || lower.find(u"password") != std::u16string::npos;
}

HRESULT ReadDataLinkFile(const std::u16string& path, std::u16string& initString) {
    std::u16string resolved;
    return DataInitialize::ReadDataLinkFileAt(path, initString, resolved);
}

bool ParseInitString(std::u16string_view s, InitProperties& properties, std::u16string& error) {
    properties = InitProperties();
    error.clear();
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Blanks and empty pairs between the pairs.
        while (i < n && (IsBlank(s[i]) || s[i] == u';')) ++i;
        if (i >= n) break;
        const std::size_t keyStart = i;
        while (i < n && s[i] != u'=' && s[i] != u';') ++i;
        const std::u16string key(Trim(s.substr(keyStart, i - keyStart)));
        if (i >= n || s[i] != u'=') {
            // Not echoed: a segment without "=" may be a password typed wrongly.
            error = FormatW(
                u"the pair that begins at position %llu has no '=' (it is not shown: it may hold "
                u"a password).",
                static_cast<unsigned long long>(keyStart + 1));
            return false;
        }
        if (key.empty()) {
            error = FormatW(u"a value without a key at position %llu.",
                            static_cast<unsigned long long>(keyStart + 1));
            return false;
        }
        ++i;  // '='
        while (i < n && IsBlank(s[i])) ++i;
        std::u16string value;
        if (i < n && (s[i] == u'"' || s[i] == u'\'')) {
            const char16_t q = s[i];
            const std::size_t quoteStart = i;
            ++i;
            bool closed = false;
            while (i < n) {
                if (s[i] == q) {
                    if (i + 1 < n && s[i + 1] == q) {
                        value += q;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += s[i++];
            }
            if (!closed) {
                error = FormatW(u"the quoted value that begins at position %llu has no closing quote.",
                                static_cast<unsigned long long>(quoteStart + 1));
                return false;
            }
            while (i < n && IsBlank(s[i])) ++i;
            if (i < n && s[i] != u';') {
                error = FormatW(u"unexpected text after a quoted value at position %llu.",
                                static_cast<unsigned long long>(i + 1));
                return false;
            }
        } else {
            const std::size_t valueStart = i;
            while (i < n && s[i] != u';') ++i;
            value.assign(Trim(s.substr(valueStart, i - valueStart)));
        }
        properties.Set(key, std::move(value));
        if (i < n) ++i;  // ';'
    }
    return true;
}

HRESULT CreateDataInitialize(ComPtr<IDataInitialize>& service) {
    service = ComPtr<IDataInitialize>(new DataInitialize());
    return S_OK;
}

}  // namespace tq::db
