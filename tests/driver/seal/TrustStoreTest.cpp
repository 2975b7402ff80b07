/*
 * Tests TrustStore, which decides per contact whether an offered identity key is trusted. A
 * configured fingerprint decides alone; otherwise the first key seen is pinned in an owner-only
 * file, and a different key is refused and logged once. The fixture generates two keys for the
 * same contact, points every store at one file in a scratch directory and collects log lines.
 * Tests can then reopen the file through a new store, rewrite it with the static trustOffered as a
 * separate trust command would, and check what each store answers afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "driver/ScratchDirectory.h"
#include "driver/seal/TrustStore.h"

namespace {

constexpr const char* kBob = "bob@b.test";
// A refusal's log quotes this command followed by the contact, as the line to run to trust the new
// key.
constexpr const char* kCommand = "quillon-driver --trust /etc/q/driver.ini alice";

class TrustStoreTest : public ::testing::Test {
protected:
    // Both keys belong to kBob: bobKey plays the first key seen and bobNewKey a replacement.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(Identity::generate(bobKey, error));
        ASSERT_TRUE(Identity::generate(bobNewKey, error));
        path = dir.file("alice.trust");
    }
    // Each call opens a new store over the same path, so a store made later reads what earlier
    // ones wrote. The sink captures the fixture rather than the store, so log lines survive the
    // store being moved out or destroyed.
    TrustStore make(std::map<std::string, std::string> expected = {}) {
        TrustStore store(path, "alice", std::move(expected), kCommand);
        store.setLogSink([this](const std::string& line) { log.push_back(line); });
        return store;
    }
    // Counts lines, not occurrences, so a message logged twice counts 2 and a repeated refusal log
    // shows as more than 1.
    size_t logLinesWith(const std::string& part) const {
        size_t n = 0;
        for (const std::string& line : log) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    ScratchDirectory dir;
    std::string path;
    Identity bobKey, bobNewKey;
    std::vector<std::string> log;
};

}  // namespace

TEST_F(TrustStoreTest, PinsOnFirstUseInAnOwnerOnlyFileThatLaterRunsRead) {
    {
        TrustStore store = make();
        EXPECT_FALSE(store.isRefused(kBob));
        // The first check of an unknown contact pins the key and reports kPinnedNow, and the same
        // key afterwards is kTrusted.
        EXPECT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kPinnedNow);
        EXPECT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kTrusted);
        EXPECT_EQ(logLinesWith("pinned identity key " + bobKey.fingerprint()), 1u);
    }
    // Checked after the first store is gone, so the mode is what the store left on disk: read and
    // write for the owner only.
    EXPECT_EQ(ScratchDirectory::mode(path), 0600u);
    // A new store on the same file finds the pin without any check and refuses the second key, as
    // the first store did.
    TrustStore later = make();
    Identity::PublicKey pinned{};
    ASSERT_TRUE(later.pinnedKey(kBob, pinned));
    EXPECT_EQ(pinned, bobKey.publicKey());
    EXPECT_EQ(later.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kTrusted);
    EXPECT_EQ(later.check(kBob, bobNewKey.publicKey()), TrustStore::Verdict::kRefused);
}

TEST_F(TrustStoreTest, AChangedKeyIsRefusedAndLoggedOnceWithBothFingerprintsUntilTrusted) {
    TrustStore store = make();
    ASSERT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kPinnedNow);
    // Three refusals of the same new key produce one detailed log line and one trust-command line,
    // so repeated offers do not repeat the log.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.check(kBob, bobNewKey.publicKey()), TrustStore::Verdict::kRefused);
        EXPECT_TRUE(store.isRefused(kBob));
    }
    ASSERT_EQ(logLinesWith("offers identity key " + bobNewKey.fingerprint() +
                           " but the pinned key is " + bobKey.fingerprint()),
              1u);
    EXPECT_EQ(logLinesWith(std::string(kCommand) + " " + kBob), 1u);

    std::string message;
    // trustOffered works on the file alone: it swaps the pin to the refused key and reports the
    // new fingerprint and the old one after "was".
    ASSERT_TRUE(TrustStore::trustOffered(path, kBob, {}, message)) << message;
    EXPECT_NE(message.find(bobNewKey.fingerprint()), std::string::npos) << message;
    EXPECT_NE(message.find("was " + bobKey.fingerprint()), std::string::npos) << message;
    // The running store reads the file the trust command rewrote.
    EXPECT_FALSE(store.isRefused(kBob));
    EXPECT_EQ(store.check(kBob, bobNewKey.publicKey()), TrustStore::Verdict::kTrusted);
    EXPECT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kRefused);
    // Nothing is left to trust twice.
    ASSERT_TRUE(TrustStore::trustOffered(path, kBob, {}, message)) << "the old key was offered";
    // Refusing bobKey just before recorded it as offered, so the preceding trustOffered succeeded
    // by switching back. With nothing refused since, this one fails.
    EXPECT_FALSE(TrustStore::trustOffered(path, kBob, {}, message));
    EXPECT_NE(message.find("offered no refused key"), std::string::npos) << message;
}

TEST_F(TrustStoreTest, ThePinnedKeyComingBackLiftsTheRefusal) {
    TrustStore store = make();
    store.check(kBob, bobKey.publicKey());
    ASSERT_EQ(store.check(kBob, bobNewKey.publicKey()), TrustStore::Verdict::kRefused);
    ASSERT_TRUE(store.isRefused(kBob));
    // Presenting the pinned key again clears the refusal, so trustOffered finds no refused key to
    // pin.
    EXPECT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kTrusted);
    EXPECT_FALSE(store.isRefused(kBob));
    std::string message;
    EXPECT_FALSE(TrustStore::trustOffered(path, kBob, {}, message));
}

TEST_F(TrustStoreTest, AConfiguredFingerprintDecidesAloneAndTrustCannotOverrideIt) {
    {
        TrustStore store = make({{kBob, bobKey.fingerprint()}});
        // Matches although nothing was pinned, and a different pin does not matter.
        EXPECT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kTrusted);
        // bobNewKey has no pin, but the configured fingerprint still refuses it, and the refusal
        // log names the configuration rather than a pin.
        EXPECT_EQ(store.check(kBob, bobNewKey.publicKey()), TrustStore::Verdict::kRefused);
        EXPECT_EQ(store.check(kBob, bobNewKey.publicKey()), TrustStore::Verdict::kRefused);
        EXPECT_TRUE(store.isRefused(kBob));
        EXPECT_EQ(logLinesWith("offers identity key " + bobNewKey.fingerprint() +
                               " but the configuration expects " + bobKey.fingerprint()),
                  1u);
        EXPECT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kTrusted);
        EXPECT_FALSE(store.isRefused(kBob));
    }
    // A configuration that expects the new key: the old pin is replaced.
    TrustStore edited = make({{kBob, bobNewKey.fingerprint()}});
    // This store expects bobNewKey, and accepting it also rewrites the pin. That is why the
    // unconfigured store made next refuses bobKey.
    EXPECT_EQ(edited.check(kBob, bobNewKey.publicKey()), TrustStore::Verdict::kTrusted);
    Identity::PublicKey pinned{};
    ASSERT_TRUE(edited.pinnedKey(kBob, pinned));
    EXPECT_EQ(pinned, bobNewKey.publicKey());

    // --trust refuses to pin a key against the configured fingerprint.
    TrustStore plain = make();
    ASSERT_EQ(plain.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kRefused);
    std::string message;
    // Given the configuration, trustOffered sees that the key it would pin is not the configured
    // one and refuses instead of writing.
    EXPECT_FALSE(TrustStore::trustOffered(path, kBob, {{kBob, bobNewKey.fingerprint()}}, message));
    EXPECT_NE(message.find("change the configured fingerprint"), std::string::npos) << message;
}

// Text and permission bits written to the trust file before a store opens it.
struct BadTrustFileRow {
    const char* name;
    std::string text;
    mode_t mode;
};

TEST_F(TrustStoreTest, AFileOthersCanChangeOrThatIsBrokenRefusesEveryUnconfiguredContact) {
    // Two rows have empty content but a group or world write bit. Three are owner-only but hold a
    // line the store rejects: an unknown first word, a bad key, or a trailing extra word.
    const BadTrustFileRow rows[] = {
        {"group-writable", "", 0620},
        {"world-writable", "", 0602},
        {"unknown kind", "trusted bob@b.test " + Identity::encodeKey(bobKey.publicKey()) + "\n",
         0600},
        {"bad key", "pinned bob@b.test AAAA\n", 0600},
        {"extra word", "pinned bob@b.test " + Identity::encodeKey(bobKey.publicKey()) + " x\n",
         0600},
    };
    for (const BadTrustFileRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row overwrites the same path with its own text and mode, so rows do not see each
        // other's files.
        ScratchDirectory::write(path, row.text, row.mode);
        // carol is configured, so each row can show that a configured contact is decided without
        // the file, while unconfigured bob depends on it and is refused.
        TrustStore store = make({{"carol@c.test", bobNewKey.fingerprint()}});
        EXPECT_EQ(store.check(kBob, bobKey.publicKey()), TrustStore::Verdict::kRefused);
        EXPECT_TRUE(store.isRefused(kBob));
        EXPECT_FALSE(store.lastError().empty());
        // The file is left for the user to repair, not overwritten.
        EXPECT_EQ(ScratchDirectory::read(path), row.text);
        // A configured fingerprint does not need the file.
        EXPECT_EQ(store.check("carol@c.test", bobNewKey.publicKey()),
                  TrustStore::Verdict::kTrusted);
    }
}
