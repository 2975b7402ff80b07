#pragma once

#include <strophe.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/xmpp/XmppSession.h"

// Service discovery and entity capabilities, both ways:
// - this resource's features (what the other modules and the account add)
//   are answered to disco#info and announced by their capabilities hash
//   (capsElement, in every presence this account sends);
// - a contact's resource that announces a hash is asked disco#info once per
//   hash; the answer is cached by hash when the hash verifies (one identity,
//   no extended form: what a driver announces), and serves only the
//   resource asked otherwise.
//
// Single-threaded: everything on the loop's thread.
class XmppDisco {
public:
    static constexpr size_t kMaxCapsCacheEntries = 256;
    static constexpr const char* kInfoNs = "http://jabber.org/protocol/disco#info";
    static constexpr const char* kCapsNs = "http://jabber.org/protocol/caps";
    static constexpr const char* kCapsNode = "urn:quillon:driver";
    static constexpr const char* kIdentityCategory = "client";
    static constexpr const char* kIdentityType = "bot";
    static constexpr const char* kIdentityName = "quillon-driver";

    static constexpr const char* kItemsNs = "http://jabber.org/protocol/disco#items";
    static constexpr const char* kBytestreamsNs = "http://jabber.org/protocol/bytestreams";
    static constexpr size_t kMaxServerItemsAsked = 32;

    // A SOCKS5 bytestream proxy the server offers.
    struct Proxy {
        std::string jid;
        std::string host;
        int port = 0;
    };

    explicit XmppDisco(XmppSession& session) : session(session) {}

    // Looks for a bytestream proxy among the server's items (disco#items on
    // the domain, disco#info on each for the identity proxy/bytestreams, then
    // the proxy's address); found is called once with the first one that
    // answers with an address, or never.
    void discoverProxy(std::function<void(const Proxy&)> found);

    // Resources' capabilities are per connection; the verified cache stays.
    void onSignedIn() { resources.clear(); }
    void onSignedOut();
    // A disco#info request for this resource: answered (true). Any other IQ: false.
    bool onIq(xmpp_stanza_t* iq, const std::string& type);

    // This resource's features beside discovery's and capabilities' own.
    // true when the capabilities hash changed (presence must announce it).
    bool setFeatures(const std::vector<std::string>& features);
    const std::string& ver() const { return ownVer; }
    // The capabilities element of this resource's presence.
    std::string capsElement() const;

    // An available presence of a contact's resource (full JID), with or
    // without capabilities; the resource leaves.
    void onResourcePresence(const std::string& full, xmpp_stanza_t* presence);
    void onResourceGone(const std::string& full) { resources.erase(full); }
    // The resource's features, or nullptr while they are not known.
    const std::vector<std::string>* featuresOf(const std::string& full) const;

private:
    struct Caps {
        std::string ver;
        std::string hash;
        std::string node;
        bool featuresKnown = false;
        std::vector<std::string> features;
    };

    void onInfoGet(xmpp_stanza_t* iq, xmpp_stanza_t* query);
    void onInfoResult(const std::string& peer, const std::string& ver, const std::string& hash,
                      xmpp_stanza_t* query);

    void onServerItems(xmpp_stanza_t* query);
    void onItemInfo(const std::string& item, xmpp_stanza_t* query);
    void onProxyAddress(const std::string& item, xmpp_stanza_t* query);

    XmppSession& session;
    std::function<void(const Proxy&)> proxyFound;  // empty once one was found
    std::vector<std::string> ownFeatures;
    std::string ownVer;
    std::map<std::string, Caps> resources;                      // by full JID
    std::map<std::string, std::vector<std::string>> capsCache;  // verified ver -> features
    std::set<std::pair<std::string, std::string>> asking;       // (full JID, ver) asked
};
