/*
 * Owns a non-blocking IPv4 listening socket: open binds, listens and records the port actually
 * bound, and acceptOne hands out one waiting connection per call. Each failure stores errno in
 * lastError and traces it; fd stays -1 because open first closes any earlier socket.
 */
#include "tcp/GateListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Trace.h"
#include "tcp/XR_SOCKETTCP.h"

GateListener::~GateListener() {
    close();
}

int GateListener::open(uint32_t address, int listenPort) {
    close();
    // Non-blocking, so acceptOne gets EAGAIN at once on an empty queue instead of stalling the
    // loop.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        lastError = errno;
        platform::trace("socket Error: %d\n", lastError);
        return 0;
    }
    // SO_REUSEADDR lets a restart bind the port again while connections from an earlier run linger
    // in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Inherited by every accepted connection, so the window it allows is
    // announced from the handshake on (as the socket endpoint's own listener).
    const int receiveBytes = XR_SOCKETTCP::kTcpReceiveBufferBytes;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(static_cast<uint16_t>(listenPort));
    bindAddress.sin_addr.s_addr = address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
        lastError = errno;
        platform::trace("bind Error: %d\n", lastError);
        ::close(listener);
        return 0;
    }
    if (::listen(listener, kListenBacklog) != 0) {
        lastError = errno;
        platform::trace("listen Error: %d\n", lastError);
        ::close(listener);
        return 0;
    }
    sockaddr_in found{};
    socklen_t length = sizeof found;
    // With listenPort 0 the kernel picks a free port, so getsockname reports the real one (say
    // 40123); if it fails, the requested port is assumed.
    localPort = ::getsockname(listener, reinterpret_cast<sockaddr*>(&found), &length) == 0
                    ? ntohs(found.sin_port)
                    : listenPort;
    fd = listener;
    return 1;
}

int GateListener::acceptOne() {
    if (fd < 0) {
        return -1;
    }
    for (;;) {
        // No SOCK_NONBLOCK here: the accepted descriptor is blocking although the listener is not.
        const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            return accepted;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) {
            continue;  // that client gave up before we got to it; the next may wait
        }
        // An empty queue is the normal end of a drain, so it leaves lastError alone.
        if (error != EAGAIN && error != EWOULDBLOCK) {
            lastError = error;
            platform::trace("accept Error: %d\n", error);
        }
        return -1;
    }
}

void GateListener::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}
