/*
 * Connects one XMPP account to the driver hub. Connection events and incoming stanzas are passed
 * on to the session, service discovery, roster, ping and the two stream carriers, and contacts,
 * availability and remote streams are reported to the hub. Registered applications become
 * discovery features, each prefixed and percent-encoded. A contact is connectable for an
 * application only when it is mutual and one of its resources announces that feature and passes
 * the seal factory's check. A stream uses the proxy carrier when both sides can use SOCKS5, else
 * in-band. Later calls for that stream go to the proxy carrier if it owns the serial.
 */
#include "driver/xmpp/XmppAccount.h"

#include <algorithm>

#include "driver/xmpp/XmppStanza.h"
#include "driver/xmpp/XmppText.h"
#include "driver/xmpp/XmppWritePacking.h"

using xmppstanza::attr;
using xmppstanza::nameOf;

// Both carriers get the same limits: the largest write command and the hub's queue bounds. When
// ping gives up on a full JID, that JID's streams on both carriers end with ping's reason.
XmppAccount::XmppAccount(platform::EventLoop& loop, DriverHub& hub, XmppWire& wire,
                         StreamSealFactory& seals, Settings settings,
                         std::function<void(const std::string&)> log)
    : hub(hub),
      seals(seals),
      jid(settings.jid),
      useProxy(settings.useProxy),
      session(loop, wire, settings.jid, std::move(log)),
      disco(session),
      roster(session, disco, *this, std::move(settings.contacts), std::move(settings.status)),
      ping(session,
           [this](const std::string& full, const std::string& why) {
               streams.endStreamsWith(full, true, why, true);
               proxied.endStreamsWith(full, true, why, true);
           }),
      streams(
          session, seals, *this,
          XmppInBandStreams::Limits{DriverCommand::kMaxWriteBytes, DriverHub::kMaxQueuedMessages,
                                    DriverHub::kMaxQueuedBytes}),
      proxied(
          session, seals, *this,
          XmppInBandStreams::Limits{DriverCommand::kMaxWriteBytes, DriverHub::kMaxQueuedMessages,
                                    DriverHub::kMaxQueuedBytes}) {
    // Fills discovery with the account's base features before any application is registered.
    applicationsChanged({});
}

XmppAccount::~XmppAccount() = default;

// ---- the connection ----

void XmppAccount::onSignedIn(const std::string& boundJid) {
    session.signIn(boundJid);
    disco.onSignedIn();
    ping.onSignedIn();
    roster.onSignedIn();  // asks for the roster: the rest follows its answer
    // The proxy is looked for only when the proxy path is configured. Finding it recomputes the
    // features, so that hasProxy() now adds the mediator feature.
    if (useProxy) {
        disco.discoverProxy([this](const XmppDisco::Proxy& proxy) {
            proxied.setProxy(proxy);
            session.log("bytestream proxy " + xmpptext::bareOf(proxy.jid) + " at " + proxy.host + ":" +
                        std::to_string(proxy.port) + ": streams go through it");
            // Contacts whose server has none may now use it: announced.
            applicationsChanged(applications);
        });
    }
}

void XmppAccount::onSignedOut(const std::string& why) {
    session.signOut();
    roster.onSignedOut();
    disco.onSignedOut();
    streams.onSignedOut();
    proxied.onSignedOut();
    applicationsChanged(applications);  // no proxy until it is found again
    ping.onSignedOut();
    // Every stream of the account ends, its clients hear "not available".
    hub.setRemoteAvailable(jid, false);
    session.log("contacts offline, streams ended (" + why + ")");
}

void XmppAccount::onInterrupted(const std::string& why) {
    ping.onInterrupted();
    session.log("contacts and streams stay while the session is resumed (" + why + ")");
}

void XmppAccount::onResumed() {
    ping.onResumed();
    session.log("session resumed: contacts and streams as they were");
}

// ---- stanzas ----

void XmppAccount::onStanza(xmpp_stanza_t* stanza) {
    // Any stanza counts to ping as a sign of life from its sender, whatever happens to it next.
    ping.heard(attr(stanza, "from"));
    const std::string name = nameOf(stanza);
    if (name == "iq") {
        onIq(stanza);
    } else if (name == "presence") {
        roster.onPresence(stanza);
    }
}

void XmppAccount::onIq(xmpp_stanza_t* iq) {
    const std::string type = attr(iq, "type");
    // Answers to this account's own requests go to the session, which matches them to what it
    // sent.
    if (type == "result" || type == "error") {
        session.onAnswer(iq, type == "result");
        return;
    }
    if (type != "get" && type != "set") {
        return;
    }
    // Each handler returns true when it took the request, and the first to take it stops the
    // chain. A get or set that none takes still gets the error answer XMPP requires.
    if (roster.onIq(iq, type) || disco.onIq(iq, type) || ping.onIq(iq, type) ||
        streams.onIq(iq, type) || proxied.onIq(iq, type)) {
        return;
    }
    session.replyError(iq, "cancel", "service-unavailable");
}

// ---- contacts ----

void XmppAccount::contactAdded(const std::string& bare) {
    hub.addContact(jid, bare);
    session.log("contact " + bare +
                (roster.isMutual(bare) ? " (mutual subscription)" : " (configured)"));
}

void XmppAccount::contactGone(const std::string& bare) {
    hub.removeContact(jid, bare);
}

// Passes the bare JID rather than one resource, so the contact's streams with any resource end on
// both carriers.
void XmppAccount::mutualEnded(const std::string& bare) {
    session.log("contact " + bare + " is no longer mutual");
    streams.endStreamsWith(bare, false, "no longer a mutual contact", true);
    proxied.endStreamsWith(bare, false, "no longer a mutual contact", true);
}

void XmppAccount::contactStatus(const std::string& bare, const std::string& status) {
    hub.setContactStatus(jid, bare, status);
}

void XmppAccount::rosterReady() {
    hub.setRemoteAvailable(jid, true);
}

void XmppAccount::resourceGone(const std::string& full) {
    // Only this resource's streams end, and ping stops watching it.
    streams.endStreamsWith(full, true, "peer " + full + " went offline", false);
    proxied.endStreamsWith(full, true, "peer " + full + " went offline", false);
    ping.unwatch(full);
}

// ---- applications ----

void XmppAccount::applicationsChanged(const std::vector<std::string>& names) {
    // The whole list is rebuilt on each call, in this order: in-band features, the SOCKS5
    // namespace when the proxy path is on, the mediator feature once a proxy is known, ping's and
    // the seals' features, then one prefixed, percent-encoded feature per application.
    applications = names;
    std::vector<std::string> features = streams.features();
    // Without the proxy path (proxy = 0) peers offer this account in-band only.
    if (useProxy) {
        features.push_back(XmppSocks5Streams::kNs);
    }
    if (proxied.hasProxy()) {
        features.push_back(XmppSocks5Streams::kMediatorFeature);
    }
    for (const std::string& feature : ping.features()) {
        features.push_back(feature);
    }
    for (const std::string& feature : seals.announcedFeatures(jid)) {
        features.push_back(feature);
    }
    for (const std::string& name : names) {
        features.push_back(kFeaturePrefix + xmpptext::percentEncoded(name));
    }
    // Presence goes out again only when setFeatures() reports a change, the session is signed in
    // and the roster has loaded.
    if (disco.setFeatures(features) && session.signedIn() && roster.loaded()) {
        roster.sendPresence();
    }
}

// Picks the first resource, in the roster's order, whose known discovery features include the
// application's feature and pass contactUsable(). Resources whose features are not yet known are
// passed over, and the result is empty when none qualifies.
std::string XmppAccount::resourceFor(const std::string& bare,
                                     const std::string& application) const {
    const std::string feature = kFeaturePrefix + xmpptext::percentEncoded(application);
    for (const std::string& full : roster.resourcesOf(bare)) {
        const std::vector<std::string>* features = disco.featuresOf(full);
        if (features != nullptr &&
            std::find(features->begin(), features->end(), feature) != features->end() &&
            seals.contactUsable(jid, bare, *features)) {
            return full;
        }
    }
    return "";
}

// Lists mutual contacts with at least one qualifying resource; the list is empty while signed out.
std::vector<std::string> XmppAccount::connectable(const std::string& application) const {
    std::vector<std::string> users;
    if (!session.signedIn()) {
        return users;
    }
    for (const std::string& contact : roster.contacts()) {
        if (roster.isMutual(contact) && !resourceFor(contact, application).empty()) {
            users.push_back(contact);
        }
    }
    return users;
}

// ---- streams ----

bool XmppAccount::openStream(int serial, const std::string& peer, const std::string& application) {
    // Returns false when signed out, when the peer is not mutual, or when no resource serves the
    // application. Otherwise the stream is started and its outcome reaches the hub later.
    if (!session.signedIn() || !roster.isMutual(peer)) {
        return false;
    }
    const std::string full = resourceFor(peer, application);
    if (full.empty()) {
        return false;
    }
    // The resource announced it unpacks: the stream's writes travel packed.
    const std::vector<std::string>* features = disco.featuresOf(full);
    auto announces = [features](const char* feature) {
        return features != nullptr &&
               std::find(features->begin(), features->end(), feature) != features->end();
    };
    const bool packed = announces(xmppwritepacking::kFeature);
    // This side's proxy first; else the contact's, when its server has one.
    if (useProxy && announces(XmppSocks5Streams::kNs) &&
        (proxied.hasProxy() || announces(XmppSocks5Streams::kMediatorFeature))) {
        proxied.openStream(serial, peer, full, application, packed,
                           [this, serial, peer, full, application, packed] {
                               streams.openStream(serial, peer, full, application, packed);
                           });
        return true;
    }
    streams.openStream(serial, peer, full, application, packed);
    return true;
}

void XmppAccount::sendBlock(int serial, const std::string& data) {
    // A serial the proxy carrier does not own goes to the in-band carrier; closeStream() and
    // inboxHasRoom() route the same way.
    if (proxied.owns(serial)) {
        proxied.sendBlock(serial, data);
    } else {
        streams.sendBlock(serial, data);
    }
}

void XmppAccount::inboxHasRoom(int serial) {
    if (proxied.owns(serial)) {
        proxied.inboxHasRoom(serial);
    } else {
        streams.inboxHasRoom(serial);
    }
}

void XmppAccount::closeStream(int serial) {
    if (proxied.owns(serial)) {
        proxied.closeStream(serial);
    } else {
        streams.closeStream(serial);
    }
}

std::string XmppAccount::streamPath(int serial) const {
    const std::string proxy = proxied.proxyOf(serial);
    // An empty proxyOf() result means the stream is not proxied.
    return proxy.empty() ? "in-band through the server" : "through " + proxy;
}

int XmppAccount::streamOffered(const std::string& peerBare, const std::string& application,
                               std::string& refusal) {
    // Returns the hub's serial for the offered stream, or 0 with a refusal text when the peer is
    // not mutual or no client runs the application.
    if (!roster.isMutual(peerBare)) {
        refusal = "not a mutual contact";
        return 0;
    }
    const int serial = hub.remoteStreamOffered(jid, peerBare, application);
    if (serial == 0) {
        refusal = "no client runs the application";
    }
    return serial;
}

void XmppAccount::streamReady(int serial) {
    hub.remoteStreamReady(serial);
}

bool XmppAccount::deliver(int serial, const std::string& text) {
    return hub.remoteDeliver(serial, text);
}

void XmppAccount::acked(int serial) {
    hub.remoteAcked(serial);
}

void XmppAccount::streamClosed(int serial, const std::string& why) {
    hub.remoteStreamClosed(serial, why);
}

void XmppAccount::peerInUse(const std::string& full) {
    // Keeps a peer's full JID under ping's watch while it has streams, so that ping's verdict can
    // end them through the constructor's callback.
    ping.watch(full);
}

void XmppAccount::peerUnused(const std::string& full) {
    ping.unwatch(full);
}
