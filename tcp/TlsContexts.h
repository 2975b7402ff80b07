#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// How the gateway speaks TLS on its local legs, from the settings file:
//   [TLS] CERT, KEY      the Client gateway's own certificate and key (PEM);
//                        absent: a pair made on first use beside the settings
//   [TLS] VERIFYSERVER   1: the Server gateway verifies the FTP server's
//                        certificate (against CAFILE, or the system's
//                        authorities) and its name; 0 (default): accepts it,
//                        since it is the user's own server on this machine
//   [TLS] CAFILE         authorities for VERIFYSERVER
struct TlsSettings {
    std::string certificateFile;
    std::string keyFile;
    int verifyServer = 0;
    std::string caFile;
    // Whether the pair is made here (no CERT and KEY of the user's own).
    bool madeHere = true;

    // The settings of the file at `iniPath` (missing keys: the defaults;
    // the made pair lives in the file's directory).
    static TlsSettings fromSettingsFile(const std::string& iniPath);
};

// The two process-wide TLS contexts: the server side (toward the FTP client,
// Client gateway) and the client side (toward the FTP server, Server
// gateway), TLS 1.2 and 1.3 only. Made on first use from the settings (the
// process's settings file unless configure was called first) and kept for
// the life of the process.
//
// Any thread.
class TlsContexts {
public:
    static constexpr int kMinVersion = 0x0303;  // TLS 1.2
    // Names this gateway's sessions in the FTP clients' resumption requests.
    static constexpr const char* kSessionContext = "quillonftp";

    // Replaces the settings (start-up and tests), forgetting contexts made
    // from earlier ones. Contexts handed out stay valid (they are
    // reference-counted by the connections using them).
    static void configure(const TlsSettings& settings);
    // The settings in use (read from the process's settings file when none
    // were configured).
    static TlsSettings settings();
    // The server-side context with its certificate, making the pair on first
    // use; null with `error` when there is none. One reference for the caller.
    static SSL_CTX* serverContext(std::string& error);
    // The client-side context; null with `error`. One reference for the caller.
    static SSL_CTX* clientContext(std::string& error);
    // What a user needs to accept or pin the Client gateway's certificate
    // for the settings file at `iniPath` (made now if it is made here and
    // missing): its file, SHA-256 fingerprint and curl's public-key pin, one
    // per line. 1, or 0 with `report` saying why not.
    static int fingerprintReport(const std::string& iniPath, std::string& report);
    // The SSL ex-data slot that points a client-side connection at its
    // TlsSessionStore (read by the new-session callback).
    static int sessionStoreIndex();
};
