/*
 * Makes and inspects the gateway's self-signed TLS identity with OpenSSL. ensure checks, under one
 * process-wide lock, whether the key and certificate files exist. When both are missing, makePair
 * generates a P-256 key, builds and signs a certificate for localhost, encodes both as PEM in
 * memory and writes each with writeNewOwnerOnly. fingerprints reads a certificate back and derives
 * its SHA-256 fingerprint and a curl-style public-key pin. The deleter structs tie each OpenSSL
 * object to a unique_ptr, so every early return frees it.
 */
#include "tcp/TlsCertificateStore.h"
#include "tcp/TlsError.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

constexpr long kSecondsPerDay = 24L * 60 * 60;
constexpr int kSerialBytes = 16;
constexpr const char* kCommonName = "localhost";
constexpr const char* kSubjectAltNames = "DNS:localhost,IP:127.0.0.1";
constexpr const char* kCurve = "P-256";

std::mutex gMakeLock;  // two sessions may ask for the identity at once

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

bool exists(const std::string& path) {
    // Only presence counts: an empty or unreadable file still counts as existing.
    return ::access(path.c_str(), F_OK) == 0;
}

// Writes `text` to a new file with owner-only access; never replaces one.
bool writeNewOwnerOnly(const std::string& path, const std::string& text, std::string& error) {
    // O_EXCL makes the open fail when the file already exists, and the owner-only mode applies
    // only to the file created here (less any bits the umask removes).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          TlsCertificateStore::kOwnerOnlyMode);
    if (fd < 0) {
        error = "cannot create " + path;
        return false;
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A failed or zero-byte write removes the half-written file, so the next ensure finds no
        // file rather than a truncated one.
        if (n <= 0) {
            ::close(fd);
            ::unlink(path.c_str());
            error = "cannot write " + path;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both the certificate itself, and no configuration database is used.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool makePair(const std::string& certificatePath, const std::string& keyPath, std::string& error) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen(kCurve));
    if (!key) {
        error = openSslReason("key generation");
        return false;
    }
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    unsigned char serial[kSerialBytes];
    // Sixteen random bytes (128 bits) make the serial; a failing random generator aborts the whole
    // pair.
    if (!certificate || RAND_bytes(serial, sizeof serial) != 1) {
        error = openSslReason("certificate");
        return false;
    }
    serial[0] &= 0x7F;  // a positive serial number
    // BN_bin2bn reads the bytes big-endian, so the cleared top bit bounds the value below 2^127.
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet =
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The && chain stops at the first failing step. Version value 2 means X.509 v3, which carries
    // the subjectAltName extension. notBefore lies a day back, so a clock up to a day slow still
    // accepts the certificate. Issuer equals subject, making it self-signed, and signing comes
    // last so it covers every field set before it.
    const bool built =
        serialSet && X509_set_version(certificate.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kSecondsPerDay) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()),
                        TlsCertificateStore::kValidDays * kSecondsPerDay) != nullptr &&
        X509_set_pubkey(certificate.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(certificate.get(), name) == 1 &&
        addExtension(certificate.get(), NID_subject_alt_name, kSubjectAltNames) &&
        X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!built) {
        error = openSslReason("certificate");
        return false;
    }
    // Both are encoded in memory first, so no file is created unless encoding succeeded.
    std::unique_ptr<BIO, BioFree> keyText(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> certificateText(BIO_new(BIO_s_mem()));
    if (!keyText || !certificateText ||
        PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(certificateText.get(), certificate.get()) != 1) {
        error = openSslReason("PEM encoding");
        return false;
    }
    // The key first: a certificate without its key would block every later try.
    if (!writeNewOwnerOnly(keyPath, bioText(keyText.get()), error)) {
        return false;
    }
    if (!writeNewOwnerOnly(certificatePath, bioText(certificateText.get()), error)) {
        ::unlink(keyPath.c_str());
        return false;
    }
    return true;
}

// Bytes {0xAB, 0x0C} give "AB:0C"; pair holds at most three characters plus the terminator.
std::string hexPairs(const unsigned char* bytes, unsigned length) {
    std::string text;
    char pair[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace

int TlsCertificateStore::ensure(const std::string& certificatePath, const std::string& keyPath,
                                std::string& error) {
    std::lock_guard<std::mutex> guard(gMakeLock);
    // Holding gMakeLock across the check and the creation keeps two callers from both finding the
    // files missing and both generating a pair.
    const bool haveCertificate = exists(certificatePath);
    const bool haveKey = exists(keyPath);
    if (haveCertificate && haveKey) {
        return 1;
    }
    // A lone file is not completed: a new partner would not match it, and the existing file may
    // not be overwritten.
    if (haveCertificate != haveKey) {
        error = "only one of " + certificatePath + " and " + keyPath + " exists";
        return 0;
    }
    return makePair(certificatePath, keyPath, error) ? 1 : 0;
}

int TlsCertificateStore::fingerprints(const std::string& certificatePath, std::string& fingerprint,
                                      std::string& publicKeyPin, std::string& error) {
    std::unique_ptr<BIO, BioFree> file(BIO_new_file(certificatePath.c_str(), "r"));
    if (!file) {
        error = openSslReason(certificatePath.c_str());
        return 0;
    }
    std::unique_ptr<X509, CertificateFree> certificate(
        PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        error = openSslReason(certificatePath.c_str());
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
        error = openSslReason("digest");
        return 0;
    }
    fingerprint = hexPairs(digest, length);
    // The public key as DER (SubjectPublicKeyInfo), hashed and in base64.
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates der itself; it is freed before the result is checked, so no path leaks
    // it.
    const int derLength = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der);
    unsigned keyDigestLength = 0;
    unsigned char keyDigest[EVP_MAX_MD_SIZE];
    const bool hashed = derLength > 0 && EVP_Digest(der, static_cast<size_t>(derLength), keyDigest,
                                                    &keyDigestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) {
        error = openSslReason("public key digest");
        return 0;
    }
    // Room for the base64 of the largest digest plus a terminator; a 32-byte SHA-256 takes 44
    // characters.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int base64Length = EVP_EncodeBlock(base64, keyDigest, static_cast<int>(keyDigestLength));
    publicKeyPin = "sha256//" +
                   std::string(reinterpret_cast<char*>(base64), static_cast<size_t>(base64Length));
    return 1;
}
