/*
 * Drives one XMPP library connection on the event loop: connect() signs in, pump() runs the
 * library from a repeating tick and whenever the socket is readable, and onConnection and
 * onStanzaThunk turn the library's events into Listener calls. When a signed-in connection drops
 * and stream management allows it, interrupted() keeps the session's state, probes the server's
 * remembered address with plain TCP connects, then resume() reconnects with that state and
 * resumed() replays what waited. Every other loss goes through lost(), which retries connect()
 * with a doubling delay. Callbacks find their client through a registry keyed by connection, and
 * handlers ignore any connection that is no longer conn.
 */
#include "driver/xmpp/XmppClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "driver/xmpp/XmppTraffic.h"

namespace {

// The library's socket and certificate call-backs carry no user data: they
// find their client through the connection.
std::map<const xmpp_conn_t*, XmppClient*>& clients() {
    static std::map<const xmpp_conn_t*, XmppClient*> registry;
    return registry;
}

const char* streamErrorName(xmpp_error_type_t type) {
    switch (type) {
        case XMPP_SE_CONFLICT: return "conflict (signed in elsewhere with the same resource)";
        case XMPP_SE_NOT_AUTHORIZED: return "not authorized";
        case XMPP_SE_SYSTEM_SHUTDOWN: return "server shutting down";
        case XMPP_SE_POLICY_VIOLATION: return "policy violation";
        case XMPP_SE_HOST_UNKNOWN: return "host unknown";
        case XMPP_SE_CONN_TIMEOUT: return "connection timed out";
        case XMPP_SE_RESOURCE_CONSTRAINT: return "resource constraint";
        default: return "stream error";
    }
}

// Process-wide: the library is initialised by the first client constructed and by no later one.
bool initialised = false;

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::string attributeOf(xmpp_stanza_t* stanza, const char* name) {
    const char* value = xmpp_stanza_get_attribute(stanza, name);
    return value != nullptr ? value : "";
}

}  // namespace

// Only the library's warnings and errors reach the log: its debug output
// carries the raw stream, authentication included. Its debug lines of what it
// wrote and read feed stream management (see XmppStreamManagement), and go
// no further.
void XmppClient::libraryLog(void* userdata, xmpp_log_level_t level, const char* area,
                            const char* msg) {
    auto* self = static_cast<XmppClient*>(userdata);
    if (self == nullptr || area == nullptr || msg == nullptr) {
        return;
    }
    if (level == XMPP_LEVEL_DEBUG) {
        // The prefix is six characters, so msg + 6 is the XML alone: "SENT: <r/>" passes "<r/>".
        // Other debug lines are dropped, as the raw stream may hold credentials.
        if (startsWith(msg, "SENT: ") && std::strcmp(area, "conn") == 0) {
            self->management.written(msg + 6);
        } else if (startsWith(msg, "RECV: ") && std::strcmp(area, "xmpp") == 0) {
            self->management.received(msg + 6);
        }
        return;
    }
    // Informational lines are dropped as well; only warnings and errors pass.
    if (level < XMPP_LEVEL_WARN) {
        return;
    }
    // A refused resumption is the library's warning; the client says it in its own words.
    if (startsWith(msg, "SM error: Stanza received was: <failed")) {
        return;
    }
    self->log(std::string("XMPP library: ") + area + ": " + msg);
}

XmppClient::XmppClient(platform::EventLoop& loop, Settings settings, Listener& listener,
                       std::function<void(const std::string&)> log)
    : loop(loop), settings(std::move(settings)), listener(listener), log(std::move(log)) {
    if (!initialised) {
        xmpp_initialize();
        initialised = true;
    }
    // Each client has its own context, so one account's run never serves another's socket.
    libraryLogger.handler = libraryLog;
    libraryLogger.userdata = this;
    ctx = xmpp_ctx_new(nullptr, &libraryLogger);
}

XmppClient::~XmppClient() {
    if (tick != 0) {
        loop.removeTimer(tick);
    }
    if (flushTimer != 0) {
        loop.removeTimer(flushTimer);
    }
    if (retryTimer != 0) {
        loop.removeTimer(retryTimer);
    }
    stopProbe();
    unwatchSocket();
    release();
    if (savedState != nullptr) {
        xmpp_free_sm_state(savedState);
    }
    if (ctx != nullptr) {
        xmpp_ctx_free(ctx);
    }
}

void XmppClient::start() {
    // The tick is added only once, so calling start() again just reconnects.
    if (tick == 0) {
        tick = loop.addTimer(kTickMs, [this] { pump(); });
    }
    connect();
}

void XmppClient::release() {
    if (conn == nullptr) {
        return;
    }
    // Releasing a live connection makes the library report it lost; the
    // handler must not take that for a loss to recover from, so conn no
    // longer names it by then.
    xmpp_conn_t* released = conn;
    conn = nullptr;
    // Unregistered before the release, so socket and certificate call-backs for it find no client.
    clients().erase(released);
    xmpp_conn_release(released);
}

void XmppClient::connect() {
    release();
    // A fresh sign-in starts a new session, so any state kept for resumption is discarded and the
    // counters restart.
    if (savedState != nullptr) {
        xmpp_free_sm_state(savedState);
        savedState = nullptr;
    }
    management.startSession();
    overflowHandled = false;
    signedIn = false;
    conn = xmpp_conn_new(ctx);
    if (conn == nullptr) {
        lost("out of memory");
        return;
    }
    configure(false);
}

// Sets up the new connection in conn and starts it: a sign-in, or the
// resumption of the session whose state it was given.
void XmppClient::configure(bool resuming) {
    // Registered before connecting, because onSocket runs during the connect and looks the
    // connection up here.
    clients()[conn] = this;
    dropReason.clear();
    xmpp_conn_set_flags(conn, settings.plaintextForTests ? XMPP_CONN_FLAG_DISABLE_TLS
                                                         : XMPP_CONN_FLAG_MANDATORY_TLS);
    const std::string full = settings.jid + "/" + settings.resource;
    xmpp_conn_set_jid(conn, full.c_str());
    xmpp_conn_set_pass(conn, settings.password.c_str());
    if (!settings.cafile.empty()) {
        xmpp_conn_set_cafile(conn, settings.cafile.c_str());
    }
    xmpp_conn_set_certfail_handler(conn, onCertificateFailure);
    xmpp_conn_set_sockopt_callback(conn, onSocket);
    xmpp_handler_add(conn, onStanzaThunk, nullptr, nullptr, nullptr, this);
    // Only for the log: with no server set, "user@host" gives the host part followed by the given
    // or default port.
    const std::string where =
        (settings.server.empty() ? settings.jid.substr(settings.jid.find('@') + 1)
                                 : settings.server) +
        ":" + std::to_string(settings.port != 0 ? settings.port : kDefaultPort);
    if (resuming) {
        if (xmpp_conn_set_sm_state(conn, savedState) != XMPP_EOK) {
            giveUp("the session's state could not be carried over");
            return;
        }
        savedState = nullptr;  // the connection owns it now
        management.startResume();
    } else {
        log("connecting to " + where);
    }
    const int rc = xmpp_connect_client(conn, settings.server.empty() ? nullptr : settings.server.c_str(),
                                       static_cast<unsigned short>(settings.port), onConnection, this);
    if (rc == XMPP_EOK) {
        return;
    }
    if (resuming) {
        // Failed before it began: the state is still whole, in the connection.
        savedState = xmpp_conn_get_sm_state(conn);
        if (savedState == nullptr) {
            giveUp("cannot connect to " + where);
            return;
        }
        scheduleProbe();
        return;
    }
    lost("cannot connect to " + where);
}

int XmppClient::onSocket(xmpp_conn_t* conn, void* sock) {
    auto it = clients().find(conn);
    const int fd = *static_cast<int*>(sock);
    if (it == clients().end()) {
        return -1;
    }
    // Returning -1 refuses the socket, and the connection fails.
    if (fd > kMaxSelectableFd) {
        it->second->log("connection refused: descriptor " + std::to_string(fd) +
                        " is above what the XMPP library can watch");
        return -1;
    }
    // Small stanzas (acknowledgements, pings) must not wait for the large
    // ones before them to be acknowledged by TCP.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    it->second->watchSocket(fd);
    return 0;
}

int XmppClient::onCertificateFailure(const xmpp_tlscert_t* cert, const char* errormsg) {
    auto it = clients().find(xmpp_tlscert_get_conn(cert));
    if (it != clients().end()) {
        it->second->log(std::string("server certificate rejected: ") +
                        (errormsg != nullptr ? errormsg : "verification failed"));
    }
    return 0;  // never accept a certificate that does not verify
}

void XmppClient::watchSocket(int socketFd) {
    unwatchSocket();
    fd = socketFd;
    // Readability of the socket runs pump() at once, besides the periodic tick.
    watch = loop.addReadWatch(fd, [this] { pump(); });
}

void XmppClient::unwatchSocket() {
    if (watch != 0) {
        loop.removeWatch(watch);
        watch = 0;
    }
    fd = -1;
}

void XmppClient::onConnection(xmpp_conn_t* conn, xmpp_conn_event_t event, int error,
                              xmpp_stream_error_t* streamError, void* userdata) {
    auto* self = static_cast<XmppClient*>(userdata);
    // Events from a released or replaced connection are ignored, so an old connection's loss
    // cannot tear down the new one.
    if (self->conn != conn) {
        return;
    }
    if (event == XMPP_CONN_CONNECT) {
        switch (self->management.connected()) {
            case XmppStreamManagement::Connected::kResumed:
                self->resumed();
                return;
            case XmppStreamManagement::Connected::kRefused:
                // The library bound a new session on counters that no longer
                // add up: this connection goes, and a clean sign-in follows.
                self->dropReason = "the server could not resume the session";
                ::shutdown(self->fd, SHUT_RDWR);
                self->scheduleFlush(kFlushDelayMs);
                return;
            case XmppStreamManagement::Connected::kNewSession:
                self->boundJid = xmpp_conn_get_bound_jid(conn) != nullptr
                                     ? xmpp_conn_get_bound_jid(conn)
                                     : self->settings.jid;
                if (self->management.sessionReady()) {
                    self->sessionUp();
                }
                // Otherwise the session is up once the server enabled stream
                // management (onStanzaThunk).
                return;
        }
        return;
    }
    if (event != XMPP_CONN_DISCONNECT && event != XMPP_CONN_FAIL) {
        return;
    }
    // The reason is the first of these that applies: one set by drop() or a refused resumption,
    // the server's stream error, a failed TLS handshake before sign-in, the system error, or a
    // generic message.
    std::string why = self->dropReason;
    if (why.empty() && streamError != nullptr) {
        why = std::string("server: ") + streamErrorName(streamError->type);
        if (streamError->text != nullptr) {
            why += std::string(" (") + streamError->text + ")";
        }
    }
    if (why.empty() && error == ECONNABORTED && !self->signedIn &&
        !self->settings.plaintextForTests) {
        // What the library reports when the TLS handshake fails, a server
        // certificate that does not verify included.
        why = "TLS failed (the server's certificate must verify for " +
              self->settings.jid.substr(self->settings.jid.find('@') + 1) +
              " against the system store or cafile)";
    }
    if (why.empty() && error != 0) {
        why = std::strerror(error);
    }
    if (why.empty()) {
        why = self->signedIn ? "connection closed" : "connection or sign-in failed";
    }
    // Stream management decides from the time and whether the server sent a stream error if this
    // loss may be resumed.
    if (self->management.lost(self->loop.clock().nowMs(), streamError != nullptr)) {
        self->interrupted(why);
        return;
    }
    self->lost(why);
}

void XmppClient::sessionUp() {
    signedIn = true;
    // A successful sign-in resets the backoff, so the next loss retries after the first delay
    // again.
    retryMs = kFirstRetryMs;
    rememberServerAddress();
    std::string how = xmpp_conn_is_secured(conn) != 0 ? " (TLS, certificate verified" : " (no TLS";
    if (management.resumable()) {
        how += "; stream management, resumable for " +
               std::to_string(management.resumeWindowMs() / 1000) + " s";
    }
    log("signed in as " + boundJid + how + ")");
    listener.onSignedIn(boundJid);
}

void XmppClient::rememberServerAddress() {
    // In and out: the call shrinks the length to the address's size; zero marks it unknown, which
    // rules out resumption later.
    serverAddressLength = sizeof serverAddress;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&serverAddress),
                                &serverAddressLength) != 0) {
        serverAddressLength = 0;
    }
}

void XmppClient::interrupted(const std::string& why) {
    unwatchSocket();
    // Without the state or an address to probe, resumption is impossible and a fresh sign-in
    // follows.
    savedState = xmpp_conn_get_sm_state(conn);
    if (savedState == nullptr || serverAddressLength == 0) {
        management.reset();
        lost(why);
        return;
    }
    lostAtMs = loop.clock().nowMs();
    probeFailureLogged = false;
    overflowHandled = false;
    log("connection lost: " + why + "; resuming the session (the server keeps it " +
        std::to_string(management.resumeWindowMs() / 1000) + " s)");
    // The listener hears of the interruption while the connection is kept for resumption rather
    // than signed out.
    listener.onInterrupted(why);
    scheduleProbe();
}

void XmppClient::scheduleProbe() {
    // Checked before every probe, so probing stops once the server would no longer hold the
    // session.
    if (loop.clock().nowMs() >= management.resumeDeadline()) {
        giveUp("the server's time to resume the session ran out");
        return;
    }
    // Loop timers repeat, so each one-shot timer here removes itself first, as the retry and flush
    // timers do.
    probeTimer = loop.addTimer(management.nextProbeDelayMs(), [this] {
        loop.removeTimer(probeTimer);
        probeTimer = 0;
        probe();
    });
}

void XmppClient::probe() {
    // A plain non-blocking TCP connect to the remembered address; success only shows something
    // listens there, and the real resumption follows.
    probeFd = ::socket(serverAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probeFd < 0) {
        probeDone(errno);
        return;
    }
    if (::connect(probeFd, reinterpret_cast<const sockaddr*>(&serverAddress),
                  serverAddressLength) == 0) {
        probeDone(0);
        return;
    }
    // EINPROGRESS: completion is polled each tick until the socket is writable or the probe times
    // out.
    if (errno != EINPROGRESS) {
        probeDone(errno);
        return;
    }
    probeStartedMs = loop.clock().nowMs();
    probeTimer = loop.addTimer(kTickMs, [this] {
        pollfd p{probeFd, POLLOUT, 0};
        // Writable means the connect finished; SO_ERROR holds its outcome, zero for success.
        if (::poll(&p, 1, 0) > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(probeFd, SOL_SOCKET, SO_ERROR, &error, &length);
            probeDone(error);
        } else if (loop.clock().nowMs() - probeStartedMs >= kProbeTimeoutMs) {
            probeDone(ETIMEDOUT);
        }
    });
}

void XmppClient::stopProbe() {
    if (probeTimer != 0) {
        loop.removeTimer(probeTimer);
        probeTimer = 0;
    }
    if (probeFd >= 0) {
        ::close(probeFd);
        probeFd = -1;
    }
}

// Zero resumes, a refusal gives up the session, and any other error is logged only once per
// interruption and retried.
void XmppClient::probeDone(int error) {
    stopProbe();
    if (error == 0) {
        resume();
        return;
    }
    if (error == ECONNREFUSED) {
        // Someone answers at the server's address, but no server listens:
        // it restarted, and sessions do not outlive that.
        giveUp("the server refused a new connection (it restarted)");
        return;
    }
    if (!probeFailureLogged) {
        probeFailureLogged = true;
        log(std::string("server not reachable yet (") + std::strerror(error) +
            "); trying again every " + std::to_string(XmppStreamManagement::kMaxProbeDelayMs / 1000) +
            " s at most");
    }
    scheduleProbe();
}

void XmppClient::resume() {
    release();
    conn = xmpp_conn_new(ctx);
    if (conn == nullptr) {
        giveUp("out of memory");
        return;
    }
    configure(true);
}

void XmppClient::resumed() {
    retryMs = kFirstRetryMs;
    rememberServerAddress();
    // Rounded down to tenths of a second: 2345 ms gives 23 tenths, logged as "2.3 s".
    const int64_t tenths = (loop.clock().nowMs() - lostAtMs) / 100;
    log("session resumed as " + boundJid + ", " + std::to_string(tenths / 10) + "." +
        std::to_string(tenths % 10) + " s after the loss");
    // Stanzas held during the interruption go out in the order they were sent.
    for (const std::string& xml : management.takeHeld()) {
        sendNow(xml);
    }
    listener.onResumed();
}

// Frees the kept state and clears stream management, so the retry after lost() is a fresh sign-in.
void XmppClient::giveUp(const std::string& why) {
    stopProbe();
    if (savedState != nullptr) {
        xmpp_free_sm_state(savedState);
        savedState = nullptr;
    }
    management.reset();
    lost("session not resumed: " + why);
}

void XmppClient::lost(const std::string& why) {
    unwatchSocket();
    const bool wasSignedIn = signedIn;
    signedIn = false;
    // A retry already pending is not doubled: the second loss neither logs nor grows the delay.
    if (retryTimer == 0) {
        log((wasSignedIn ? "signed out: " : "not signed in: ") + why + "; next attempt in " +
            std::to_string(retryMs / 1000) + " s");
        retryTimer = loop.addTimer(retryMs, [this] {
            loop.removeTimer(retryTimer);
            retryTimer = 0;
            connect();
        });
        // Doubles up to kMaxRetryMs: a 2000 ms delay would become 4000 ms for the next failure.
        retryMs = std::min(retryMs * 2, kMaxRetryMs);
    }
    // The listener hears of a sign-out only when onSignedIn had been reported.
    if (wasSignedIn) {
        listener.onSignedOut(why);
    }
}

int XmppClient::onStanzaThunk(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<XmppClient*>(userdata);
    if (self->conn != conn) {
        return 1;
    }
    const char* name = xmpp_stanza_get_name(stanza);
    const char* ns = xmpp_stanza_get_ns(stanza);
    // The server's answer to enabling stream management is consumed here and never reaches the
    // listener.
    if (name != nullptr && ns != nullptr && std::strcmp(name, "enabled") == 0 &&
        std::strcmp(ns, XmppStreamManagement::kNs) == 0) {
        const bool ready = self->management.sessionReady();
        self->management.enabled(attributeOf(stanza, "resume"), attributeOf(stanza, "max"));
        // Signs in only on the transition to ready, when onConnection had to wait for this answer.
        if (!ready && self->management.sessionReady() && !self->signedIn) {
            self->sessionUp();
        }
        return 1;
    }
    // Stanzas before sign-in are dropped.
    if (self->signedIn) {
        self->listener.onStanza(stanza);
    }
    return 1;  // keep the handler
}

void XmppClient::pump() {
    // The guard stops re-entry: a send made during a run only schedules a flush.
    if (running || conn == nullptr) {
        return;
    }
    running = true;
    int quiet = 0;
    // Runs the library without waiting: it keeps going while the socket has unread bytes, and
    // stops after kQuietRuns runs in a row with none, or after kMaxRunsPerEvent runs.
    for (int run = 0; run < kMaxRunsPerEvent && conn != nullptr; ++run) {
        xmpp_run_once(ctx, 0);
        // A loss handled during the run clears fd through unwatchSocket().
        if (fd < 0) {
            break;  // the connection ended during the run
        }
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            quiet = 0;
            continue;
        }
        if (++quiet >= kQuietRuns) {
            break;
        }
    }
    running = false;
    // Unsent data left in the library's queue means the socket was full.
    if (conn != nullptr && xmpp_conn_send_queue_len(conn) > 0) {
        scheduleFlush(kFlushDelayMs * 5);  // the socket was full: try again soon
    }
}

void XmppClient::scheduleFlush(int delayMs) {
    // At most one flush is pending, so repeated sends share one timer.
    if (flushTimer != 0) {
        return;
    }
    flushTimer = loop.addTimer(delayMs, [this] {
        loop.removeTimer(flushTimer);
        flushTimer = 0;
        pump();
    });
}

void XmppClient::send(const std::string& xml) {
    // During an interruption conn and signedIn stay set, so stanzas still reach stream management,
    // which holds them for the resumption.
    if (conn == nullptr || !signedIn) {
        return;
    }
    sendNow(xml);
}

void XmppClient::sendNow(const std::string& xml) {
    if (!management.send(xml)) {
        if (management.overflowed() && !overflowHandled) {
            // More waits than a resumption may carry: the session is given
            // up, outside the caller's turn.
            overflowHandled = true;
            loop.defer([this] {
                // Checked again when the deferred call runs, because a resumption or a loss may
                // have happened in between.
                if (management.interrupted() && management.overflowed()) {
                    giveUp("more waited than a resumption may carry");
                }
            });
        }
        return;  // it waits for the resumption
    }
    xmpp_send_raw(conn, xml.data(), xml.size());
    // Inside pump() the running loop writes the data; otherwise a flush soon runs the library to
    // write it.
    if (!running) {
        scheduleFlush(kFlushDelayMs);
    }
}

XmppWireProgress XmppClient::progress() const {
    XmppWireProgress now;
    if (conn != nullptr && fd >= 0) {
        // The counters come from the socket and the length of the library's unsent queue; with no
        // live connection all stay at their defaults.
        XmppTraffic::readSocket(fd, xmpp_conn_send_queue_len(conn), now);
    }
    return now;
}

void XmppClient::drop(const std::string& why) {
    // Nothing to drop without a live socket; a pending reason is kept only when one exists.
    if (conn == nullptr || fd < 0) {
        return;
    }
    dropReason = why;
    // The library notices the shut socket on its next run and reports the
    // connection lost, whatever the silent server does.
    ::shutdown(fd, SHUT_RDWR);
    scheduleFlush(kFlushDelayMs);
}
