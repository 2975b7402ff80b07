/*
 * Checks how DriverConfig::parse turns an INI-like text into one account per section. The section
 * name becomes the handle, keys are read regardless of case, relative paths are joined to the
 * given base directory, and unset keys take defaults. A broken file makes parse return false and
 * fill error with a message that names the account or key at fault. isValidHandle and
 * isValidApplicationName bound the names a command may carry.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/hub/DriverCommand.h"
#include "driver/hub/DriverConfig.h"

// alice lists bob twice and has stray spaces around carol, yet contacts holds bob and carol once
// each, in first-seen order. Her status falls back to ONLINE and her authorize to kAllow. bob's
// upper-case SOCKET key is still read, and his absolute path is kept as written.
TEST(DriverConfig, ReadsEveryAccountWithItsKeysAndDefaults) {
    const char* text =
        "; two accounts\n"
        "[alice]\n"
        "socket = alice.sock\n"
        "contacts = bob, carol ,bob\n"
        "[bob]\n"
        "SOCKET=/run/b.sock\n"
        "status=AWAY\n"
        "authorize=pending\n"
        "authorizedelay=1500\n";
    DriverConfig config;
    std::string error;
    // ASSERT ends the test here, so the indexing into accounts below never runs on a failed parse.
    ASSERT_TRUE(config.parse(text, "/etc/q", error)) << error;
    ASSERT_EQ(config.accounts.size(), 2u);
    const auto& alice = config.accounts[0];
    EXPECT_EQ(alice.settings.handle, "alice");
    EXPECT_EQ(alice.socketPath, "/etc/q/alice.sock");
    EXPECT_EQ(alice.settings.contacts, (std::vector<std::string>{"bob", "carol"}));
    EXPECT_EQ(alice.settings.status, "ONLINE");
    EXPECT_EQ(alice.settings.authorize, DriverHub::Authorize::kAllow);
    const auto& bob = config.accounts[1];
    EXPECT_EQ(bob.socketPath, "/run/b.sock");
    EXPECT_EQ(bob.settings.status, "AWAY");
    EXPECT_EQ(bob.settings.authorize, DriverHub::Authorize::kPending);
    EXPECT_EQ(bob.settings.authorizeDelayMs, 1500);
}

// Matching only a part of the error keeps these checks independent of the full wording.
struct BadConfigRow {
    const char* text;
    const char* errorPart;
};

TEST(DriverConfig, RefusesBrokenFilesWithAMessageNamingTheProblem) {
    const BadConfigRow rows[] = {
        {"", "no account"},
        {"[alice]\ncontacts=bob\n", "alice: no socket"},
        {"[alice]\nsocket=a\n[bob]\nsocket=a\n", "used by another account"},
        {"[alice]\nsocket=a\n[alice]\nsocket=b\n", "defined twice"},
        {"[alice]\nsocket=a\nauthorize=maybe\n", "authorize must be"},
        {"[alice]\nsocket=a\nauthorizedelay=-5\n", "authorizedelay"},
    };
    for (const BadConfigRow& row : rows) {
        SCOPED_TRACE(row.text);
        DriverConfig config;
        std::string error;
        EXPECT_FALSE(config.parse(row.text, "/tmp", error));
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    }
}

// Handles of 49 characters pass and 50 fail, so the bound lies between them. Spaces, commas and
// colons are refused; the command lines use them as separators, as in USERS bob, carol or the key
// bob:1.
TEST(DriverConfig, HandlesAndNamesThatTheProtocolCannotCarryAreInvalid) {
    EXPECT_TRUE(isValidHandle("alice.b-c_d"));
    EXPECT_TRUE(isValidHandle(std::string(49, 'a')));
    EXPECT_FALSE(isValidHandle(std::string(50, 'a')));
    for (const char* bad : {"", "a b", "a,b", "a:b", "a\tb", "a\nb"}) {
        EXPECT_FALSE(isValidHandle(bad)) << bad;
    }
    EXPECT_TRUE(isValidApplicationName("QuillonForFtp2000"));
    EXPECT_FALSE(isValidApplicationName(std::string(100, 'n')));
    EXPECT_FALSE(isValidApplicationName("a b"));
}

// A contact may end in # and eight five-digit groups. contacts keeps the bare name, and
// expectedFingerprints maps it to the groups joined by hyphens. Without identity or trust keys,
// the paths are the handle plus .identity and .trust in the base directory.
TEST(DriverConfig, ContactsMayCarryTheFingerprintTheirKeyMustHave) {
    const char* text =
        "[alice]\n"
        "socket = alice.sock\n"
        "contacts = bob@b.test#11111 22222 33333 44444 55555 66666 77777 88888, carol@c.test\n"
        "[bob]\n"
        "socket = bob.sock\n"
        "identity = /keys/bob.id\n"
        "trust = keys/bob.pins\n";
    DriverConfig config;
    std::string error;
    ASSERT_TRUE(config.parse(text, "/etc/q", error)) << error;
    const auto& alice = config.accounts[0];
    EXPECT_EQ(alice.settings.contacts, (std::vector<std::string>{"bob@b.test", "carol@c.test"}));
    EXPECT_EQ(alice.expectedFingerprints,
              (std::map<std::string, std::string>{
                  {"bob@b.test", "11111-22222-33333-44444-55555-66666-77777-88888"}}));
    EXPECT_EQ(alice.identityPath, "/etc/q/alice.identity");
    EXPECT_EQ(alice.trustPath, "/etc/q/alice.trust");
    const auto& bob = config.accounts[1];
    EXPECT_EQ(bob.identityPath, "/keys/bob.id");
    EXPECT_EQ(bob.trustPath, "/etc/q/keys/bob.pins");
    // find ignores case, so BOB finds bob. It returns a pointer into accounts, or null for a name
    // with no section of its own.
    EXPECT_EQ(config.find("BOB"), &bob);
    EXPECT_EQ(config.find("carol"), nullptr);
}

// A fingerprint must be present, must be forty digits with nothing after them, and must not differ
// between two entries for one contact. Errors nest the account, the key and the contact, as in
// alice: contacts: contact bob.
TEST(DriverConfig, RefusesAFingerprintThatIsNoneOrTwoForOneContact) {
    const BadConfigRow rows[] = {
        {"[alice]\nsocket=a\ncontacts=bob#12345\n", "alice: contacts: contact bob: the fingerprint"},
        {"[alice]\nsocket=a\ncontacts=bob#\n", "contact bob: the fingerprint"},
        {"[alice]\nsocket=a\ncontacts=bob#1111122222333334444455555666667777788888x\n",
         "the fingerprint"},
        {"[alice]\nsocket=a\ncontacts=bob#1111122222333334444455555666667777788888,"
         "bob#1111122222333334444455555666667777788889\n",
         "two different fingerprints"},
        {"[alice]\nsocket=a\nidentity=k\ntrust=k\n", "identity and trust"},
    };
    for (const BadConfigRow& row : rows) {
        SCOPED_TRACE(row.text);
        DriverConfig config;
        std::string error;
        EXPECT_FALSE(config.parse(row.text, "/tmp", error));
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    }
}
