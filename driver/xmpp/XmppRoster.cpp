/*
 * Keeps the roster and each contact's available resources, and from them derives the contact list
 * and statuses the listener hears. On sign-in the roster is requested; its answer fills the
 * roster, sends subscribe and subscribed for configured contacts still lacking them, announces
 * this resource and syncs the contacts. Roster pushes update items and resync once the roster is
 * loaded; presences update per-resource shows, with status reported only for mutual contacts.
 * syncContacts compares the new list with what the hub was last told, reports only the
 * differences, then every status.
 */
#include "driver/xmpp/XmppRoster.h"

#include <algorithm>
#include <utility>

#include "driver/xmpp/XmppStanza.h"
#include "driver/xmpp/XmppText.h"

using xmppstanza::attr;
using xmppstanza::childNamed;
using xmppstanza::childNs;
using xmppstanza::nameOf;
using xmppstanza::textOf;
using xmpptext::escaped;

namespace {

// show: "" available, "away", "xa", "dnd", "chat"
int rankOf(const std::string& show) {
    // The highest rank wins when a contact has several resources: no show or chat ranks above
    // away, xa and dnd; an unknown show ranks 0.
    if (show.empty() || show == "chat") return 4;
    if (show == "away") return 3;
    if (show == "xa") return 2;
    if (show == "dnd") return 1;
    return 0;
}

const char* statusOfShow(const std::string& show) {
    switch (rankOf(show)) {
        case 4: return "ONLINE";
        case 3: return "AWAY";
        case 2: return "NA";
        case 1: return "DND";
        // An unknown show text, rank 0, still reports ONLINE.
        default: return "ONLINE";
    }
}

bool hasTo(const std::string& subscription) {
    return subscription == "to" || subscription == "both";
}

bool hasFrom(const std::string& subscription) {
    return subscription == "from" || subscription == "both";
}

}  // namespace

XmppRoster::XmppRoster(XmppSession& session, XmppDisco& disco, Listener& listener,
                       std::vector<std::string> contacts, std::string status)
    : session(session),
      disco(disco),
      listener(listener),
      configured(std::move(contacts)),
      status(std::move(status)) {}

void XmppRoster::onSignedIn() {
    rosterLoaded = false;
    roster.clear();
    shows.clear();
    XmppSession::Iq entry;
    entry.answer = [this](xmpp_stanza_t* iq, bool ok) {
        onRosterResult(ok ? childNs(iq, kNs) : nullptr);
    };
    session.sendIq("", "get", std::string("<query xmlns='") + kNs + "'/>", std::move(entry));
}

void XmppRoster::onSignedOut() {
    rosterLoaded = false;
    shows.clear();
    roster.clear();
}

bool XmppRoster::onIq(xmpp_stanza_t* iq, const std::string& type) {
    xmpp_stanza_t* query = childNs(iq, kNs);
    if (query == nullptr || type != "set") {
        return false;
    }
    const std::string from = attr(iq, "from");
    // A push is taken only with no from (the server itself) or from this account's own bare JID;
    // anything else is refused as forbidden.
    if (!from.empty() && xmpptext::bareOf(from) != session.jid()) {
        session.replyError(iq, "cancel", "forbidden");
        return true;
    }
    onRosterPush(iq, query);
    return true;
}

void XmppRoster::applyRosterItem(xmpp_stanza_t* item) {
    const std::string jid = xmpptext::bareOf(attr(item, "jid"));
    // Items for this account itself are skipped, so its own resources never become contacts.
    if (jid.empty() || jid == session.jid()) {
        return;
    }
    const std::string subscription = attr(item, "subscription");
    if (subscription == "remove") {
        roster.erase(jid);
        return;
    }
    RosterItem& entry = roster[jid];
    // An absent subscription attribute counts as none; ask='subscribe' marks our request as
    // pending, so it is not resent.
    entry.subscription = subscription.empty() ? "none" : subscription;
    entry.asked = attr(item, "ask") == "subscribe";
}

void XmppRoster::onRosterResult(xmpp_stanza_t* query) {
    if (query != nullptr) {
        for (xmpp_stanza_t* item = xmpp_stanza_get_children(query); item != nullptr;
             item = xmpp_stanza_get_next(item)) {
            if (xmpp_stanza_is_tag(item) && nameOf(item) == "item") {
                applyRosterItem(item);
            }
        }
    }
    // A failed roster request still counts as loaded, with an empty roster, so configured contacts
    // are still subscribed to and listed.
    rosterLoaded = true;
    // The configured contacts: subscribe to them, and approve theirs ahead of time.
    for (const std::string& contact : configured) {
        auto it = roster.find(contact);
        const std::string subscription = it == roster.end() ? "none" : it->second.subscription;
        // A subscribe goes out only if ours is neither granted nor pending; e.g. subscription
        // 'from' with no ask sends subscribe and no subscribed, while 'both' sends neither.
        if (!hasTo(subscription) && (it == roster.end() || !it->second.asked)) {
            session.send("<presence to='" + escaped(contact) + "' type='subscribe'/>");
        }
        if (!hasFrom(subscription)) {
            session.send("<presence to='" + escaped(contact) + "' type='subscribed'/>");
        }
    }
    sendPresence();
    syncContacts();
    listener.rosterReady();
}

void XmppRoster::onRosterPush(xmpp_stanza_t* iq, xmpp_stanza_t* query) {
    for (xmpp_stanza_t* item = xmpp_stanza_get_children(query); item != nullptr;
         item = xmpp_stanza_get_next(item)) {
        if (xmpp_stanza_is_tag(item) && nameOf(item) == "item") {
            applyRosterItem(item);
        }
    }
    session.replyResult(iq);
    // Before the initial roster answer a push only updates the items; onRosterResult syncs them
    // all then.
    if (rosterLoaded) {
        syncContacts();
    }
}

bool XmppRoster::isMutual(const std::string& bare) const {
    auto it = roster.find(bare);
    return it != roster.end() && it->second.subscription == "both";
}

bool XmppRoster::isConfiguredContact(const std::string& bare) const {
    return std::find(configured.begin(), configured.end(), bare) != configured.end();
}

std::vector<std::string> XmppRoster::resourcesOf(const std::string& bare) const {
    std::vector<std::string> fulls;
    auto it = shows.find(bare);
    if (it != shows.end()) {
        for (const auto& entry : it->second) {
            fulls.push_back(entry.first);
        }
    }
    return fulls;
}

void XmppRoster::syncContacts() {
    std::vector<std::string> nowMutual;
    // Configured contacts stay listed whatever their subscription; other items join only when
    // mutual.
    std::vector<std::string> listed = configured;
    for (const auto& entry : roster) {
        if (entry.second.subscription == "both") {
            nowMutual.push_back(entry.first);
            if (!isConfiguredContact(entry.first)) {
                listed.push_back(entry.first);
            }
        }
    }
    // mutual holds what was last reported, so mutualEnded fires once for each contact that loses
    // 'both'.
    const std::vector<std::string> wasMutual = std::exchange(mutual, nowMutual);
    for (const std::string& ended : wasMutual) {
        if (std::find(nowMutual.begin(), nowMutual.end(), ended) == nowMutual.end()) {
            listener.mutualEnded(ended);
        }
    }
    for (const std::string& gone : hubContacts) {
        if (std::find(listed.begin(), listed.end(), gone) == listed.end()) {
            listener.contactGone(gone);
        }
    }
    for (const std::string& contact : listed) {
        if (std::find(hubContacts.begin(), hubContacts.end(), contact) == hubContacts.end()) {
            listener.contactAdded(contact);
        }
    }
    // Statuses are sent for every listed contact each time, not only for those that changed.
    hubContacts = listed;
    for (const std::string& contact : listed) {
        listener.contactStatus(contact, statusOf(contact));
    }
}

std::string XmppRoster::statusOf(const std::string& bare) const {
    auto it = shows.find(bare);
    // A contact that is not mutual, or has no available resource, shows OFFLINE even if presences
    // are known.
    if (!isMutual(bare) || it == shows.end() || it->second.empty()) {
        return "OFFLINE";
    }
    // E.g. resources showing away and dnd: ranks 3 and 1, so the best is away and the status AWAY.
    int best = -1;
    std::string show;
    for (const auto& entry : it->second) {
        if (rankOf(entry.second) > best) {
            best = rankOf(entry.second);
            show = entry.second;
        }
    }
    return statusOfShow(show);
}

void XmppRoster::sendPresence() {
    if (status == "OFFLINE" || status == "INVISIBLE") {
        return;  // not announced: contacts see this account offline
    }
    std::string xml = "<presence>";
    if (status == "AWAY") {
        xml += "<show>away</show>";
    } else if (status == "NA") {
        xml += "<show>xa</show>";
    } else if (status == "DND") {
        xml += "<show>dnd</show>";
    } else if (status == "SKYPEME") {
        xml += "<show>chat</show>";
    }
    xml += disco.capsElement() + "</presence>";
    session.send(xml);
}

void XmppRoster::onPresence(xmpp_stanza_t* presence) {
    const std::string from = attr(presence, "from");
    const std::string bare = xmpptext::bareOf(from);
    const std::string type = attr(presence, "type");
    if (bare.empty() || bare == session.jid()) {
        return;
    }
    if (type == "subscribe") {
        // A configured contact's request is approved at once and answered with our own subscribe
        // unless ours is granted or pending.
        if (isConfiguredContact(bare)) {
            session.send("<presence to='" + escaped(bare) + "' type='subscribed'/>");
            auto it = roster.find(bare);
            if (it == roster.end() || (!hasTo(it->second.subscription) && !it->second.asked)) {
                session.send("<presence to='" + escaped(bare) + "' type='subscribe'/>");
            }
        } else if (std::find(ignoredRequests.begin(), ignoredRequests.end(), bare) ==
                   ignoredRequests.end()) {
            // The list is capped at kMaxIgnoredRequests; past it a new requester is not
            // remembered, so its requests are logged each time.
            if (ignoredRequests.size() < kMaxIgnoredRequests) {
                ignoredRequests.push_back(bare);
            }
            session.log("subscription request from " + bare +
                        " left unanswered (not in contacts)");
        }
        return;
    }
    if (type == "subscribed" || type == "unsubscribe" || type == "unsubscribed" ||
        type == "probe") {
        return;  // the roster push that follows says what changed
    }
    if (from.find('/') == std::string::npos) {
        return;  // presence of an account, not of a resource
    }
    if (roster.count(bare) == 0) {
        return;  // only roster items count (and none other fills the tables)
    }
    // An error presence is treated like unavailable: the resource leaves the table, and the disco
    // and the listener hear it is gone.
    if (type == "unavailable" || type == "error") {
        auto it = shows.find(bare);
        if (it != shows.end()) {
            it->second.erase(from);
            if (it->second.empty()) {
                shows.erase(it);
            }
        }
        disco.onResourceGone(from);
        listener.resourceGone(from);
    } else if (!type.empty()) {
        return;
    } else {
        auto& resources = shows[bare];
        // A new resource beyond kMaxResourcesPerContact is ignored; a known one is still updated.
        if (resources.count(from) == 0 && resources.size() >= kMaxResourcesPerContact) {
            return;
        }
        resources[from] = textOf(childNamed(presence, "show"));
        disco.onResourcePresence(from, presence);
    }
    // Only mutual contacts get a status update; a listed non-mutual contact stays OFFLINE.
    if (isMutual(bare)) {
        listener.contactStatus(bare, statusOf(bare));
    }
}
