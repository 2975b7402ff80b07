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
#include "driver/xmpp/XmppSealedStream.h"
#include "driver/xmpp/XmppSession.h"

// Streams as in-band bytestreams (IQ stanzas) to a contact's full JID,
// sealed end to end (XmppSealedStream). Before a stream is announced the two
// seals exchange their handshake blocks over it; afterwards one WRITE is one
// data block, packed (XmppWritePacking) when both ends agreed, sealed and
// base64-coded.
// The peer's driver acknowledges a block (the IQ
// result) once it sits in the reader's inbox, and holds the acknowledgement
// while that inbox is full, so a slow reader holds the writer back while
// several blocks may be in flight.
//
// Streams are named by the hub's serial; what the account decides (whether
// an offered stream is taken, where a block goes) it decides through the
// Listener.
//
// Single-threaded: everything on the loop's thread.
class XmppInBandStreams {
public:
    static constexpr size_t kBlockSizeBytes = 65535;  // advertised in the open request
    static constexpr const char* kNs = "http://jabber.org/protocol/ibb";
    static constexpr const char* kStreamNs = "urn:quillon:stream";

    using Limits = XmppSealedStream::Limits;

    class Listener {
    public:
        virtual ~Listener() = default;
        // A contact's full JID offers a stream for application: its serial,
        // or 0 with why it is refused.
        virtual int streamOffered(const std::string& peerBare, const std::string& application,
                                  std::string& refusal) = 0;
        // The handshake is done: the stream may be announced.
        virtual void streamReady(int serial) = 0;
        // One write of the peer for the reader; false: the inbox is full.
        virtual bool deliver(int serial, const std::string& text) = 0;
        // The peer took one block this side sent.
        virtual void acked(int serial) = 0;
        // The stream ended from the peer's side or for a fault; not for closeStream.
        virtual void streamClosed(int serial, const std::string& why) = 0;
        // A full JID has its first stream; its last stream ended.
        virtual void peerInUse(const std::string& full) = 0;
        virtual void peerUnused(const std::string& full) = 0;
    };

    XmppInBandStreams(XmppSession& session, StreamSealFactory& seals, Listener& listener,
                      Limits limits);

    // Every stream is gone with the connection (the hub hears it from the account).
    void onSignedOut() { streams.clear(); }
    // An in-band bytestream request: taken (true). Any other IQ: false.
    bool onIq(xmpp_stanza_t* iq, const std::string& type);

    // Opens stream serial to peerFull (a resource of peerBare); packed: the
    // peer announced it unpacks, so the stream's writes are packed.
    void openStream(int serial, const std::string& peerBare, const std::string& peerFull,
                    const std::string& application, bool packed);
    void sendBlock(int serial, const std::string& data);
    void inboxHasRoom(int serial);
    // The hub closed the stream: the peer is told; nothing is reported back.
    void closeStream(int serial);
    // Ends, with why, every stream whose peer is that full JID (byFull) or
    // that bare JID; tellPeer: the peer is told.
    void endStreamsWith(const std::string& jid, bool byFull, const std::string& why, bool tellPeer);

    size_t count() const { return streams.size(); }
    std::vector<std::string> features() const;

private:
    enum class Phase { kOpening, kHandshake, kOpen };
    struct Bytestream {
        Bytestream(Limits limits, bool packed) : sealed(limits, packed) {}
        std::string sid;
        std::string peerFull;
        std::string peerBare;
        std::string application;
        bool initiator = false;
        Phase phase = Phase::kOpening;
        // The seal; writes held for the reader wait with their IQ's id.
        XmppSealedStream sealed;
        uint16_t seqOut = 0;  // next data block's sequence number
        uint16_t seqIn = 0;   // expected from the peer
    };
    enum class BlockKind { kHandshake, kData };

    void onOpen(xmpp_stanza_t* iq, xmpp_stanza_t* open);
    void onData(xmpp_stanza_t* iq, xmpp_stanza_t* data);
    void onClose(xmpp_stanza_t* iq, xmpp_stanza_t* close);
    void onOpenAnswer(int serial, bool ok);

    Bytestream* findStream(const std::string& peerFull, const std::string& sid, int& serial);
    void startSeal(int serial);
    void sendStreamBlock(int serial, Bytestream& stream, const std::string& block, BlockKind kind);
    void handshakeStep(int serial, XmppSealedStream::Handshake step,
                       const std::vector<std::string>& out, const std::string& why);
    void deliverHeld(int serial);
    // Ends a stream from this side: the peer is told (tellPeer), the account hears why.
    void endStream(int serial, const std::string& why, bool tellPeer);
    void forgetStream(int serial);

    XmppSession& session;
    StreamSealFactory& seals;
    Listener& listener;
    Limits limits;
    std::map<int, Bytestream> streams;  // by the hub's serial
};
