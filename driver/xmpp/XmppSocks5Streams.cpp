/*
 * Carries sealed streams between two drivers through a SOCKS5 proxy. The initiator sends an offer
 * IQ that either names its own proxy or asks the target to use the target's proxy. Both sides
 * connect, greet, and issue a domain CONNECT to a SHA-1 destination. The side whose proxy is used
 * (the mediator) asks the proxy to activate. After that, framed handshake, data, acknowledgement,
 * joined and close messages run over the socket, with XmppSealedStream doing the sealing. Streams
 * live in streams by serial with a Phase each, and a timer tick polls lookups and connects,
 * enforces deadlines and the out-buffer bound, flushes, and drains lingering sockets. Listener
 * callbacks and failures can erase a stream, so the code looks it up again after each of them.
 */
#include "driver/xmpp/XmppSocks5Streams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "driver/xmpp/XmppStanza.h"
#include "driver/xmpp/XmppStreamTable.h"
#include "driver/xmpp/XmppText.h"
#include "driver/xmpp/XmppWritePacking.h"

using xmppstanza::attr;
using xmppstanza::childNs;
using xmppstanza::nameOf;
using xmppstanza::textOf;
using xmpptext::escaped;

namespace {

// Each frame starts with a 4-byte big-endian length that counts the type byte plus the body.
constexpr size_t kFrameHeaderBytes = 4;
constexpr size_t kMaxSidBytes = 64;
constexpr unsigned char kSocksVersion = 5;
constexpr unsigned char kSocksNoAuth = 0;
constexpr unsigned char kSocksConnect = 1;
constexpr unsigned char kSocksDomain = 3;
constexpr unsigned char kSocksIpv4 = 1;
constexpr unsigned char kSocksIpv6 = 4;

// At most five digits keeps stoi from overflowing; the accepted range is 1 to 65535.
bool validPort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(text);
    return port > 0 && port <= 65535;
}

// Ignores a negative fd, so streams that never got a socket can be passed in.
void closeFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

XmppSocks5Streams::XmppSocks5Streams(XmppSession& session, StreamSealFactory& seals,
                                     Listener& listener, Limits limits)
    : session(session), seals(seals), listener(listener), limits(limits) {}

XmppSocks5Streams::~XmppSocks5Streams() {
    for (auto& s : streams) {
        if (s.second.watch != 0) {
            session.getLoop().removeWatch(s.second.watch);
        }
        closeFd(s.second.fd);
    }
    for (Lingering& l : lingering) {
        closeFd(l.fd);
    }
    if (tickTimer != 0) {
        session.getLoop().removeTimer(tickTimer);
    }
}

// Hex of SHA-1 over the sid, the mediator's full JID, then the other side's full JID, joined
// without separators. The 20 digest bytes give 40 lowercase hex digits, used as the CONNECT domain
// name. Both ends must order the JIDs alike, which takeFrames does through the mediator flag.
std::string XmppSocks5Streams::destination(const std::string& sid, const std::string& mediatorFull,
                                           const std::string& otherFull) {
    const std::string text = sid + mediatorFull + otherFull;
    unsigned char digest[20];
    xmpp_sha1_digest(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

// The length counts the type byte. An empty body gives the header 00 00 00 01, then the type: five
// bytes in all.
std::string XmppSocks5Streams::frame(char type, const std::string& body) {
    const uint32_t length = static_cast<uint32_t>(body.size() + 1);
    std::string bytes;
    bytes.reserve(kFrameHeaderBytes + length);
    bytes += static_cast<char>(length >> 24);
    bytes += static_cast<char>((length >> 16) & 0xff);
    bytes += static_cast<char>((length >> 8) & 0xff);
    bytes += static_cast<char>(length & 0xff);
    bytes += type;
    bytes += body;
    return bytes;
}

// The serials are copied first, because forgetStream erases from streams while the loop would
// still be walking it.
void XmppSocks5Streams::onSignedOut() {
    proxy = XmppDisco::Proxy{};
    std::vector<int> serials;
    for (const auto& s : streams) {
        serials.push_back(s.first);
    }
    for (int serial : serials) {
        forgetStream(serial, false);
    }
}

// ---- offering (initiator) ----

void XmppSocks5Streams::openStream(int serial, const std::string& peerBare,
                                   const std::string& peerFull, const std::string& application,
                                   bool packed, std::function<void()> fallback) {
    // mediator is decided now, from whether a proxy is known. The stream is placed and peerInUse
    // is called before the IQ goes out, so the answer finds the stream by its serial.
    Stream stream(limits, packed);
    stream.sid = XmppSealedStream::newSid();
    stream.peerFull = peerFull;
    stream.peerBare = peerBare;
    stream.application = application;
    stream.proxyJid = proxy.jid;
    stream.initiator = true;
    stream.mediator = hasProxy();
    stream.fallback = std::move(fallback);
    stream.deadlineMs = session.now() + kConnectTimeoutMs;
    // sid and mediator are copied because stream is moved into the map on the next lines.
    const std::string sid = stream.sid;
    const bool mediator = stream.mediator;
    streams.emplace(serial, std::move(stream));
    listener.peerInUse(peerFull);
    ensureTick();
    XmppSession::Iq entry;
    entry.peer = peerFull;
    // Tagging the IQ with the serial lets forgetStream drop its pending answer when the stream
    // goes away.
    entry.stream = serial;
    entry.answer = [this, serial](xmpp_stanza_t* iq, bool ok) { onOfferAnswer(serial, iq, ok); };
    // Without our proxy, there is no streamhost and the application element carries
    // kProxyAttribute = kTargetProxy, which onOffer on the other side reads as a request to use
    // its own proxy.
    session.sendIq(
        peerFull, "set",
        std::string("<query xmlns='") + kNs + "' sid='" + sid + "' mode='tcp'>" +
            (mediator ? "<streamhost jid='" + escaped(proxy.jid) + "' host='" +
                            escaped(proxy.host) + "' port='" + std::to_string(proxy.port) + "'/>"
                      : std::string()) +
            "<application xmlns='" + XmppInBandStreams::kStreamNs + "'" +
            (mediator ? std::string()
                      : std::string(" ") + kProxyAttribute + "='" + kTargetProxy + "'") +
            (packed ? std::string(" ") + xmppwritepacking::kAttribute + "='" +
                          xmppwritepacking::kAttributeValue + "'"
                    : std::string()) +
            ">" + xmpptext::percentEncoded(application) + "</application></query>",
        std::move(entry));
}

// The answer can arrive after the stream was already forgotten, so a missing serial is ignored.
void XmppSocks5Streams::onOfferAnswer(int serial, xmpp_stanza_t* iq, bool ok) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    Stream& stream = it->second;
    // not-acceptable is what onOffer sends when the listener refuses. That ends the stream without
    // trying the fallback, while any other error goes through failed, which may run the fallback.
    if (!ok) {
        xmpp_stanza_t* error = xmppstanza::childNamed(iq, "error");
        if (error != nullptr && childNs(error, XmppSession::kStanzaErrorNs) != nullptr &&
            nameOf(childNs(error, XmppSession::kStanzaErrorNs)) == "not-acceptable") {
            session.log("stream to " + stream.peerFull + " (" + stream.application +
                        ") refused by the peer");
            forgetStream(serial, false);
            listener.streamClosed(serial, "refused by the peer");
            return;
        }
        failed(serial, "the peer did not take the proxy");
        return;
    }
    xmpp_stanza_t* query = childNs(iq, kNs);
    // When we are not the mediator, the answer must name the target's proxy, and we connect there.
    if (!stream.mediator) {
        // The target's proxy: where to connect.
        xmpp_stanza_t* host =
            query != nullptr ? xmppstanza::childNamed(query, "streamhost") : nullptr;
        int port = 0;
        if (host == nullptr || attr(host, "jid").empty() || attr(host, "host").empty() ||
            !validPort(attr(host, "port"), port)) {
            failed(serial, "the peer named no proxy");
            return;
        }
        stream.proxyJid = attr(host, "jid");
        if (!startConnect(serial, stream, attr(host, "host"), port)) {
            failed(serial, "the proxy could not be reached");
        }
        return;
    }
    xmpp_stanza_t* used =
        query != nullptr ? xmppstanza::childNamed(query, "streamhost-used") : nullptr;
    // As mediator, the target must confirm it used our proxy; any other JID fails the stream.
    if (used == nullptr || attr(used, "jid") != stream.proxyJid) {
        failed(serial, "the peer named another proxy");
        return;
    }
    if (!startConnect(serial, stream, proxy.host, proxy.port)) {
        failed(serial, "the proxy could not be reached");
    }
}

void XmppSocks5Streams::socksDone(int serial) {
    // at() is used because every caller just got this serial from takeFrames, where it exists.
    Stream& stream = streams.at(serial);
    const std::string query =
        std::string("<query xmlns='") + kNs + "' sid='" + escaped(stream.sid) + "'>";
    // The target at the initiator's proxy answers the offer with streamhost-used. It then waits in
    // kJoining for the initiator's activation and first frame, with a fresh deadline.
    if (!stream.initiator && !stream.mediator) {
        // Connected: the opener hears which proxy, and joins us there.
        stream.deadlineMs = session.now() + kFirstFrameTimeoutMs;
        session.send("<iq type='result' id='" + escaped(stream.offerId) + "' to='" +
                     escaped(stream.peerFull) + "'>" + query + "<streamhost-used jid='" +
                     escaped(stream.proxyJid) + "'/></query></iq>");
        // Clearing offerId means failed no longer sends an error for an offer that was already
        // answered.
        stream.offerId.clear();
        stream.phase = Phase::kJoining;
        return;
    }
    if (!stream.initiator) {
        // Our proxy holds our end: the opener hears where to connect, then
        // says it is there.
        stream.phase = Phase::kJoining;
        stream.deadlineMs = session.now() + kFirstFrameTimeoutMs;
        session.send("<iq type='result' id='" + escaped(stream.offerId) + "' to='" +
                     escaped(stream.peerFull) + "'>" + query + "<streamhost jid='" +
                     escaped(proxy.jid) + "' host='" + escaped(proxy.host) + "' port='" +
                     std::to_string(proxy.port) + "'/></query></iq>");
        stream.offerId.clear();
        return;
    }
    if (!stream.mediator) {
        // At the target's proxy: the target asks it to join us, and speaks first.
        stream.phase = Phase::kJoining;
        stream.deadlineMs = session.now() + kFirstFrameTimeoutMs;
        XmppSession::Iq entry;
        entry.peer = stream.peerFull;
        entry.stream = serial;
        // Success needs no action: the target activates and its first frame moves this side on in
        // takeFrames.
        entry.answer = [this, serial](xmpp_stanza_t*, bool ok) {
            if (!ok) {
                failed(serial, "the peer's proxy did not join the stream");
            }
        };
        session.sendIq(stream.peerFull, "set",
                       query + "<streamhost-used jid='" + escaped(stream.proxyJid) + "'/></query>",
                       std::move(entry));
        return;
    }
    // The initiator as mediator is at its own proxy and asks it to join the two connections
    // directly.
    activate(serial);
}

// Only the mediator calls this. After the proxy confirms, it answers any pending streamhost-used
// (joinId), allows writing, sends kJoinedFrame so the peer learns it may write, and then starts
// the seal. Until then, write only buffers.
void XmppSocks5Streams::activate(int serial) {
    Stream& stream = streams.at(serial);
    stream.phase = Phase::kJoining;
    XmppSession::Iq entry;
    entry.peer = stream.proxyJid;
    entry.stream = serial;
    entry.answer = [this, serial](xmpp_stanza_t*, bool ok) {
        auto it = streams.find(serial);
        if (it == streams.end()) {
            return;
        }
        if (!ok) {
            failed(serial, "the proxy refused to join the stream");
            return;
        }
        if (!it->second.joinId.empty()) {
            session.send("<iq type='result' id='" + escaped(it->second.joinId) + "' to='" +
                         escaped(it->second.peerFull) + "'/>");
            it->second.joinId.clear();
        }
        it->second.mayWrite = true;
        it->second.phase = Phase::kHandshake;
        // The joined frame goes out before any handshake frame, so the peer's first frame is never
        // a handshake block while its mayWrite is still false.
        write(it->second, frame(kJoinedFrame, std::string()));
        startSeal(serial);
    };
    session.sendIq(stream.proxyJid, "set",
                   std::string("<query xmlns='") + kNs + "' sid='" + stream.sid + "'><activate>" +
                       escaped(stream.peerFull) + "</activate></query>",
                   std::move(entry));
}

// ---- taking an offer (target) ----

bool XmppSocks5Streams::onIq(xmpp_stanza_t* iq, const std::string& type) {
    // false tells the caller this IQ is not a bytestream set and belongs to someone else.
    xmpp_stanza_t* query = childNs(iq, kNs);
    if (query == nullptr || type != "set") {
        return false;
    }
    // A set carrying streamhost-used means the initiator reached our proxy; anything else is a new
    // offer.
    if (xmppstanza::childNamed(query, "streamhost-used") != nullptr) {
        onPeerAtProxy(iq, query);
    } else {
        onOffer(iq, query);
    }
    return true;
}

void XmppSocks5Streams::onPeerAtProxy(xmpp_stanza_t* iq, xmpp_stanza_t* query) {
    const std::string from = attr(iq, "from");
    const std::string sid = attr(query, "sid");
    for (auto& s : streams) {
        Stream& stream = s.second;
        if (stream.peerFull != from || stream.sid != sid) {
            continue;
        }
        // Only a target mediator in kJoining with no earlier join, naming our proxy, accepts. A
        // repeated join gets bad-request.
        if (!stream.mediator || stream.initiator || stream.phase != Phase::kJoining ||
            !stream.joinId.empty() ||
            attr(xmppstanza::childNamed(query, "streamhost-used"), "jid") != stream.proxyJid) {
            session.replyError(iq, "modify", "bad-request");
            return;
        }
        stream.joinId = attr(iq, "id");
        activate(s.first);
        return;
    }
    session.replyError(iq, "cancel", "item-not-found");
}

void XmppSocks5Streams::onOffer(xmpp_stanza_t* iq, xmpp_stanza_t* query) {
    const std::string from = attr(iq, "from");
    const std::string id = attr(iq, "id");
    const std::string sid = attr(query, "sid");
    std::string application;
    xmpp_stanza_t* app = childNs(query, XmppInBandStreams::kStreamNs);
    // The application name must be present, percent-decode successfully, and be non-empty.
    const bool named = app != nullptr && xmpptext::percentDecoded(textOf(app), application) &&
                       !application.empty();
    xmpp_stanza_t* host = xmppstanza::childNamed(query, "streamhost");
    // Without a streamhost the opener asks for this side's proxy.
    const bool ours = host == nullptr && attr(app, kProxyAttribute) == kTargetProxy;
    int port = 0;
    // from must be a full JID (it has a '/'), the sid must be 1 to 64 bytes, a streamhost must be
    // complete unless our proxy is requested, and mode must be absent or tcp.
    if (sid.empty() || sid.size() > kMaxSidBytes || from.find('/') == std::string::npos || !named ||
        (!ours && (host == nullptr || attr(host, "jid").empty() || attr(host, "host").empty() ||
                   !validPort(attr(host, "port"), port))) ||
        (attr(query, "mode") != "" && attr(query, "mode") != "tcp")) {
        session.replyError(iq, "modify", "bad-request");
        return;
    }
    if (ours && !hasProxy()) {
        session.replyError(iq, "cancel", "item-not-found");
        return;
    }
    // The same sid from the same full JID again is a conflict, not a second stream.
    for (const auto& s : streams) {
        if (s.second.peerFull == from && s.second.sid == sid) {
            session.replyError(iq, "cancel", "conflict");
            return;
        }
    }
    std::string refusal;
    // A serial of 0 means the listener refused, and refusal holds the reason.
    const int serial = listener.streamOffered(xmpptext::bareOf(from), application, refusal);
    if (serial == 0) {
        session.log("stream from " + from + " (" + application + ") refused: " + refusal);
        session.replyError(iq, "cancel", "not-acceptable");
        return;
    }
    Stream stream(limits,
                  attr(app, xmppwritepacking::kAttribute) == xmppwritepacking::kAttributeValue);
    stream.sid = sid;
    stream.peerFull = from;
    stream.peerBare = xmpptext::bareOf(from);
    stream.application = application;
    // The target is the mediator only when our proxy was requested; otherwise the proxy is the one
    // the offer named.
    stream.proxyJid = ours ? proxy.jid : attr(host, "jid");
    stream.offerId = id;
    stream.initiator = false;
    stream.mediator = ours;
    stream.deadlineMs = session.now() + kConnectTimeoutMs;
    Stream& placed = streams.emplace(serial, std::move(stream)).first->second;
    listener.peerInUse(from);
    ensureTick();
    // port was only filled by validPort for a named streamhost, which is why our proxy's port is
    // used when ours is true.
    if (!startConnect(serial, placed, ours ? proxy.host : attr(host, "host"),
                      ours ? proxy.port : port)) {
        failed(serial, "the proxy could not be reached");
    }
}

void XmppSocks5Streams::replyError(const std::string& to, const std::string& id,
                                   const char* condition) {
    session.send("<iq type='error' id='" + escaped(id) + "' to='" + escaped(to) +
                 "'><error type='cancel'><" + condition + " xmlns='" + XmppSession::kStanzaErrorNs +
                 "'/></error></iq>");
}

// ---- the connection to the proxy ----

bool XmppSocks5Streams::startConnect(int serial, Stream& stream, const std::string& host,
                                     int port) {
    (void)serial;
    // Returns false only when the lookup cannot start, or when it finished at once with no address
    // that could be dialled. A pending lookup returns true, and tick later calls connectNext.
    stream.phase = Phase::kConnecting;
    // A proxy may be named by a name: the tick takes the lookup's answer.
    stream.lookup = std::make_unique<XmppAddressLookup>();
    if (!stream.lookup->start(host, port)) {
        return false;
    }
    ensureTick();
    return stream.lookup->poll() == XmppAddressLookup::State::kPending || connectNext(stream);
}

// Takes addresses in order, removing each one as it is tried. A connect returning EINPROGRESS
// counts as started. tick checks completion with POLLOUT and SO_ERROR and moves on to the next
// address if this one is refused.
bool XmppSocks5Streams::connectNext(Stream& stream) {
    std::vector<XmppAddressLookup::Address>& addresses = stream.lookup->addresses();
    while (!addresses.empty()) {
        const XmppAddressLookup::Address next = addresses.front();
        addresses.erase(addresses.begin());
        const int fd = ::socket(next.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&next.address), next.length);
        if (rc != 0 && errno != EINPROGRESS) {
            ::close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        stream.fd = fd;
        return true;
    }
    return false;
}

// The read watch is only added once the TCP connect completed. The greeting offers one method: no
// authentication.
void XmppSocks5Streams::connected(int serial) {
    Stream& stream = streams.at(serial);
    stream.phase = Phase::kGreeting;
    stream.watch =
        session.getLoop().addReadWatch(stream.fd, [this, serial] { onReadable(serial); });
    const std::string greeting{static_cast<char>(kSocksVersion), 1,
                               static_cast<char>(kSocksNoAuth)};
    stream.out += greeting;
    flush(stream);
}

// Reads at most about kMaxReadPerEventBytes per event, so one busy stream cannot hold the loop.
// The stream is looked up again on each pass because takeFrames may erase it.
void XmppSocks5Streams::onReadable(int serial) {
    size_t taken = 0;
    char buffer[kReadChunkBytes];
    while (taken < kMaxReadPerEventBytes) {
        auto it = streams.find(serial);
        if (it == streams.end()) {
            return;
        }
        Stream& stream = it->second;
        const ssize_t n = ::recv(stream.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        // n == 0 is the proxy's end of file; a negative n with another errno is a socket error.
        if (n <= 0) {
            failed(serial, n == 0 ? "the proxy closed the connection"
                                  : "the connection to the proxy failed");
            return;
        }
        taken += static_cast<size_t>(n);
        stream.in.append(buffer, static_cast<size_t>(n));
        if (!takeFrames(serial)) {
            return;
        }
    }
}

// What arrived: SOCKS5 replies first, then frames. false: the stream is gone.
bool XmppSocks5Streams::takeFrames(int serial) {
    for (;;) {
        auto it = streams.find(serial);
        if (it == streams.end()) {
            return false;
        }
        Stream& stream = it->second;
        std::string& in = stream.in;
        // The greeting reply is two bytes: the version and the chosen method, which must be no
        // authentication.
        if (stream.phase == Phase::kGreeting) {
            if (in.size() < 2) {
                return true;
            }
            if (static_cast<unsigned char>(in[0]) != kSocksVersion ||
                static_cast<unsigned char>(in[1]) != kSocksNoAuth) {
                failed(serial, "the proxy wants authentication");
                return false;
            }
            in.erase(0, 2);
            // The mediator's JID always comes first: our bound JID when we mediate, the peer's
            // otherwise. Both sides therefore reach the same destination.
            const std::string target =
                stream.mediator ? destination(stream.sid, session.boundJid(), stream.peerFull)
                                : destination(stream.sid, stream.peerFull, session.boundJid());
            // The CONNECT request is version, command, a reserved 0, the domain type, one length
            // byte and the 40 hex digits, then port 0 as two zero bytes.
            std::string request{static_cast<char>(kSocksVersion), static_cast<char>(kSocksConnect),
                                0, static_cast<char>(kSocksDomain),
                                static_cast<char>(target.size())};
            request += target;
            request += std::string(2, '\0');
            stream.out += request;
            stream.phase = Phase::kConnect;
            flush(stream);
            continue;
        }
        if (stream.phase == Phase::kConnect) {
            if (in.size() < 5) {
                return true;
            }
            // The reply is VER, REP, RSV, ATYP, then the address; in[4] is the name length when
            // ATYP is domain. For example, a 40-byte name gives 4 + 41 + 2 = 47 bytes to wait for.
            const unsigned char atyp = static_cast<unsigned char>(in[3]);
            const size_t addressBytes = atyp == kSocksDomain ? 1 + static_cast<unsigned char>(in[4])
                                        : atyp == kSocksIpv4 ? 4
                                        : atyp == kSocksIpv6 ? 16
                                                             : 0;
            // A nonzero REP byte, or an unknown address type, is a refusal.
            if (static_cast<unsigned char>(in[0]) != kSocksVersion || in[1] != 0 ||
                addressBytes == 0) {
                failed(serial, "the proxy refused the connection");
                return false;
            }
            const size_t replyBytes = 4 + addressBytes + 2;
            if (in.size() < replyBytes) {
                return true;
            }
            in.erase(0, replyBytes);
            socksDone(serial);
            continue;
        }
        // While connecting, or as a mediator before activation, the proxy has no reason to relay
        // anything, so any byte ends the stream.
        if (stream.phase == Phase::kConnecting ||
            (stream.phase == Phase::kJoining && stream.mediator)) {
            if (!in.empty()) {
                failed(serial, "the proxy spoke before the stream was joined");
                return false;
            }
            return true;
        }
        if (in.size() < kFrameHeaderBytes) {
            return true;
        }
        const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(in[0])) << 24) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(in[1])) << 16) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(in[2])) << 8) |
                                static_cast<uint32_t>(static_cast<unsigned char>(in[3]));
        // The bound is maxBlockBytes + 1 because the length includes the type byte. A length of 0
        // would leave no type.
        if (length == 0 || length > stream.sealed.maxBlockBytes() + 1) {
            endStream(serial, "malformed frame", true);
            return false;
        }
        if (in.size() < kFrameHeaderBytes + length) {
            return true;
        }
        const char type = in[kFrameHeaderBytes];
        std::string body = in.substr(kFrameHeaderBytes + 1, length - 1);
        in.erase(0, kFrameHeaderBytes + length);
        // This happens on the non-mediator side, whose first frame (normally kJoinedFrame) shows
        // the connection is joined. The mediator already set mayWrite in activate.
        if (!stream.mayWrite) {
            // The mediator spoke: the connection is joined, and only now
            // may the stream become ready.
            stream.mayWrite = true;
            stream.phase = Phase::kHandshake;
            startSeal(serial);
            // startSeal may end the stream on a failed start, so its presence is checked before
            // the frame is handled.
            if (streams.count(serial) == 0) {
                return false;
            }
        }
        if (!takeFrame(serial, type, body)) {
            return false;
        }
    }
}

bool XmppSocks5Streams::takeFrame(int serial, char type, const std::string& body) {
    Stream& stream = streams.at(serial);
    // kJoinedFrame carries nothing beyond what takeFrames already did on its arrival.
    if (type == kJoinedFrame) {
        return true;  // the target's leave to write, taken above
    }
    // The peer's close frame ends the stream at once, with no lingering; the log line only appears
    // when the close came without the seal's proper end.
    if (type == kCloseFrame) {
        bool cut = false;
        const std::string why = stream.sealed.closedWhy(cut);
        if (cut) {
            session.log("stream with " + stream.peerFull + " (" + stream.application +
                        ") ended: " + why);
        }
        forgetStream(serial, false);
        listener.streamClosed(serial, why);
        return false;
    }
    // An acknowledgement frees room in the peer's window, so it is only valid while open; acked
    // may end the stream.
    if (type == kAckFrame) {
        if (stream.phase != Phase::kOpen) {
            endStream(serial, "an acknowledgement before the stream was open", true);
            return false;
        }
        listener.acked(serial);
        return streams.count(serial) != 0;
    }
    std::string why;
    if (type == kHandshakeFrame) {
        if (stream.phase != Phase::kHandshake) {
            endStream(serial, "unexpected handshake block", true);
            return false;
        }
        std::vector<std::string> out;
        const XmppSealedStream::Handshake step = stream.sealed.receiveHandshake(body, out, why);
        handshakeStep(serial, step, out, why);
        return streams.count(serial) != 0;
    }
    // Anything that is not a data frame, or a data frame before the handshake finished, breaks the
    // stream.
    if (type != kDataFrame || stream.phase != Phase::kOpen) {
        endStream(serial, "malformed frame", true);
        return false;
    }
    std::string plain;
    const XmppSealedStream::Opened opened = stream.sealed.openBlock(body, plain, why);
    if (opened == XmppSealedStream::Opened::kPeerEnded) {
        return true;  // the proper end: the close follows
    }
    if (opened == XmppSealedStream::Opened::kBroken) {
        endStream(serial, why, true);
        return false;
    }
    // Writes are delivered in order: while anything is held, a new write queues behind it instead
    // of overtaking. A delivered write is acknowledged at once; a refused write is held and
    // acknowledged when deliverHeld releases it.
    if (!stream.sealed.holding()) {
        if (listener.deliver(serial, plain)) {
            auto it = streams.find(serial);
            if (it == streams.end()) {
                return false;
            }
            write(it->second, frame(kAckFrame, std::string()));
            return streams.count(serial) != 0;
        }
        if (streams.count(serial) == 0) {
            return false;
        }
    }
    // The held acknowledgement text is empty, because deliverHeld sends an ack frame itself. hold
    // fails only when the peer went past its window.
    if (!streams.at(serial).sealed.hold(std::move(plain), std::string())) {
        endStream(serial, "the peer wrote past its window", true);
        return false;
    }
    return true;
}

// ---- the seal and the data ----

void XmppSocks5Streams::startSeal(int serial) {
    Stream& stream = streams.at(serial);
    std::vector<std::string> out;
    std::string why;
    // The context gives the seal our role, both bare JIDs, the application and the sid, so both
    // ends bind the handshake to the same stream.
    const XmppSealedStream::Handshake step = stream.sealed.start(
        seals, {stream.initiator, session.jid(), stream.peerBare, stream.application, stream.sid},
        out, why);
    handshakeStep(serial, step, out, why);
}

void XmppSocks5Streams::handshakeStep(int serial, XmppSealedStream::Handshake step,
                                      const std::vector<std::string>& out, const std::string& why) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    // The blocks are written even on kFailed, before endStream sends the close.
    for (const std::string& block : out) {
        write(it->second, frame(kHandshakeFrame, block));
    }
    if (step == XmppSealedStream::Handshake::kFailed) {
        endStream(serial, why, true);
        return;
    }
    if (step == XmppSealedStream::Handshake::kDone) {
        it->second.phase = Phase::kOpen;
        // Once open, the fallback is dropped: later failures go through endStream, not back to
        // another path.
        it->second.fallback = nullptr;
        session.log("stream with " + it->second.peerFull + " (" + it->second.application +
                    ") through " + xmpptext::bareOf(it->second.proxyJid));
        listener.streamReady(serial);
    }
}

void XmppSocks5Streams::sendBlock(int serial, const std::string& data) {
    auto it = streams.find(serial);
    if (it == streams.end() || it->second.phase != Phase::kOpen) {
        return;
    }
    std::string block;
    std::string why;
    // The failure is deferred so endStream and streamClosed do not run inside the caller's own
    // sendBlock call. The stream is checked again when the task runs.
    if (!it->second.sealed.sealWrite(data, block, why)) {
        session.defer([this, serial, why] {
            if (streams.count(serial) != 0) {
                endStream(serial, why, true);
            }
        });
        return;
    }
    write(it->second, frame(kDataFrame, block));
}

void XmppSocks5Streams::write(Stream& stream, const std::string& bytes) {
    stream.out += bytes;
    // Past kMaxOutBytes nothing is flushed, and the next tick ends the stream as one whose proxy
    // takes nothing.
    if (stream.out.size() > kMaxOutBytes) {
        // The hub's window bounds what is in flight: a proxy that takes
        // nothing for this long is as good as gone. Ended on the next tick.
        return;
    }
    // Before mayWrite the bytes only accumulate; the first flush after activation or joining sends
    // them in order.
    if (stream.mayWrite) {
        flush(stream);
    }
    if (!stream.out.empty()) {
        ensureTick();  // what the kernel did not take yet
    }
}

// Returns false only on a real send error; a full kernel buffer leaves the rest in out for later.
// MSG_NOSIGNAL turns a closed socket into an error instead of SIGPIPE.
bool XmppSocks5Streams::flush(Stream& stream) {
    while (!stream.out.empty()) {
        const ssize_t n = ::send(stream.fd, stream.out.data(), stream.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        stream.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// Deferred, so held writes are not delivered back into the listener inside its own call.
void XmppSocks5Streams::inboxHasRoom(int serial) {
    auto it = streams.find(serial);
    if (it == streams.end() || !it->second.sealed.holding()) {
        return;
    }
    session.defer([this, serial] { deliverHeld(serial); });
}

// Stops at the first refusal. A write is released and acknowledged only after deliver accepted it,
// and the stream is looked up again after each deliver because it may have been erased.
void XmppSocks5Streams::deliverHeld(int serial) {
    auto it = streams.find(serial);
    while (it != streams.end() && it->second.sealed.holding()) {
        if (!listener.deliver(serial, it->second.sealed.nextHeld())) {
            return;
        }
        it = streams.find(serial);
        if (it == streams.end()) {
            return;
        }
        it->second.sealed.releaseHeld();
        write(it->second, frame(kAckFrame, std::string()));
    }
}

// ---- the end ----

void XmppSocks5Streams::closeStream(int serial) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    Stream& stream = it->second;
    std::string last;
    // The seal's proper end block goes before the close frame, so the peer can tell a proper end
    // from a cut one.
    if (stream.sealed.endBlock(last)) {
        write(stream, frame(kDataFrame, last));
    }
    write(stream, frame(kCloseFrame, std::string()));
    // linger = true lets the buffered frames still reach the proxy after the stream is gone.
    forgetStream(serial, true);
}

void XmppSocks5Streams::endStreamsWith(const std::string& jid, bool byFull, const std::string& why,
                                       bool tellPeer) {
    // The serials are collected before any of them is ended, since endStream erases from streams.
    for (int serial : xmppstreamtable::serialsWith(streams, jid, byFull)) {
        endStream(serial, why, tellPeer);
    }
}

void XmppSocks5Streams::endStream(int serial, const std::string& why, bool tellPeer) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    session.log("stream with " + it->second.peerFull + " (" + it->second.application +
                ") through " + xmpptext::bareOf(it->second.proxyJid) + " ended: " + why);
    // A close frame is only sent once writing was allowed; before that the socket is just dropped.
    if (tellPeer && it->second.mayWrite) {
        closeStream(serial);
    } else {
        forgetStream(serial, false);
    }
    listener.streamClosed(serial, why);
}

// Before the stream is open, the initiator runs its fallback if it has one and otherwise reports
// the close. The target answers whichever of the peer's IQs still waits, with
// remote-server-not-found.
void XmppSocks5Streams::failed(int serial, const std::string& why) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    if (it->second.phase == Phase::kOpen) {
        endStream(serial, why, false);
        return;
    }
    Stream& stream = it->second;
    session.log("stream with " + stream.peerFull + " (" + stream.application + ") not through " +
                xmpptext::bareOf(stream.proxyJid) + ": " + why);
    if (!stream.initiator) {
        // Whatever the opener still waits for hears that the proxy failed.
        if (!stream.offerId.empty()) {
            replyError(stream.peerFull, stream.offerId, "remote-server-not-found");
        }
        if (!stream.joinId.empty()) {
            replyError(stream.peerFull, stream.joinId, "remote-server-not-found");
        }
        forgetStream(serial, false);
        listener.streamClosed(serial, why);  // never announced: unseen
        return;
    }
    // The fallback is moved out first, because forgetStream destroys the stream that holds it.
    std::function<void()> fallback = std::move(stream.fallback);
    forgetStream(serial, false);
    if (fallback) {
        fallback();  // never inside a call of the hub: from the loop or an answer
    } else {
        listener.streamClosed(serial, why);
    }
}

// When lingering with unsent bytes, the fd moves to lingering so tick can finish the send and then
// shut it. With nothing unsent, it is shut for writing now. Otherwise it closes at once. A lookup
// that cannot be cancelled waits in abandoned until tick sees it finish.
void XmppSocks5Streams::forgetStream(int serial, bool linger) {
    auto it = streams.find(serial);
    if (it == streams.end()) {
        return;
    }
    Stream& stream = it->second;
    if (stream.watch != 0) {
        session.getLoop().removeWatch(stream.watch);
    }
    if (linger && stream.fd >= 0 && stream.mayWrite && !stream.out.empty()) {
        lingering.push_back(
            Lingering{stream.fd, std::move(stream.out), false, session.now() + kLingerMs});
    } else if (linger && stream.fd >= 0 && stream.mayWrite) {
        ::shutdown(stream.fd, SHUT_WR);
        lingering.push_back(Lingering{stream.fd, std::string(), true, session.now() + kLingerMs});
    } else {
        closeFd(stream.fd);
    }
    if (stream.lookup && !stream.lookup->cancel()) {
        abandoned.push_back(std::move(stream.lookup));
    }
    if (!lingering.empty() || !abandoned.empty()) {
        ensureTick();
    }
    // The peer is copied because erase destroys the stream; peerUnused follows only when no other
    // stream still uses that full JID.
    const std::string peer = stream.peerFull;
    streams.erase(it);
    session.forgetIqsOf(serial);
    if (!xmppstreamtable::usesPeer(streams, peer)) {
        listener.peerUnused(peer);
    }
}

// ---- the tick ----

void XmppSocks5Streams::ensureTick() {
    // At most one tick timer exists; tick removes it when nothing needs it.
    if (tickTimer == 0) {
        tickTimer = session.getLoop().addTimer(kTickMs, [this] { tick(); });
    }
}

// Connects and failures are collected during the scan and handled afterwards, because connected
// and failed change streams while it is being walked.
void XmppSocks5Streams::tick() {
    const int64_t now = session.now();
    std::vector<std::pair<int, std::string>> failures;
    std::vector<int> connects;
    for (auto& s : streams) {
        Stream& stream = s.second;
        // A lookup that finished without giving any connectable address fails, with a reason
        // depending on whether the name was found.
        if (stream.phase == Phase::kConnecting && stream.lookup && stream.fd < 0) {
            const XmppAddressLookup::State looked = stream.lookup->poll();
            if (looked != XmppAddressLookup::State::kPending && !connectNext(stream)) {
                failures.emplace_back(s.first, looked == XmppAddressLookup::State::kFailed
                                                   ? "the proxy's name was not found"
                                                   : "the proxy could not be reached");
                continue;
            }
        }
        if (stream.phase == Phase::kConnecting && stream.fd >= 0) {
            // A zero-timeout poll for writability shows that the non-blocking connect has
            // finished; SO_ERROR then tells whether it succeeded.
            pollfd p{stream.fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(stream.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0) {
                    connects.push_back(s.first);
                    continue;
                }
                // That address refused: the next one the name has, if any.
                ::close(stream.fd);
                stream.fd = -1;
                if (!connectNext(stream)) {
                    failures.emplace_back(s.first, "the proxy could not be reached");
                }
                continue;
            }
        }
        if (stream.out.size() > kMaxOutBytes) {
            failures.emplace_back(s.first, "the proxy takes nothing");
            continue;
        }
        // awaitingPeer covers a non-mediator waiting in kJoining, and a target mediator with no
        // streamhost-used yet. Other expired phases blame the proxy.
        if (stream.phase != Phase::kOpen && now >= stream.deadlineMs) {
            const bool awaitingPeer =
                stream.phase == Phase::kJoining &&
                (!stream.mediator || (!stream.initiator && stream.joinId.empty()));
            failures.emplace_back(s.first, awaitingPeer
                                               ? "the peer did not join at the proxy in time"
                                               : "the proxy did not answer in time");
            continue;
        }
        // This flushes what the kernel did not take before, for a stream whose socket watch only
        // reports reads.
        if (stream.mayWrite && !stream.out.empty() && !flush(stream)) {
            failures.emplace_back(s.first, "the connection to the proxy failed");
        }
    }
    for (int serial : connects) {
        if (streams.count(serial) != 0) {
            connected(serial);
        }
    }
    for (const auto& f : failures) {
        failed(f.first, f.second);
    }
    // Each lingering socket sends its rest, shuts for writing, then drains input until end of
    // file, a hard error or its deadline, and is then closed.
    for (auto l = lingering.begin(); l != lingering.end();) {
        bool done = now >= l->deadlineMs;
        while (!done && !l->out.empty()) {
            const ssize_t n = ::send(l->fd, l->out.data(), l->out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                done = !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
                break;
            }
            l->out.erase(0, static_cast<size_t>(n));
        }
        if (!done && l->out.empty() && !l->shut) {
            ::shutdown(l->fd, SHUT_WR);
            l->shut = true;
        }
        if (!done && l->shut) {
            // Until the proxy closes its end: what it still sends is dropped.
            char sink[4096];
            ssize_t n = 0;
            while ((n = ::recv(l->fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
            }
            done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (done) {
            ::close(l->fd);
            l = lingering.erase(l);
        } else {
            ++l;
        }
    }
    // Abandoned lookups are freed once they are no longer pending.
    abandoned.erase(std::remove_if(abandoned.begin(), abandoned.end(),
                                   [](const std::unique_ptr<XmppAddressLookup>& lookup) {
                                       return lookup->poll() != XmppAddressLookup::State::kPending;
                                   }),
                    abandoned.end());
    // An open stream whose bytes the kernel took needs no tick: its socket's
    // watch does the rest, and an idle stream costs no wake-ups.
    const bool needed = !lingering.empty() || !abandoned.empty() ||
                        std::any_of(streams.begin(), streams.end(), [](const auto& s) {
                            return s.second.phase != Phase::kOpen || !s.second.out.empty();
                        });
    if (!needed && tickTimer != 0) {
        session.getLoop().removeTimer(tickTimer);
        tickTimer = 0;
    }
}
