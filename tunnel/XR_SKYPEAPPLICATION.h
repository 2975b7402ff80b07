#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/SessionGate.h"
#include "tunnel/XR_SKYPEAPPLICATIONLISTENER.h"
#include "tunnel/XR_SKYPESTREAM.h"

// One registration of an application name with the driver's
// application-to-application service, with the streams the driver opened
// between this application and peers that run the same name. It registers
// the name, connects to a peer, follows the driver's notifications about the
// application (CONNECTABLE, CONNECTING, STREAMS, SENDING, RECEIVED,
// DATAGRAM), creates one XR_SKYPESTREAM per accepted stream and destroys it
// when the stream goes, reads arrived data and routes the replies to its
// streams, pumps them every 20 ms, and reports stream changes and traffic to
// its listeners.
//
// Several sessions at once: one FTP session per stream, several streams per
// contact. In Client mode the streams belong to the gate (SessionGate): the
// gate's listener serves the local FTP clients and asks for a stream per
// session; a stream is accepted only when this side asked for it (or, as
// the gate's first stream, while the table has no slot). In Server mode a
// contact may open up to kMaxSessions streams, each with its own TCP
// manager and its own connection to the FTP server; more are refused.
//
// A slot without a name never registers, never polls, never holds a stream
// and reports no traffic. GUI thread only; no locks.
class XR_SKYPEAPPLICATION : private SessionGate::Owner {
public:
    static constexpr size_t kApplicationChars = 100;
    static constexpr size_t kCommandChars = 1024;
    static constexpr size_t kUserChars = 100;
    static constexpr int kConnectablePollTicks = 300;  // one query every 301 pump ticks
    // Streams (sessions) per contact: a Server refuses more, a Client's gate
    // asks for no more.
    static constexpr int kMaxSessions = SessionGate::kMaxSessions;

    enum State { kNotRegistered = 0, kRegistered = 1, kStreamCreated = 2 };

    XR_SKYPEAPPLICATION();
    ~XR_SKYPEAPPLICATION() override;
    XR_SKYPEAPPLICATION(const XR_SKYPEAPPLICATION&) = delete;
    XR_SKYPEAPPLICATION& operator=(const XR_SKYPEAPPLICATION&) = delete;

    // Set by the model: the slot number and the name (cut to 99 characters).
    void setIndex(int value) { index = value; }
    void setApplicationName(const char* applicationName);
    const char* getApplicationName() const { return applicationName; }

    void createApplication();
    // 1 when `line` is the driver's reply to this slot's CREATE command.
    int replyCreateApplication(const char* line);
    // `rest`: the text after the application name of an ALTER APPLICATION line.
    void replyAlterApplication(const char* rest);
    // `rest`: the text after the application name of an APPLICATION line.
    void application(const char* rest);
    void connect(const char* user);
    int hasStream(const char* user);
    void disconnectStreams();
    void closeAllStreams();
    void onTimer();
    void reportTraffic();
    int isControlAccepting();
    int isControlConnected();
    int isPeerControlConnected();
    // 1 if some stream has written and waits for the driver's SENDING.
    int isWriteInFlight();
    void addListener(XR_SKYPEAPPLICATIONLISTENER* listener) { listeners.push_back(listener); }

    XR_SKYPESTREAM* createStream(const char* user, int id);
    void notifyStreamChange();

    int getState() const { return state; }
    // Slots of the stream table, empty ones included (the single-stream rule
    // counts them).
    size_t getSlotCount() const { return streams.size(); }
    // The stream in `slot`, or nullptr for an empty or missing slot.
    XR_SKYPESTREAM* getStream(size_t slot) const;
    // The display name of slot `index` in the event lines ("ＦＴＰ", "設定１", ...).
    static const char* displayName(int index);
    // The Client's gate (its listener, waiting connections, stream requests).
    SessionGate& getGate() { return gate; }

private:
    struct StreamEntry {
        char user[kUserChars];
        int id;
        int byteCount;
    };

    void onStreams(const char* rest, const char* list);
    void onSending(const char* rest, const char* list);
    void onReceived(const char* rest, const char* list);
    void onDatagram(const char* rest, const char* text);
    // Whether the stream user:id (acceptable) is taken: see the class comment.
    bool acceptsStream(const char* user, bool clientMode);
    // Live streams of `user` in the table.
    int streamsOf(const char* user) const;
    // SessionGate::Owner
    void requestStream(const char* user) override { connect(user); }
    void closeStream(XR_SKYPESTREAM& stream) override { stream.disconnect(); }
    // closeTcp, the event line with `verb`, destruction; the slot stays.
    void dropStream(size_t slot, const char* verb);

    char name[20];  // fixed text: class-name tag, never read
    int index = 0;
    char applicationName[kApplicationChars] = {};
    char createCommand[kCommandChars] = {};
    char connectUser[kUserChars] = {};
    char connectCommand[kCommandChars] = {};
    int state = kNotRegistered;
    int connectableTicks = 0;
    std::vector<std::unique_ptr<XR_SKYPESTREAM>> streams;  // a slot may be empty
    // Streams already refused ("user:id") that the driver still lists: each
    // STREAMS notification repeats the whole list, and a refused stream is
    // asked to close only once. Entries no longer listed are forgotten, so
    // this holds at most the streams of one list (bounded by
    // kMaxRefusedRemembered; beyond it the oldest are forgotten).
    static constexpr size_t kMaxRefusedRemembered = 1024;
    std::vector<std::string> refused;
    std::vector<XR_SKYPEAPPLICATIONLISTENER*> listeners;  // not owned; never removed
    // Declared after the table: destroyed first, while the streams it
    // points to still exist.
    SessionGate gate{*this};
};
