#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
class TlsSessionStore;

// TLS on one local leg: one connected, non-blocking TCP socket that this
// gateway speaks TLS on, as the server side (toward an FTP client) or as the
// client side (toward an FTP server). The socket stays owned by its
// XR_SOCKETTCP; the leg only reads and writes it through OpenSSL.
//
// Worker thread of the socket only (one owner, like the socket itself).
class TlsLeg {
public:
    enum Side { kServerSide = 1, kClientSide = 2 };
    // A handshake that has not finished by then has failed (a peer that
    // stalls must not hold the session).
    static constexpr int kHandshakeTimeoutMs = 15000;
    // Each wait of the handshake is at most this long, so a stop is seen.
    static constexpr int kHandshakeSliceMs = 100;

    TlsLeg() = default;
    ~TlsLeg();
    TlsLeg(const TlsLeg&) = delete;
    TlsLeg& operator=(const TlsLeg&) = delete;

    // Runs the handshake on `fd` as `side`. A client side resumes the session
    // in `sessions` (if any) and keeps new ones there; `hostName` is checked
    // against the server's certificate when verification is on. Returns 1,
    // or 0 with reason() saying why (OpenSSL's reason, or the time-out), also
    // when `stop` became non-zero.
    int handshake(int fd, Side side, TlsSessionStore* sessions, const char* hostName,
                  const std::atomic<int>& stop);
    // Reads up to `capacity` bytes: the count (1 or more), -1 when nothing is
    // there yet, 0 when the peer closed or the connection failed (reason()).
    long read(uint8_t* dest, size_t capacity);
    // Writes up to `length` bytes: the count written, -1 when the socket
    // cannot take more now, 0 on failure (reason()).
    long write(const uint8_t* bytes, size_t length);
    // Decrypted bytes wait inside the leg (the socket may show nothing).
    bool hasBuffered() const;
    // Whether the last handshake resumed an earlier session.
    bool resumed() const;
    // The negotiated protocol ("TLSv1.3"), for traces.
    const char* version() const;
    // Sends the close notice (once, without waiting) and releases the
    // connection; the socket stays open for its owner to close.
    void end();
    bool active() const { return connection != nullptr; }
    const std::string& reason() const { return failure; }

private:
    void noteFailure(int result, const char* what);

    SSL* connection = nullptr;
    std::string failure;
};
