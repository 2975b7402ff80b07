#pragma once

#include <strophe.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/hub/DriverHub.h"
#include "driver/hub/DriverRemote.h"
#include "driver/seal/StreamSeal.h"
#include "driver/xmpp/XmppClient.h"
#include "driver/xmpp/XmppDisco.h"
#include "driver/xmpp/XmppInBandStreams.h"
#include "driver/xmpp/XmppPing.h"
#include "driver/xmpp/XmppRoster.h"
#include "driver/xmpp/XmppSession.h"
#include "driver/xmpp/XmppSocks5Streams.h"
#include "driver/xmpp/XmppWire.h"
#include "platform/EventLoop.h"

// The driver's contract for one account, mapped onto standard XMPP by
// composing one module per protocol piece:
//
// - contacts and their online status: roster and presence (XmppRoster);
// - each application the account's clients registered is a service-discovery
//   feature of this resource, announced through entity capabilities; a
//   contact runs an application when one of its available resources
//   advertises it, and its seal accepts the contact (XmppDisco);
// - a stream goes through the SOCKS5 bytestream proxy this account's server
//   offers (found by service discovery at sign-in), or else the one the
//   contact's server offers, when the contact's resource takes such streams
//   (XmppSocks5Streams), in-band through the server otherwise or when the
//   proxy fails before the stream is ready
//   (XmppInBandStreams); either is to the contact's full JID, accepted only
//   from a mutual contact for an application a client of this account
//   registered, and sealed end to end the same way;
// - the server is pinged, and while a stream is open the peer; a silent peer
//   loses its streams, a silent server is dropped (XmppPing);
// - a lost connection whose session the server keeps is resumed (stream
//   management, in XmppClient): meanwhile contacts and streams stay as they
//   are, what is sent waits, and the hub sees no change.
//
// The modules share the session (XmppSession); this object routes the
// stanzas to them and turns what they report into the hub's operations.
// It talks to the server through an XmppWire and hears from it through
// XmppClient::Listener, so tests feed it stanzas with no server.
//
// Single-threaded: everything on the loop's thread.
class XmppAccount final : public DriverRemote,
                          public XmppClient::Listener,
                          private XmppRoster::Listener,
                          private XmppInBandStreams::Listener {
public:
    static constexpr int kPingTickMs = XmppPing::kTickMs;
    static constexpr int kServerPingPeriodMs = XmppPing::kServerPeriodMs;
    static constexpr int kServerPingTimeoutMs = XmppPing::kServerTimeoutMs;
    static constexpr int kPeerPingPeriodMs = XmppPing::kPeerPeriodMs;
    static constexpr int kPeerSilenceMs = XmppPing::kPeerSilenceMs;
    static constexpr int kDeferMs = XmppSession::kDeferMs;
    static constexpr size_t kBlockSizeBytes = XmppInBandStreams::kBlockSizeBytes;
    static constexpr size_t kMaxBlockBytes =
        DriverCommand::kMaxWriteBytes + StreamSeal::kMaxOverheadBytes;
    static constexpr size_t kMaxCapsCacheEntries = XmppDisco::kMaxCapsCacheEntries;
    static constexpr size_t kMaxResourcesPerContact = XmppRoster::kMaxResourcesPerContact;

    static constexpr const char* kCapsNode = XmppDisco::kCapsNode;
    static constexpr const char* kFeaturePrefix = "urn:quillon:application:";
    static constexpr const char* kStreamNs = XmppInBandStreams::kStreamNs;
    static constexpr const char* kIbbNs = XmppInBandStreams::kNs;

    struct Settings {
        std::string jid;  // bare: the account's handle in the hub
        std::vector<std::string> contacts;
        std::string status = "ONLINE";
        // Streams may go through the server's bytestream proxy.
        bool useProxy = true;
    };

    XmppAccount(platform::EventLoop& loop, DriverHub& hub, XmppWire& wire, StreamSealFactory& seals,
                Settings settings, std::function<void(const std::string&)> log);
    ~XmppAccount() override;
    XmppAccount(const XmppAccount&) = delete;
    XmppAccount& operator=(const XmppAccount&) = delete;

    // XmppClient::Listener
    void onSignedIn(const std::string& boundJid) override;
    void onSignedOut(const std::string& why) override;
    void onStanza(xmpp_stanza_t* stanza) override;
    void onInterrupted(const std::string& why) override;
    void onResumed() override;

    // DriverRemote
    void applicationsChanged(const std::vector<std::string>& applications) override;
    std::vector<std::string> connectable(const std::string& application) const override;
    bool openStream(int serial, const std::string& peer, const std::string& application) override;
    void sendBlock(int serial, const std::string& data) override;
    void inboxHasRoom(int serial) override;
    void closeStream(int serial) override;
    std::string streamPath(int serial) const override;

    // The capabilities hash this resource announces.
    const std::string& capsVer() const { return disco.ver(); }
    size_t openStreamCount() const { return streams.count() + proxied.count(); }

private:
    // XmppRoster::Listener
    void contactAdded(const std::string& bare) override;
    void contactGone(const std::string& bare) override;
    void mutualEnded(const std::string& bare) override;
    void contactStatus(const std::string& bare, const std::string& status) override;
    void rosterReady() override;
    void resourceGone(const std::string& full) override;

    // XmppInBandStreams::Listener
    int streamOffered(const std::string& peerBare, const std::string& application,
                      std::string& refusal) override;
    void streamReady(int serial) override;
    bool deliver(int serial, const std::string& text) override;
    void acked(int serial) override;
    void streamClosed(int serial, const std::string& why) override;
    void peerInUse(const std::string& full) override;
    void peerUnused(const std::string& full) override;

    void onIq(xmpp_stanza_t* iq);
    // The contact's resource that runs application and may be offered a
    // stream, or "".
    std::string resourceFor(const std::string& bare, const std::string& application) const;

    DriverHub& hub;
    StreamSealFactory& seals;
    const std::string jid;
    const bool useProxy;
    std::vector<std::string> applications;  // the clients registered, announced
    XmppSession session;
    XmppDisco disco;
    XmppRoster roster;
    XmppPing ping;
    XmppInBandStreams streams;
    XmppSocks5Streams proxied;
};
