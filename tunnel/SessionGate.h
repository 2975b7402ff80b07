#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "tcp/GateListener.h"

class XR_SKYPESTREAM;

// A Client's gate to one contact: one listener for the local FTP clients and
// one stream per running session. The listener accepts while sessions run;
// each accepted connection goes to an idle stream of the gate, and when none
// is idle the gate asks for another stream to the same contact and hands the
// connection over once that stream is up. At most kMaxSessions streams and
// sessions: a connection beyond that, or one that no stream takes within
// kStreamWaitMs, is closed at once with an event line, never left accepted
// but unserved. An extra stream that stays idle for kIdleStreamCloseMs is
// closed; the gate's first stream (its own) stays while the gate is open.
//
// Stream accounting: the gate keeps the streams it was given (addStream, in
// the order they came up; the first is its own) and the stream requests it
// or the user sent (noteRequest), each valid for kStreamWaitMs. A stream
// that arrives is accepted only against such a request (takeRequest), so a
// Client holds no stream it did not ask for.
//
// Ownership of an accepted descriptor: the gate holds it (pending) from the
// accept until a stream's control socket takes it; from then on the socket
// owns it. A stream that goes away before the peer confirmed the client
// gives it back (reclaimUnconfirmedClient), so the client waits for another
// stream instead of being dropped.
//
// GUI thread only: the listener is watched on the GUI loop, and tick runs on
// the pump's 20 ms timer. Time comes from the GUI loop's clock.
class SessionGate {
public:
    static constexpr int kMaxSessions = 8;
    // How long an accepted connection waits for a stream (a new one to come
    // up, or a busy one to come free), and how long a stream request stays
    // valid: a stream opened through a messaging server takes a few seconds.
    static constexpr int64_t kStreamWaitMs = 15000;
    // An extra stream with no session for this long is closed.
    static constexpr int64_t kIdleStreamCloseMs = 30000;
    // Connections taken from the listener per wake-up, so a flood cannot
    // hold the GUI thread; the rest wait in the listener's backlog.
    static constexpr int kAcceptsPerWake = 64;

    // What the gate asks of the application that owns it.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Sends a request for one more stream to `user` (it calls noteRequest).
        virtual void requestStream(const char* user) = 0;
        // Asks the driver to close `stream`; it leaves through the
        // application's usual stream-list handling (removeStream).
        virtual void closeStream(XR_SKYPESTREAM& stream) = 0;
    };

    explicit SessionGate(Owner& owner);
    ~SessionGate();
    SessionGate(const SessionGate&) = delete;
    SessionGate& operator=(const SessionGate&) = delete;

    // A stream request to `user` went out.
    void noteRequest(const char* user);
    // A stream from `user` arrived: 1 (the request is used up) when one to
    // that contact is outstanding, else 0.
    int takeRequest(const char* user);

    // A stream of the gate is up (it was just created). Opens the listener
    // if it is not open; a connection waiting for a stream gets it.
    void addStream(XR_SKYPESTREAM& stream);
    // `stream` is about to be closed and destroyed: its client, if the peer
    // never confirmed it, waits for another stream. With no stream left the
    // listener closes and every waiting connection with it.
    void removeStream(XR_SKYPESTREAM& stream);
    // The user closed the gate: the listener, the waiting connections and
    // the outstanding requests go at once; the streams follow as the driver
    // removes them.
    void shut();
    // Every pump tick: waiting connections to idle streams, time-outs, idle
    // extra streams, control sockets set up again after the peer closed them.
    void tick();
    // The listener is readable: accept what waits (at most kAcceptsPerWake).
    void acceptReady();

    // While the gate has streams but its listener could not be opened: the
    // socket error, with the port it tried in *listenPort (may be null);
    // else 0.
    int getListenError(int* listenPort) const;
    // Opens the listener again when getListenError says it failed; 1 when
    // the gate listens now (or has nothing to listen for).
    int retryListen();

    int isListening() const { return listener.isOpen(); }
    int getListenPort() const { return listener.getLocalPort(); }
    size_t getStreamCount() const { return streams.size(); }
    size_t getPendingCount() const { return pending.size(); }
    size_t getRequestCount() const { return requests.size(); }
    // The gate's own stream, or nullptr.
    XR_SKYPESTREAM* getOwnStream() const;

private:
    struct GateStream {
        XR_SKYPESTREAM* stream;
        int64_t idleSinceMs;  // -1 while it serves a session
        bool closing;         // asked to close: takes no more sessions
    };
    struct Pending {
        int fd;
        int64_t deadlineMs;
        bool requested;  // a stream was requested for it (at most once)
    };
    struct Request {
        std::string user;
        int64_t deadlineMs;
    };

    int64_t nowMs() const;
    void openListener();
    void closeListener();
    // Serves `connection` at once, or asks for a stream and keeps it, or
    // closes it at once beyond the bound.
    void place(Pending connection);
    // An idle stream of the gate that takes fd; false when none did.
    bool handToIdleStream(int fd);
    void serveWaiting();
    void expireWaiting();
    void closeIdleExtras();
    size_t busyStreams();
    size_t openStreams() const;

    Owner& owner;
    std::string peer;      // the contact of the gate's streams
    GateListener listener;
    int listenError = 0;     // of the last opening that failed; 0 once it listens
    int triedListenPort = 0;  // the port that opening tried
    platform::EventLoop::WatchId watch = 0;
    std::vector<GateStream> streams;  // at most kMaxSessions (+ ones asked to close)
    std::vector<Pending> pending;     // at most kMaxSessions
    std::vector<Request> requests;    // at most kMaxSessions
};
