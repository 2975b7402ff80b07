/*
 * Runs two EndToEndSealFactory instances against each other as the two ends of a stream, each with
 * one account whose identity and trust files live in a scratch directory. create builds a
 * StreamSeal for a StreamSealContext; the two seals trade handshake blocks through start and
 * receiveHandshake until both report kDone, after which seal and open carry writes and end closes
 * the stream. Other tests check how a factory judges a contact from its published features: one
 * identity key is pinned, while none, two or a changed key make the contact unusable. Both
 * factories log into one shared vector so tests can count lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/ScratchDirectory.h"
#include "driver/seal/EndToEndSealFactory.h"
#include "driver/seal/PlainStreamSeal.h"

namespace {

constexpr const char* kAlice = "alice@a.test";
constexpr const char* kBob = "bob@a.test";

// Gives each account its own identity and trust file inside the scratch directory, named after
// name.
EndToEndSealFactory::AccountFiles accountConfig(const ScratchDirectory& dir,
                                                const std::string& jid, const std::string& name) {
    EndToEndSealFactory::AccountFiles config;
    config.jid = jid;
    config.identityPath = dir.file(name + ".identity");
    config.trustPath = dir.file(name + ".trust");
    return config;
}

class EndToEndSealTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(alice.addAccount(accountConfig(dir, kAlice, "alice"), "trust alice", error))
            << error;
        ASSERT_TRUE(bob.addAccount(accountConfig(dir, kBob, "bob"), "trust bob", error)) << error;
    }
    // Both ends must pass mirrored local and peer JIDs with the same application and sid; a
    // different sid alone breaks the handshake, as a later test shows.
    static StreamSealContext context(bool initiator, const char* local, const char* peer) {
        StreamSealContext c;
        c.initiator = initiator;
        c.localJid = local;
        c.peerJid = peer;
        c.application = "QuillonForFtp2000";
        c.sid = "s1";
        return c;
    }
    // Runs the handshake as the bytestream does; true when both are done.
    static bool handshake(StreamSeal& opener, StreamSeal& accepter) {
        // Blocks one side produces are queued and delivered to the other side in the next
        // half-round; the opener's start output goes to the accepter, the accepter's to the
        // opener.
        std::vector<std::string> toAccepter, toOpener;
        StreamSeal::Step openerStep = opener.start(toAccepter);
        StreamSeal::Step accepterStep = accepter.start(toOpener);
        // Bounded by kMaxHandshakeBlocks rounds, so a pair that never finishes returns false
        // instead of looping forever.
        for (int round = 0; round < StreamSeal::kMaxHandshakeBlocks; ++round) {
            std::vector<std::string> next;
            for (const std::string& block : toAccepter) {
                accepterStep = accepter.receiveHandshake(block, toOpener);
            }
            toAccepter.clear();
            for (const std::string& block : toOpener) {
                openerStep = opener.receiveHandshake(block, next);
            }
            toOpener.clear();
            // The opener's replies become the accepter's input for the next round.
            toAccepter = next;
            if (openerStep == StreamSeal::Step::kFailed ||
                accepterStep == StreamSeal::Step::kFailed) {
                return false;
            }
            // Both being done is not enough while blocks for the accepter are still queued; those
            // must be delivered first.
            if (openerStep == StreamSeal::Step::kDone && accepterStep == StreamSeal::Step::kDone &&
                toAccepter.empty()) {
                return true;
            }
        }
        return false;
    }

    ScratchDirectory dir;
    std::vector<std::string> log;
    // log is declared before the factories, so it exists when they are built and outlives them.
    EndToEndSealFactory alice{[this](const std::string& line) { log.push_back(line); }};
    EndToEndSealFactory bob{[this](const std::string& line) { log.push_back(line); }};
};

}  // namespace

TEST_F(EndToEndSealTest, TwoDriversAgreeCarryWritesAndEndProperly) {
    std::unique_ptr<StreamSeal> opener = alice.create(context(true, kAlice, kBob));
    std::unique_ptr<StreamSeal> accepter = bob.create(context(false, kBob, kAlice));
    ASSERT_TRUE(opener && accepter);
    ASSERT_TRUE(handshake(*opener, *accepter)) << opener->failure() << " / " << accepter->failure();

    std::string block, text;
    // USER sealtest\r\n is 15 bytes, so the size check below bounds what sealing adds to
    // kMaxOverheadBytes.
    ASSERT_TRUE(opener->seal("USER sealtest\r\n", block));
    EXPECT_EQ(block.find("sealtest"), std::string::npos);
    EXPECT_LE(block.size(), 15 + StreamSeal::kMaxOverheadBytes);
    ASSERT_TRUE(accepter->open(block, text));
    EXPECT_EQ(text, "USER sealtest\r\n");
    ASSERT_TRUE(accepter->seal("331 password\r\n", block));
    ASSERT_TRUE(opener->open(block, text));
    EXPECT_EQ(text, "331 password\r\n");

    // A proper end is told apart from a failure: open returns false, but peerEnded is true and no
    // text comes out.
    ASSERT_TRUE(opener->marksTheEnd());
    ASSERT_TRUE(opener->end(block));
    EXPECT_FALSE(accepter->open(block, text));
    EXPECT_TRUE(accepter->peerEnded());
    EXPECT_TRUE(text.empty());
}

TEST_F(EndToEndSealTest, ASealThatCannotOpenABlockSaysWhyAndStaysBroken) {
    std::unique_ptr<StreamSeal> opener = alice.create(context(true, kAlice, kBob));
    std::unique_ptr<StreamSeal> accepter = bob.create(context(false, kBob, kAlice));
    ASSERT_TRUE(handshake(*opener, *accepter));
    std::string first, second, text;
    ASSERT_TRUE(opener->seal("one", first));
    ASSERT_TRUE(opener->seal("two", second));
    // Flips one bit in the middle of the second sealed block only; the untouched first block must
    // still open.
    second[second.size() / 2] ^= 0x04;
    ASSERT_TRUE(accepter->open(first, text));
    EXPECT_FALSE(accepter->open(second, text));
    // A block that fails to open counts as a failure, not as an end by the peer.
    EXPECT_FALSE(accepter->peerEnded());
    EXPECT_NE(accepter->failure().find("does not open"), std::string::npos) << accepter->failure();
}

TEST_F(EndToEndSealTest, BothSidesMustNameTheSameStream) {
    std::unique_ptr<StreamSeal> opener = alice.create(context(true, kAlice, kBob));
    StreamSealContext other = context(false, kBob, kAlice);
    other.sid = "s2";
    std::unique_ptr<StreamSeal> accepter = bob.create(other);
    EXPECT_FALSE(handshake(*opener, *accepter));
}

TEST_F(EndToEndSealTest, APeerWithoutSealingIsRefusedAndNeverOffered) {
    // A driver whose seal sends writes at once, with no handshake.
    PlainStreamSeal plain;
    std::unique_ptr<StreamSeal> accepter = bob.create(context(false, kBob, kAlice));
    std::vector<std::string> out;
    // kMore: the accepter is waiting for a handshake block, and gets the plain seal's ordinary
    // write instead.
    ASSERT_EQ(accepter->start(out), StreamSeal::Step::kMore);
    std::string block;
    ASSERT_TRUE(plain.seal("USER x\r\n", block));
    EXPECT_EQ(accepter->receiveHandshake(block, out), StreamSeal::Step::kFailed);
    EXPECT_NE(accepter->failure().find("does not speak"), std::string::npos);

    // Its resources publish no key: not connectable, logged once, naming it.
    const std::vector<std::string> features = {"urn:quillon:application:QuillonForFtp2000"};
    // Asking twice checks that the missing key is logged once for this contact, not once per call.
    EXPECT_FALSE(bob.contactUsable(kBob, "carol@a.test", features));
    EXPECT_FALSE(bob.contactUsable(kBob, "carol@a.test", features));
    size_t lines = 0;
    for (const std::string& line : log) {
        lines += line.find("contact carol@a.test publishes no single identity key") !=
                         std::string::npos
                     ? 1
                     : 0;
    }
    EXPECT_EQ(lines, 1u);
}

TEST_F(EndToEndSealTest, PublishedKeysArePinnedAndAChangedOneIsNotConnectable) {
    // bob announces exactly one feature, starting with the identity prefix, and alice's first
    // contactUsable call accepts it.
    const std::vector<std::string> bobFeatures = bob.announcedFeatures(kBob);
    ASSERT_EQ(bobFeatures.size(), 1u);
    EXPECT_EQ(bobFeatures[0].rfind(EndToEndSealFactory::kIdentityFeaturePrefix, 0), 0u);
    EXPECT_TRUE(alice.contactUsable(kAlice, kBob, bobFeatures));

    // bob's account comes back with a new identity.
    ::unlink(dir.file("bob.identity").c_str());
    // With the identity file gone, addAccount creates a new key, while the trust file stays as it
    // was.
    EndToEndSealFactory renewed([](const std::string&) {});
    std::string error;
    ASSERT_TRUE(renewed.addAccount(accountConfig(dir, kBob, "bob"), "trust bob", error));
    // Different fingerprints show the renewed key really is another key.
    EXPECT_NE(renewed.fingerprint(kBob), bob.fingerprint(kBob));
    EXPECT_FALSE(alice.contactUsable(kAlice, kBob, renewed.announcedFeatures(kBob)));
    // Nor does a stream with it get through the handshake.
    std::unique_ptr<StreamSeal> opener = alice.create(context(true, kAlice, kBob));
    std::unique_ptr<StreamSeal> accepter = renewed.create(context(false, kBob, kAlice));
    EXPECT_FALSE(handshake(*opener, *accepter));
    EXPECT_NE(opener->failure().find("not the one trusted"), std::string::npos)
        << opener->failure();
    // Two keys published at once are nobody's.
    std::vector<std::string> both = bobFeatures;
    // Even with the pinned key among them, two identity features are refused.
    both.push_back(renewed.announcedFeatures(kBob)[0]);
    EXPECT_FALSE(alice.contactUsable(kAlice, kBob, both));
}

TEST_F(EndToEndSealTest, NoSealForAnAccountWithoutKeys) {
    // carol has no account in this factory, so there is no key to seal with and nothing to
    // announce.
    EXPECT_EQ(alice.create(context(true, "carol@a.test", kBob)), nullptr);
    EXPECT_TRUE(alice.announcedFeatures("carol@a.test").empty());
}
