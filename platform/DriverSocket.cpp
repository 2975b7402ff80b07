/*
 * Finds the driver's Unix socket, connects to it and writes whole frames to it. defaultPath picks
 * the named path, the runtime directory or a per-user /tmp fallback. connectTo checks that the
 * fallback directory is private when the path lies in it, then opens a non-blocking socket,
 * connects and checks the peer's credentials; only the first refusal is printed to standard error.
 * writeAll sends a head and a body together with sendmsg, and when the socket is full it waits in
 * poll for room until a deadline.
 */
#include "platform/DriverSocket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"

namespace platform {

namespace driversocket {

namespace {
// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string fallbackDirectory() {
    // One directory per uid, for example /tmp/quillon-1000 for uid 1000.
    return "/tmp/quillon-" + std::to_string(static_cast<unsigned long>(::getuid()));
}

// Says once per process why a driver socket is not used; the gateway's
// rediscovery would otherwise repeat it every few seconds.
void explainRefusal(const std::string& why) {
    // Only the first reason is printed; a different reason later in the process is dropped as
    // well.
    static bool told = false;
    if (!told) {
        told = true;
        std::fprintf(stderr, "quillon: %s\n", why.c_str());
    }
}

}  // namespace

std::string defaultDirectory() {
    const std::string runtime = envValue("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        return runtime + "/quillon";
    }
    return fallbackDirectory();
}

int ensurePrivateDirectory(const std::string& directory, std::string& why) {
    // EEXIST is accepted so that an existing directory goes on to the checks below; its mode is
    // not changed here.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create " + directory + ": " + std::strerror(errno);
        return 0;
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test.
    if (::lstat(directory.c_str(), &info) != 0) {
        why = "cannot inspect " + directory + ": " + std::strerror(errno);
        return 0;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = directory + " is not a directory";
        return 0;
    }
    if (info.st_uid != ::getuid()) {
        why = directory + " belongs to uid " + std::to_string(info.st_uid) +
              ", not to this user; another user may have placed a socket there";
        return 0;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = directory + " is writable by other users";
        return 0;
    }
    return 1;
}

int isTrustedPeer(int fd, std::string& why) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        why = std::string("cannot read the driver's credentials: ") + std::strerror(errno);
        return 0;
    }
    if (credentials.uid != ::getuid() && credentials.uid != 0) {
        why = "the driver socket is served by uid " + std::to_string(credentials.uid) +
              " (pid " + std::to_string(credentials.pid) +
              "), not by this user; refusing to attach to it";
        return 0;
    }
    return 1;
}

std::string defaultPath() {
    const std::string named = envValue(kPathVariable);
    if (!named.empty()) {
        return named;
    }
    return defaultDirectory() + "/driver.sock";
}

int connectTo(const std::string& path) {
    // sun_path holds kMaxPathBytes bytes plus its NUL; an empty path also reports ENAMETOOLONG.
    if (path.empty() || path.size() > kMaxPathBytes) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The shared /tmp fallback is the one place another user could have
    // prepared: the directory must be this user's own and private.
    const std::string fallback = fallbackDirectory();
    // The trailing slash keeps a sibling such as /tmp/quillon-10000 from matching the fallback of
    // uid 1000.
    if (path.compare(0, fallback.size() + 1, fallback + "/") == 0) {
        std::string why;
        if (ensurePrivateDirectory(fallback, why) == 0) {
            explainRefusal(why);
            errno = EACCES;
            return -1;
        }
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps at least one NUL after the path's at most 107 bytes.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the connect failure is saved for the caller.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    std::string why;
    if (isTrustedPeer(fd, why) == 0) {
        explainRefusal(path + ": " + why);
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int writeAll(int fd, const char* data, size_t n, int timeoutMs) {
    return writeAll(fd, data, n, nullptr, 0, timeoutMs);
}

int writeAll(int fd, const char* head, size_t headBytes, const char* body, size_t bodyBytes,
             int timeoutMs) {
    const Clock& clock = SteadyClock::instance();
    // A negative timeout counts as 0, so a socket that is full at the first try fails at once.
    const int64_t deadline = clock.nowMs() + std::max(timeoutMs, 0);
    const size_t total = headBytes + bodyBytes;
    size_t done = 0;
    while (done < total) {
        // What is left of the head (if any), then what is left of the body.
        iovec parts[2];
        int count = 0;
        // Rebuilt on every pass from done: with a 9-byte head, a 100-byte body and done 5, the
        // parts are the head's last 4 bytes and the whole body; with done 20, only the body from
        // byte 11 on (89 bytes).
        if (done < headBytes) {
            parts[count++] = iovec{const_cast<char*>(head) + done, headBytes - done};
        }
        if (bodyBytes > 0) {
            const size_t bodyDone = done > headBytes ? done - headBytes : 0;
            parts[count++] = iovec{const_cast<char*>(body) + bodyDone, bodyBytes - bodyDone};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which returns 0, instead of
        // raising SIGPIPE.
        const ssize_t wrote = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return 0;
        }
        const int64_t left = deadline - clock.nowMs();
        if (left <= 0) {
            return 0;
        }
        pollfd p{fd, POLLOUT, 0};
        // A poll that times out loops back; the next sendmsg that would block then finds the
        // deadline passed.
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return 0;
        }
        // An error or hang-up on the socket ends the write, since room will not come.
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return 0;
        }
    }
    return 1;
}

}  // namespace driversocket

}  // namespace platform
