#pragma once

#include <strophe.h>

#include <map>
#include <string>
#include <vector>

#include "driver/xmpp/XmppDisco.h"
#include "driver/xmpp/XmppSession.h"

// Roster and presence:
// - the account's contacts are the configured contacts, listed from the
//   start (offline until a mutual subscription and their presence say
//   otherwise), and any other roster item with mutual subscription. A first
//   start on a fresh server thus shows the gateway its peer before the
//   subscriptions are through, as a Server gateway that accepts only its
//   selected contact needs. Streams flow only between mutual contacts;
// - the configured contacts are subscribed to, and their requests approved
//   (also ahead of time), automatically; a request from anyone else is left
//   unanswered;
// - a contact's online status is the best of its resources' presence
//   (no show ONLINE, away AWAY, xa NA, dnd DND, none OFFLINE);
// - this resource's presence carries the account's status and its
//   capabilities (XmppDisco), whose resources' presences it hands on.
//
// Single-threaded: everything on the loop's thread.
class XmppRoster {
public:
    static constexpr size_t kMaxResourcesPerContact = 16;
    static constexpr size_t kMaxIgnoredRequests = 256;  // logged once each
    static constexpr const char* kNs = "jabber:iq:roster";

    // What the roster tells the account, in the order it happens.
    class Listener {
    public:
        virtual ~Listener() = default;
        // The contact joins or leaves the account's list.
        virtual void contactAdded(const std::string& bare) = 0;
        virtual void contactGone(const std::string& bare) = 0;
        // The subscription is no longer mutual: its streams end (a configured
        // contact stays listed, offline).
        virtual void mutualEnded(const std::string& bare) = 0;
        virtual void contactStatus(const std::string& bare, const std::string& status) = 0;
        // The roster is in and this resource announced: contacts are known.
        virtual void rosterReady() = 0;
        // A contact's resource went offline.
        virtual void resourceGone(const std::string& full) = 0;
    };

    XmppRoster(XmppSession& session, XmppDisco& disco, Listener& listener,
               std::vector<std::string> contacts, std::string status);

    // Asks the server for the roster; the rest follows its answer.
    void onSignedIn();
    void onSignedOut();
    // A roster push: taken (true). Any other IQ: false.
    bool onIq(xmpp_stanza_t* iq, const std::string& type);
    void onPresence(xmpp_stanza_t* presence);

    // The roster has arrived on this connection.
    bool loaded() const { return rosterLoaded; }
    // Sends this resource's presence (nothing for an account that appears offline).
    void sendPresence();

    bool isMutual(const std::string& bare) const;
    // The contacts, as the account's hub lists them.
    const std::vector<std::string>& contacts() const { return hubContacts; }
    // The contact's available resources (full JIDs), in a stable order.
    std::vector<std::string> resourcesOf(const std::string& bare) const;

private:
    struct RosterItem {
        std::string subscription = "none";
        bool asked = false;
    };

    void onRosterResult(xmpp_stanza_t* query);
    void onRosterPush(xmpp_stanza_t* iq, xmpp_stanza_t* query);
    void applyRosterItem(xmpp_stanza_t* item);
    void syncContacts();
    std::string statusOf(const std::string& bare) const;
    bool isConfiguredContact(const std::string& bare) const;

    XmppSession& session;
    XmppDisco& disco;
    Listener& listener;
    std::vector<std::string> configured;
    std::string status;

    bool rosterLoaded = false;
    std::map<std::string, RosterItem> roster;                         // by bare JID
    std::map<std::string, std::map<std::string, std::string>> shows;  // bare -> full -> show
    std::vector<std::string> hubContacts;      // configured, then other mutual, as the hub has them
    std::vector<std::string> mutual;           // as last told
    std::vector<std::string> ignoredRequests;  // logged once each
};
