/*
 * Answers disco#info for this resource, derives its capabilities ver from a sorted, duplicate-free
 * feature list, and tracks the capabilities each contact resource announces. Features for a
 * resource's ver come from the verified cache, or from one disco#info query per (full JID, ver);
 * the answer fills the cache and every resource it applies to. discoverProxy runs a separate
 * chain: disco#items on the server domain, then disco#info on each bare-domain item, then a
 * bytestreams query on each proxy found. The first usable streamhost is handed to proxyFound once.
 * resources, asking and proxyFound are cleared on sign-out, but capsCache persists.
 */
#include "driver/xmpp/XmppDisco.h"

#include <algorithm>

#include "driver/xmpp/XmppStanza.h"
#include "driver/xmpp/XmppText.h"

using xmppstanza::attr;
using xmppstanza::childNs;
using xmppstanza::nameOf;
using xmpptext::escaped;

void XmppDisco::onSignedOut() {
    resources.clear();
    // With the callback cleared, answers that still arrive from an earlier discoverProxy chain
    // stop in onItemInfo or onProxyAddress, which both check proxyFound.
    proxyFound = nullptr;
    asking.clear();  // the session forgot the IQs they wait for
}

bool XmppDisco::onIq(xmpp_stanza_t* iq, const std::string& type) {
    xmpp_stanza_t* query = childNs(iq, kInfoNs);
    // Only a get that carries a disco#info query is claimed; a result or error in that namespace
    // returns false and stays with the caller.
    if (query == nullptr || type != "get") {
        return false;
    }
    onInfoGet(iq, query);
    return true;
}

bool XmppDisco::setFeatures(const std::vector<std::string>& features) {
    // The two discovery namespaces are always included, and sorting then removing duplicates makes
    // the hash independent of order and repetition, so {b, a, a} and {a, b} give the same ver.
    ownFeatures = {kCapsNs, kInfoNs};
    ownFeatures.insert(ownFeatures.end(), features.begin(), features.end());
    std::sort(ownFeatures.begin(), ownFeatures.end());
    ownFeatures.erase(std::unique(ownFeatures.begin(), ownFeatures.end()), ownFeatures.end());
    const std::string ver =
        xmpptext::capsVer(kIdentityCategory, kIdentityType, kIdentityName, ownFeatures);
    // Returns true only when the features really changed the hash, so a caller re-announces
    // presence only then.
    if (ver == ownVer) {
        return false;
    }
    ownVer = ver;
    return true;
}

std::string XmppDisco::capsElement() const {
    // Only ver is escaped; the other attribute values are compile-time constants.
    return std::string("<c xmlns='") + kCapsNs + "' hash='sha-1' node='" + kCapsNode + "' ver='" +
           escaped(ownVer) + "'/>";
}

void XmppDisco::onInfoGet(xmpp_stanza_t* iq, xmpp_stanza_t* query) {
    const std::string node = attr(query, "node");
    // A query without a node is answered. One with a node is answered only when the node is
    // kCapsNode + "#" + the current ownVer; a node naming any other ver gets item-not-found.
    if (!node.empty() && node != std::string(kCapsNode) + "#" + ownVer) {
        session.replyError(iq, "cancel", "item-not-found");
        return;
    }
    std::string payload = std::string("<query xmlns='") + kInfoNs + "'";
    if (!node.empty()) {
        payload += " node='" + escaped(node) + "'";
    }
    payload += "><identity category='" + std::string(kIdentityCategory) + "' type='" +
               kIdentityType + "' name='" + kIdentityName + "'/>";
    for (const std::string& feature : ownFeatures) {
        payload += "<feature var='" + escaped(feature) + "'/>";
    }
    payload += "</query>";
    session.replyResult(iq, payload);
}

void XmppDisco::onResourcePresence(const std::string& full, xmpp_stanza_t* presence) {
    // operator[] creates the entry on a resource's first presence, so every resource that presents
    // appears here, even one without caps.
    Caps& resource = resources[full];
    xmpp_stanza_t* caps = childNs(presence, kCapsNs);
    const std::string ver = attr(caps, "ver");
    // A presence without caps, or with an empty ver, drops whatever was known; featuresOf returns
    // nullptr for that resource until a later presence.
    if (caps == nullptr || ver.empty()) {
        resource.ver.clear();
        resource.featuresKnown = false;
        resource.features.clear();
        return;
    }
    // A repeated presence with the same ver and known features does nothing. If the features are
    // still unknown, the presence falls through and the asking check below stops a second query.
    if (ver == resource.ver && resource.featuresKnown) {
        return;
    }
    resource.ver = ver;
    resource.hash = attr(caps, "hash");
    resource.node = attr(caps, "node");
    auto cached = capsCache.find(ver);
    // Cache entries are only ever stored for sha-1, so a resource that names another hash never
    // reuses one, even when its ver string matches.
    if (cached != capsCache.end() && resource.hash == "sha-1") {
        resource.features = cached->second;
        resource.featuresKnown = true;
        return;
    }
    resource.featuresKnown = false;
    resource.features.clear();
    // The asking entry is erased in the answer callback whether the query succeeded or failed, so
    // a failed query is retried on the resource's next presence.
    if (!asking.insert({full, ver}).second) {
        return;  // asked already
    }
    XmppSession::Iq entry;
    entry.peer = full;
    // The hash is captured as it was when the query was sent; the resource's stored hash may
    // change before the answer arrives.
    entry.answer = [this, full, ver, hash = resource.hash](xmpp_stanza_t* iq, bool ok) {
        asking.erase({full, ver});
        if (ok) {
            onInfoResult(full, ver, hash, childNs(iq, kInfoNs));
        }
    };
    session.sendIq(full, "get",
                   std::string("<query xmlns='") + kInfoNs + "' node='" +
                       escaped(resource.node + "#" + ver) + "'/>",
                   std::move(entry));
}

const std::vector<std::string>* XmppDisco::featuresOf(const std::string& full) const {
    auto it = resources.find(full);
    // The pointer aims into resources and is valid only until that map next changes.
    return it != resources.end() && it->second.featuresKnown ? &it->second.features : nullptr;
}

void XmppDisco::onInfoResult(const std::string& peer, const std::string& ver,
                             const std::string& hash, xmpp_stanza_t* query) {
    // A result without a query element leaves the features unknown; the asking entry was already
    // erased, so the next presence asks again.
    if (query == nullptr) {
        return;
    }
    std::vector<std::string> features;
    std::vector<std::string> identities;
    bool hasForm = false;
    for (xmpp_stanza_t* child = xmpp_stanza_get_children(query); child != nullptr;
         child = xmpp_stanza_get_next(child)) {
        if (!xmpp_stanza_is_tag(child)) {
            continue;
        }
        const std::string name = nameOf(child);
        if (name == "feature") {
            features.push_back(attr(child, "var"));
        } else if (name == "identity") {
            // Each identity is flattened with exactly three slashes, so the three finds below
            // always land; "client/bot//x" gives a=6, b=10 and c=11.
            identities.push_back(attr(child, "category") + "/" + attr(child, "type") + "/" +
                                 attr(child, "xml:lang") + "/" + attr(child, "name"));
        } else if (name == "x") {
            hasForm = true;
        }
    }
    // Cache by the hash only when it verifies (one identity, no extended
    // form: what a driver announces); otherwise the features serve only the
    // resource that was asked.
    bool verified = false;
    // Verification recomputes capsVer from the single identity and the received features. capsVer
    // takes no language, so it is tried only when the lang part between b and c is empty.
    if (hash == "sha-1" && !hasForm && identities.size() == 1) {
        const std::string& id = identities[0];
        const size_t a = id.find('/');
        const size_t b = id.find('/', a + 1);
        const size_t c = id.find('/', b + 1);
        if (id.substr(b + 1, c - b - 1).empty()) {
            verified = xmpptext::capsVer(id.substr(0, a), id.substr(a + 1, b - a - 1),
                                         id.substr(c + 1), features) == ver;
        }
    }
    if (verified) {
        // Reaching the bound clears the whole cache instead of evicting one entry, so it never
        // holds more than kMaxCapsCacheEntries.
        if (capsCache.size() >= kMaxCapsCacheEntries) {
            capsCache.clear();
        }
        capsCache[ver] = features;
    }
    // Verified features fill every resource that announces this ver with sha-1. Unverified
    // features go only to the peer that was asked, and only while it still announces that ver.
    for (auto& resource : resources) {
        if (resource.second.ver == ver &&
            (resource.first == peer || (verified && resource.second.hash == "sha-1"))) {
            resource.second.features = features;
            resource.second.featuresKnown = true;
        }
    }
}

// ---- the server's bytestream proxy ----

void XmppDisco::discoverProxy(std::function<void(const Proxy&)> found) {
    // A later call replaces the callback, and answers from an earlier chain then report to the new
    // one.
    proxyFound = std::move(found);
    XmppSession::Iq entry;
    entry.answer = [this](xmpp_stanza_t* iq, bool ok) {
        if (ok) {
            onServerItems(childNs(iq, kItemsNs));
        }
    };
    session.sendIq(session.domain(), "get", std::string("<query xmlns='") + kItemsNs + "'/>",
                   std::move(entry));
}

void XmppDisco::onServerItems(xmpp_stanza_t* query) {
    size_t asked = 0;
    // At most kMaxServerItemsAsked disco#info queries are sent; skipped items do not count toward
    // that limit.
    for (xmpp_stanza_t* item = query != nullptr ? xmpp_stanza_get_children(query) : nullptr;
         item != nullptr && asked < kMaxServerItemsAsked; item = xmpp_stanza_get_next(item)) {
        // Text nodes and non-item elements yield an empty jid and are skipped by the next check.
        const std::string jid = xmpp_stanza_is_tag(item) && nameOf(item) == "item"
                                    ? attr(item, "jid")
                                    : std::string();
        if (jid.empty() || jid.find('@') != std::string::npos || !attr(item, "node").empty()) {
            continue;  // a service is a bare domain
        }
        ++asked;
        XmppSession::Iq entry;
        entry.peer = jid;
        entry.answer = [this, jid](xmpp_stanza_t* iq, bool ok) {
            if (ok) {
                onItemInfo(jid, childNs(iq, kInfoNs));
            }
        };
        session.sendIq(jid, "get", std::string("<query xmlns='") + kInfoNs + "'/>",
                       std::move(entry));
    }
}

void XmppDisco::onItemInfo(const std::string& item, xmpp_stanza_t* query) {
    bool isProxy = false;
    for (xmpp_stanza_t* child = query != nullptr ? xmpp_stanza_get_children(query) : nullptr;
         child != nullptr; child = xmpp_stanza_get_next(child)) {
        if (xmpp_stanza_is_tag(child) && nameOf(child) == "identity" &&
            attr(child, "category") == "proxy" && attr(child, "type") == "bytestreams") {
            isProxy = true;
        }
    }
    // Once a proxy has been handed out, proxyFound is empty, so later items of the same chain stop
    // here without sending a bytestreams query.
    if (!isProxy || !proxyFound) {
        return;
    }
    XmppSession::Iq entry;
    entry.peer = item;
    entry.answer = [this, item](xmpp_stanza_t* iq, bool ok) {
        if (ok) {
            onProxyAddress(item, childNs(iq, kBytestreamsNs));
        }
    };
    session.sendIq(item, "get", std::string("<query xmlns='") + kBytestreamsNs + "'/>",
                   std::move(entry));
}

void XmppDisco::onProxyAddress(const std::string& item, xmpp_stanza_t* query) {
    for (xmpp_stanza_t* child = query != nullptr ? xmpp_stanza_get_children(query) : nullptr;
         child != nullptr; child = xmpp_stanza_get_next(child)) {
        if (!xmpp_stanza_is_tag(child) || nameOf(child) != "streamhost") {
            continue;
        }
        Proxy proxy;
        // A streamhost without its own jid is attributed to the item that was asked.
        proxy.jid = attr(child, "jid").empty() ? item : attr(child, "jid");
        proxy.host = attr(child, "host");
        const std::string port = attr(child, "port");
        // Only 1 to 5 decimal digits reach stoi, so it cannot throw; "65536" passes this test but
        // is rejected by the range check below, and "+80" or "8a" gives 0.
        proxy.port = port.empty() || port.size() > 5 ||
                             port.find_first_not_of("0123456789") != std::string::npos
                         ? 0
                         : std::stoi(port);
        if (proxy.host.empty() || proxy.port <= 0 || proxy.port > 65535 || !proxyFound) {
            continue;
        }
        // The callback is moved out and cleared before it runs, so it fires once even if it starts
        // another discovery. The first valid streamhost wins.
        auto found = std::move(proxyFound);
        proxyFound = nullptr;
        found(proxy);
        return;
    }
}
