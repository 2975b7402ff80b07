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
    asking.clear();  // the session forgot the IQs they wait for
}

bool XmppDisco::onIq(xmpp_stanza_t* iq, const std::string& type) {
    xmpp_stanza_t* query = childNs(iq, kInfoNs);
    if (query == nullptr || type != "get") {
        return false;
    }
    onInfoGet(iq, query);
    return true;
}

bool XmppDisco::setFeatures(const std::vector<std::string>& features) {
    ownFeatures = {kCapsNs, kInfoNs};
    ownFeatures.insert(ownFeatures.end(), features.begin(), features.end());
    std::sort(ownFeatures.begin(), ownFeatures.end());
    ownFeatures.erase(std::unique(ownFeatures.begin(), ownFeatures.end()), ownFeatures.end());
    const std::string ver =
        xmpptext::capsVer(kIdentityCategory, kIdentityType, kIdentityName, ownFeatures);
    if (ver == ownVer) {
        return false;
    }
    ownVer = ver;
    return true;
}

std::string XmppDisco::capsElement() const {
    return std::string("<c xmlns='") + kCapsNs + "' hash='sha-1' node='" + kCapsNode + "' ver='" +
           escaped(ownVer) + "'/>";
}

void XmppDisco::onInfoGet(xmpp_stanza_t* iq, xmpp_stanza_t* query) {
    const std::string node = attr(query, "node");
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
    Caps& resource = resources[full];
    xmpp_stanza_t* caps = childNs(presence, kCapsNs);
    const std::string ver = attr(caps, "ver");
    if (caps == nullptr || ver.empty()) {
        resource.ver.clear();
        resource.featuresKnown = false;
        resource.features.clear();
        return;
    }
    if (ver == resource.ver && resource.featuresKnown) {
        return;
    }
    resource.ver = ver;
    resource.hash = attr(caps, "hash");
    resource.node = attr(caps, "node");
    auto cached = capsCache.find(ver);
    if (cached != capsCache.end() && resource.hash == "sha-1") {
        resource.features = cached->second;
        resource.featuresKnown = true;
        return;
    }
    resource.featuresKnown = false;
    resource.features.clear();
    if (!asking.insert({full, ver}).second) {
        return;  // asked already
    }
    XmppSession::Iq entry;
    entry.peer = full;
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
    return it != resources.end() && it->second.featuresKnown ? &it->second.features : nullptr;
}

void XmppDisco::onInfoResult(const std::string& peer, const std::string& ver,
                             const std::string& hash, xmpp_stanza_t* query) {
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
        if (capsCache.size() >= kMaxCapsCacheEntries) {
            capsCache.clear();
        }
        capsCache[ver] = features;
    }
    for (auto& resource : resources) {
        if (resource.second.ver == ver &&
            (resource.first == peer || (verified && resource.second.hash == "sha-1"))) {
            resource.second.features = features;
            resource.second.featuresKnown = true;
        }
    }
}
