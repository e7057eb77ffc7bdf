/*
 * Writes and reads the .sha256 file kept beside a backup, as one line in the format of sha256sum.
 * ChecksumLine builds the line, PendingChecksumFile::Create writes and syncs it through file_, and
 * Commit finishes it after the backup. ReadChecksumFile reads the file back and picks the backup's
 * digest. Names are compared by the last component of the native path.
 */
#include "platform/crt/checksumfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/crt/files.h"

namespace tq {

namespace {

constexpr std::size_t kDigestDigits = 64;
// A checksum file of ours is one short line; a file much longer is none.
constexpr std::size_t kMostBytes = 64 * 1024;

std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// One line of sha256sum's output: the digest and the name, unescaped.
bool ParseLine(std::string_view line, std::string& hex, std::string& name) {
    // A leading backslash marks a line whose name holds escapes; only then are escapes in the name
    // decoded.
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.remove_prefix(1);
    // Needs 64 digits and two separator characters at least; a line of exactly 66 still fails
    // below for its empty name.
    if (line.size() < kDigestDigits + 2) return false;
    for (std::size_t i = 0; i < kDigestDigits; ++i)
        if (!IsHexDigit(line[i])) return false;
    // Two blanks (text mode) or a blank and an asterisk (binary mode).
    if (line[kDigestDigits] != ' ' || (line[kDigestDigits + 1] != ' ' && line[kDigestDigits + 1] != '*'))
        return false;
    hex.clear();
    for (std::size_t i = 0; i < kDigestDigits; ++i)
        hex.push_back(line[i] >= 'A' && line[i] <= 'F' ? static_cast<char>(line[i] - 'A' + 'a') : line[i]);
    name.clear();
    for (std::size_t i = kDigestDigits + 2; i < line.size(); ++i) {
        if (!escaped || line[i] != '\\') {
            name.push_back(line[i]);
            continue;
        }
        // A backslash that ends the line makes it invalid, and so does any escape other than
        // backslash, n and r.
        if (++i == line.size()) return false;
        switch (line[i]) {
            case '\\':
                name.push_back('\\');
                break;
            case 'n':
                name.push_back('\n');
                break;
            case 'r':
                name.push_back('\r');
                break;
            default:
                return false;
        }
    }
    return !name.empty();
}

}  // namespace

std::u16string ChecksumFilePath(std::u16string_view backupPath) {
    return std::u16string(backupPath) + u".sha256";
}

std::string ChecksumLine(std::string_view hexDigest, std::string_view baseName) {
    // Escaping applies only when the name holds a backslash, newline or carriage return. A name
    // with a newline in it gives a line that starts with a backslash and holds a backslash and n
    // in the newline's place; other names are written as they are.
    const bool escape = baseName.find_first_of("\\\n\r") != std::string_view::npos;
    std::string line;
    if (escape) line.push_back('\\');
    line.append(hexDigest);
    line.append("  ");
    for (char c : baseName) {
        if (escape && c == '\\')
            line.append("\\\\");
        else if (escape && c == '\n')
            line.append("\\n");
        else if (escape && c == '\r')
            line.append("\\r");
        else
            line.push_back(c);
    }
    line.push_back('\n');
    return line;
}

int PendingChecksumFile::Create(std::u16string_view backupPath, std::string_view hexDigest) {
    std::string native;
    if (int err = ToNativePath(backupPath, native)) return err;
    if (int err = file_.Create(ChecksumFilePath(backupPath))) return err;
    if (int err = WriteAll(file_.Fd(), ChecksumLine(hexDigest, BaseName(native)))) {
        file_.Discard();
        return err;
    }
    // On disk now: the commit that follows the backup's only renames it.
    if (::fsync(file_.Fd()) != 0 && errno != EINVAL) {
        const int err = errno;
        file_.Discard();
        return err;
    }
    return 0;
}

int PendingChecksumFile::Commit() {
    return file_.Commit();
}

ChecksumFileContent ReadChecksumFile(std::u16string_view backupPath) {
    ChecksumFileContent result;
    std::string native, nativeBackup;
    const std::u16string path = ChecksumFilePath(backupPath);
    if (ToNativePath(path, native) != 0 || ToNativePath(backupPath, nativeBackup) != 0) return result;
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO.
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing checksum file gives the default result, with no problem set.
        if (errno == ENOENT) return result;
        result.status = ChecksumFileContent::Status::Unreadable;
        result.problem = std::strerror(errno);
        return result;
    }
    std::string text;
    std::vector<char> buffer(16 * 1024);
    int err = 0;
    // Reading stops once more than 64 KiB is held, so an oversized file costs at most one extra 16
    // KiB read before it is rejected.
    while (text.size() <= kMostBytes) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Every return from here on is Unreadable with a problem text, except the Found at the end.
    result.status = ChecksumFileContent::Status::Unreadable;
    if (err) {
        result.problem = std::strerror(err);
        return result;
    }
    if (text.size() > kMostBytes) {
        result.problem = "it is too long to be a checksum file";
        return result;
    }
    const std::string_view own = BaseName(nativeBackup);
    std::vector<std::string> digests;
    std::string hex, name;
    bool ownFound = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (!ParseLine(line, hex, name)) {
            result.problem = "it is not in the format of sha256sum";
            return result;
        }
        digests.push_back(hex);
        // The first line naming the backup wins; later lines with the same name are ignored,
        // though each must still parse.
        if (name == own && !ownFound) {
            ownFound = true;
            result.hexDigest = hex;
        }
    }
    if (!ownFound) {
        // When no line names the backup, a file of exactly one line is accepted whatever name it
        // holds; no lines give "it is empty" and several give "it has no line for the file".
        if (digests.size() != 1) {
            result.problem = digests.empty() ? "it is empty" : "it has no line for the file";
            return result;
        }
        result.hexDigest = digests[0];
    }
    result.status = ChecksumFileContent::Status::Found;
    return result;
}

}  // namespace tq
