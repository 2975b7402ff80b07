/*
 * Exercises SealedStream entirely in memory. A StreamPair builds an initiator and a responder from
 * two freshly generated identities and runs the key exchange by hand. It keeps the sealed blocks
 * bound for bob in a deque that a test may drop, copy, reorder or corrupt before feeding them to
 * the responder. The tests check that writes made before the exchange wait inside the stream and
 * leave after block 3, and that blocks hide their payload at a fixed cost. They also check that
 * tampering yields an intact prefix and then a permanent failure, and that the limits on payload
 * size, waiting writes, peer keys and the final block hold.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "driver/seal/SealedStream.h"

namespace {

// Every stream in this file gets the same two addresses and context on both ends, including the
// case with a mismatched key. Within a test the ends differ only in role, identity and peer check.
constexpr const char* kAlice = "alice@a.test";
constexpr const char* kBob = "bob@b.test";
constexpr const char* kContext = "QuillonForFtp2000 sid-7";

// Two ends of one stream and the blocks in flight between them, so a test
// can do to the blocks whatever a server on the way could.
class StreamPair {
public:
    // Members are initialised in declaration order, so alice and bob are generated before
    // initiator and responder read them. Each end's peer check accepts exactly the other side's
    // public key, which makes a mutually trusted pair the default.
    StreamPair()
        : alice(make("alice")),
          bob(make("bob")),
          initiator(KeyExchange::Role::kInitiator, alice, kAlice, kBob, kContext, accept(bob)),
          responder(KeyExchange::Role::kResponder, bob, kAlice, kBob, kContext, accept(alice)) {}

    // Each call yields a new key pair, so two StreamPairs never share identities; the row that
    // injects a block of another stream depends on that.
    static Identity make(const char*) {
        Identity identity;
        std::string error;
        Identity::generate(identity, error);
        return identity;
    }
    // The key is copied into the lambda, so the check stays valid after who is gone; an offered
    // key passes only if it compares equal to that copy.
    static KeyExchange::PeerCheck accept(const Identity& who) {
        const Identity::PublicKey key = who.publicKey();
        return [key](const Identity::PublicKey& offered) { return offered == key; };
    }

    // Runs the handshake to the end; writes made before stay queued.
    bool open() {
        std::string block1;
        if (!initiator.start(block1)) {
            return false;
        }
        // Block 1 is answered, not delivered: kNothing is the only acceptable event, and block 2
        // lands in toInitiator.
        std::deque<std::string> toInitiator, toResponder;
        std::string payload;
        if (responder.receive(block1, toInitiator, payload) != SealedStream::Event::kNothing) {
            return false;
        }
        // The initiator turns block 2 into block 3 and, behind it, every write it had been
        // holding, all pushed to toResponder in that order.
        while (!toInitiator.empty()) {
            initiator.receive(toInitiator.front(), toResponder, payload);
            toInitiator.pop_front();
        }
        // Block 3 opens the responder; the initiator's waiting writes follow it.
        if (toResponder.empty() ||
            responder.receive(toResponder.front(), toInitiator, payload) !=
                SealedStream::Event::kOpened) {
            return false;
        }
        // What remains after block 3 is the initiator's earlier writes, already sealed. Appending
        // them to aliceToBob puts them ahead of anything written after open(), which is the order
        // the first test checks.
        toResponder.pop_front();
        aliceToBob.insert(aliceToBob.end(), toResponder.begin(), toResponder.end());
        return initiator.state() == SealedStream::State::kOpen &&
               responder.state() == SealedStream::State::kOpen;
    }

    Identity alice, bob;
    SealedStream initiator, responder;
    std::deque<std::string> aliceToBob;  // sealed blocks on their way to bob
};

// Each index gives a different length and filler letter. For example, i = 2 gives "write 2 "
// followed by 102 'c's, 110 characters in all, so comparing a delivered block with
// payloadOf(delivered) exposes any swap, duplicate or gap.
std::string payloadOf(int i) {
    return "write " + std::to_string(i) + " " + std::string(static_cast<size_t>(100 + i), 'a' + i);
}

}  // namespace

TEST(SealedStream, CarriesWritesBothWaysInOrderAndEndsProperly) {
    StreamPair pair;
    // Two writes before the exchange finished wait, and leave first.
    ASSERT_TRUE(pair.initiator.write(payloadOf(0), pair.aliceToBob));
    ASSERT_TRUE(pair.initiator.write(payloadOf(1), pair.aliceToBob));
    // The deque passed to write stays empty while the exchange is unfinished: the stream keeps the
    // sealed writes itself and releases them only through the blocks open() collects.
    EXPECT_TRUE(pair.aliceToBob.empty());
    ASSERT_TRUE(pair.open());
    ASSERT_EQ(pair.aliceToBob.size(), 2u);
    ASSERT_TRUE(pair.initiator.write(payloadOf(2), pair.aliceToBob));

    std::deque<std::string> answers;
    std::string payload;
    // Three kData events in order: the two held writes, then the one made after open. The
    // responder sends nothing back while receiving data, so answers stays empty.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(pair.responder.receive(pair.aliceToBob.front(), answers, payload),
                  SealedStream::Event::kData);
        pair.aliceToBob.pop_front();
        EXPECT_EQ(payload, payloadOf(i));
    }
    EXPECT_TRUE(answers.empty());

    std::deque<std::string> bobToAlice;
    ASSERT_TRUE(pair.responder.write("reply", bobToAlice));
    ASSERT_EQ(pair.initiator.receive(bobToAlice.front(), answers, payload),
              SealedStream::Event::kData);
    EXPECT_EQ(payload, "reply");

    // end() yields one final block. Once the responder takes it as kPeerEnded, the initiator
    // refuses further writes, and a replay of the same final block fails the responder instead of
    // ending it twice.
    std::string last;
    ASSERT_TRUE(pair.initiator.end(last));
    EXPECT_EQ(pair.responder.receive(last, answers, payload), SealedStream::Event::kPeerEnded);
    EXPECT_EQ(pair.responder.state(), SealedStream::State::kEnded);
    EXPECT_FALSE(pair.initiator.write("more", pair.aliceToBob)) << "nothing is sealed after the end";
    EXPECT_EQ(pair.responder.receive(last, answers, payload), SealedStream::Event::kFailed)
        << "nothing is taken after the final block";
    // payload held "reply" before the end and is empty after the failed receive, so a failure
    // clears it rather than leaving stale data.
    EXPECT_TRUE(payload.empty());
}

TEST(SealedStream, BlocksCarryNoPayloadByteAndCostLittle) {
    StreamPair pair;
    ASSERT_TRUE(pair.open());
    const std::string marker = "MARKER-3f9c2a71-PASS-secret";
    const std::string payload = std::string(20000, 'x') + marker;
    ASSERT_TRUE(pair.initiator.write(payload, pair.aliceToBob));
    ASSERT_TRUE(pair.initiator.write(payload, pair.aliceToBob));
    const std::string& first = pair.aliceToBob[0];
    const std::string& second = pair.aliceToBob[1];
    // Only the first block after the exchange carries the kHeaderBytes header, while every block
    // adds kOverheadBytes. With the 20027-byte payload, the first block is 20027 + header +
    // overhead long and the second 20027 + overhead.
    EXPECT_EQ(first.size(), payload.size() + SealedBlocks::kHeaderBytes + SealedBlocks::kOverheadBytes);
    EXPECT_EQ(second.size(), payload.size() + SealedBlocks::kOverheadBytes);
    for (const std::string* block : {&first, &second}) {
        // Eight 'x's in a row would appear if the 20000 filler bytes crossed unchanged, so their
        // absence shows the whole payload is transformed, not only the marker. Stripping the
        // header from the first block then gives two equal-length blocks whose sealed content must
        // still differ.
        EXPECT_EQ(block->find(marker), std::string::npos);
        EXPECT_EQ(block->find("xxxxxxxx"), std::string::npos);
    }
    // The same payload twice does not give the same block.
    EXPECT_NE(first.substr(SealedBlocks::kHeaderBytes), second);
}

struct AttackRow {
    const char* name;
    // Changes the five sealed blocks (index 0..4) in flight to bob.
    std::function<void(std::deque<std::string>&)> attack;
    size_t deliveredBefore;  // writes that still arrive intact before the failure
};

// Whatever a server on the way does to the sealed blocks, bob receives an
// unbroken prefix of what alice wrote and then the stream fails: never a
// changed, repeated or missing write in the middle.
TEST(SealedStream, ADroppedReplayedReorderedOrAlteredBlockEndsTheStream) {
    // Five writes, 0 to 4, are queued, and deliveredBefore counts those that still match payloadOf
    // in order. Dropping block 2 lets 0 and 1 through, and the block for 3 then fails. Inserting a
    // copy of block 1 at position 2 also stops at 2. A replay appended after all five fails only
    // after 5 deliveries.
    const AttackRow rows[] = {
        {"first block dropped", [](auto& b) { b.erase(b.begin()); }, 0},
        {"third block dropped", [](auto& b) { b.erase(b.begin() + 2); }, 2},
        {"second block replayed", [](auto& b) { b.insert(b.begin() + 2, b[1]); }, 2},
        {"first block replayed at the end", [](auto& b) { b.push_back(b[0]); }, 5},
        {"last block replayed", [](auto& b) { b.push_back(b[4]); }, 5},
        {"two blocks swapped", [](auto& b) { std::swap(b[1], b[2]); }, 1},
        {"header byte altered", [](auto& b) { b[0][3] ^= 0x01; }, 0},
        {"first payload byte altered",
         [](auto& b) { b[0][SealedBlocks::kHeaderBytes] ^= 0x01; }, 0},
        {"middle byte altered", [](auto& b) { b[3][b[3].size() / 2] ^= 0x80; }, 3},
        {"MAC byte altered", [](auto& b) { b[4].back() ^= 0x01; }, 4},
        {"block cut short", [](auto& b) { b[2].pop_back(); }, 2},
        {"block lengthened", [](auto& b) { b[2].push_back('x'); }, 2},
        {"block emptied", [](auto& b) { b[1].clear(); }, 1},
        {"two blocks joined", [](auto& b) { b[1] += b[2]; b.erase(b.begin() + 2); }, 1},
        {"a block of another stream", [](auto& b) {
             // A separate pair has its own identities and keys, so its second block cannot open on
             // this stream even though it sits in the same position as the block it replaces.
             StreamPair other;
             other.open();
             other.initiator.write("x", other.aliceToBob);
             other.initiator.write("y", other.aliceToBob);
             b[1] = other.aliceToBob[1];
         }, 1},
    };
    for (const AttackRow& row : rows) {
        SCOPED_TRACE(row.name);
        StreamPair pair;
        ASSERT_TRUE(pair.open());
        // Writes go out after open(), so index 0 is the block that carries the header; the "header
        // byte altered" row relies on that.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(pair.initiator.write(payloadOf(i), pair.aliceToBob));
        }
        row.attack(pair.aliceToBob);
        std::deque<std::string> answers;
        std::string payload;
        size_t delivered = 0;
        SealedStream::Event event = SealedStream::Event::kData;
        // Stops at the first non-kData event. Every kData must carry the next payload in order, so
        // a substituted or repeated write shows as a mismatch even before the count is compared.
        for (const std::string& block : pair.aliceToBob) {
            event = pair.responder.receive(block, answers, payload);
            if (event != SealedStream::Event::kData) {
                EXPECT_TRUE(payload.empty());
                break;
            }
            EXPECT_EQ(payload, payloadOf(static_cast<int>(delivered)));
            ++delivered;
        }
        EXPECT_EQ(event, SealedStream::Event::kFailed);
        EXPECT_EQ(delivered, row.deliveredBefore);
        EXPECT_EQ(pair.responder.state(), SealedStream::State::kFailed);
        // Every attack, whether it drops, alters, resizes or replaces a block, must surface with
        // the same "does not open" failure text.
        EXPECT_NE(pair.responder.failureText().find("does not open"), std::string::npos);
        // Failed for good: even the right next block is not taken now.
        std::string more;
        // The initiator is untouched by the attack and still seals its next write. The block is
        // appended to answers and read back with answers.back().
        pair.initiator.write("after", answers);
        EXPECT_EQ(pair.responder.receive(answers.back(), answers, more),
                  SealedStream::Event::kFailed);
        EXPECT_TRUE(more.empty());
    }
}

TEST(SealedStream, AnEndAfterADroppedBlockIsNoProperEnd) {
    StreamPair pair;
    ASSERT_TRUE(pair.open());
    ASSERT_TRUE(pair.initiator.write("one", pair.aliceToBob));
    std::string last;
    // The final block follows "one" in sequence, so feeding it first skips a block and fails the
    // responder instead of ending the stream.
    ASSERT_TRUE(pair.initiator.end(last));
    EXPECT_FALSE(pair.initiator.write("after the end", pair.aliceToBob));
    std::deque<std::string> answers;
    std::string payload;
    // A server that drops the data block and passes the end on is caught.
    EXPECT_EQ(pair.responder.receive(last, answers, payload), SealedStream::Event::kFailed);
}

TEST(SealedStream, APeerThatDoesNotSpeakItOrAnUntrustedKeyFailsTheStream) {
    StreamPair pair;
    std::deque<std::string> out;
    std::string payload;
    // A first block that is not a handshake block fails at once, records kNotSpoken, and sends
    // nothing back.
    EXPECT_EQ(pair.responder.receive("plain tunnel data", out, payload),
              SealedStream::Event::kFailed);
    EXPECT_NE(pair.responder.failureText().find("does not speak"), std::string::npos);
    EXPECT_EQ(pair.responder.exchangeFailure(), KeyExchange::Failure::kNotSpoken);
    EXPECT_TRUE(out.empty());

    // Bob's end trusts only carol: alice's block 3 fails it.
    Identity carol = StreamPair::make("carol");
    // In this fresh pair the initiator trusts bob, but bob's end accepts only carol's key. The
    // initiator therefore completes with kOpened, while the responder rejects alice's identity
    // carried in block 3.
    SealedStream initiator(KeyExchange::Role::kInitiator, pair.alice, kAlice, kBob, kContext,
                           StreamPair::accept(pair.bob));
    SealedStream responder(KeyExchange::Role::kResponder, pair.bob, kAlice, kBob, kContext,
                           StreamPair::accept(carol));
    std::string block;
    ASSERT_TRUE(initiator.start(block));
    // Written before the exchange completed, so it is held and emitted only after block 3, giving
    // toResponder two entries.
    ASSERT_TRUE(initiator.write("secret", out));
    std::deque<std::string> toInitiator, toResponder;
    responder.receive(block, toInitiator, payload);
    ASSERT_EQ(initiator.receive(toInitiator.front(), toResponder, payload),
              SealedStream::Event::kOpened);
    ASSERT_EQ(toResponder.size(), 2u);  // block 3 and the waiting write
    EXPECT_EQ(responder.receive(toResponder[0], toInitiator, payload),
              SealedStream::Event::kFailed);
    EXPECT_EQ(responder.exchangeFailure(), KeyExchange::Failure::kUntrusted);
    // Once block 3 has failed, the held write is refused even though it is correctly sealed, and
    // it yields no payload.
    EXPECT_EQ(responder.receive(toResponder[1], toInitiator, payload),
              SealedStream::Event::kFailed);
    EXPECT_TRUE(payload.empty());
}

TEST(SealedStream, WritesAreBoundedBeforeAndAfterTheExchange) {
    StreamPair pair;
    std::deque<std::string> out;
    // The size limit applies even before the exchange, so an oversized write is rejected rather
    // than held.
    EXPECT_FALSE(pair.initiator.write(std::string(SealedBlocks::kMaxPayloadBytes + 1, 'x'), out));
    // Exactly kMaxWaitingWrites writes may wait and the next is refused. None of them reach out,
    // because the stream holds them until block 3.
    for (size_t i = 0; i < SealedStream::kMaxWaitingWrites; ++i) {
        ASSERT_TRUE(pair.initiator.write("w", out)) << i;
    }
    EXPECT_FALSE(pair.initiator.write("one too many", out));
    EXPECT_TRUE(out.empty());
    // open() moves every held write into aliceToBob behind block 3, so the count equals the limit.
    ASSERT_TRUE(pair.open());
    EXPECT_EQ(pair.aliceToBob.size(), SealedStream::kMaxWaitingWrites);
    // kMaxPayloadBytes is inclusive: a payload of exactly that size is accepted, one byte more is
    // not.
    EXPECT_TRUE(pair.initiator.write(std::string(SealedBlocks::kMaxPayloadBytes, 'x'), out));
    EXPECT_FALSE(pair.initiator.write(std::string(SealedBlocks::kMaxPayloadBytes + 1, 'x'), out));
    // A responder that never finished its exchange has nothing to end.
    SealedStream fresh(KeyExchange::Role::kResponder, pair.bob, kAlice, kBob, kContext, nullptr);
    std::string last;
    // fresh has a null peer check, which is enough here because it never receives a block and
    // end() is refused before the exchange.
    EXPECT_FALSE(fresh.end(last));
}
