/*
 * Runs TLS over a socket it does not own, through one OpenSSL connection object. handshake takes
 * the server or client context, sets the side, session resumption and name or address checks, then
 * repeats SSL_do_handshake with short polls until it succeeds, fails, is stopped or runs out of
 * time. read and write turn OpenSSL's outcomes into a count, -1 for "try again" or 0 for closed or
 * failed, and leave the reason in failure. The thread's error queue is cleared after each outcome,
 * so old entries are never blamed on a later call. end sends the close notice and frees the
 * connection.
 */
#include "tcp/TlsLeg.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tcp/TlsContexts.h"
#include "tcp/TlsSessionStore.h"

namespace {

// OpenSSL writes to the socket with write(2): a peer that has gone would
// raise SIGPIPE, which ends a process. The workers that speak TLS never want
// it, so it stays blocked on their threads (the write fails with EPIPE).
void blockBrokenPipeOnThisThread() {
    // thread_local: the mask is set once per thread, and later handshakes on the same thread make
    // no system call.
    thread_local bool blocked = false;
    if (!blocked) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        blocked = true;
    }
}

}  // namespace

// Frees a connection that end() never released, such as one left by a failed handshake.
TlsLeg::~TlsLeg() {
    if (connection != nullptr) {
        SSL_free(connection);
    }
}

void TlsLeg::noteFailure(int result, const char* what) {
    // The kind is read before ERR_clear_error below, because SSL_get_error looks at the thread's
    // error queue. With no connection, it is treated as an OpenSSL failure.
    const int kind = connection != nullptr ? SSL_get_error(connection, result) : SSL_ERROR_SSL;
    const unsigned long code = ERR_peek_last_error();
    char reason[256] = "";
    if (code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
    }
    ERR_clear_error();
    // The verify result's own text is used only when OpenSSL's reason says verification failed. It
    // names the cause, such as an expired certificate, where the generic reason does not.
    if (connection != nullptr && SSL_get_verify_result(connection) != X509_V_OK &&
        std::strstr(reason, "certificate verify failed") != nullptr) {
        failure = std::string(what) + ": certificate verify failed: " +
                  X509_verify_cert_error_string(SSL_get_verify_result(connection));
    } else if (reason[0] != '\0') {
        failure = std::string(what) + ": " + reason;
    } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
        failure = std::string(what) + ": connection closed by the peer";
    } else {
        failure = std::string(what) + ": TLS error " + std::to_string(kind);
    }
}

int TlsLeg::handshake(int fd, Side side, TlsSessionStore* sessions, const char* hostName,
                      const std::atomic<int>& stop) {
    // Cleared first, so a reason or queued error left by an earlier call on this thread is not
    // reported for this one.
    failure.clear();
    ERR_clear_error();
    blockBrokenPipeOnThisThread();
    SSL_CTX* context = side == kServerSide ? TlsContexts::serverContext(failure)
                                           : TlsContexts::clientContext(failure);
    if (context == nullptr) {
        return 0;
    }
    connection = SSL_new(context);
    SSL_CTX_free(context);  // the connection holds its own reference
    // If SSL_new worked but SSL_set_fd failed, connection stays set; the destructor or end() frees
    // it.
    if (connection == nullptr || SSL_set_fd(connection, fd) != 1) {
        noteFailure(0, "setup");
        return 0;
    }
    if (side == kServerSide) {
        SSL_set_accept_state(connection);
    } else {
        SSL_set_connect_state(connection);
        SSL_set_ex_data(connection, TlsContexts::sessionStoreIndex(), sessions);
        if (sessions != nullptr) {
            // take() hands over one reference. SSL_set_session takes its own, so the caller's
            // reference is dropped right after.
            if (SSL_SESSION* earlier = sessions->take()) {
                SSL_set_session(connection, earlier);
                SSL_SESSION_free(earlier);
            }
        }
        if (hostName != nullptr && hostName[0] != '\0') {
            // SNI and the name check for a name; an address literal is
            // checked against the certificate's IP addresses instead.
            const bool address = std::strspn(hostName, "0123456789.") == std::strlen(hostName);
            if (!address) {
                SSL_set_tlsext_host_name(connection, hostName);
            }
            if (TlsContexts::settings().verifyServer != 0) {
                X509_VERIFY_PARAM* check = SSL_get0_param(connection);
                // A partial wildcard such as "f*.example.org" in the certificate never matches.
                X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                if (address) {
                    X509_VERIFY_PARAM_set1_ip_asc(check, hostName);
                } else {
                    X509_VERIFY_PARAM_set1_host(check, hostName, 0);
                }
            }
        }
    }
    // A 15000 ms deadline checked after 100 ms waits: at most about 150 polls, and a stop is seen
    // within one wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    for (;;) {
        const int result = SSL_do_handshake(connection);
        if (result == 1) {
            return 1;
        }
        const int kind = SSL_get_error(connection, result);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            noteFailure(result, "handshake");
            return 0;
        }
        // The stop is checked only after an unfinished step, so a handshake that has just
        // completed still returns 1.
        if (stop.load() != 0) {
            failure = "handshake: stopped";
            return 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            failure = "handshake: no answer within " + std::to_string(kHandshakeTimeoutMs) + " ms";
            return 0;
        }
        // The poll waits for whichever direction OpenSSL asked for. Its result is not needed:
        // every wake-up, ready or timed out, simply retries the handshake.
        pollfd watch{fd, static_cast<short>(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&watch, 1, kHandshakeSliceMs);
    }
}

long TlsLeg::read(uint8_t* dest, size_t capacity) {
    if (connection == nullptr) {
        return 0;
    }
    size_t got = 0;
    if (SSL_read_ex(connection, dest, capacity, &got) == 1) {
        return static_cast<long>(got);
    }
    const int kind = SSL_get_error(connection, 0);
    // OpenSSL may need the socket writable even while reading. Both cases mean "nothing yet" and
    // leave no error queued.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return -1;
    }
    // A clean close notice from the peer returns 0 like a failure. Only reason() tells them apart.
    if (kind == SSL_ERROR_ZERO_RETURN) {
        failure = "closed by the peer";
        ERR_clear_error();
        return 0;
    }
    noteFailure(0, "read");
    return 0;
}

long TlsLeg::write(const uint8_t* bytes, size_t length) {
    if (connection == nullptr) {
        return 0;
    }
    size_t written = 0;
    if (SSL_write_ex(connection, bytes, length, &written) == 1) {
        return static_cast<long>(written);
    }
    const int kind = SSL_get_error(connection, 0);
    // As in read, both "want" kinds mean the socket cannot move bytes now, and the caller waits
    // and retries.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return -1;
    }
    noteFailure(0, "write");
    return 0;
}

bool TlsLeg::hasBuffered() const {
    // Counts bytes OpenSSL already holds, so a caller about to sleep on the socket does not miss
    // data the socket no longer shows.
    return connection != nullptr && SSL_has_pending(connection) == 1;
}

bool TlsLeg::resumed() const {
    return connection != nullptr && SSL_session_reused(connection) == 1;
}

const char* TlsLeg::version() const {
    return connection != nullptr ? SSL_get_version(connection) : "";
}

void TlsLeg::end() {
    if (connection == nullptr) {
        return;
    }
    // The close notice is sent only after a finished handshake. The peer's answering notice is
    // never read.
    if (SSL_is_init_finished(connection) == 1) {
        SSL_shutdown(connection);  // the close notice; no wait for the peer's
    }
    ERR_clear_error();
    SSL_free(connection);
    // Cleared, so later calls return 0 or "" and the destructor does nothing.
    connection = nullptr;
}
