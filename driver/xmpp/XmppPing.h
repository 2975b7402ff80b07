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

// Liveness by XMPP ping: the server is pinged every kServerPeriodMs, and a
// server from which nothing at all arrived for kServerTimeoutMs after a
// ping is dropped (its session is then resumed, see XmppClient); while a
// stream is open to a peer, the peer is pinged every kPeerPeriodMs, and a
// peer from which nothing arrived for kPeerSilenceMs is reported so that its
// streams end. Anything that arrives counts as life: any stanza for the
// server, any stanza from a watched peer for that peer. While this account's
// own session is being resumed nobody is judged, and every peer's silence
// counts afresh from the resumption. Pings that others send are answered.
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
    // A peer's silence that ends its streams. A 15 s outage of either side's
    // link must not reach it: the side cut off notices by its server ping
    // (at most kServerPeriodMs + kServerTimeoutMs = 20 s after the cut) and
    // resumes within about XmppStreamManagement::kMaxProbeDelayMs of the
    // link's return, and its answers then arrive at once: some 22 s in all,
    // 8 s under this bound. A killed peer, whose server keeps its session
    // for resumption and so never says it went offline, is noticed after
    // this (+ one tick).
    static constexpr int kPeerSilenceMs = 30000;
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
    // The session is being resumed: nobody is judged meanwhile.
    void onInterrupted() { interrupted = true; }
    // The session was resumed: silences count afresh from now.
    void onResumed();
    // A stanza from `from` arrived (any stanza: the server is alive).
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
    bool interrupted = false;
    int64_t serverHeardMs = 0;      // the last arrival of anything
    int64_t serverPingSentMs = -1;  // -1: none out
    int64_t lastServerPingMs = 0;
    platform::EventLoop::TimerId tickTimer = 0;
    XmppTraffic wire;
};
