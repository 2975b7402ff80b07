#pragma once

#include <strophe.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/xmpp/XmppWire.h"
#include "platform/EventLoop.h"

// What the protocol modules of one XMPP account share: who the account is
// on the connection of the moment, the wire, IQ ids and the answers that
// IQs wait for, replies, the clock, deferred work and the log. Each module
// (roster and presence, discovery and capabilities, bytestreams, ping) keeps
// its own state and talks to the server only through this.
//
// Single-threaded: everything on the loop's thread.
class XmppSession {
public:
    static constexpr int kDeferMs = 1;  // work the hub must not see re-entered
    static constexpr const char* kStanzaErrorNs = "urn:ietf:params:xml:ns:xmpp-stanzas";

    // Called with the IQ that answered: ok for a result, !ok for an error.
    using Answer = std::function<void(xmpp_stanza_t* iq, bool ok)>;
    struct Iq {
        std::string peer;  // the full JID asked (empty: the server)
        int stream = 0;    // the stream it belongs to (forgetStream); 0: none
        Answer answer;     // may be empty: the answer only needs taking
    };

    XmppSession(platform::EventLoop& loop, XmppWire& wire, std::string jid,
                std::function<void(const std::string&)> log);
    ~XmppSession();
    XmppSession(const XmppSession&) = delete;
    XmppSession& operator=(const XmppSession&) = delete;

    void signIn(const std::string& boundJid);
    // Every IQ still out is forgotten: its answer can no longer come.
    void signOut();
    bool signedIn() const { return isSignedIn; }
    const std::string& jid() const { return bareJid; }       // the account's, bare
    const std::string& boundJid() const { return fullJid; }  // this resource's
    const std::string& domain() const { return serverDomain; }

    platform::EventLoop& getLoop() { return loop; }
    int64_t now() const { return loop.clock().nowMs(); }
    void log(const std::string& line) const { logSink(line); }

    void send(const std::string& xml) { wire.send(xml); }
    void drop(const std::string& why) { wire.drop(why); }
    XmppWireProgress wireProgress() const { return wire.progress(); }
    // Sends an IQ of type to `to` (empty: the server) and returns its id;
    // the answer, when it comes from whom was asked, goes to pending.answer.
    std::string sendIq(const std::string& to, const std::string& type, const std::string& payload,
                       Iq pending);
    void replyResult(xmpp_stanza_t* iq, const std::string& payload = std::string());
    void replyError(xmpp_stanza_t* iq, const char* type, const char* condition);
    // An IQ result or error: handed to what its IQ waits for, if anything.
    void onAnswer(xmpp_stanza_t* iq, bool ok);
    // The answers of a stream's IQs no longer matter.
    void forgetIqsOf(int stream);
    // Runs task on the next loop turn, after the present call returned.
    void defer(std::function<void()> task);

private:
    std::string nextId();

    platform::EventLoop& loop;
    XmppWire& wire;
    std::string bareJid;
    std::function<void(const std::string&)> logSink;
    bool isSignedIn = false;
    std::string fullJid;
    std::string serverDomain;
    std::map<std::string, Iq> pending;  // by IQ id
    uint64_t idCounter = 0;
    platform::EventLoop::TimerId deferTimer = 0;
    std::vector<std::function<void()>> deferred;
};
