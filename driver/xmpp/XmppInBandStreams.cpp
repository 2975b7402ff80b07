/*
 * Carries sealed streams over in-band bytestreams relayed by the server, keyed by serials the
 * listener assigns. The initiator sends open; once it is accepted, both sides exchange seal
 * handshake blocks as data IQs, and on kDone the stream is open for sealed data blocks. Every
 * block is an IQ set with its own sequence number, and its result is the acknowledgement. Incoming
 * blocks the reader cannot take are held with their IQ id, and their result is withheld until
 * inboxHasRoom delivers them. forgetStream is the single point of removal: it drops the stream's
 * pending IQs and reports peerUnused when no other stream uses that full JID.
 */
#include "driver/xmpp/XmppInBandStreams.h"

#include "driver/xmpp/XmppStanza.h"
#include "driver/xmpp/XmppStreamTable.h"
#include "driver/xmpp/XmppText.h"
#include "driver/xmpp/XmppWritePacking.h"

using xmppstanza::attr;
using xmppstanza::childNs;
using xmppstanza::nameOf;
using xmppstanza::textOf;
using xmpptext::escaped;

XmppInBandStreams::XmppInBandStreams(XmppSession& session, StreamSealFactory& seals,
                                     Listener& listener, Limits limits)
    : session(session), seals(seals), listener(listener), limits(limits) {}

bool XmppInBandStreams::onIq(xmpp_stanza_t* iq, const std::string& type) {
    xmpp_stanza_t* ibb = childNs(iq, kNs);
    // Only sets that carry an element in the namespace are claimed; an unknown element is still
    // claimed and answered with bad-request.
    if (ibb == nullptr || type != "set") {
        return false;
    }
    const std::string what = nameOf(ibb);
    if (what == "open") {
        onOpen(iq, ibb);
    } else if (what == "data") {
        onData(iq, ibb);
    } else if (what == "close") {
        onClose(iq, ibb);
    } else {
        session.replyError(iq, "cancel", "bad-request");
    }
    return true;
}

// A linear scan over all streams. The same sid may exist for different peers, so both the sid and
// the full JID must match.
XmppInBandStreams::Bytestream* XmppInBandStreams::findStream(const std::string& peerFull,
                                                             const std::string& sid, int& serial) {
    for (auto& entry : streams) {
        if (entry.second.peerFull == peerFull && entry.second.sid == sid) {
            serial = entry.first;
            return &entry.second;
        }
    }
    return nullptr;
}

std::vector<std::string> XmppInBandStreams::features() const {
    return {kNs, xmppwritepacking::kFeature};
}

void XmppInBandStreams::openStream(int serial, const std::string& peerBare,
                                   const std::string& peerFull, const std::string& application,
                                   bool packed) {
    // The stream is stored before the open is sent, which is why its sid is read back through
    // streams.at when building the request.
    Bytestream stream(limits, packed);
    stream.sid = XmppSealedStream::newSid();
    stream.peerFull = peerFull;
    stream.peerBare = peerBare;
    stream.application = application;
    stream.initiator = true;
    streams.emplace(serial, std::move(stream));
    listener.peerInUse(peerFull);
    XmppSession::Iq entry;
    entry.peer = peerFull;
    // Tagging the IQ with the serial lets forgetStream drop its pending answer through
    // forgetIqsOf.
    entry.stream = serial;
    entry.answer = [this, serial](xmpp_stanza_t*, bool ok) { onOpenAnswer(serial, ok); };
    session.sendIq(peerFull, "set",
                   std::string("<open xmlns='") + kNs + "' block-size='" +
                       std::to_string(kBlockSizeBytes) + "' sid='" + streams.at(serial).sid +
                       "' stanza='iq'><application xmlns='" + kStreamNs + "'" +
                       (packed ? std::string(" ") + xmppwritepacking::kAttribute + "='" +
                                     xmppwritepacking::kAttributeValue + "'"
                               : std::string()) +
                       ">" + xmpptext::percentEncoded(application) + "</application></open>",
                   std::move(entry));
}

void XmppInBandStreams::onOpenAnswer(int serial, bool ok) {
    auto s = streams.find(serial);
    // The stream may already be gone, for example closed locally before the peer answered.
    if (s == streams.end()) {
        return;
    }
    if (!ok) {
        session.log("stream to " + s->second.peerFull + " (" + s->second.application +
                    ") refused by the peer");
        // The stream is forgotten before the listener hears streamClosed, so any call the listener
        // makes with this serial finds nothing.
        forgetStream(serial);
        listener.streamClosed(serial, "refused by the peer");
        return;
    }
    s->second.phase = Phase::kHandshake;
    // The initiator starts its seal only after the peer accepted the open.
    startSeal(serial);
}

void XmppInBandStreams::onOpen(xmpp_stanza_t* iq, xmpp_stanza_t* open) {
    const std::string from = attr(iq, "from");
    const std::string bare = xmpptext::bareOf(from);
    const std::string sid = attr(open, "sid");
    std::string application;
    xmpp_stanza_t* app = childNs(open, kStreamNs);
    // The application must percent-decode and be non-empty. An open with a malformed application
    // is rejected below along with a bad sid, a bare sender or a stanza other than iq.
    const bool named = app != nullptr && xmpptext::percentDecoded(textOf(app), application) &&
                       !application.empty();
    int existing = 0;
    // Accepted: a sid of 1 to 64 characters, a sender with a resource, and a stanza attribute that
    // is either absent or iq.
    if (sid.empty() || sid.size() > 64 || from.find('/') == std::string::npos || !named ||
        (attr(open, "stanza") != "" && attr(open, "stanza") != "iq")) {
        session.replyError(iq, "modify", "bad-request");
        return;
    }
    if (findStream(from, sid, existing) != nullptr) {
        session.replyError(iq, "cancel", "conflict");
        return;
    }
    std::string refusal;
    // A serial of 0 means the listener refused, and refusal then holds its reason.
    const int serial = listener.streamOffered(bare, application, refusal);
    if (serial == 0) {
        session.log("stream from " + from + " (" + application + ") refused: " + refusal);
        session.replyError(iq, "cancel", "not-acceptable");
        return;
    }
    // Packing is on only when the application element carries the packing attribute with its
    // expected value.
    Bytestream stream(limits,
                      attr(app, xmppwritepacking::kAttribute) == xmppwritepacking::kAttributeValue);
    stream.sid = sid;
    stream.peerFull = from;
    stream.peerBare = bare;
    stream.application = application;
    stream.initiator = false;
    stream.phase = Phase::kHandshake;
    streams.emplace(serial, std::move(stream));
    listener.peerInUse(from);
    // The open's result is sent before startSeal, so the peer sees the acceptance ahead of the
    // first handshake block.
    session.replyResult(iq);
    startSeal(serial);
}

void XmppInBandStreams::startSeal(int serial) {
    Bytestream& stream = streams.at(serial);
    std::vector<std::string> out;
    std::string why;
    const XmppSealedStream::Handshake step = stream.sealed.start(
        seals, {stream.initiator, session.jid(), stream.peerBare, stream.application, stream.sid},
        out, why);
    handshakeStep(serial, step, out, why);
}

void XmppInBandStreams::handshakeStep(int serial, XmppSealedStream::Handshake step,
                                      const std::vector<std::string>& out, const std::string& why) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    // The seal's output is sent even when the step failed, so those blocks go out ahead of the
    // close that endStream sends.
    for (const std::string& block : out) {
        sendStreamBlock(serial, it->second, block, BlockKind::kHandshake);
    }
    if (step == XmppSealedStream::Handshake::kFailed) {
        endStream(serial, why, true);
        return;
    }
    if (step == XmppSealedStream::Handshake::kDone) {
        it->second.phase = Phase::kOpen;
        session.log("stream with " + it->second.peerFull + " (" + it->second.application +
                    ") in-band through the server");
        listener.streamReady(serial);
    }
}

void XmppInBandStreams::sendStreamBlock(int serial, Bytestream& stream, const std::string& block,
                                        BlockKind kind) {
    XmppSession::Iq entry;
    entry.peer = stream.peerFull;
    entry.stream = serial;
    // Answers for a forgotten stream are ignored. A refused block ends the stream without a close,
    // and only data-block results reach listener.acked, never handshake-block results.
    entry.answer = [this, serial, kind](xmpp_stanza_t*, bool ok) {
        if (streams.count(serial) == 0) {
            return;
        }
        if (!ok) {
            endStream(serial, "the peer refused a block", false);
            return;
        }
        if (kind == BlockKind::kData) {
            listener.acked(serial);
        }
    };
    // Handshake and data blocks share one counter; seqOut is uint16_t, so after 65535 the next seq
    // is 0.
    const uint16_t seq = stream.seqOut++;
    session.sendIq(stream.peerFull, "set",
                   std::string("<data xmlns='") + kNs + "' seq='" + std::to_string(seq) +
                       "' sid='" + stream.sid + "'>" + xmpptext::base64(block) + "</data>",
                   std::move(entry));
}

void XmppInBandStreams::sendBlock(int serial, const std::string& data) {
    auto it = streams.find(serial);
    // Writes are ignored until the handshake is done, and after the stream is gone.
    if (it == streams.end() || it->second.phase != Phase::kOpen) {
        return;
    }
    std::string block;
    std::string why;
    if (!it->second.sealed.sealWrite(data, block, why)) {
        // The end runs after sendBlock has returned, and only if the stream still exists then.
        session.defer([this, serial, why] {
            if (streams.count(serial) != 0) {
                endStream(serial, why, true);
            }
        });
        return;
    }
    sendStreamBlock(serial, it->second, block, BlockKind::kData);
}

void XmppInBandStreams::onData(xmpp_stanza_t* iq, xmpp_stanza_t* data) {
    const std::string from = attr(iq, "from");
    int serial = 0;
    Bytestream* stream = findStream(from, attr(data, "sid"), serial);
    // A data block that arrives before the open has been accepted gets item-not-found.
    if (stream == nullptr || stream->phase == Phase::kOpening) {
        session.replyError(iq, "cancel", "item-not-found");
        return;
    }
    const std::string seqText = attr(data, "seq");
    // The seq is compared as decimal text, so a missing seq, or "07" where 7 is expected, counts
    // as out of order.
    if (seqText != std::to_string(stream->seqIn)) {
        session.replyError(iq, "cancel", "unexpected-request");
        endStream(serial, "block out of order", true);
        return;
    }
    ++stream->seqIn;
    const std::string text = textOf(data);
    std::string block;
    const size_t limit = stream->phase == Phase::kHandshake ? StreamSeal::kMaxHandshakeBlockBytes
                                                            : stream->sealed.maxBlockBytes();
    // The size is checked before decoding: for a limit of 4096 bytes, (4098 / 3) * 4 = 5464 base64
    // characters is the most allowed.
    if (text.size() > (limit + 2) / 3 * 4 || !xmpptext::unbase64(text, block)) {
        session.replyError(iq, "modify", "bad-request");
        endStream(serial, "malformed block", true);
        return;
    }
    std::string why;
    if (stream->phase == Phase::kHandshake) {
        // A handshake block is acknowledged at once, before the seal processes it.
        session.replyResult(iq);
        std::vector<std::string> out;
        const XmppSealedStream::Handshake step = stream->sealed.receiveHandshake(block, out, why);
        handshakeStep(serial, step, out, why);
        return;
    }
    std::string plain;
    const XmppSealedStream::Opened opened = stream->sealed.openBlock(block, plain, why);
    if (opened == XmppSealedStream::Opened::kPeerEnded) {
        session.replyResult(iq);  // the proper end: the close follows
        return;
    }
    if (opened == XmppSealedStream::Opened::kBroken) {
        session.replyError(iq, "cancel", "not-acceptable");
        endStream(serial, why, true);
        return;
    }
    // Nothing new is delivered while blocks are held, which keeps the order; deliver returning
    // false means the reader's inbox is full.
    if (!stream->sealed.holding() && listener.deliver(serial, plain)) {
        session.replyResult(iq);
        return;
    }
    // The reader's inbox is full: the acknowledgement waits. A peer that
    // sends past its window is broken.
    if (!stream->sealed.hold(std::move(plain), attr(iq, "id"))) {
        // hold refuses once the peer's window is exceeded.
        session.replyError(iq, "wait", "resource-constraint");
        endStream(serial, "the peer wrote past its window", true);
    }
}

void XmppInBandStreams::inboxHasRoom(int serial) {
    auto it = streams.find(serial);
    if (it == streams.end() || !it->second.sealed.holding()) {
        return;
    }
    // Delivery is deferred, so it happens after the caller that reported room has returned.
    session.defer([this, serial] { deliverHeld(serial); });
}

void XmppInBandStreams::deliverHeld(int serial) {
    auto it = streams.find(serial);
    // Each pass delivers the oldest held block, then looks the stream up again because delivery
    // may have ended it, and only then releases the block and acknowledges it under the peer's
    // original IQ id.
    while (it != streams.end() && it->second.sealed.holding()) {
        if (!listener.deliver(serial, it->second.sealed.nextHeld())) {
            return;
        }
        it = streams.find(serial);
        if (it == streams.end()) {
            return;
        }
        session.send("<iq type='result' id='" + escaped(it->second.sealed.releaseHeld()) +
                     "' to='" + escaped(it->second.peerFull) + "'/>");
    }
}

void XmppInBandStreams::onClose(xmpp_stanza_t* iq, xmpp_stanza_t* close) {
    int serial = 0;
    Bytestream* stream = findStream(attr(iq, "from"), attr(close, "sid"), serial);
    if (stream == nullptr) {
        session.replyError(iq, "cancel", "item-not-found");
        return;
    }
    // The close is acknowledged first. closedWhy sets cut when the stream ended without the seal's
    // proper end, and only that case is logged here.
    session.replyResult(iq);
    bool cut = false;
    const std::string why = stream->sealed.closedWhy(cut);
    if (cut) {
        session.log("stream with " + stream->peerFull + " (" + stream->application +
                    ") ended: " + why);
    }
    forgetStream(serial);
    listener.streamClosed(serial, why);
}

void XmppInBandStreams::closeStream(int serial) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    std::string last;
    // The end block and the close go out only while signed in. Their answers will find the stream
    // already forgotten.
    if (session.signedIn() && it->second.sealed.endBlock(last)) {
        sendStreamBlock(serial, it->second, last, BlockKind::kData);
    }
    if (session.signedIn()) {
        // Its answer needs no one: the stream is forgotten at once.
        XmppSession::Iq entry;
        entry.peer = it->second.peerFull;
        session.sendIq(it->second.peerFull, "set",
                       std::string("<close xmlns='") + kNs + "' sid='" + it->second.sid + "'/>",
                       std::move(entry));
    }
    // The stream is forgotten whether or not anything could be sent.
    forgetStream(serial);
}

void XmppInBandStreams::endStreamsWith(const std::string& jid, bool byFull, const std::string& why,
                                       bool tellPeer) {
    // The serials are collected before any stream is ended, so removals from streams cannot
    // disturb the loop.
    for (int serial : xmppstreamtable::serialsWith(streams, jid, byFull)) {
        endStream(serial, why, tellPeer);
    }
}

void XmppInBandStreams::endStream(int serial, const std::string& why, bool tellPeer) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    session.log("stream with " + it->second.peerFull + " (" + it->second.application +
                ") ended: " + why);
    if (tellPeer) {
        closeStream(serial);
    } else {
        forgetStream(serial);
    }
    // The listener hears of the end only after the stream has been forgotten.
    listener.streamClosed(serial, why);
}

void XmppInBandStreams::forgetStream(int serial) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    // The peer is copied before the erase, because the entry holding it is destroyed.
    const std::string peer = it->second.peerFull;
    streams.erase(it);
    session.forgetIqsOf(serial);
    if (!xmppstreamtable::usesPeer(streams, peer)) {
        listener.peerUnused(peer);
    }
}
