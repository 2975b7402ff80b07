#pragma once

#include <strophe.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/xmpp/XmppSession.h"
#include "driver/xmpp/XmppTraffic.h"
#include "platform/EventLoop.h"

// Liveness by XMPP ping: the server is pinged every kServerPeriodMs and a
// server silent for kServerTimeoutMs is dropped (the connection is made
// again); while a stream is open to a peer, the peer is pinged every
// kPeerPeriodMs, and a peer silent for kPeerSilenceMs is reported so that
// its streams end. Any stanza from a watched peer counts as hearing it.
// Pings that others send are answered.
//
// Silence is counted only while nothing moves (XmppTraffic): any byte from
// the server, or of ours that it takes, is life for the server; part of a
// stanza arriving is life for every watched peer; a ping that waits behind
// our own queued data is given the time that data needs to drain.
//
// Single-threaded: everything on the loop's thread.
class XmppPing {
public:
    static constexpr int kTickMs = 1000;
    static constexpr int kServerPeriodMs = 10000;
    static constexpr int kServerTimeoutMs = 10000;
    static constexpr int kPeerPeriodMs = 2000;
    static constexpr int kPeerSilenceMs = 7000;  // + one tick and loop delays: under 10 s
    static constexpr const char* kNs = "urn:xmpp:ping";

    // peerSilent(full JID, why): the peer has not been heard for too long;
    // the watch on it ends after the call.
    XmppPing(XmppSession& session,
             std::function<void(const std::string& full, const std::string& why)> peerSilent);
    ~XmppPing();
    XmppPing(const XmppPing&) = delete;
    XmppPing& operator=(const XmppPing&) = delete;

    void onSignedIn();
    void onSignedOut();
    // A stanza from `from` arrived.
    void heard(const std::string& from);
    // A ping for this resource: answered (true). Any other IQ: false.
    bool onIq(xmpp_stanza_t* iq, const std::string& type);
    // Starts watching a peer (kept as it is when already watched); ends it.
    void watch(const std::string& full);
    void unwatch(const std::string& full) { peers.erase(full); }

    std::vector<std::string> features() const { return {kNs}; }

private:
    struct Liveness {
        int64_t lastHeardMs = 0;
        bool pingOut = false;
        int64_t pingSentMs = 0;
    };

    void onTick();
    // When the peer last showed life, counting what XmppTraffic sees.
    int64_t peerLifeMs(const Liveness& peer) const;

    XmppSession& session;
    std::function<void(const std::string&, const std::string&)> peerSilent;
    std::map<std::string, Liveness> peers;  // full JIDs with streams
    int64_t serverPingSentMs = -1;          // -1: none out
    int64_t lastServerPingMs = 0;
    platform::EventLoop::TimerId tickTimer = 0;
    XmppTraffic wire;
};
