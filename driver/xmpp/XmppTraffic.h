#pragma once

#include <cstdint>

#include "driver/xmpp/XmppWire.h"

// Whether the connection is alive, judged by its bytes rather than by how
// long one answer takes: a rate-limited server reads a client's bytes slowly,
// so a ping queued behind the client's own data, or a peer's stanza crossing
// the limit, can take far longer than any fixed time-out while the link is
// perfectly alive. Read once a liveness tick:
//
// - the server is alive at a reading where bytes arrived from it, or where
//   it acknowledged more of ours (our queue drains into it);
// - bytes that arrived while no stanza completed belong to a stanza still on
//   its way, perhaps a peer's: every watched peer counts them as life;
// - a ping sent while our queue was not empty waits behind that data: while
//   the queue has not been seen empty since the ping, a reading at which the
//   queue drained counts as life for the one who was pinged.
//
// A pulled link moves nothing either way (the kernel holds our unacknowledged
// bytes, nothing arrives), a stopped server closes the connection, a stopped
// peer's stanzas stop; so real death still shows within the silence bounds.
//
// Single-threaded: everything on the loop's thread.
class XmppTraffic {
public:
    // A complete stanza arrived.
    void stanzaArrived() { ++stanzas; }
    // One reading of the wire at time nowMs; the first after sign-in only
    // sets the starting point.
    void read(const XmppWireProgress& now, int64_t nowMs);
    void reset(int64_t nowMs);

    // The last reading at which the server showed life (bytes either way).
    int64_t serverLifeMs() const { return serverMs; }
    // The last reading at which part of a stanza arrived.
    int64_t partialStanzaMs() const { return partialMs; }
    // The last reading at which our queue drained, for a ping sent at
    // sentMs: only while the queue has not been seen empty since; else -1.
    int64_t drainBehindMs(int64_t sentMs) const;
    // Whether our queue holds data (a ping sent now waits behind it).
    bool sending() const { return last.sending; }

    // The socket's counters (TCP_INFO, SIOCOUTQ); queuedStanzas is what the
    // library holds. false when the socket cannot say.
    static bool readSocket(int fd, int queuedStanzas, XmppWireProgress& out);

private:
    XmppWireProgress last;
    uint64_t stanzas = 0;
    uint64_t stanzasAtLast = 0;
    int64_t serverMs = 0;
    int64_t partialMs = -1;
    int64_t drainedMs = -1;
    int64_t emptyMs = -1;  // the last reading with nothing of ours on the way
};
