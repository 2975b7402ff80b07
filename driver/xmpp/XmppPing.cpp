/*
 * Drives liveness from a one-second tick that exists from sign-in to sign-out: each tick reads the
 * wire counters, drops the session if a server ping went unanswered too long, sends the periodic
 * server ping, and pings or reports the watched peers. heard refreshes the server's time and a
 * watched sender's; any answer to a ping, result or error alike, only clears its outstanding mark.
 */
#include "driver/xmpp/XmppPing.h"

#include <algorithm>

#include "driver/xmpp/XmppStanza.h"

XmppPing::XmppPing(XmppSession& session,
                   std::function<void(const std::string&, const std::string&)> peerSilent)
    : session(session), peerSilent(std::move(peerSilent)) {}

XmppPing::~XmppPing() {
    if (tickTimer != 0) {
        session.getLoop().removeTimer(tickTimer);
    }
}

void XmppPing::onSignedIn() {
    interrupted = false;
    serverPingSentMs = -1;
    lastServerPingMs = session.now();
    serverHeardMs = session.now();
    wire.reset(session.now());
    wire.read(session.wireProgress(), session.now());
    // The timer is kept across sign-ins, so a repeated sign-in does not add a second tick.
    if (tickTimer == 0) {
        tickTimer = session.getLoop().addTimer(kTickMs, [this] { onTick(); });
    }
}

void XmppPing::onSignedOut() {
    interrupted = false;
    peers.clear();
    if (tickTimer != 0) {
        session.getLoop().removeTimer(tickTimer);
        tickTimer = 0;
    }
}

void XmppPing::onResumed() {
    interrupted = false;
    const int64_t t = session.now();
    serverHeardMs = t;
    lastServerPingMs = t;
    serverPingSentMs = -1;
    // A new socket: its counters start over.
    wire.reset(t);
    wire.read(session.wireProgress(), t);
    for (auto& entry : peers) {
        entry.second.lastHeardMs = t;
    }
}

void XmppPing::heard(const std::string& from) {
    wire.stanzaArrived();
    serverHeardMs = session.now();
    auto live = peers.find(from);
    if (live != peers.end()) {
        live->second.lastHeardMs = session.now();
    }
}

bool XmppPing::onIq(xmpp_stanza_t* iq, const std::string& type) {
    // Only a get carrying a ping child is answered; a ping result or any other IQ is not taken.
    if (xmppstanza::childNs(iq, kNs) == nullptr || type != "get") {
        return false;
    }
    session.replyResult(iq);
    return true;
}

void XmppPing::watch(const std::string& full) {
    peers.emplace(full, Liveness{session.now(), false, 0});
}

int64_t XmppPing::peerLifeMs(const Liveness& peer) const {
    // Example: heard at 10 s, part of a stanza arriving at 25 s: life is 25 s, so at 40 s the peer
    // counts as silent for 15 s, under kPeerSilenceMs.
    int64_t life = std::max(peer.lastHeardMs, wire.partialStanzaMs());
    if (peer.pingOut) {
        life = std::max(life, wire.drainBehindMs(peer.pingSentMs));
    }
    return life;
}

void XmppPing::onTick() {
    if (!session.signedIn() || interrupted) {
        return;
    }
    const int64_t t = session.now();
    wire.read(session.wireProgress(), t);
    // The server is dropped only with a ping outstanding, counting from the latest of that ping,
    // the last stanza and the last wire progress; e.g. ping at 50 s, a stanza at 55 s: dropped at
    // the first tick after 65 s.
    if (serverPingSentMs >= 0 &&
        t - std::max({serverPingSentMs, serverHeardMs, wire.serverLifeMs()}) > kServerTimeoutMs) {
        serverPingSentMs = -1;
        session.drop("the server did not answer a ping and nothing moved for " +
                     std::to_string(kServerTimeoutMs / 1000) + " s");
        return;
    }
    if (serverPingSentMs < 0 && t - lastServerPingMs >= kServerPeriodMs) {
        serverPingSentMs = t;
        lastServerPingMs = t;
        XmppSession::Iq entry;
        entry.answer = [this](xmpp_stanza_t*, bool) { serverPingSentMs = -1; };
        session.sendIq(session.domain(), "get", std::string("<ping xmlns='") + kNs + "'/>",
                       std::move(entry));
    }
    // Silent peers are gathered first and erased after the loop, since erasing inside it would
    // invalidate the loop's iterator.
    std::vector<std::string> silent;
    for (auto& entry : peers) {
        Liveness& peer = entry.second;
        if (t - peerLifeMs(peer) > kPeerSilenceMs) {
            silent.push_back(entry.first);
        } else if (!peer.pingOut && t - peerLifeMs(peer) >= kPeerPeriodMs) {
            peer.pingOut = true;
            peer.pingSentMs = t;
            XmppSession::Iq ping;
            ping.peer = entry.first;
            ping.answer = [this, full = entry.first](xmpp_stanza_t*, bool) {
                auto live = peers.find(full);
                if (live != peers.end()) {
                    live->second.pingOut = false;
                }
            };
            session.sendIq(entry.first, "get", std::string("<ping xmlns='") + kNs + "'/>",
                           std::move(ping));
        }
    }
    for (const std::string& full : silent) {
        peerSilent(full,
                   "peer " + full + " silent for " + std::to_string(kPeerSilenceMs / 1000) + " s");
        peers.erase(full);
    }
}
