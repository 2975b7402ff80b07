/*
 * Holds at most one TLS session under a mutex, counting references by hand. store takes a
 * reference before swapping, take gives the caller its own reference, and the old session is
 * released outside the lock.
 */
#include "tcp/TlsSessionStore.h"

#include <openssl/ssl.h>

TlsSessionStore::~TlsSessionStore() {
    clear();
}

void TlsSessionStore::store(SSL_SESSION* newSession) {
    if (newSession == nullptr) {
        return;
    }
    // The reference is taken first, so the store owns one even if the caller frees its own.
    SSL_SESSION_up_ref(newSession);
    SSL_SESSION* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        old = session;
        session = newSession;
    }
    if (old != nullptr) {
        SSL_SESSION_free(old);
    }
}

SSL_SESSION* TlsSessionStore::take() const {
    std::lock_guard<std::mutex> guard(lock);
    if (session != nullptr) {
        SSL_SESSION_up_ref(session);
    }
    return session;
}

void TlsSessionStore::clear() {
    SSL_SESSION* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        old = session;
        session = nullptr;
    }
    if (old != nullptr) {
        SSL_SESSION_free(old);
    }
}
