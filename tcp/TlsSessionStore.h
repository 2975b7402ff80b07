#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

typedef struct ssl_session_st SSL_SESSION;

// The TLS session of one FTP session's control connection toward the FTP
// server, kept so that the data connections resume it: FTP servers refuse a
// protected data connection that does not (vsftpd's require_ssl_reuse). The
// control connection's leg stores every session the server hands it (with
// TLS 1.3 the tickets arrive after the handshake); each data-link leg takes
// the latest one before its handshake.
//
// It also counts the transfer commands (RETR, STOR, LIST, ...) the control
// connection has written to the FTP server: a data leg toward the server
// says its TLS hello only once the command for its transfer is there, since
// some servers (pyftpdlib) drop a data connection whose hello comes first.
//
// Shared by the control socket's worker and the data-link socket's worker of
// one stream; every operation takes the lock (the count is atomic).
class TlsSessionStore {
public:
    TlsSessionStore() = default;
    ~TlsSessionStore();
    TlsSessionStore(const TlsSessionStore&) = delete;
    TlsSessionStore& operator=(const TlsSessionStore&) = delete;

    // Keeps `session` (one reference taken) in place of the one held.
    void store(SSL_SESSION* session);
    // The session held with one reference for the caller, or null.
    SSL_SESSION* take() const;
    // Forgets the session (a new control connection starts).
    void clear();
    // A transfer command was written to the FTP server.
    void noteTransfer() { transfers.fetch_add(1); }
    uint64_t transferCount() const { return transfers.load(); }

private:
    mutable std::mutex lock;
    SSL_SESSION* session = nullptr;  // guarded by lock; one reference owned
    std::atomic<uint64_t> transfers{0};
};
