/*
 * Wraps POSIX calls behind UTF-16 paths: each operation first runs ToNativePath, then calls the
 * system and returns its errno. FileExists and DeleteFile use lstat, so a symbolic link is judged
 * as itself, while SameFile uses stat and follows links.
 */
#include "platform/crt/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/crt/utf.h"

namespace tq {

int ToNativePath(std::u16string_view path, std::string& out) {
    if (path.empty()) return ENOENT;
    // The NUL check comes before conversion, and out is left untouched on any failure.
    if (path.find(u'\0') != std::u16string_view::npos) return EINVAL;
    out = Utf16ToUtf8(path);
    return 0;
}

int ChangeDirectory(std::u16string_view path) {
    std::string native;
    if (int err = ToNativePath(path, native)) return err;
    return ::chdir(native.c_str()) == 0 ? 0 : errno;
}

bool FileExists(std::u16string_view path) {
    std::string native;
    if (ToNativePath(path, native) != 0) return false;
    struct stat st;
    // lstat reports a dangling link as present; any failure, an invalid path included, counts as
    // absent.
    return ::lstat(native.c_str(), &st) == 0;
}

int GetModuleFileNativePath(std::string& path) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return errno;
        // readlink adds no NUL and cuts a long target silently, returning the buffer size; only a
        // shorter result is surely whole, so the buffer doubles from 4096 until one fits.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);  // the name may have been cut: try again with more room
    }
}

int GetModuleFilePath(std::u16string& path) {
    std::string native;
    if (const int error = GetModuleFileNativePath(native)) return error;
    path = Utf8ToUtf16(native);
    return 0;
}

std::u16string PathAppend(std::u16string_view base, std::u16string_view more) {
    if (more.empty()) return std::u16string(base);
    // ("a", "b") and ("a/", "b") give "a/b"; ("a", "/b") gives "/b"; ("", "b") gives "b".
    if (base.empty() || more.front() == u'/') return std::u16string(more);
    std::u16string joined(base);
    if (joined.back() != u'/') joined.push_back(u'/');
    joined += more;
    return joined;
}

int DeleteFile(std::u16string_view path) {
    std::string native;
    if (int err = ToNativePath(path, native)) return err;
    struct stat st;
    // The type is checked on the entry itself, so a link is removed and its target left alone.
    if (::lstat(native.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return EPERM;
    return ::unlink(native.c_str()) == 0 ? 0 : errno;
}

int RenameFile(std::u16string_view from, std::u16string_view to) {
    std::string nativeFrom;
    std::string nativeTo;
    if (int err = ToNativePath(from, nativeFrom)) return err;
    if (int err = ToNativePath(to, nativeTo)) return err;
    return std::rename(nativeFrom.c_str(), nativeTo.c_str()) == 0 ? 0 : errno;
}

}  // namespace tq

namespace tq {

bool SameFile(std::u16string_view a, std::u16string_view b) {
    std::string nativeA;
    std::string nativeB;
    if (ToNativePath(a, nativeA) != 0 || ToNativePath(b, nativeB) != 0) return false;
    struct stat stA;
    struct stat stB;
    // Either path missing or unreadable makes the answer false, even when both are equal strings.
    if (::stat(nativeA.c_str(), &stA) != 0 || ::stat(nativeB.c_str(), &stB) != 0) return false;
    return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

}  // namespace tq
