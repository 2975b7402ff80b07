/*
 * Holds what an account's protocol modules share. sendIq gives each IQ an id from nextId, records
 * it in pending under that id and sends it. onAnswer later matches a result or error by id and by
 * sender, removes the entry and calls its answer. replyResult and replyError answer a received IQ,
 * addressed back to its sender. defer batches tasks behind one short loop timer, so they run after
 * the current call has returned. signOut empties pending, and forgetIqsOf drops only the entries
 * of one stream.
 */
#include "driver/xmpp/XmppSession.h"

#include "driver/xmpp/XmppStanza.h"
#include "driver/xmpp/XmppText.h"

using xmppstanza::attr;
using xmpptext::escaped;

XmppSession::XmppSession(platform::EventLoop& loop, XmppWire& wire, std::string jid,
                         std::function<void(const std::string&)> log)
    : loop(loop), wire(wire), bareJid(std::move(jid)), logSink(std::move(log)) {}

// The defer timer's callback captures this, so the timer is removed here before it can fire on a
// destroyed session.
XmppSession::~XmppSession() {
    if (deferTimer != 0) {
        loop.removeTimer(deferTimer);
    }
}

void XmppSession::signIn(const std::string& boundJid) {
    isSignedIn = true;
    fullJid = boundJid;
    // Without an '@', find returns npos; npos + 1 wraps to 0, so the domain becomes the whole bare
    // JID.
    const size_t at = bareJid.find('@');
    serverDomain = bareJid.substr(at + 1);
}

void XmppSession::signOut() {
    isSignedIn = false;
    pending.clear();
}

std::string XmppSession::nextId() {
    // Ids run "q1", "q2" and so on. The counter is not reset by signOut, so ids from an earlier
    // connection are not reused.
    return "q" + std::to_string(++idCounter);
}

std::string XmppSession::sendIq(const std::string& to, const std::string& type,
                                const std::string& payload, Iq entry) {
    const std::string id = nextId();
    std::string xml = "<iq type='" + type + "' id='" + id + "'";
    if (!to.empty()) {
        xml += " to='" + escaped(to) + "'";
    }
    xml += ">" + payload + "</iq>";
    // An id that is already pending would keep its old entry, because emplace does not overwrite.
    pending.emplace(id, std::move(entry));
    send(xml);
    return id;
}

void XmppSession::replyResult(xmpp_stanza_t* iq, const std::string& payload) {
    std::string xml = "<iq type='result' id='" + escaped(attr(iq, "id")) + "'";
    const std::string from = attr(iq, "from");
    if (!from.empty()) {
        xml += " to='" + escaped(from) + "'";
    }
    // An empty payload gives a self-closing iq element.
    xml += payload.empty() ? "/>" : ">" + payload + "</iq>";
    send(xml);
}

void XmppSession::replyError(xmpp_stanza_t* iq, const char* type, const char* condition) {
    std::string xml = "<iq type='error' id='" + escaped(attr(iq, "id")) + "'";
    const std::string from = attr(iq, "from");
    if (!from.empty()) {
        xml += " to='" + escaped(from) + "'";
    }
    xml += "><error type='" + std::string(type) + "'><" + condition + " xmlns='" + kStanzaErrorNs +
           "'/></error></iq>";
    send(xml);
}

void XmppSession::onAnswer(xmpp_stanza_t* iq, bool ok) {
    auto it = pending.find(attr(iq, "id"));
    if (it == pending.end()) {
        return;
    }
    // An answer from the wrong sender returns early and leaves the entry pending, so the right
    // sender's answer can still be matched later.
    const std::string from = attr(iq, "from");
    // An answer counts only from whom it was asked (the server answers for
    // the account itself with no from, its bare JID or its domain).
    if (!it->second.peer.empty()
            ? from != it->second.peer
            : !(from.empty() || from == serverDomain || xmpptext::bareOf(from) == bareJid)) {
        return;
    }
    // The entry is moved out and erased before its answer runs, so the answer may send new IQs or
    // forget others without touching a removed iterator.
    const Iq entry = std::move(it->second);
    pending.erase(it);
    if (entry.answer) {
        entry.answer(iq, ok);
    }
}

void XmppSession::forgetIqsOf(int stream) {
    for (auto p = pending.begin(); p != pending.end();) {
        // erase returns the next iterator, so entries can be removed while the loop walks the map.
        p = p->second.stream == stream ? pending.erase(p) : std::next(p);
    }
}

void XmppSession::defer(std::function<void()> task) {
    deferred.push_back(std::move(task));
    if (deferTimer != 0) {
        return;
    }
    // Only the first deferral arms the timer; later ones join the list until it fires. The
    // callback removes its own timer and swaps the list out before running it. A task that defers
    // again therefore starts a fresh batch and a new timer instead of growing the vector being
    // iterated.
    deferTimer = loop.addTimer(kDeferMs, [this] {
        loop.removeTimer(deferTimer);
        deferTimer = 0;
        std::vector<std::function<void()>> tasks;
        tasks.swap(deferred);
        for (auto& task : tasks) {
            task();
        }
    });
}
