/*
 * Probes whether a display can be reached before any window is opened. CheckDisplay looks at
 * QT_QPA_PLATFORM and WAYLAND_DISPLAY first, and only a plain DISPLAY leads on to XServerAnswers.
 * XServerAnswers parses the display name and tries one connection: a local display through its X
 * socket, first as an abstract name and then as a file, and a remote one over TCP on port 6000
 * plus the display number. Every probe closes its socket straight away, so nothing is kept open.
 */
#include "dataservices/tqdbbackup/tqdbbackup/displaycheck.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tq {

namespace {

// An empty variable counts the same as an unset one.
bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

bool ConnectUnix(const std::string& path, bool abstract) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL
    // The ">=" keeps room for the terminating NUL that a file socket path needs.
    if (path.size() + offset >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    // The length covers exactly the bytes used, because an abstract name has no terminating NUL.
    // For example, "/tmp/.X11-unix/X0" (17 characters) as an abstract name gives offsetof + 1 +
    // 17.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    ::close(fd);
    return ok;
}

bool ConnectTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        // Non-blocking, so connect returns EINPROGRESS instead of waiting out the system timeout.
        // poll then waits at most 2000 ms for each address, and SO_ERROR tells whether the
        // connection succeeded. The loop stops at the first address that connects.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                 error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace

bool XServerAnswers(const std::string& display) {
    // [protocol/][host]:number[.screen]
    std::string rest = display;
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) rest = rest.substr(slash + 1);
    // rfind keeps any earlier colons in the host.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = rest.substr(0, colon);
    char* end = nullptr;
    const long number = std::strtol(rest.c_str() + colon + 1, &end, 10);
    // At least one digit must follow the colon. strtol stops at the '.', so "host:10.0" gives host
    // "host", number 10 and port 6010.
    if (end == rest.c_str() + colon + 1 || number < 0 || number > 10000) return false;
    if (host.empty() || host == "unix") {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        return ConnectUnix(socket, true) || ConnectUnix(socket, false);
    }
    return ConnectTcp(host, 6000 + static_cast<int>(number));
}

DisplayState CheckDisplay(std::string& display) {
    // Cleared first, so display stays empty unless DISPLAY is the value looked at.
    display.clear();
    // A platform chosen by hand, or Wayland: Qt's own choice, not checked here.
    if (Set("QT_QPA_PLATFORM") || Set("WAYLAND_DISPLAY")) return DisplayState::Reachable;
    if (!Set("DISPLAY")) return DisplayState::None;
    display = std::getenv("DISPLAY");
    return XServerAnswers(display) ? DisplayState::Reachable : DisplayState::Unreachable;
}

}  // namespace tq
