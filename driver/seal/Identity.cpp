/*
 * Holds an account's Ed25519 key pair, derived with libsodium from a 32-byte seed, and keeps the
 * seed on disk in a one-line text file. loadOrCreate creates that file exclusively and owner-only,
 * or falls back to load, which refuses files that are not regular, are owned by another user or
 * are open to group or others. Buffers that held the seed are zeroed with sodium_memzero, and
 * moving or destroying an Identity wipes its secret. The static helpers sign and verify, encode
 * and decode public keys in URL-safe base64, and turn a key into the grouped decimal fingerprint
 * users compare.
 */
#include "driver/seal/Identity.h"

#include "driver/seal/SyncedWrite.h"
#include "support/digitGroups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The key line is this tag, one space, then the base64 seed, which is exactly the shape load
// accepts.
constexpr const char* kFileTag = "quillon-identity-1";
constexpr const char* kFileComment =
    "# The identity key of one QuillonForFTP driver account. Keep it secret:\n"
    "# whoever has this file can pose as the account to its contacts.\n";
// Hashed before the key so that the fingerprint cannot collide with any
// other use of the same hash over the same 32 bytes.
constexpr std::string_view kFingerprintDomain = "QuillonForFTP identity fingerprint v1";
// Each group takes five hash bytes, so the hash length grows with the group count.
constexpr size_t kFingerprintHashBytes = Identity::kFingerprintGroups * 5;  // 40-bit slices
constexpr unsigned kFingerprintGroupModulus = 100000;
// The same base64 form is used for the seed in the file and for published public keys.
constexpr int kBase64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Safe to call on every entry: libsodium's init returns a non-negative value when it is already
// initialised.
bool cryptoReady(std::string& error) {
    if (sodium_init() < 0) {
        error = "the crypto library cannot start";
        return false;
    }
    return true;
}

// Keeps only the permission bits. Example: st_mode 0100640 gives "0640".
std::string modeText(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Identity::Identity() = default;

Identity::~Identity() {
    wipe();
}

Identity::Identity(Identity&& other) noexcept {
    *this = std::move(other);
}

// Copies, then wipes the source, so only one object holds the secret. A self-move does nothing.
Identity& Identity::operator=(Identity&& other) noexcept {
    if (this != &other) {
        isValid = other.isValid;
        seed = other.seed;
        sk = other.sk;
        pk = other.pk;
        other.wipe();
    }
    return *this;
}

// The secret parts are zeroed with a wipe the compiler keeps. The public key is only cleared.
void Identity::wipe() {
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(sk.data(), sk.size());
    pk.fill(0);
    isValid = false;
}

// The key pair is a pure function of the seed. On failure out is wiped and stays invalid.
bool Identity::fromSeed(const unsigned char* seedBytes, Identity& out, std::string& error) {
    out.wipe();
    std::memcpy(out.seed.data(), seedBytes, out.seed.size());
    if (crypto_sign_seed_keypair(out.pk.data(), out.sk.data(), out.seed.data()) != 0) {
        out.wipe();
        error = "cannot derive the key pair";
        return false;
    }
    out.isValid = true;
    return true;
}

// The local seed copy is zeroed whether derivation worked or not.
bool Identity::generate(Identity& out, std::string& error) {
    if (!cryptoReady(error)) {
        return false;
    }
    std::array<unsigned char, crypto_sign_SEEDBYTES> fresh;
    randombytes_buf(fresh.data(), fresh.size());
    const bool ok = fromSeed(fresh.data(), out, error);
    sodium_memzero(fresh.data(), fresh.size());
    return ok;
}

bool Identity::load(const std::string& path, Identity& out, std::string& error) {
    if (!cryptoReady(error)) {
        return false;
    }
    // O_NOFOLLOW refuses a symbolic link as the file itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "identity file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Checks run on the open descriptor, so they describe the same file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "identity file " + path + " is not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        error = "identity file " + path + " belongs to another user";
        return false;
    }
    // Any group or other bit fails. Example: mode 0640 is refused and named as "(mode 0640)" in
    // the error.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        error = "identity file " + path + " can be read or changed by others (mode " +
                modeText(st.st_mode) + "): make it owner-only (chmod 600) and check who saw it";
        return false;
    }
    // One byte beyond the limit is read, so a file that fills the whole buffer is known to be too
    // long. Reading stops at end of file.
    std::string text(kMaxFileBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // The buffer may hold the seed, so it is zeroed before returning.
    if (got > kMaxFileBytes) {
        sodium_memzero(text.data(), text.size());
        error = "identity file " + path + " is too long to be one";
        return false;
    }
    text.resize(got);

    // The first line that is neither empty nor a comment holds the key.
    std::array<unsigned char, crypto_sign_SEEDBYTES> seedBytes{};
    bool found = false;
    size_t start = 0;
    // Trailing CR and spaces are stripped, and empty or "#" lines are skipped. The first other
    // line must be the tag, a space and base64 decoding to exactly the seed's size. Any other
    // first line ends the search and fails.
    while (start < text.size() && !found) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string_view tag(kFileTag);
        if (line.substr(0, tag.size()) != tag || line.size() <= tag.size() + 1 ||
            line[tag.size()] != ' ') {
            break;
        }
        const std::string_view encoded = line.substr(tag.size() + 1);
        size_t decoded = 0;
        found = sodium_base642bin(seedBytes.data(), seedBytes.size(), encoded.data(),
                                  encoded.size(), nullptr, &decoded, nullptr,
                                  kBase64Variant) == 0 &&
                decoded == seedBytes.size();
        if (!found) {
            break;
        }
    }
    // Zeroed on both outcomes, before any error is built.
    sodium_memzero(text.data(), text.size());
    if (!found) {
        error = "identity file " + path + " does not hold an identity key";
        return false;
    }
    const bool ok = fromSeed(seedBytes.data(), out, error);
    sodium_memzero(seedBytes.data(), seedBytes.size());
    if (!ok) {
        error = "identity file " + path + ": " + error;
    }
    return ok;
}

bool Identity::loadOrCreate(const std::string& path, Identity& out, bool& created,
                            std::string& error) {
    created = false;
    if (!cryptoReady(error)) {
        return false;
    }
    // O_EXCL: of two drivers started at once on the same file, one writes
    // it and the other reads what that one wrote.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // EEXIST means the file is already there, so it is read instead. Any other open error fails.
    if (fd < 0) {
        if (errno == EEXIST) {
            return load(path, out, error);
        }
        error = "cannot create identity file " + path + ": " + std::strerror(errno);
        return false;
    }
    Identity fresh;
    // The empty file is removed, so a later start can try again.
    if (!generate(fresh, error)) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    char encoded[sodium_base64_ENCODED_LEN(crypto_sign_SEEDBYTES, kBase64Variant)];
    sodium_bin2base64(encoded, sizeof encoded, fresh.seed.data(), fresh.seed.size(),
                      kBase64Variant);
    std::string text = std::string(kFileComment) + kFileTag + " " + encoded + "\n";
    sodium_memzero(encoded, sizeof encoded);
    // The key must be on disk before anyone pins it.
    const bool ok = writeAllSynced(fd, text.data(), text.size());
    // Saved now, because memzero and close may change errno before the message is built.
    const int writeErrno = errno;
    sodium_memzero(text.data(), text.size());
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        error = "cannot write identity file " + path + ": " + std::strerror(writeErrno);
        return false;
    }
    // The move wipes fresh, leaving the secret only in out.
    out = std::move(fresh);
    created = true;
    return true;
}

Identity::Signature Identity::sign(std::string_view message) const {
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return signature;
}

// True only when the detached signature matches message and key.
bool Identity::verify(const PublicKey& key, std::string_view message,
                      const Signature& signature) {
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

// The domain string and then the key are hashed with libsodium's generic hash. Each five-byte
// slice is read big-endian, reduced modulo 100000, printed as five zero-padded digits, and the
// groups are joined by "-". Example: slice bytes 00 00 00 01 00 give 256, printed as "00256".
std::string Identity::fingerprintOf(const PublicKey& key) {
    std::array<unsigned char, kFingerprintHashBytes> hash{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kFingerprintDomain.data()),
                              kFingerprintDomain.size());
    crypto_generichash_update(&state, key.data(), key.size());
    crypto_generichash_final(&state, hash.data(), hash.size());
    std::string out;
    for (size_t group = 0; group < kFingerprintGroups; ++group) {
        uint64_t slice = 0;
        for (size_t i = 0; i < 5; ++i) {
            slice = (slice << 8) | hash[group * 5 + i];
        }
        char digits[16];
        std::snprintf(digits, sizeof digits, "%05u",
                      static_cast<unsigned>(slice % kFingerprintGroupModulus));
        if (group != 0) {
            out += '-';
        }
        out += digits;
    }
    return out;
}

// Accepts only the shape fingerprintOf prints, with the same group count and digits per group, and
// writes its canonical form.
bool Identity::parseFingerprint(std::string_view text, std::string& canonical) {
    return parseDigitGroups(text, kFingerprintGroups, kFingerprintGroupDigits, canonical);
}

std::string Identity::encodeKey(const PublicKey& key) {
    char encoded[sodium_base64_ENCODED_LEN(kPublicKeyBytes, kBase64Variant)];
    sodium_bin2base64(encoded, sizeof encoded, key.data(), key.size(), kBase64Variant);
    return encoded;
}

// Fails on a wrong length or on characters left after the base64. key is written only on success.
bool Identity::decodeKey(std::string_view text, PublicKey& key) {
    if (sodium_init() < 0) {
        return false;
    }
    size_t decoded = 0;
    const char* end = nullptr;
    PublicKey out{};
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded,
                          &end, kBase64Variant) != 0 ||
        decoded != out.size() || end != text.data() + text.size()) {
        return false;
    }
    key = out;
    return true;
}
