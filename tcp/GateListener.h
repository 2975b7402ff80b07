#pragma once

#include <cstdint>

// The listening endpoint of a Client's gate: it accepts the local FTP
// clients of every session while sessions run, and hands each accepted
// connection on (the gate gives it to a stream's hand-over socket). It never
// reads or writes a connection itself.
//
// Non-blocking: the owner watches getDescriptor() for readability (on the
// GUI thread's loop) and calls acceptOne until it returns -1. GUI thread
// only. Owns the listening descriptor; an accepted descriptor belongs to the
// caller from the moment acceptOne returns it.
class GateListener {
public:
    // Connections the kernel completes for us while the owner has not yet
    // accepted them. A burst of clients (a parallel download opens several
    // at once) must never overflow it: an overflowing queue makes the kernel
    // drop the handshake's last packet, and the client then believes it is
    // connected to a gateway that never saw it.
    static constexpr int kListenBacklog = 128;

    GateListener() = default;
    ~GateListener();
    GateListener(const GateListener&) = delete;
    GateListener& operator=(const GateListener&) = delete;

    // Listens on listenPort of `address` (IPv4, network byte order). 1 on
    // success; 0 with getLastError() holding the error (traced as the
    // socket endpoint traces its own listening set-up).
    int open(uint32_t address, int listenPort);
    // The next waiting connection (blocking mode, close-on-exec), or -1
    // when none waits (or on an error, traced).
    int acceptOne();
    void close();
    int isOpen() const { return fd >= 0 ? 1 : 0; }
    int getDescriptor() const { return fd; }
    int getLocalPort() const { return localPort; }
    int getLastError() const { return lastError; }

private:
    int fd = -1;
    int localPort = 0;
    int lastError = 0;
};
