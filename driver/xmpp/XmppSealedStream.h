#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver/seal/StreamSeal.h"

// The end-to-end part of one stream between two drivers, the same whichever
// path carries its blocks (in-band through the server, or a proxy): the seal
// and its handshake, the packing both ends agreed on, the bounds of what a
// peer may send, and the writes taken from the peer that wait for room in
// the reader's inbox. The path sends the blocks this hands it and brings the
// blocks the peer sent; each step's outcome says what the path does next,
// and a failure comes with the reason for the driver's log.
//
// Single-threaded: everything on the loop's thread.
class XmppSealedStream {
public:
    // How much one stream may carry and hold.
    struct Limits {
        size_t maxWriteBytes = 0;    // the text of one write
        size_t maxHeldMessages = 0;  // taken from the peer, waiting for the reader
        size_t maxHeldBytes = 0;
    };
    enum class Handshake { kGoOn, kDone, kFailed };
    // A data block of the peer: a write for the reader, the peer's proper
    // end (its close follows), or broken (the stream ends).
    enum class Opened { kText, kPeerEnded, kBroken };

    // The random session id of a new stream: 32 lowercase hexadecimal digits.
    static std::string newSid();

    XmppSealedStream(Limits limits, bool packed);

    bool packed() const { return packs; }
    bool open() const { return isOpen; }
    // Longest data block the peer may send.
    size_t maxBlockBytes() const { return limits.maxWriteBytes + StreamSeal::kMaxOverheadBytes; }

    // Makes the seal and starts it; the blocks to send are appended to out.
    Handshake start(StreamSealFactory& seals, const StreamSealContext& context,
                    std::vector<std::string>& out, std::string& why);
    // One handshake block of the peer; the blocks to answer with go to out.
    Handshake receiveHandshake(const std::string& block, std::vector<std::string>& out,
                               std::string& why);

    // One write of the local client as the block to send; false: why.
    bool sealWrite(const std::string& text, std::string& block, std::string& why);
    // One data block of the peer; the write is in text.
    Opened openBlock(const std::string& block, std::string& text, std::string& why);
    // The block that ends the stream properly, when the seal marks its end.
    bool endBlock(std::string& block);
    // Why the peer's close ended the stream; cut: the seal's proper end did
    // not come first, so the stream was cut on the way.
    std::string closedWhy(bool& cut) const;

    // The reader's inbox is full: text waits, with what acknowledges it to
    // the peer. false: the peer wrote past its window (the stream ends).
    bool hold(std::string text, std::string acknowledgement);
    bool holding() const { return !held.empty(); }
    const std::string& nextHeld() const { return held.front().text; }
    // The reader took the oldest held write: its acknowledgement.
    std::string releaseHeld();

private:
    struct Held {
        std::string text;
        std::string acknowledgement;
    };

    Handshake step(StreamSeal::Step step, std::vector<std::string>& out, std::string& why);

    Limits limits;
    bool packs;
    bool isOpen = false;
    std::unique_ptr<StreamSeal> seal;
    int handshakeBlocksIn = 0;
    // Oldest first; bounded by the peer's window.
    std::deque<Held> held;
    size_t heldBytes = 0;
};
