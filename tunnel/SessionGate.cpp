/*
 * Routes local client connections, accepted by one listener, to streams of a single contact. place
 * takes each accepted descriptor. It goes straight to an idle stream when nothing is queued;
 * otherwise it is queued in pending with a deadline, and each queued entry may ask the owner once
 * for another stream. serveWaiting drains the queue front-first whenever a stream arrives or
 * frees. The listener opens with the first stream added and closes, together with every queued
 * descriptor, when the last stream is removed or on shut. tick expires queued connections and
 * requests, rearms streams, serves the queue and closes extra streams idle too long.
 */
#include "tunnel/SessionGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/ProcessFlags.h"
#include "platform/Trace.h"
#include "support/CQuillonPropaty.h"
#include "support/XR_EVENTLOG.h"
#include "tunnel/XR_SKYPESTREAM.h"
#include "tunnel/eventLine.h"

namespace {

constexpr int kSettingsType = 0;  // the application index the settings are read for
constexpr int kMsPerSecond = 1000;

// The listener's own lines go where a stream's TCP manager wrote them when
// each stream listened itself: straight to the event log.
void writeListenerLine(const char* format, int port) {
    // One byte more than kMaxLineChars, so a line of full length still fits with its terminator;
    // snprintf cuts anything longer.
    char line[XR_EVENTLOG::kMaxLineChars + 1];
    std::snprintf(line, sizeof line, format, port);
    XR_EVENTLOG::getInstance()->write(XR_EVENTLOG::kEvent, line);
}

}  // namespace

SessionGate::SessionGate(Owner& gateOwner) : owner(gateOwner) {}

// The gate owns every queued descriptor until a stream takes it, so the destructor closes them
// itself; unlike closeListener it writes no event line.
SessionGate::~SessionGate() {
    // Shutdown: no event lines any more (the log may be gone already).
    if (watch != 0 && platform::hasGuiLoop()) {
        platform::guiLoop().removeWatch(watch);
    }
    watch = 0;
    listener.close();
    for (const Pending& connection : pending) {
        ::close(connection.fd);
    }
    pending.clear();
}

// Every deadline here (requests, pending connections, idle streams) is set and compared through
// this one clock, so they never mix time sources.
int64_t SessionGate::nowMs() const {
    return platform::hasGuiLoop() ? platform::guiLoop().clock().nowMs()
                                  : platform::SteadyClock::instance().nowMs();
}

// addStream appends, so the front entry is the first stream added, which closeIdleExtras never
// closes.
XR_SKYPESTREAM* SessionGate::getOwnStream() const {
    return streams.empty() ? nullptr : streams.front().stream;
}

// --- requests -------------------------------------------------------------------

void SessionGate::noteRequest(const char* user) {
    // Expired requests are purged first so the cap below counts only live ones.
    const int64_t now = nowMs();
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [now](const Request& r) { return r.deadlineMs <= now; }),
                   requests.end());
    // With 8 live requests the next one evicts the entry at the front, the oldest, keeping the
    // list at kMaxSessions.
    if (requests.size() >= static_cast<size_t>(kMaxSessions)) {
        requests.erase(requests.begin());  // the oldest is the least likely to come
    }
    requests.push_back({user != nullptr ? user : "", now + kStreamWaitMs});
}

int SessionGate::takeRequest(const char* user) {
    const int64_t now = nowMs();
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        // Only an unexpired request with the same user matches, and a null user never does; each
        // request is used up by one stream, so two streams from one contact need two requests.
        if (it->deadlineMs > now && user != nullptr && it->user == user) {
            requests.erase(it);
            return 1;
        }
    }
    return 0;
}

// --- streams --------------------------------------------------------------------

void SessionGate::addStream(XR_SKYPESTREAM& stream) {
    if (streams.empty()) {
        // peer is taken only from the first stream; place later asks this contact for extra
        // streams.
        peer = stream.getPeerUser();
    }
    // A new stream starts its idle clock at once (idleSinceMs = now), so an extra stream that
    // never gets a client can be closed 30000 ms after it came.
    streams.push_back({&stream, nowMs(), false});
    // A failed opening is tried again only when another stream arrives or through retryListen.
    if (listener.isOpen() == 0) {
        openListener();
    }
    serveWaiting();
}

void SessionGate::removeStream(XR_SKYPESTREAM& stream) {
    auto it = std::find_if(streams.begin(), streams.end(),
                           [&stream](const GateStream& g) { return g.stream == &stream; });
    if (it == streams.end()) {
        return;
    }
    // The client is reclaimed while the stream still exists; the stream leaves the list before the
    // client is queued again.
    const int client = stream.reclaimUnconfirmedClient();
    streams.erase(it);
    if (client >= 0) {
        // Its stream went before the peer answered: the client has seen
        // nothing yet and waits for the next stream that comes free.
        writeEventLine(kEventLevel, "GATE: STREAM %s:%d が閉じたため接続は次のSTREAMを待ちます",
                       stream.getPeerUser(), stream.getStreamId());
        // Put at the front so it is served before newer arrivals; requested is true so place asks
        // no stream for it, and its wait restarts at 15000 ms.
        pending.insert(pending.begin(), Pending{client, nowMs() + kStreamWaitMs, true});
    }
    // With no stream left, closeListener also closes the client just reclaimed.
    if (streams.empty()) {
        closeListener();
        return;
    }
    serveWaiting();
}

// The streams list is left as is; each stream leaves through removeStream when the driver drops
// it.
void SessionGate::shut() {
    closeListener();
    requests.clear();
}

// --- the listener -----------------------------------------------------------------

void SessionGate::openListener() {
    CQuillonPropaty* settings = CQuillonPropaty::getInstance();
    // Without a settings instance both ports fall back to the stream's tunnel port; the listen
    // port otherwise defaults to the tunnel port.
    const int tunnelPort =
        settings != nullptr ? settings->getClientPort(kSettingsType) : XR_SKYPESTREAM::kTunnelPort;
    const int listenPort =
        settings != nullptr ? settings->getClientListenPort(kSettingsType) : tunnelPort;
    const uint32_t address = platform::isLocalOnly() ? htonl(INADDR_LOOPBACK) : INADDR_ANY;
    // Recorded before the attempt so getListenError can report the port that failed; the event
    // lines show the tunnel port.
    triedListenPort = listenPort;
    if (listener.open(address, listenPort) == 0) {
        listenError = listener.getLastError();
        writeListenerLine("サーバソケット作成失敗: ポート番号=%d ", tunnelPort);
        return;
    }
    listenError = 0;
    platform::trace("サーバソケットを作成しました. port:%d\n", tunnelPort);
    writeListenerLine("サーバソケット作成: ポート番号=%d ", tunnelPort);
    // Without a GUI loop no watch is registered, so nothing here calls acceptReady.
    if (platform::hasGuiLoop()) {
        watch = platform::guiLoop().addReadWatch(listener.getDescriptor(),
                                                 [this] { acceptReady(); });
    }
}

int SessionGate::getListenError(int* listenPort) const {
    // 0 when there are no streams, when the listener is open, or when no failure was recorded.
    if (streams.empty() || listener.isOpen() == 1 || listenError == 0) {
        return 0;
    }
    if (listenPort != nullptr) {
        *listenPort = triedListenPort;
    }
    return listenError;
}

int SessionGate::retryListen() {
    if (getListenError(nullptr) != 0) {
        openListener();
    }
    // 1 also when there are no streams, since getListenError then reports 0.
    return getListenError(nullptr) == 0 ? 1 : 0;
}

void SessionGate::closeListener() {
    // The watch goes before the descriptor closes, so the loop no longer waits on it.
    if (watch != 0 && platform::hasGuiLoop()) {
        platform::guiLoop().removeWatch(watch);
    }
    watch = 0;
    listener.close();
    // Cleared so a closed gate reports no listen error.
    listenError = 0;
    if (!pending.empty()) {
        writeEventLine(kEventLevel, "GATE: GATEが閉じたため待機中の接続%zu件を閉じました",
                       pending.size());
        for (const Pending& connection : pending) {
            ::close(connection.fd);
        }
        pending.clear();
    }
}

void SessionGate::acceptReady() {
    for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
        const int fd = listener.acceptOne();
        // A negative result ends this wake-up early; whatever is left stays in the backlog for the
        // next one.
        if (fd < 0) {
            return;
        }
        // Every accepted connection gets a fresh 15000 ms deadline and has asked for no stream
        // yet.
        place(Pending{fd, nowMs() + kStreamWaitMs, false});
    }
}

// --- placing connections --------------------------------------------------------

size_t SessionGate::busyStreams() {
    size_t busy = 0;
    for (const GateStream& g : streams) {
        // Counts every stream not awaiting a handover, closing ones included.
        busy += g.stream->isAwaitingHandOver() == 0 ? 1 : 0;
    }
    return busy;
}

size_t SessionGate::openStreams() const {
    size_t open = 0;
    for (const GateStream& g : streams) {
        // Counts streams not asked to close, busy or idle.
        open += g.closing ? 0 : 1;
    }
    return open;
}

bool SessionGate::handToIdleStream(int fd) {
    for (GateStream& g : streams) {
        // The first non-closing stream that is awaiting a handover and accepts fd takes it; on
        // false the caller still owns fd.
        if (!g.closing && g.stream->isAwaitingHandOver() == 1 && g.stream->handOverClient(fd) == 1) {
            // -1 marks it serving, so its idle clock restarts only when closeIdleExtras next finds
            // it idle.
            g.idleSinceMs = -1;
            return true;
        }
    }
    return false;
}

void SessionGate::place(Pending connection) {
    // A direct handover happens only with an empty queue, so a new connection never overtakes
    // older waiting ones.
    if (pending.empty() && handToIdleStream(connection.fd)) {
        return;
    }
    // Example: 6 busy streams and 2 queued connections make 8, so the new one is closed at once.
    if (busyStreams() + pending.size() >= static_cast<size_t>(kMaxSessions)) {
        ::close(connection.fd);
        writeEventLine(kEventLevel, "GATE: 同時セッションは%d件までです。新しい接続を閉じました",
                       kMaxSessions);
        return;
    }
    pending.push_back(connection);
    serveWaiting();
    // Every connection still waiting that has no stream on its way asks for
    // one, as far as the bound allows; the others wait for a stream to come
    // free.
    for (Pending& waiting : pending) {
        // The bound is re-evaluated on each pass. Example: 5 open streams and 3 outstanding
        // requests stop further requests. If requestStream records its request through
        // noteRequest, each request tightens the bound for the next pass.
        if (waiting.requested || peer.empty() ||
            openStreams() + requests.size() >= static_cast<size_t>(kMaxSessions)) {
            continue;
        }
        waiting.requested = true;
        owner.requestStream(peer.c_str());
        writeEventLine(kEventLevel, "GATE: %s へ追加のSTREAMを要求しました", peer.c_str());
    }
}

void SessionGate::serveWaiting() {
    // Serves strictly in queue order and stops at the first connection that no idle stream takes.
    while (!pending.empty() && handToIdleStream(pending.front().fd)) {
        pending.erase(pending.begin());
    }
}

void SessionGate::expireWaiting() {
    const int64_t now = nowMs();
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->deadlineMs > now) {
            ++it;
            continue;
        }
        ::close(it->fd);
        writeEventLine(kEventLevel, "GATE: %lld秒以内にSTREAMが空かず接続を閉じました",
                       static_cast<long long>(kStreamWaitMs / kMsPerSecond));
        it = pending.erase(it);
    }
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [now](const Request& r) { return r.deadlineMs <= now; }),
                   requests.end());
}

void SessionGate::closeIdleExtras() {
    const int64_t now = nowMs();
    // The first stream is the gate's own and stays.
    for (size_t i = 1; i < streams.size(); ++i) {
        GateStream& g = streams[i];
        if (g.closing) {
            continue;
        }
        if (g.stream->isAwaitingHandOver() == 0) {
            g.idleSinceMs = -1;
            continue;
        }
        // The first idle sighting only starts the clock.
        if (g.idleSinceMs < 0) {
            g.idleSinceMs = now;
            continue;
        }
        // Closes only after 30000 ms idle and while no connection is queued. closing is set first,
        // so the stream takes no sessions until removeStream takes it out of the list.
        if (now - g.idleSinceMs >= kIdleStreamCloseMs && pending.empty()) {
            g.closing = true;
            writeEventLine(kEventLevel, "GATE: 使われていないSTREAM %s:%d を閉じます",
                           g.stream->getPeerUser(), g.stream->getStreamId());
            owner.closeStream(*g.stream);
        }
    }
}

void SessionGate::tick() {
    // Timed-out connections go first so they are never handed over. Rearming comes before
    // serveWaiting, so any stream it makes ready can take queued clients in the same tick. The
    // idle check comes last, after handovers.
    expireWaiting();
    for (GateStream& g : streams) {
        if (!g.closing) {
            g.stream->rearmHandOver();
        }
    }
    serveWaiting();
    closeIdleExtras();
}
