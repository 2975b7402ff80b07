#include "driver/xmpp/XmppInBandStreams.h"

#include <algorithm>
#include <random>

#include "driver/xmpp/XmppStanza.h"
#include "driver/xmpp/XmppText.h"
#include "driver/xmpp/XmppWritePacking.h"

using xmppstanza::attr;
using xmppstanza::childNs;
using xmppstanza::nameOf;
using xmppstanza::textOf;
using xmpptext::escaped;

namespace {

std::string randomSid() {
    static std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string sid;
    for (int i = 0; i < 4; ++i) {
        uint32_t v = device();
        for (int k = 0; k < 8; ++k) {
            sid += kHex[v & 15];
            v >>= 4;
        }
    }
    return sid;
}

}  // namespace

XmppInBandStreams::XmppInBandStreams(XmppSession& session, StreamSealFactory& seals,
                                     Listener& listener, Limits limits)
    : session(session),
      seals(seals),
      listener(listener),
      limits(limits),
      maxBlockBytes(limits.maxWriteBytes + StreamSeal::kMaxOverheadBytes) {}

bool XmppInBandStreams::onIq(xmpp_stanza_t* iq, const std::string& type) {
    xmpp_stanza_t* ibb = childNs(iq, kNs);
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
    Bytestream stream;
    stream.sid = randomSid();
    stream.peerFull = peerFull;
    stream.peerBare = peerBare;
    stream.application = application;
    stream.initiator = true;
    stream.packed = packed;
    streams.emplace(serial, std::move(stream));
    listener.peerInUse(peerFull);
    XmppSession::Iq entry;
    entry.peer = peerFull;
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
    if (s == streams.end()) {
        return;
    }
    if (!ok) {
        session.log("stream to " + s->second.peerFull + " (" + s->second.application +
                    ") refused by the peer");
        forgetStream(serial);
        listener.streamClosed(serial, "refused by the peer");
        return;
    }
    s->second.phase = Phase::kHandshake;
    startSeal(serial);
}

void XmppInBandStreams::onOpen(xmpp_stanza_t* iq, xmpp_stanza_t* open) {
    const std::string from = attr(iq, "from");
    const std::string bare = xmpptext::bareOf(from);
    const std::string sid = attr(open, "sid");
    std::string application;
    xmpp_stanza_t* app = childNs(open, kStreamNs);
    const bool named = app != nullptr && xmpptext::percentDecoded(textOf(app), application) &&
                       !application.empty();
    int existing = 0;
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
    const int serial = listener.streamOffered(bare, application, refusal);
    if (serial == 0) {
        session.log("stream from " + from + " (" + application + ") refused: " + refusal);
        session.replyError(iq, "cancel", "not-acceptable");
        return;
    }
    Bytestream stream;
    stream.sid = sid;
    stream.peerFull = from;
    stream.peerBare = bare;
    stream.application = application;
    stream.initiator = false;
    stream.packed = attr(app, xmppwritepacking::kAttribute) == xmppwritepacking::kAttributeValue;
    stream.phase = Phase::kHandshake;
    streams.emplace(serial, std::move(stream));
    listener.peerInUse(from);
    session.replyResult(iq);
    startSeal(serial);
}

void XmppInBandStreams::startSeal(int serial) {
    Bytestream& stream = streams.at(serial);
    StreamSealContext context;
    context.initiator = stream.initiator;
    context.localJid = session.jid();
    context.peerJid = stream.peerBare;
    context.application = stream.application;
    context.sid = stream.sid;
    stream.seal = seals.create(context);
    if (!stream.seal) {
        endStream(serial, "no seal for the stream", true);
        return;
    }
    std::vector<std::string> out;
    const StreamSeal::Step step = stream.seal->start(out);
    handshakeStep(serial, step, out);
}

void XmppInBandStreams::handshakeStep(int serial, StreamSeal::Step step,
                                      std::vector<std::string>& out) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    for (const std::string& block : out) {
        if (block.size() > StreamSeal::kMaxHandshakeBlockBytes) {
            endStream(serial, "handshake block too long", true);
            return;
        }
        sendStreamBlock(serial, it->second, block, BlockKind::kHandshake);
    }
    if (step == StreamSeal::Step::kFailed) {
        endStream(serial, "handshake failed: " + it->second.seal->failure(), true);
        return;
    }
    if (step == StreamSeal::Step::kDone) {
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
    const uint16_t seq = stream.seqOut++;
    session.sendIq(stream.peerFull, "set",
                   std::string("<data xmlns='") + kNs + "' seq='" + std::to_string(seq) +
                       "' sid='" + stream.sid + "'>" + xmpptext::base64(block) + "</data>",
                   std::move(entry));
}

void XmppInBandStreams::sendBlock(int serial, const std::string& data) {
    auto it = streams.find(serial);
    if (it == streams.end() || it->second.phase != Phase::kOpen) {
        return;
    }
    std::string block;
    const std::string payload = it->second.packed ? xmppwritepacking::packed(data) : data;
    if (!it->second.seal->seal(payload, block) ||
        block.size() > payload.size() + StreamSeal::kMaxOverheadBytes) {
        const std::string why = "a write could not be sealed: " + it->second.seal->failure();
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
    if (stream == nullptr || stream->phase == Phase::kOpening) {
        session.replyError(iq, "cancel", "item-not-found");
        return;
    }
    const std::string seqText = attr(data, "seq");
    if (seqText != std::to_string(stream->seqIn)) {
        session.replyError(iq, "cancel", "unexpected-request");
        endStream(serial, "block out of order", true);
        return;
    }
    ++stream->seqIn;
    const std::string text = textOf(data);
    std::string block;
    const size_t limit =
        stream->phase == Phase::kHandshake ? StreamSeal::kMaxHandshakeBlockBytes : maxBlockBytes;
    if (text.size() > (limit + 2) / 3 * 4 || !xmpptext::unbase64(text, block)) {
        session.replyError(iq, "modify", "bad-request");
        endStream(serial, "malformed block", true);
        return;
    }
    if (stream->phase == Phase::kHandshake) {
        session.replyResult(iq);
        if (++stream->handshakeBlocksIn > StreamSeal::kMaxHandshakeBlocks) {
            endStream(serial, "too many handshake blocks", true);
            return;
        }
        std::vector<std::string> out;
        const StreamSeal::Step step = stream->seal->receiveHandshake(block, out);
        handshakeStep(serial, step, out);
        return;
    }
    std::string plain;
    const bool opened = stream->seal->open(block, plain);
    if (!opened && stream->seal->peerEnded()) {
        session.replyResult(iq);  // the proper end: the close follows
        return;
    }
    if (!opened) {
        session.replyError(iq, "cancel", "not-acceptable");
        endStream(serial, "a block did not open: " + stream->seal->failure(), true);
        return;
    }
    if (stream->packed) {
        std::string text;
        if (!xmppwritepacking::unpacked(plain, text)) {
            session.replyError(iq, "cancel", "not-acceptable");
            endStream(serial, "a block did not unpack", true);
            return;
        }
        plain = std::move(text);
    }
    if (plain.empty() || plain.size() > limits.maxWriteBytes) {
        session.replyError(iq, "cancel", "not-acceptable");
        endStream(serial, "a block did not open: " + stream->seal->failure(), true);
        return;
    }
    if (stream->held.empty() && listener.deliver(serial, plain)) {
        session.replyResult(iq);
        return;
    }
    // The reader's inbox is full: the acknowledgement waits. A peer that
    // sends past its window is broken.
    if (stream->held.size() >= limits.maxHeldMessages ||
        stream->heldBytes + plain.size() > limits.maxHeldBytes) {
        session.replyError(iq, "wait", "resource-constraint");
        endStream(serial, "the peer wrote past its window", true);
        return;
    }
    stream->heldBytes += plain.size();
    stream->held.push_back(HeldBlock{attr(iq, "id"), std::move(plain)});
}

void XmppInBandStreams::inboxHasRoom(int serial) {
    auto it = streams.find(serial);
    if (it == streams.end() || it->second.held.empty()) {
        return;
    }
    session.defer([this, serial] { deliverHeld(serial); });
}

void XmppInBandStreams::deliverHeld(int serial) {
    auto it = streams.find(serial);
    while (it != streams.end() && !it->second.held.empty()) {
        Bytestream& stream = it->second;
        if (!listener.deliver(serial, stream.held.front().text)) {
            return;
        }
        const HeldBlock block = std::move(stream.held.front());
        stream.held.pop_front();
        stream.heldBytes -= block.text.size();
        session.send("<iq type='result' id='" + escaped(block.iqId) + "' to='" +
                     escaped(stream.peerFull) + "'/>");
        it = streams.find(serial);
    }
}

void XmppInBandStreams::onClose(xmpp_stanza_t* iq, xmpp_stanza_t* close) {
    int serial = 0;
    Bytestream* stream = findStream(attr(iq, "from"), attr(close, "sid"), serial);
    if (stream == nullptr) {
        session.replyError(iq, "cancel", "item-not-found");
        return;
    }
    session.replyResult(iq);
    std::string why = "closed by the peer";
    if (stream->phase == Phase::kOpen && stream->seal && stream->seal->marksTheEnd() &&
        !stream->seal->peerEnded()) {
        why = "closed without the peer's final block (cut on the way)";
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
    if (session.signedIn() && it->second.phase == Phase::kOpen && it->second.seal &&
        it->second.seal->end(last)) {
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
    forgetStream(serial);
}

void XmppInBandStreams::endStreamsWith(const std::string& jid, bool byFull, const std::string& why,
                                       bool tellPeer) {
    std::vector<int> serials;
    for (const auto& s : streams) {
        if ((byFull ? s.second.peerFull : s.second.peerBare) == jid) {
            serials.push_back(s.first);
        }
    }
    for (int serial : serials) {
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
    listener.streamClosed(serial, why);
}

void XmppInBandStreams::forgetStream(int serial) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    const std::string peer = it->second.peerFull;
    streams.erase(it);
    session.forgetIqsOf(serial);
    const bool stillUsed = std::any_of(streams.begin(), streams.end(),
                                       [&](const auto& s) { return s.second.peerFull == peer; });
    if (!stillUsed) {
        listener.peerUnused(peer);
    }
}
