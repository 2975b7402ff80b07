#pragma once

#include <strophe.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/seal/StreamSeal.h"
#include "driver/xmpp/XmppAddressLookup.h"
#include "driver/xmpp/XmppDisco.h"
#include "driver/xmpp/XmppInBandStreams.h"
#include "driver/xmpp/XmppSealedStream.h"
#include "driver/xmpp/XmppSession.h"
#include "driver/xmpp/XmppText.h"
#include "platform/EventLoop.h"

// Streams through a SOCKS5 bytestream proxy (mediated SOCKS5 bytestreams).
// From the moment the proxy joins the two drivers' connections the stream's
// bytes cross the proxy, not the server, so a server's per-connection rate
// limit does not apply to them. Either side's server's proxy serves: the
// side whose server it is (the mediator) asks it for its address and to
// join the connections, as servers commonly let only their own users do;
// the other side only connects to it.
//
// - The opener's server has a proxy: the opener offers it (a streamhost);
//   the target connects to it and names it in its answer; the opener
//   connects too and asks the proxy to activate.
// - Otherwise, when the target announces kMediatorFeature (its server has
//   a proxy), the opener offers the stream with no streamhost, its
//   application marked kProxyAttribute=kTargetProxy; the target connects to its proxy and answers
//   with its address; the opener connects there and says so (streamhost-used, an IQ set to the
//   target); the target asks its proxy to activate, then answers that IQ.
//
// The SOCKS5 destination is SHA-1 of the stream id, the mediator's and the
// other side's full JIDs (the mediator in the initiator's place).
//
// On the joined connection the stream is what the in-band path carries,
// framed: a four-byte big-endian length, then one type byte and the body.
// Handshake blocks of the two seals, then sealed (and, when both ends
// agreed, packed) writes, after a first frame of the initiator that says the
// connection is joined; each write taken into the reader's inbox is
// acknowledged by an ack frame, held while that inbox is full, so the hub's
// window works as on the in-band path; a close frame ends the stream. The
// proxy sees only ciphertext. The mediator speaks first, once the proxy
// answered the activation; the other side writes nothing before the
// mediator's first frame: only then is the connection surely joined.
//
// Any failure before the stream is ready hands it back (fallback) to be
// offered in-band; a proxy that fails or goes away later ends the stream as
// a lost stream ends.
//
// A proxy named by a name is looked up without blocking the loop
// (XmppAddressLookup), and each address it has is tried in turn.
//
// Sockets are non-blocking, each owned by its stream (or, while its last
// frames drain after a close, by the lingering list); the loop watches them
// for reading, and a tick (kTickMs), running only while there is such work,
// completes connects, writes what the kernel did not take and enforces the
// deadlines.
//
// Single-threaded: everything on the loop's thread.
class XmppSocks5Streams {
public:
    static constexpr const char* kNs = XmppDisco::kBytestreamsNs;
    // Announced by a driver whose server has a proxy it mediates through.
    static constexpr const char* kMediatorFeature = "urn:quillon:stream:proxy-mediator";
    // On an offer's application element: use the target's server's proxy.
    static constexpr const char* kProxyAttribute = "proxy";
    static constexpr const char* kTargetProxy = "target";
    static constexpr int kTickMs = 5;
    static constexpr int kConnectTimeoutMs = 10000;     // connect, SOCKS5, activation
    static constexpr int kFirstFrameTimeoutMs = 20000;  // target: until the initiator speaks
    static constexpr int kLingerMs = 5000;              // a closed stream's last frames drain
    static constexpr size_t kMaxOutBytes = 8u << 20;    // beyond the hub's window: broken
    static constexpr size_t kReadChunkBytes = 65536;
    static constexpr size_t kMaxReadPerEventBytes = 1u << 20;  // then other descriptors

    using Listener = XmppInBandStreams::Listener;
    using Limits = XmppInBandStreams::Limits;

    XmppSocks5Streams(XmppSession& session, StreamSealFactory& seals, Listener& listener,
                      Limits limits);
    ~XmppSocks5Streams();
    XmppSocks5Streams(const XmppSocks5Streams&) = delete;
    XmppSocks5Streams& operator=(const XmppSocks5Streams&) = delete;

    // The proxy this account's server offers (found at sign-in).
    void setProxy(const XmppDisco::Proxy& found) { proxy = found; }
    bool hasProxy() const { return proxy.port != 0; }
    // Every stream and the proxy are gone with the connection.
    void onSignedOut();
    // A bytestream offer from a peer: taken (true). Any other IQ: false.
    bool onIq(xmpp_stanza_t* iq, const std::string& type);

    // Offers stream serial through this side's proxy, or, with none, through
    // the target's (which it announced); fallback runs (from the loop, never
    // inside this call) when the proxy path fails before the stream is
    // ready, so it goes in-band.
    void openStream(int serial, const std::string& peerBare, const std::string& peerFull,
                    const std::string& application, bool packed, std::function<void()> fallback);
    bool owns(int serial) const { return streams.count(serial) != 0; }
    // The proxy the stream goes through (its address without the resource
    // some servers add), or "" when it is not one of these.
    std::string proxyOf(int serial) const {
        auto it = streams.find(serial);
        return it != streams.end() ? xmpptext::bareOf(it->second.proxyJid) : std::string();
    }
    void sendBlock(int serial, const std::string& data);
    void inboxHasRoom(int serial);
    void closeStream(int serial);
    void endStreamsWith(const std::string& jid, bool byFull, const std::string& why, bool tellPeer);
    size_t count() const { return streams.size(); }

    // SOCKS5 destination of a mediated bytestream: SHA-1 of the stream id
    // and the two full JIDs, in lowercase hexadecimal.
    static std::string destination(const std::string& sid, const std::string& mediatorFull,
                                   const std::string& otherFull);
    // One frame of the joined connection.
    static std::string frame(char type, const std::string& body);

private:
    enum class Phase { kConnecting, kGreeting, kConnect, kJoining, kHandshake, kOpen };
    static constexpr char kHandshakeFrame = 'h';
    static constexpr char kDataFrame = 'd';
    static constexpr char kAckFrame = 'a';
    static constexpr char kCloseFrame = 'c';
    static constexpr char kJoinedFrame = 'j';  // the mediator's first: the connection is joined

    struct Stream {
        Stream(Limits limits, bool packed) : sealed(limits, packed) {}
        std::string sid;
        std::string peerFull;
        std::string peerBare;
        std::string application;
        std::string proxyJid;
        std::string offerId;     // target: the offer, until it is answered
        std::string joinId;      // target mediator: the opener's streamhost-used, until answered
        bool initiator = false;  // opened the stream
        bool mediator = false;   // asks the proxy to join (the proxy is of this side's server)
        bool mayWrite = false;   // the connection is joined
        Phase phase = Phase::kConnecting;
        int fd = -1;
        platform::EventLoop::WatchId watch = 0;
        int64_t deadlineMs = 0;
        std::string in;
        std::string out;
        XmppSealedStream sealed;  // writes held for the reader need no token
        std::function<void()> fallback;
        std::unique_ptr<XmppAddressLookup> lookup;  // the proxy's addresses, untried ones
    };
    struct Lingering {
        int fd = -1;
        std::string out;
        bool shut = false;
        int64_t deadlineMs = 0;
    };

    void onOffer(xmpp_stanza_t* iq, xmpp_stanza_t* query);
    void onOfferAnswer(int serial, xmpp_stanza_t* iq, bool ok);
    void onPeerAtProxy(xmpp_stanza_t* iq, xmpp_stanza_t* query);
    void activate(int serial);
    bool startConnect(int serial, Stream& stream, const std::string& host, int port);
    // Connects to the next address the lookup found; false: none is left.
    bool connectNext(Stream& stream);
    void connected(int serial);
    void socksDone(int serial);
    void onReadable(int serial);
    bool takeFrames(int serial);
    bool takeFrame(int serial, char type, const std::string& body);
    void startSeal(int serial);
    void handshakeStep(int serial, XmppSealedStream::Handshake step,
                       const std::vector<std::string>& out, const std::string& why);
    void write(Stream& stream, const std::string& bytes);
    bool flush(Stream& stream);
    void deliverHeld(int serial);
    void tick();
    void ensureTick();
    // Before the stream is ready: back to the in-band path (initiator) or
    // gone unseen (target). Afterwards: ended as a lost stream.
    void failed(int serial, const std::string& why);
    void endStream(int serial, const std::string& why, bool tellPeer);
    void forgetStream(int serial, bool linger);
    void replyError(const std::string& to, const std::string& id, const char* condition);

    XmppSession& session;
    StreamSealFactory& seals;
    Listener& listener;
    Limits limits;
    XmppDisco::Proxy proxy;
    std::map<int, Stream> streams;  // by the hub's serial
    std::vector<Lingering> lingering;
    // Lookups of forgotten streams that the library still runs.
    std::vector<std::unique_ptr<XmppAddressLookup>> abandoned;
    platform::EventLoop::TimerId tickTimer = 0;
};
