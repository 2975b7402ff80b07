/*
 * Wraps the seal of one end-to-end stream. start and receiveHandshake pass each handshake outcome
 * of the seal through step, which checks the size of every outgoing block, turns the outcome into
 * kGoOn, kDone or kFailed, and sets isOpen on kDone. Once open, sealWrite packs a local write when
 * packing was agreed and seals it, and openBlock opens, unpacks and bounds a block from the peer.
 * hold and releaseHeld keep a first-in, first-out queue of peer writes that found no room, counted
 * against Limits. Every failure fills why for the caller's log.
 */
#include "driver/xmpp/XmppSealedStream.h"

#include <cstdint>
#include <random>

#include "driver/xmpp/XmppWritePacking.h"

// Draws four 32-bit values and writes each one as eight hex digits, lowest nibble first, giving 32
// characters. For example, v = 0x1a yields "a1000000".
std::string XmppSealedStream::newSid() {
    // Static, so the device is opened once and shared by every call.
    static std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string sid;
    for (int i = 0; i < 4; ++i) {
        // Each iteration adds exactly eight digits, because eight nibbles use up all 32 bits of v.
        uint32_t v = device();
        for (int k = 0; k < 8; ++k) {
            sid += kHex[v & 15];
            v >>= 4;
        }
    }
    return sid;
}

XmppSealedStream::XmppSealedStream(Limits limits, bool packed) : limits(limits), packs(packed) {}

XmppSealedStream::Handshake XmppSealedStream::start(StreamSealFactory& seals,
                                                    const StreamSealContext& context,
                                                    std::vector<std::string>& out,
                                                    std::string& why) {
    // The seal is kept as a member, so later handshake, write and open calls all go through the
    // same instance.
    seal = seals.create(context);
    if (!seal) {
        why = "no seal for the stream";
        return Handshake::kFailed;
    }
    // Whatever seal->start appended to out is size-checked by step before the caller sends it.
    return step(seal->start(out), out, why);
}

XmppSealedStream::Handshake XmppSealedStream::receiveHandshake(const std::string& block,
                                                               std::vector<std::string>& out,
                                                               std::string& why) {
    // Refuses a block before start made a seal, and any block after the handshake finished.
    if (!seal || isOpen) {
        why = "unexpected handshake block";
        return Handshake::kFailed;
    }
    if (block.size() > StreamSeal::kMaxHandshakeBlockBytes) {
        why = "handshake block too long";
        return Handshake::kFailed;
    }
    // Pre-increment: the count includes this block, so the (kMaxHandshakeBlocks + 1)-th block
    // fails before the seal sees it.
    if (++handshakeBlocksIn > StreamSeal::kMaxHandshakeBlocks) {
        why = "too many handshake blocks";
        return Handshake::kFailed;
    }
    return step(seal->receiveHandshake(block, out), out, why);
}

XmppSealedStream::Handshake XmppSealedStream::step(StreamSeal::Step step,
                                                   std::vector<std::string>& out,
                                                   std::string& why) {
    // The produced blocks are checked before the outcome. One oversized block fails the whole
    // step, and out is emptied so the caller sends none of it.
    for (const std::string& block : out) {
        if (block.size() > StreamSeal::kMaxHandshakeBlockBytes) {
            out.clear();
            why = "handshake block too long";
            return Handshake::kFailed;
        }
    }
    if (step == StreamSeal::Step::kFailed) {
        why = "handshake failed: " + seal->failure();
        return Handshake::kFailed;
    }
    if (step == StreamSeal::Step::kDone) {
        isOpen = true;
        return Handshake::kDone;
    }
    return Handshake::kGoOn;
}

bool XmppSealedStream::sealWrite(const std::string& text, std::string& block, std::string& why) {
    const std::string payload = packs ? xmppwritepacking::packed(text) : text;
    // isOpen is tested first, so seal is only used after a finished handshake. The size test
    // allows the block to exceed the packed payload by at most kMaxOverheadBytes.
    if (!isOpen || !seal->seal(payload, block) ||
        block.size() > payload.size() + StreamSeal::kMaxOverheadBytes) {
        why = "a write could not be sealed: " + (seal ? seal->failure() : std::string());
        return false;
    }
    return true;
}

XmppSealedStream::Opened XmppSealedStream::openBlock(const std::string& block, std::string& text,
                                                     std::string& why) {
    if (!isOpen) {
        why = "a block before the handshake was done";
        return Opened::kBroken;
    }
    std::string plain;
    const bool opened = seal->open(block, plain);
    // A failed open together with peerEnded is the peer's proper end block, not an error.
    if (!opened && seal->peerEnded()) {
        return Opened::kPeerEnded;
    }
    if (!opened) {
        why = "a block did not open: " + seal->failure();
        return Opened::kBroken;
    }
    // Unpacking is only expected when both ends agreed on packing at construction.
    if (packs) {
        std::string unpacked;
        if (!xmppwritepacking::unpacked(plain, unpacked)) {
            why = "a block did not unpack";
            return Opened::kBroken;
        }
        plain = std::move(unpacked);
    }
    // The bounds apply after unpacking, to the text the reader gets. An empty write, or one over
    // maxWriteBytes, breaks the stream.
    if (plain.empty() || plain.size() > limits.maxWriteBytes) {
        why = "a block did not open: " + seal->failure();
        return Opened::kBroken;
    }
    text = std::move(plain);
    return Opened::kText;
}

bool XmppSealedStream::endBlock(std::string& block) {
    return isOpen && seal->end(block);
}

std::string XmppSealedStream::closedWhy(bool& cut) const {
    // cut is only true when the seal marks its end and the peer's end block has not arrived yet.
    cut = isOpen && seal->marksTheEnd() && !seal->peerEnded();
    return cut ? "closed without the peer's final block (cut on the way)" : "closed by the peer";
}

bool XmppSealedStream::hold(std::string text, std::string acknowledgement) {
    // Either bound refuses the write. With maxHeldBytes 100 and 60 bytes held, a 41-byte text
    // fails (101 > 100), while a 40-byte text fits.
    if (held.size() >= limits.maxHeldMessages || heldBytes + text.size() > limits.maxHeldBytes) {
        return false;
    }
    heldBytes += text.size();
    held.push_back(Held{std::move(text), std::move(acknowledgement)});
    return true;
}

std::string XmppSealedStream::releaseHeld() {
    // Precondition: holding() is true. front() on an empty deque is undefined.
    Held oldest = std::move(held.front());
    held.pop_front();
    // Keeps heldBytes equal to the sum of the held texts, which hold relies on for its byte bound.
    heldBytes -= oldest.text.size();
    return std::move(oldest.acknowledgement);
}
