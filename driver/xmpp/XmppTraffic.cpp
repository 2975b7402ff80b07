/*
 * Turns successive socket readings into the liveness times the header describes. readSocket
 * samples the kernel's counters, read compares each sample with the one before and stamps the
 * times, and reset puts every time back to a fresh start at sign-in.
 */
#include "driver/xmpp/XmppTraffic.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// last goes back to zeros, so the next read compares against zeros; the server counts as alive at
// nowMs and the queue as seen empty then.
void XmppTraffic::reset(int64_t nowMs) {
    last = XmppWireProgress{};
    stanzasAtLast = stanzas;
    serverMs = nowMs;
    partialMs = -1;
    drainedMs = -1;
    emptyMs = nowMs;
}

void XmppTraffic::read(const XmppWireProgress& now, int64_t nowMs) {
    // A new connection's counters start over: growth is measured from there.
    const bool restarted =
        now.bytesReceived < last.bytesReceived || now.bytesAcked < last.bytesAcked;
    const bool received = !restarted && now.bytesReceived > last.bytesReceived;
    const bool drained = !restarted && now.bytesAcked > last.bytesAcked;
    if (received || drained) {
        serverMs = nowMs;
    }
    // Bytes arrived but no stanzaArrived call came since the last reading, so part of a stanza is
    // still on its way.
    if (received && stanzas == stanzasAtLast) {
        partialMs = nowMs;
    }
    if (drained) {
        drainedMs = nowMs;
    }
    if (!now.sending) {
        emptyMs = nowMs;
    }
    last = now;
    stanzasAtLast = stanzas;
}

// A ping sent at 1000 with the queue last seen empty at 900 gets drainedMs; after a reading at
// 1200 finds the queue empty, it gets -1.
int64_t XmppTraffic::drainBehindMs(int64_t sentMs) const {
    return emptyMs >= sentMs ? -1 : drainedMs;
}

bool XmppTraffic::readSocket(int fd, int queuedStanzas, XmppWireProgress& out) {
    struct tcp_info info {};
    socklen_t size = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
    }
    int unacked = 0;
    // If SIOCOUTQ fails, only the library's queued stanzas decide whether anything of ours is on
    // the way.
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) {
        unacked = 0;
    }
    out.bytesReceived = info.tcpi_bytes_received;
    out.bytesAcked = info.tcpi_bytes_acked;
    out.sending = queuedStanzas > 0 || unacked > 0;
    return true;
}
