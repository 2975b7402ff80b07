/*
 * Checks Identity, the long-lived signing key of an account. loadOrCreate makes an owner-only key
 * file on first use and reads the same key back later, and refuses files with loose permissions or
 * wrong content, links and directories without touching them. Other tests cover the printed
 * fingerprint of eight dash-separated groups of five digits, parsing fingerprints typed with other
 * spacing, signing and verifying, and the text form of a public key.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "driver/ScratchDirectory.h"
#include "driver/seal/Identity.h"

namespace {

// "ddddd-ddddd-…" with eight groups: the printed form of a fingerprint.
bool looksLikeFingerprint(const std::string& text) {
    // Eight groups of five digits plus seven dashes make 47 characters; the dashes sit where i % 6
    // == 5, at 5, 11 and so on up to 41.
    if (text.size() != 47) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i % 6 == 5;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(Identity, FirstStartMakesAnOwnerOnlyFileAndLaterStartsReadTheSameKey) {
    ScratchDirectory dir;
    const std::string path = dir.file("alice.identity");
    Identity first;
    bool created = false;
    std::string error;
    ASSERT_TRUE(Identity::loadOrCreate(path, first, created, error)) << error;
    EXPECT_TRUE(created);
    EXPECT_TRUE(first.valid());
    // 0600 means read and write for the owner only.
    EXPECT_EQ(ScratchDirectory::mode(path), 0600u);

    Identity second;
    ASSERT_TRUE(Identity::loadOrCreate(path, second, created, error)) << error;
    EXPECT_FALSE(created);
    EXPECT_EQ(second.publicKey(), first.publicKey());
    EXPECT_EQ(second.fingerprint(), first.fingerprint());
    // The secret half is the same too: what one signs, the other's key verifies.
    const Identity::Signature signature = second.sign("hello");
    EXPECT_TRUE(Identity::verify(first.publicKey(), "hello", signature));
}

struct BadIdentityFileRow {
    const char* name;
    std::string text;
    mode_t mode;
    const char* errorPart;
};

TEST(Identity, RefusesAFileOthersCanReadOrThatHoldsNoKeyAndNeverReplacesIt) {
    Identity good;
    std::string error;
    ASSERT_TRUE(Identity::generate(good, error)) << error;
    // A valid file, to derive the broken ones from.
    ScratchDirectory dir;
    const std::string source = dir.file("source.identity");
    Identity made;
    bool created = false;
    ASSERT_TRUE(Identity::loadOrCreate(source, made, created, error)) << error;
    // The file's text is read back so the bad rows below can be built from a real key line.
    const std::string valid = ScratchDirectory::read(source);
    // The key line starts with a 19-character tag, which the wrong-tag row strips with substr(19)
    // and replaces.
    const size_t keyAt = valid.find("quillon-identity-1 ");
    ASSERT_NE(keyAt, std::string::npos);
    const std::string keyLine = valid.substr(keyAt);

    // The permission rows give group or others access, and 0620 shows that write access is refused
    // as well as read; the short-key row drops the last six characters of the key line; the
    // too-long row exceeds kMaxFileBytes with no key in it.
    const BadIdentityFileRow rows[] = {
        {"group-readable", valid, 0640, "owner-only"},
        {"world-readable", valid, 0604, "owner-only"},
        {"group-writable", valid, 0620, "owner-only"},
        {"empty", "", 0600, "does not hold"},
        {"only a comment", "# nothing here\n", 0600, "does not hold"},
        {"wrong tag", "quillon-identity-2 " + keyLine.substr(19), 0600, "does not hold"},
        {"short key", keyLine.substr(0, keyLine.size() - 6) + "\n", 0600, "does not hold"},
        {"not base64", "quillon-identity-1 !!!!\n", 0600, "does not hold"},
        {"too long", std::string(Identity::kMaxFileBytes + 10, '#'), 0600, "too long"},
    };
    for (const BadIdentityFileRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a removed file, so the text and mode it writes are exactly what
        // gets checked.
        const std::string path = dir.file("bad.identity");
        ::unlink(path.c_str());
        ScratchDirectory::write(path, row.text, row.mode);
        Identity identity;
        error.clear();
        EXPECT_FALSE(Identity::loadOrCreate(path, identity, created, error));
        EXPECT_FALSE(identity.valid());
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
        // The error must name the path of the refused file.
        EXPECT_NE(error.find(path), std::string::npos) << error;
        // The refused file is left exactly as written: loadOrCreate does not replace a file it
        // cannot use.
        EXPECT_EQ(ScratchDirectory::read(path), row.text);
    }
}

TEST(Identity, RefusesALinkOrADirectoryInPlaceOfTheFile) {
    ScratchDirectory dir;
    std::string error;
    Identity identity;
    bool created = false;
    const std::string real = dir.file("real.identity");
    ASSERT_TRUE(Identity::loadOrCreate(real, identity, created, error)) << error;
    const std::string link = dir.file("link.identity");
    // A symlink to a key file that loads fine is still refused.
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    EXPECT_FALSE(Identity::loadOrCreate(link, identity, created, error));
    const std::string directory = dir.file("sub");
    std::filesystem::create_directory(directory);
    EXPECT_FALSE(Identity::loadOrCreate(directory, identity, created, error));
    // A missing parent directory is not created; the error says the file cannot be created.
    EXPECT_FALSE(Identity::loadOrCreate(dir.file("no/such/dir.identity"), identity, created, error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST(Identity, FingerprintIsEightGroupsOfFiveDigitsAndTellsKeysApart) {
    std::string previous;
    // Twenty fresh keys; each fingerprint must differ from the one before.
    for (int i = 0; i < 20; ++i) {
        Identity identity;
        std::string error;
        ASSERT_TRUE(Identity::generate(identity, error)) << error;
        const std::string fingerprint = identity.fingerprint();
        EXPECT_TRUE(looksLikeFingerprint(fingerprint)) << fingerprint;
        EXPECT_EQ(fingerprint, Identity::fingerprintOf(identity.publicKey()));
        EXPECT_NE(fingerprint, previous);
        previous = fingerprint;
        // One bit of the key changes the fingerprint.
        Identity::PublicKey other = identity.publicKey();
        // Flips the lowest bit of byte i, wrapping around the key length, so each iteration tries
        // a different byte.
        other[i % other.size()] ^= 0x01;
        EXPECT_NE(Identity::fingerprintOf(other), fingerprint);
    }
}

struct FingerprintTextRow {
    const char* text;
    bool ok;
};

TEST(Identity, ReadsAFingerprintAsPeopleWriteIt) {
    const std::string canonical = "01234-56789-01234-56789-01234-56789-01234-56789";
    // Any spacing and dashes are accepted as long as exactly 40 digits remain; 41 or 39 digits, a
    // letter or an empty string are refused. The fourth row puts a dash and a space inside groups
    // and still parses.
    const FingerprintTextRow rows[] = {
        {"01234-56789-01234-56789-01234-56789-01234-56789", true},
        {"01234 56789 01234 56789 01234 56789 01234 56789", true},
        {"0123456789012345678901234567890123456789", true},
        {" 0123-4567 89012345678901234567890123456789 ", true},
        {"0123456789012345678901234567890123456789 0", false},
        {"012345678901234567890123456789012345678", false},
        {"01234-56789-01234-56789-01234-56789-01234-5678x", false},
        {"", false},
    };
    for (const FingerprintTextRow& row : rows) {
        SCOPED_TRACE(row.text);
        std::string out;
        EXPECT_EQ(Identity::parseFingerprint(row.text, out), row.ok);
        if (row.ok) {
            // Accepted input is rewritten into the canonical grouped form.
            EXPECT_EQ(out, canonical);
        }
    }
}

TEST(Identity, SignaturesVerifyOnlyForTheSameMessageAndKey) {
    Identity alice, bob;
    std::string error;
    ASSERT_TRUE(Identity::generate(alice, error));
    ASSERT_TRUE(Identity::generate(bob, error));
    const Identity::Signature signature = alice.sign("transcript");
    EXPECT_TRUE(Identity::verify(alice.publicKey(), "transcript", signature));
    // Changing the case of one letter in the message is enough for verification to fail.
    EXPECT_FALSE(Identity::verify(alice.publicKey(), "transcripT", signature));
    EXPECT_FALSE(Identity::verify(bob.publicKey(), "transcript", signature));
}

TEST(Identity, PublishedKeyTextRoundTripsAndRefusesAnythingElse) {
    Identity alice;
    std::string error;
    ASSERT_TRUE(Identity::generate(alice, error));
    const std::string text = Identity::encodeKey(alice.publicKey());
    Identity::PublicKey back{};
    ASSERT_TRUE(Identity::decodeKey(text, back));
    EXPECT_EQ(back, alice.publicKey());
    // Refused: the text without its first character, with an extra A or = appended, with its first
    // character replaced by !, and the empty string.
    for (const std::string& bad :
         {text.substr(1), text + "A", text + "=", std::string("!") + text.substr(1), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Identity::decodeKey(bad, back));
    }
}
