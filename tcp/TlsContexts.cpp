/*
 * Holds the two process-wide OpenSSL contexts and the TLS settings they are built from, all
 * guarded by gLock. Each accessor first calls settingsFromProcess, which reads the settings file
 * once unless configure already supplied settings. The server and client contexts are then built
 * on first request, cached, and returned with an extra reference that the caller frees. configure
 * replaces the settings and drops the cached contexts so the next request rebuilds them. Sessions
 * received on the client side reach each connection's TlsSessionStore through an ex-data slot read
 * by onNewSession.
 */
#include "tcp/TlsContexts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "support/CPropaty.h"
#include "support/ProfileFile.h"
#include "tcp/TlsCertificateStore.h"
#include "tcp/TlsError.h"
#include "tcp/TlsSessionStore.h"

namespace {

std::mutex gLock;
bool gConfigured = false;    // guarded by gLock
TlsSettings gSettings;       // guarded by gLock
SSL_CTX* gServer = nullptr;  // guarded by gLock; one reference owned
SSL_CTX* gClient = nullptr;  // guarded by gLock; one reference owned

// The directory of `path`, made absolute: workers use it long after start-up.
std::string directoryOf(const std::string& path) {
    // Examples: "/etc/q.ini" gives "/etc", "/q.ini" gives "/", "./q.ini" with working directory
    // /home/u gives "/home/u", and a bare "q.ini" gives the working directory itself.
    const size_t slash = path.rfind('/');
    if (slash == 0) {
        return std::string(1, '/');
    }
    std::string absolute;
    if (path[0] != '/') {
        char current[PATH_MAX];
        if (::getcwd(current, sizeof current) != nullptr) {
            absolute.append(current);
        }
        if (slash != std::string::npos) {
            absolute.push_back('/');
        }
    }
    if (slash != std::string::npos) {
        absolute.append(path, 0, slash);
    }
    if (absolute.size() > 2 && absolute.compare(absolute.size() - 2, 2, "/.") == 0) {
        absolute.resize(absolute.size() - 2);  // "dir/." from a settings path "./file"
    }
    return absolute.empty() ? std::string(1, '.') : absolute;
}

// Keeps every session the FTP server hands a connection that has a store.
int onNewSession(SSL* connection, SSL_SESSION* session) {
    // Ex-data is per SSL object; a connection with no store attached simply lets the session go.
    auto* store = static_cast<TlsSessionStore*>(
        SSL_get_ex_data(connection, TlsContexts::sessionStoreIndex()));
    if (store != nullptr) {
        store->store(session);
    }
    return 0;  // the store took its own reference
}

// The caller must hold gLock. When the settings singleton is not a CPropaty, the bare file name is
// read relative to the working directory.
void settingsFromProcess() {
    if (gConfigured) {
        return;
    }
    auto* settings = dynamic_cast<CPropaty*>(CQuillonPropaty::getInstance());
    gSettings = TlsSettings::fromSettingsFile(
        settings != nullptr ? settings->getIniPath() : std::string(CPropaty::kIniName));
    gConfigured = true;
}

}  // namespace

TlsSettings TlsSettings::fromSettingsFile(const std::string& iniPath) {
    TlsSettings settings;
    ProfileFile file;
    file.load(iniPath);
    const std::string certificate = file.lookup("TLS", "CERT").value_or("");
    const std::string key = file.lookup("TLS", "KEY").value_or("");
    // CERT and KEY count only together: one without the other is ignored, and the pair made beside
    // the settings file is used.
    if (!certificate.empty() && !key.empty()) {
        settings.certificateFile = certificate;
        settings.keyFile = key;
        settings.madeHere = false;
    } else {
        const std::string directory = directoryOf(iniPath);
        settings.certificateFile = directory + "/" + TlsCertificateStore::kCertificateFileName;
        settings.keyFile = directory + "/" + TlsCertificateStore::kKeyFileName;
    }
    // Only the exact text "1" turns verification on; "yes" or "true" leave it off.
    settings.verifyServer = file.lookup("TLS", "VERIFYSERVER").value_or("0") == "1" ? 1 : 0;
    settings.caFile = file.lookup("TLS", "CAFILE").value_or("");
    return settings;
}

void TlsContexts::configure(const TlsSettings& settings) {
    std::lock_guard<std::mutex> guard(gLock);
    gSettings = settings;
    gConfigured = true;
    // SSL_CTX_free drops only this module's reference and ignores null, so contexts that
    // connections still hold stay alive.
    SSL_CTX_free(gServer);
    SSL_CTX_free(gClient);
    gServer = nullptr;
    gClient = nullptr;
}

TlsSettings TlsContexts::settings() {
    std::lock_guard<std::mutex> guard(gLock);
    settingsFromProcess();
    return gSettings;
}

int TlsContexts::sessionStoreIndex() {
    // A function-local static, so the slot is allocated only once even when threads make their
    // first call together.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

SSL_CTX* TlsContexts::serverContext(std::string& error) {
    std::lock_guard<std::mutex> guard(gLock);
    settingsFromProcess();
    if (gServer == nullptr) {
        // A pair named by the user is never made here; if those files are missing, loading them
        // below fails instead.
        if (gSettings.madeHere &&
            TlsCertificateStore::ensure(gSettings.certificateFile, gSettings.keyFile, error) == 0) {
            return nullptr;
        }
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr) {
            error = openSslReason("server context");
            return nullptr;
        }
        if (SSL_CTX_set_min_proto_version(context, kMinVersion) != 1 ||
            SSL_CTX_use_certificate_chain_file(context, gSettings.certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, gSettings.keyFile.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_check_private_key(context) != 1) {
            error = openSslReason(gSettings.certificateFile.c_str());
            SSL_CTX_free(context);
            return nullptr;
        }
        // FTP clients resume the control connection's session on their
        // data connections; this gateway's server side lets them.
        SSL_CTX_set_session_id_context(context,
                                       reinterpret_cast<const unsigned char*>(kSessionContext),
                                       static_cast<unsigned>(std::strlen(kSessionContext)));
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
        // Partial writes let a non-blocking write report progress; a moving buffer lets a retried
        // write pass the same bytes from another address.
        SSL_CTX_set_mode(context,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        gServer = context;
    }
    // Every successful call adds a reference, so each caller frees what it got although the
    // context is shared.
    SSL_CTX_up_ref(gServer);
    return gServer;
}

SSL_CTX* TlsContexts::clientContext(std::string& error) {
    std::lock_guard<std::mutex> guard(gLock);
    settingsFromProcess();
    if (gClient == nullptr) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (context == nullptr || SSL_CTX_set_min_proto_version(context, kMinVersion) != 1) {
            error = openSslReason("client context");
            SSL_CTX_free(context);
            return nullptr;
        }
        // With VERIFYSERVER set, a server certificate that fails verification ends the handshake;
        // otherwise any certificate is accepted.
        if (gSettings.verifyServer != 0) {
            const bool loaded = gSettings.caFile.empty()
                                    ? SSL_CTX_set_default_verify_paths(context) == 1
                                    : SSL_CTX_load_verify_locations(
                                          context, gSettings.caFile.c_str(), nullptr) == 1;
            if (!loaded) {
                error = openSslReason(gSettings.caFile.empty() ? "system authorities"
                                                               : gSettings.caFile.c_str());
                SSL_CTX_free(context);
                return nullptr;
            }
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        }
        // Sessions are kept per FTP session (TlsSessionStore), not here.
        SSL_CTX_set_session_cache_mode(context,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // With the internal store off, this callback is the only place a new client session is
        // kept.
        SSL_CTX_sess_set_new_cb(context, onNewSession);
        SSL_CTX_set_mode(context,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        gClient = context;
    }
    SSL_CTX_up_ref(gClient);
    return gClient;
}

int TlsContexts::fingerprintReport(const std::string& iniPath, std::string& report) {
    // Reads the given file directly rather than the configured settings and takes no gLock; ensure
    // has its own lock.
    const TlsSettings settings = TlsSettings::fromSettingsFile(iniPath);
    std::string error;
    if (settings.madeHere &&
        TlsCertificateStore::ensure(settings.certificateFile, settings.keyFile, error) == 0) {
        report = error;
        return 0;
    }
    std::string fingerprint;
    std::string pin;
    if (TlsCertificateStore::fingerprints(settings.certificateFile, fingerprint, pin, error) == 0) {
        report = error;
        return 0;
    }
    // For example three lines: the certificate path, "SHA-256 fingerprint: AB:CD:..." and "curl
    // --pinnedpubkey sha256//...".
    report.clear();
    report.append("certificate: ").append(settings.certificateFile).append("\n");
    report.append("SHA-256 fingerprint: ").append(fingerprint).append("\n");
    report.append("curl --pinnedpubkey ").append(pin).append("\n");
    return 1;
}
