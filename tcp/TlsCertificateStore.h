#pragma once

#include <string>

// The Client gateway's TLS identity toward its FTP clients: a private key and
// a self-signed certificate for "localhost" and 127.0.0.1, made on first use
// and kept as two PEM files readable by the owner only, or the user's own
// pair. FTP clients accept it once (FileZilla asks) or pin it (curl, lftp),
// so its SHA-256 fingerprint is what the user is shown.
//
// Any thread; the files are made under a process-wide lock.
class TlsCertificateStore {
public:
    static constexpr const char* kCertificateFileName = "quillonftp-tls-cert.pem";
    static constexpr const char* kKeyFileName = "quillonftp-tls-key.pem";
    // The made certificate's life: long, since it is pinned, not renewed.
    static constexpr int kValidDays = 3650;
    // The key files are made with this mode and never widened.
    static constexpr unsigned kOwnerOnlyMode = 0600;

    // Makes the key and certificate at these paths unless both exist. 1 when
    // both exist afterwards; 0 with `error` saying why not. An existing file
    // is never overwritten.
    static int ensure(const std::string& certificatePath, const std::string& keyPath,
                      std::string& error);
    // The SHA-256 fingerprint of the certificate in `certificatePath` as
    // colon-separated upper-case hexadecimal pairs ("AB:CD:..."), and the
    // base64 SHA-256 of its public key as curl's --pinnedpubkey takes it
    // ("sha256//..."). 1, or 0 with `error`.
    static int fingerprints(const std::string& certificatePath, std::string& fingerprint,
                            std::string& publicKeyPin, std::string& error);
};
