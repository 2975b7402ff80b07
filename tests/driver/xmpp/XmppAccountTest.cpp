// The driver's contract over XMPP, with no server: a scripted peer feeds the
// account the stanzas a server would deliver, and the test reads what the
// account sent back and what the hub told its clients. Time is a manual
// clock, so liveness is ticked by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strophe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/ScratchDirectory.h"
#include "driver/hub/DriverHub.h"
#include "driver/seal/EndToEndSealFactory.h"
#include "driver/seal/PlainStreamSeal.h"
#include "driver/xmpp/XmppAccount.h"
#include "driver/xmpp/XmppAddressLookup.h"
#include "driver/xmpp/XmppText.h"
#include "driver/xmpp/XmppWritePacking.h"
#include "platform/PollEventLoop.h"

namespace {

using Texts = std::vector<std::string>;

// Records, per session, what the hub tells each client: attaches as "ATTACH <code>" and every
// other text verbatim. take() swaps the list out, so each call returns only what arrived for that
// session since the previous call.
class RecordingOutbox final : public DriverOutbox {
public:
    void sendAttach(SessionId session, int code) override {
        texts[session].push_back("ATTACH " + std::to_string(code));
    }
    void sendText(SessionId session, const std::string& text) override {
        texts[session].push_back(text);
    }
    void dropSession(SessionId) override {}
    Texts take(SessionId session) {
        Texts out;
        out.swap(texts[session]);
        return out;
    }
    std::map<SessionId, Texts> texts;
};

// Stands in for the XMPP connection: sent stanzas and drop reasons are only recorded, and
// progress() reports whatever the test put in moved. The traffic test uses moved to make bytes
// appear to move without a socket.
class RecordingWire final : public XmppWire {
public:
    void send(const std::string& xml) override { sent.push_back(xml); }
    void drop(const std::string& why) override { drops.push_back(why); }
    XmppWireProgress progress() const override { return moved; }
    Texts take() {
        Texts out;
        out.swap(sent);
        return out;
    }
    Texts sent;
    Texts drops;
    XmppWireProgress moved;  // what the test says the socket has moved
};

// A seal with a one-block handshake each way that marks what it seals, so a
// test sees that every block on the wire went through it, and that refuses
// to open a block without the mark.
class MarkingSeal final : public StreamSeal {
public:
    explicit MarkingSeal(bool initiator) : initiator(initiator) {}
    // Only the initiator emits a block at start. Both roles return kMore, so the responder waits
    // for the greeting and the initiator for the answer.
    Step start(std::vector<std::string>& out) override {
        if (initiator) {
            out.push_back("hello-from-initiator");
        }
        return Step::kMore;
    }
    // Completes on the one expected block for this role. Any other block, including a role's own
    // greeting sent back to it, fails with the reason stored for failure().
    Step receiveHandshake(std::string_view block, std::vector<std::string>& out) override {
        if (!initiator && block == "hello-from-initiator") {
            out.push_back("hello-from-responder");
            return Step::kDone;
        }
        if (initiator && block == "hello-from-responder") {
            return Step::kDone;
        }
        why = "unexpected handshake block";
        return Step::kFailed;
    }
    bool seal(std::string_view text, std::string& block) override {
        block = "SEALED:" + std::string(text);
        return true;
    }
    // A block shorter than the seven-character mark compares unequal after substr and is refused.
    // A valid block yields the text after the mark, so "SEALED:secret" opens to "secret".
    bool open(std::string_view block, std::string& text) override {
        if (block.substr(0, 7) != "SEALED:") {
            why = "no mark";
            return false;
        }
        text = std::string(block.substr(7));
        return true;
    }
    std::string failure() const override { return why; }

private:
    bool initiator;
    std::string why;
};

class MarkingSealFactory final : public StreamSealFactory {
public:
    // Records each context so tests can check the role, addresses, application and sid given for a
    // stream, then builds a MarkingSeal for the requested role.
    std::unique_ptr<StreamSeal> create(const StreamSealContext& context) override {
        contexts.push_back(context);
        return std::make_unique<MarkingSeal>(context.initiator);
    }
    std::vector<StreamSealContext> contexts;
};

const std::string kMe = "alice@a.test";
const std::string kMeFull = "alice@a.test/quillon-driver";
const std::string kBob = "bob@b.test";
const std::string kBobFull = "bob@b.test/quillon-driver";
const std::string kApp = "QuillonForFtp2000";

// The value of attribute name in the first element of xml that has it
// (found by hand: std::regex recurses per byte of a 87 KB block).
std::string attrOf(const std::string& xml, const std::string& name) {
    // Matches only single-quoted attributes preceded by a space and returns the first one in
    // document order; for example, id in "<iq type='set' id='x1'>" gives x1. A missing attribute
    // gives an empty string, and a missing closing quote gives the rest of xml.
    const std::string key = " " + name + "='";
    const size_t at = xml.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t begin = at + key.size();
    return xml.substr(begin, xml.find('\'', begin) - begin);
}

// Takes the text between the first <data ...> start tag and </data> and base64-decodes it, failing
// the current test on bad base64. No data element yields an empty string, the same as an empty
// payload.
std::string dataOf(const std::string& xml) {
    const size_t open = xml.find("<data ");
    if (open == std::string::npos) {
        return "";
    }
    const size_t begin = xml.find('>', open) + 1;
    const size_t end = xml.find("</data>", begin);
    std::string bytes;
    EXPECT_TRUE(xmpptext::unbase64(xml.substr(begin, end - begin), bytes)) << xml.substr(0, 200);
    return bytes;
}

bool contains(const Texts& texts, const std::string& what) {
    for (const std::string& t : texts) {
        if (t.find(what) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string joinedTexts(const Texts& texts) {
    std::string out;
    for (const std::string& t : texts) {
        out += t + "\n";
    }
    return out;
}

class XmppAccountTest : public ::testing::Test {
protected:
    // The libstrophe context exists only to parse the stanzas feed() builds. alice is added to the
    // hub before any XmppAccount exists, and the default account uses plain seals, which leave IBB
    // payloads as written, so dataOf reads the client's text directly.
    void SetUp() override {
        ctx = xmpp_ctx_new(nullptr, nullptr);
        hub.setLogSink([this](const std::string& line) { logs.push_back(line); });
        DriverHub::AccountSettings settings;
        settings.handle = kMe;
        std::string error;
        ASSERT_TRUE(hub.addAccount(settings, error)) << error;
        useSeals(plain);
    }
    void TearDown() override {
        account.reset();
        xmpp_ctx_free(ctx);
    }

    // Destroys any earlier account before building the new one, then points the hub's alice at it.
    // A row that calls this again starts with no roster, resources or streams. bob and carol are
    // the configured contacts that every listing shows.
    void useSeals(StreamSealFactory& factory) {
        account.reset();
        XmppAccount::Settings settings{kMe, {kBob, "carol@b.test"}, "ONLINE"};
        account = std::make_unique<XmppAccount>(loop, hub, wire, factory, settings,
                                                [this](const std::string& l) { logs.push_back(l); });
        hub.setRemote(kMe, account.get());
    }

    // Parses xml into a stanza and hands it to the account as if the server had delivered it. A
    // string libstrophe cannot parse fails the test, and the account receives nothing.
    void feed(const std::string& xml) {
        xmpp_stanza_t* stanza = xmpp_stanza_new_from_string(ctx, xml.c_str());
        ASSERT_NE(stanza, nullptr) << xml;
        account->onStanza(stanza);
        xmpp_stanza_release(stanza);
    }

    // Turns the loop so deferred work (due kDeferMs later) and due timers run.
    void settle() {
        // The clock moves first so work deferred by kDeferMs is due. The loop then runs at most 20
        // turns and stops as soon as a turn reports nothing done.
        clock.advance(XmppAccount::kDeferMs);
        for (int i = 0; i < 20 && loop.runOnce(0) > 0; ++i) {
        }
    }
    // The net movement is exactly ms: ms - kDeferMs here plus kDeferMs in settle. So
    // advance(kPingTickMs) moves the clock by one ping tick.
    void advance(int ms) {
        clock.advance(ms - XmppAccount::kDeferMs);
        settle();
    }

    // A client attached to alice, with application kApp registered.
    DriverHub::SessionId attachClient() {
        const DriverHub::SessionId id = hub.openSession(kMe);
        hub.discover(id);
        hub.handleCommand(id, "CREATE APPLICATION " + kApp);
        wire.take();  // the presence with the new capabilities
        return id;
    }

    // Signs in with bob mutual and online, advertising kApp through caps.
    void signInWithBob(const std::string& bobSubscription = "both") {
        // The roster request is the first stanza after sign-in. Answering it with its own id puts
        // bob in the roster with the given subscription, and whatever the account sends in reply
        // is discarded.
        account->onSignedIn(kMeFull);
        const Texts out = wire.take();
        ASSERT_FALSE(out.empty());
        const std::string id = attrOf(out[0], "id");
        feed("<iq type='result' id='" + id + "'><query xmlns='jabber:iq:roster'><item jid='" +
             kBob + "' subscription='" + bobSubscription + "'/></query></iq>");
        wire.take();
        bobAdvertises({kApp});
    }

    // bob's resource announces caps for these applications and answers the
    // disco#info query that follows (if any).
    void bobAdvertises(const std::vector<std::string>& apps, const std::string& full = kBobFull,
                       const std::vector<std::string>& extra = {}) {
        // The four base features, extra, and one percent-encoded feature per application are
        // hashed with capsVer in exactly the order they are later listed in the disco#info answer,
        // so the hash matches what the account is told.
        std::vector<std::string> features = {"http://jabber.org/protocol/caps",
                                             "http://jabber.org/protocol/disco#info",
                                             "http://jabber.org/protocol/ibb", "urn:xmpp:ping"};
        features.insert(features.end(), extra.begin(), extra.end());
        for (const std::string& app : apps) {
            features.push_back(XmppAccount::kFeaturePrefix + xmpptext::percentEncoded(app));
        }
        const std::string ver = xmpptext::capsVer("client", "bot", "quillon-driver", features);
        feed("<presence from='" + full +
             "'><c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='urn:quillon:driver' "
             "ver='" + ver + "'/></presence>");
        // The account asks only about hashes it does not know. When the hash is already cached, no
        // disco#info query appears and nothing is answered.
        for (const std::string& xml : wire.take()) {
            if (xml.find("disco#info") == std::string::npos) {
                continue;
            }
            std::string reply = "<iq type='result' from='" + full + "' id='" + attrOf(xml, "id") +
                                "'><query xmlns='http://jabber.org/protocol/disco#info'>"
                                "<identity category='client' type='bot' name='quillon-driver'/>";
            for (const std::string& f : features) {
                reply += "<feature var='" + f + "'/>";
            }
            feed(reply + "</query></iq>");
        }
    }

    // Opens a stream from the client to bob and lets bob's driver accept it.
    std::string openToBob(DriverHub::SessionId id) {
        // The CONNECT must produce exactly one IBB open addressed to bob's full JID. A result with
        // the open's id accepts it, and the returned sid names the stream in later data and close
        // stanzas.
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT " + kBob);
        const Texts out = wire.take();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) {
            return "";
        }
        EXPECT_NE(out[0].find("<open xmlns='http://jabber.org/protocol/ibb'"), std::string::npos);
        EXPECT_EQ(attrOf(out[0], "to"), kBobFull);
        feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[0], "id") + "'/>");
        return attrOf(out[0], "sid");
    }

    // Builds an IBB data set from bob to alice. seq counts from 0 per stream, and handshake blocks
    // take numbers from the same sequence, as the marking-seal test shows.
    std::string dataIq(const std::string& sid, int seq, const std::string& bytes,
                       const std::string& id) {
        return "<iq type='set' from='" + kBobFull + "' to='" + kMeFull + "' id='" + id +
               "'><data xmlns='http://jabber.org/protocol/ibb' seq='" + std::to_string(seq) +
               "' sid='" + sid + "'>" + xmpptext::base64(bytes) + "</data></iq>";
    }

    // An incoming IBB open for app, with block-size and stanza='iq' fixed. id defaults to o1,
    // which tests look for in the account's result or error.
    std::string openIq(const std::string& from, const std::string& sid, const std::string& app,
                       const std::string& id = "o1") {
        return "<iq type='set' from='" + from + "' id='" + id +
               "'><open xmlns='http://jabber.org/protocol/ibb' block-size='65535' sid='" + sid +
               "' stanza='iq'><application xmlns='urn:quillon:stream'>" +
               xmpptext::percentEncoded(app) + "</application></open></iq>";
    }

    // The manual clock starts at 1000 and moves only through settle and advance. Declaration order
    // puts clock, loop and outbox before the hub that uses them, and the account, built in SetUp,
    // receives loop, hub, wire and a seal factory declared before it.
    platform::ManualClock clock{1000};
    platform::PollEventLoop loop{clock};
    RecordingOutbox outbox;
    DriverHub hub{loop, outbox};
    RecordingWire wire;
    PlainStreamSealFactory plain;
    std::unique_ptr<XmppAccount> account;
    xmpp_ctx_t* ctx = nullptr;
    Texts logs;
};

TEST_F(XmppAccountTest, NotAvailableUntilSignedInThenAttachedWithTheConfiguredContacts) {
    const DriverHub::SessionId id = hub.openSession(kMe);
    hub.discover(id);
    // Before sign-in the account is not available, and discover answers with code 3.
    EXPECT_EQ(outbox.take(id), (Texts{"ATTACH 3"}));

    account->onSignedIn(kMeFull);
    Texts out = wire.take();
    ASSERT_EQ(out.size(), 2u) << "the roster, and the server's items (its bytestream proxy)";
    EXPECT_NE(out[0].find("<query xmlns='jabber:iq:roster'/>"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("<query xmlns='http://jabber.org/protocol/disco#items'/>"),
              std::string::npos) << out[1];
    EXPECT_TRUE(outbox.take(id).empty()) << "attached before the roster arrived";

    // bob mutual; carol (configured) only "to"; dave in the roster, not configured.
    feed("<iq type='result' id='" + attrOf(out[0], "id") +
         "'><query xmlns='jabber:iq:roster'>"
         "<item jid='bob@b.test' subscription='both'/>"
         "<item jid='carol@b.test' subscription='to'/>"
         "<item jid='dave@b.test' subscription='from'/></query></iq>");
    out = wire.take();
    // carol: approved ahead of time, not asked again; bob: nothing to do.
    EXPECT_TRUE(contains(out, "<presence to='carol@b.test' type='subscribed'/>"))
        << joinedTexts(out);
    EXPECT_FALSE(contains(out, "to='carol@b.test' type='subscribe'/>")) << joinedTexts(out);
    EXPECT_FALSE(contains(out, "to='bob@b.test'")) << joinedTexts(out);
    EXPECT_FALSE(contains(out, "dave@b.test")) << joinedTexts(out);
    EXPECT_TRUE(contains(out, "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1'"))
        << joinedTexts(out);

    // The configured contacts are listed whether or not the subscription is
    // mutual yet, so the gateway selects its peer from the first list.
    EXPECT_EQ(outbox.take(id), (Texts{"ATTACH 0"}));
    hub.handleCommand(id, "SEARCH FRIENDS");
    hub.handleCommand(id, "GET USER bob@b.test ONLINESTATUS");
    hub.handleCommand(id, "GET USER carol@b.test ONLINESTATUS");
    hub.handleCommand(id, "GET USER dave@b.test ONLINESTATUS");
    // Only bob and carol, the configured contacts, are listed. Nobody has sent presence yet, so
    // both are OFFLINE, while dave, who is not configured, is UNKNOWN even though the roster names
    // him.
    EXPECT_EQ(
        outbox.take(id),
        (Texts{"USERS bob@b.test, carol@b.test", "USER bob@b.test ONLINESTATUS OFFLINE",
               "USER carol@b.test ONLINESTATUS OFFLINE", "USER dave@b.test ONLINESTATUS UNKNOWN"}));
}

TEST_F(XmppAccountTest, FreshServerListsTheConfiguredContactsBeforeAnySubscription) {
    const DriverHub::SessionId id = hub.openSession(kMe);
    hub.discover(id);
    account->onSignedIn(kMeFull);
    const std::string rosterId = attrOf(wire.take()[0], "id");
    // An empty roster result: the listing comes from the configuration alone.
    feed("<iq type='result' id='" + rosterId + "'><query xmlns='jabber:iq:roster'/></iq>");
    wire.take();
    outbox.take(id);
    hub.handleCommand(id, "SEARCH FRIENDS");
    EXPECT_EQ(outbox.take(id), (Texts{"USERS bob@b.test, carol@b.test"}));

    // bob's resource is online before the subscription is mutual: still offline,
    // and no stream can be opened to him.
    feed(
        "<iq type='set' id='p1'><query xmlns='jabber:iq:roster'><item jid='bob@b.test' "
        "subscription='to'/></query></iq>");
    bobAdvertises({kApp});
    hub.handleCommand(id, "CREATE APPLICATION " + kApp);
    wire.take();
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    // CREATE is echoed, and CONNECTABLE lists nobody, because a one-way subscription hides bob's
    // advertised kApp.
    EXPECT_EQ(outbox.take(id),
              (Texts{"CREATE APPLICATION " + kApp, "APPLICATION " + kApp + " CONNECTABLE"}));

    // Mutual now: his presence follows, with no second listing of him.
    feed(
        "<iq type='set' id='p2'><query xmlns='jabber:iq:roster'><item jid='bob@b.test' "
        "subscription='both'/></query></iq>");
    wire.take();
    // Becoming mutual reports bob's status from the presence already held, with no second USERS
    // line, since he was listed from the start.
    const Texts told = outbox.take(id);
    EXPECT_EQ(told, (Texts{"USER bob@b.test ONLINESTATUS ONLINE"})) << joinedTexts(told);
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " CONNECTABLE " + kBob}));

    // No longer mutual: offline again, still listed.
    feed(
        "<iq type='set' id='p3'><query xmlns='jabber:iq:roster'><item jid='bob@b.test' "
        "subscription='from'/></query></iq>");
    wire.take();
    hub.handleCommand(id, "SEARCH FRIENDS");
    EXPECT_EQ(outbox.take(id),
              (Texts{"USER bob@b.test ONLINESTATUS OFFLINE", "USERS bob@b.test, carol@b.test"}));
}

TEST_F(XmppAccountTest, ConfiguredContactsAreSubscribedToAndApproved) {
    account->onSignedIn(kMeFull);
    const std::string id = attrOf(wire.take()[0], "id");
    feed("<iq type='result' id='" + id + "'><query xmlns='jabber:iq:roster'/></iq>");
    // With an empty roster, both configured contacts get a subscription request and a
    // pre-approval.
    const Texts out = wire.take();
    for (const std::string& contact : {kBob, std::string("carol@b.test")}) {
        EXPECT_TRUE(contains(out, "<presence to='" + contact + "' type='subscribe'/>")) << contact;
        EXPECT_TRUE(contains(out, "<presence to='" + contact + "' type='subscribed'/>")) << contact;
    }
    // A contact's request is approved; a stranger's is left unanswered and logged once.
    feed("<presence from='carol@b.test' type='subscribe'/>");
    EXPECT_TRUE(contains(wire.take(), "<presence to='carol@b.test' type='subscribed'/>"));
    // The bare and full JID of the same stranger count as one: two requests, one log line, and no
    // stanza sent.
    feed("<presence from='mallory@evil.test' type='subscribe'/>");
    feed("<presence from='mallory@evil.test/x' type='subscribe'/>");
    EXPECT_TRUE(wire.take().empty());
    int logged = 0;
    for (const std::string& line : logs) {
        logged += line.find("mallory@evil.test left unanswered") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(logged, 1);
}

TEST_F(XmppAccountTest, RosterPushesAddAndRemoveContacts) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    hub.handleCommand(id, "SEARCH FRIENDS");
    EXPECT_EQ(outbox.take(id), (Texts{"USERS bob@b.test, carol@b.test"}));

    // dave is not configured: he joins the list once the subscription is mutual.
    feed(
        "<iq type='set' id='push1'><query xmlns='jabber:iq:roster'><item jid='dave@b.test' "
        "subscription='both'/></query></iq>");
    // A roster push is acknowledged with a result carrying the push's id.
    EXPECT_TRUE(contains(wire.take(), "<iq type='result' id='push1'"));
    Texts told = outbox.take(id);
    EXPECT_TRUE(contains(told, "USER dave@b.test BUDDYSTATUS 3")) << joinedTexts(told);
    feed("<presence from='dave@b.test/x'/>");
    told = outbox.take(id);
    EXPECT_TRUE(contains(told, "USER dave@b.test ONLINESTATUS ONLINE")) << joinedTexts(told);

    // A push from anyone but the server (or the account itself) is refused.
    feed("<iq type='set' id='push2' from='mallory@evil.test/x'><query xmlns='jabber:iq:roster'>"
         "<item jid='mallory@evil.test' subscription='both'/></query></iq>");
    EXPECT_TRUE(contains(wire.take(), "forbidden"));

    // Removed: dave leaves the list; bob, configured, stays, offline.
    feed(
        "<iq type='set' id='push3'><query xmlns='jabber:iq:roster'><item jid='dave@b.test' "
        "subscription='remove'/><item jid='bob@b.test' subscription='remove'/></query></iq>");
    hub.handleCommand(id, "SEARCH FRIENDS");
    hub.handleCommand(id, "GET USER bob@b.test ONLINESTATUS");
    told = outbox.take(id);
    ASSERT_GE(told.size(), 2u);
    // The assertions index from the end, so status lines the removal reported before the two
    // queries do not matter.
    EXPECT_EQ(told[told.size() - 2], "USERS bob@b.test, carol@b.test");
    EXPECT_EQ(told.back(), "USER bob@b.test ONLINESTATUS OFFLINE");
}

struct ShowRow {
    const char* presence;  // what bob's resource sends, inside <presence from=...>
    const char* status;
};

TEST_F(XmppAccountTest, PresenceBecomesOnlineStatus) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    // Each row replaces the presence of bob's single resource. A missing <show> and "chat" both
    // count as ONLINE, and xa maps to NA.
    const ShowRow rows[] = {
        {"<show>away</show>", "AWAY"}, {"<show>xa</show>", "NA"},
        {"<show>dnd</show>", "DND"},   {"", "ONLINE"},
        {"<show>chat</show>", "ONLINE"},
    };
    for (const ShowRow& row : rows) {
        feed("<presence from='" + kBobFull + "'>" + row.presence + "</presence>");
        hub.handleCommand(id, "GET USER bob@b.test ONLINESTATUS");
        const Texts told = outbox.take(id);
        ASSERT_FALSE(told.empty()) << row.presence;
        EXPECT_EQ(told.back(), std::string("USER bob@b.test ONLINESTATUS ") + row.status)
            << "presence " << row.presence;
    }
    // Two resources: the more available one counts; the last one leaving is OFFLINE.
    feed("<presence from='bob@b.test/phone'><show>dnd</show></presence>");
    feed("<presence from='" + kBobFull + "'><show>away</show></presence>");
    outbox.take(id);
    hub.handleCommand(id, "GET USER bob@b.test ONLINESTATUS");
    // phone is dnd and the main resource is away, and AWAY is reported, so away ranks as more
    // available than dnd.
    EXPECT_EQ(outbox.take(id), (Texts{"USER bob@b.test ONLINESTATUS AWAY"}));
    feed("<presence from='" + kBobFull + "' type='unavailable'/>");
    feed("<presence from='bob@b.test/phone' type='unavailable'/>");
    // Each departure reports at once: DND while only phone remains, OFFLINE when it leaves too.
    EXPECT_EQ(outbox.take(id), (Texts{"USER bob@b.test ONLINESTATUS DND",
                                      "USER bob@b.test ONLINESTATUS OFFLINE"}));
}

TEST_F(XmppAccountTest, ApplicationsAreAdvertisedAsFeaturesThroughCaps) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    // A name with XML special characters; it travels percent-encoded in the feature, as
    // odd%3C%26%3Ename.
    hub.handleCommand(id, "CREATE APPLICATION odd<&>name");
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), 1u) << "one new presence with the new hash";
    const std::string ver = attrOf(out[0], "ver");
    EXPECT_EQ(ver, account->capsVer());
    // The expected list is the account's own feature set: bytestreams and hex-as-bytes plus one
    // application feature per registered name, kApp from attachClient and the new one.
    const std::string expected = xmpptext::capsVer(
        "client", "bot", "quillon-driver",
        {"http://jabber.org/protocol/bytestreams", "http://jabber.org/protocol/caps",
         "http://jabber.org/protocol/disco#info", "http://jabber.org/protocol/ibb",
         "urn:quillon:stream:hex-as-bytes", "urn:xmpp:ping",
         "urn:quillon:application:QuillonForFtp2000", "urn:quillon:application:odd%3C%26%3Ename"});
    EXPECT_EQ(ver, expected);

    // A disco#info query naming node#ver is answered with the features behind that ver, and the
    // reply echoes the node.
    feed("<iq type='get' from='" + kBobFull + "' id='d1'><query "
         "xmlns='http://jabber.org/protocol/disco#info' node='urn:quillon:driver#" + ver +
         "'/></iq>");
    const Texts reply = wire.take();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_NE(reply[0].find("<feature var='urn:quillon:application:odd%3C%26%3Ename'/>"),
              std::string::npos) << reply[0];
    EXPECT_NE(reply[0].find("node='urn:quillon:driver#" + ver + "'"), std::string::npos);
    // A stale hash is not answered with today's features.
    feed("<iq type='get' from='" + kBobFull + "' id='d2'><query "
         "xmlns='http://jabber.org/protocol/disco#info' node='urn:quillon:driver#old'/></iq>");
    EXPECT_TRUE(contains(wire.take(), "item-not-found"));

    // Deleting the application withdraws the feature.
    hub.handleCommand(id, "DELETE APPLICATION odd<&>name");
    // Deleting the application recomputes the hash over the list without it, and a presence
    // carrying the new hash is sent.
    EXPECT_EQ(attrOf(wire.take().at(0), "ver"), xmpptext::capsVer(
        "client", "bot", "quillon-driver",
        {"http://jabber.org/protocol/bytestreams", "http://jabber.org/protocol/caps",
         "http://jabber.org/protocol/disco#info", "http://jabber.org/protocol/ibb",
         "urn:quillon:stream:hex-as-bytes", "urn:xmpp:ping",
         "urn:quillon:application:QuillonForFtp2000"}));
}

TEST_F(XmppAccountTest, ConnectableListsOnlineMutualContactsAdvertisingTheApplication) {
    account->onSignedIn(kMeFull);
    // carol is in the roster one-way only, so her advertised kApp does not make her connectable.
    feed("<iq type='result' id='" + attrOf(wire.take()[0], "id") +
         "'><query xmlns='jabber:iq:roster'><item jid='bob@b.test' subscription='both'/>"
         "<item jid='carol@b.test' subscription='from'/></query></iq>");
    const DriverHub::SessionId id = attachClient();
    wire.take();
    outbox.take(id);
    // carol advertises it but is not mutual; bob advertises something else first.
    bobAdvertises({kApp}, "carol@b.test/quillon-driver");
    bobAdvertises({"Other"});
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " CONNECTABLE");
    bobAdvertises({kApp});
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " CONNECTABLE bob@b.test");

    // Another resource with the same hash is known from the cache: no query.
    const std::string ver = attrOf(
        "x ver='" + xmpptext::capsVer("client", "bot", "quillon-driver",
                                     {"http://jabber.org/protocol/caps",
                                      "http://jabber.org/protocol/disco#info",
                                      "http://jabber.org/protocol/ibb", "urn:xmpp:ping",
                                      "urn:quillon:application:" + kApp}) + "'",
        "ver");
    // The hash covers exactly the features bobAdvertises({kApp}) hashed for bob's first resource,
    // so the laptop's presence is resolved from the cache.
    feed("<presence from='bob@b.test/laptop'><c xmlns='http://jabber.org/protocol/caps' "
         "hash='sha-1' node='urn:quillon:driver' ver='" + ver + "'/></presence>");
    EXPECT_TRUE(wire.take().empty()) << "asked again for a cached hash";

    // A result that does not match its hash is not cached for others.
    feed("<presence from='bob@b.test/liar'><c xmlns='http://jabber.org/protocol/caps' "
         "hash='sha-1' node='n' ver='bogus='/></presence>");
    // "bogus=" does not match the features the liar returns. Its answer therefore counts for that
    // resource only, and a second resource with the same hash is asked again.
    Texts asked = wire.take();
    ASSERT_EQ(asked.size(), 1u);
    feed("<iq type='result' from='bob@b.test/liar' id='" + attrOf(asked[0], "id") +
         "'><query xmlns='http://jabber.org/protocol/disco#info'><identity category='client' "
         "type='bot' name='x'/><feature var='urn:quillon:application:" + kApp +
         "'/></query></iq>");
    feed("<presence from='bob@b.test/second'><c xmlns='http://jabber.org/protocol/caps' "
         "hash='sha-1' node='n' ver='bogus='/></presence>");
    EXPECT_EQ(wire.take().size(), 1u) << "an unverified hash was cached";

    // Presence from outside the roster is not looked into.
    feed("<presence from='stranger@x.test/r'><c xmlns='http://jabber.org/protocol/caps' "
         "hash='sha-1' node='n' ver='other='/></presence>");
    EXPECT_TRUE(wire.take().empty()) << "asked a stranger for its features";

    // Offline: not connectable.
    for (const char* r : {"quillon-driver", "laptop", "liar", "second"}) {
        feed(std::string("<presence from='bob@b.test/") + r + "' type='unavailable'/>");
    }
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " CONNECTABLE");
}

TEST_F(XmppAccountTest, WritesGoOutInOrderAndSendingClearsWithTheAcknowledgements) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    // An unknown contact is refused with ERROR 547, and no stanza is sent.
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT nobody@b.test");
    EXPECT_EQ(outbox.take(id).back().substr(0, 9), "ERROR 547");
    outbox.take(id);
    const std::string sid = openToBob(id);
    Texts told = outbox.take(id);
    // The echo, CONNECTING, and the STREAMS list with bob:1, in that order, once the open is
    // acknowledged.
    EXPECT_EQ(told, (Texts{"ALTER APPLICATION " + kApp + " CONNECT " + kBob,
                           "APPLICATION " + kApp + " CONNECTING " + kBob,
                           "APPLICATION " + kApp + " STREAMS " + kBob + ":1"}));

    // Control and high bytes, every XML special character, and a 65535-byte write must all cross
    // unchanged through base64.
    const std::string binary("a\x01\xff<&'\"b", 9);
    const Texts writes = {"one", binary, std::string(65535, 'z')};
    for (const std::string& text : writes) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 " + text);
    }
    told = outbox.take(id);
    EXPECT_EQ(told.back(), "APPLICATION " + kApp + " SENDING") << "within the send window";
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), 3u);
    // Each write becomes one IBB data stanza on the opened sid, addressed to bob's full JID, with
    // seq counting from 0.
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(attrOf(out[i], "seq"), std::to_string(i));
        EXPECT_EQ(attrOf(out[i], "sid"), sid);
        EXPECT_EQ(attrOf(out[i], "to"), kBobFull);
        EXPECT_EQ(dataOf(out[i]), writes[i]) << "block " << i;
    }
    // An answer from someone else does not count.
    feed("<iq type='result' from='mallory@evil.test/x' id='" + attrOf(out[0], "id") + "'/>");
    EXPECT_TRUE(outbox.take(id).empty());
    // Three writes stay below the send window, so every acknowledgement also reports SENDING with
    // no stream listed.
    for (size_t i = 0; i < out.size(); ++i) {
        feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[i], "id") + "'/>");
        EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " SENDING"})) << "after ack " << i;
    }
}

TEST_F(XmppAccountTest, SendingListsTheStreamWhileItsWindowIsFull) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    openToBob(id);
    outbox.take(id);
    const size_t window = DriverHub::kRemoteSendWindowWrites;
    Texts sending;
    // With a window of W, write i keeps SENDING empty while i + 1 < W. From the W-th write on,
    // bob:1 is listed with 3 bytes per outstanding "abc": 3W after the W-th write and 3W + 3 after
    // the extra one.
    for (size_t i = 0; i < window + 1; ++i) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 abc");
        sending.push_back(outbox.take(id).back());
    }
    for (size_t i = 0; i < window + 1; ++i) {
        const std::string expected =
            i + 1 < window ? "APPLICATION " + kApp + " SENDING"
                           : "APPLICATION " + kApp + " SENDING " + kBob + ":1=" +
                                 std::to_string(3 * (i + 1));
        EXPECT_EQ(sending[i], expected) << "after write " << i;
    }
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), window + 1);
    // Acknowledgements take it back below the window: listed, listed, then clear.
    const Texts afterAcks = {"APPLICATION " + kApp + " SENDING " + kBob + ":1=" +
                                 std::to_string(3 * window),
                             "APPLICATION " + kApp + " SENDING"};
    // The first acknowledgement leaves W writes outstanding, still a full window listed at 3W
    // bytes. The second leaves W - 1 and clears the list.
    for (size_t i = 0; i < afterAcks.size(); ++i) {
        feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[i], "id") + "'/>");
        EXPECT_EQ(outbox.take(id), (Texts{afterAcks[i]})) << "after ack " << i;
    }
}

TEST_F(XmppAccountTest, TheWriterMayHaveAWindowOfUnacknowledgedWritesAndNoMore) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    openToBob(id);
    outbox.take(id);
    // kMaxQueuedMessages writes all go out unacknowledged at once. The next write is refused with
    // 552 and sends nothing.
    for (size_t i = 0; i < DriverHub::kMaxQueuedMessages; ++i) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 w" +
                                  std::to_string(i));
    }
    Texts out = wire.take();
    EXPECT_EQ(out.size(), DriverHub::kMaxQueuedMessages) << "every write in flight at once";
    outbox.take(id);
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 over");
    EXPECT_EQ(outbox.take(id), (Texts{"ERROR 552 ALTER APPLICATION WRITE: stream buffer full"}));
    EXPECT_TRUE(wire.take().empty());
    // One acknowledgement frees one slot. The next write gets seq kMaxQueuedMessages, since seq
    // counts from 0 and the refused write used no number.
    feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[0], "id") + "'/>");
    outbox.take(id);
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 next");
    EXPECT_EQ(outbox.take(id).front(), "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1");
    EXPECT_EQ(attrOf(wire.take().at(0), "seq"), std::to_string(DriverHub::kMaxQueuedMessages));
}

TEST_F(XmppAccountTest, HexWritesCrossAsTheirBytesWhenBothEndsAgree) {
    signInWithBob();
    // bob advertises the packing feature, so the open offers packing='hex-as-bytes'.
    bobAdvertises({kApp}, kBobFull, {xmppwritepacking::kFeature});
    const DriverHub::SessionId id = attachClient();
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT " + kBob);
    const Texts open = wire.take();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NE(open[0].find("<application xmlns='urn:quillon:stream' packing='hex-as-bytes'>"),
              std::string::npos)
        << open[0];
    feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(open[0], "id") + "'/>");
    const std::string sid = attrOf(open[0], "sid");
    outbox.take(id);

    // Only lowercase hex of even length goes as bytes: "00ff10ab7e" becomes tag 'b' plus five
    // bytes. "00FF" (uppercase), "abc" (odd length) and "not hex" go as tag 't' plus the text.
    const std::string hex = "00ff10ab7e";
    const Texts writes = {hex, "00FF", "abc", "not hex"};
    const std::vector<std::string> payloads = {std::string("b\x00\xff\x10\xab\x7e", 6),
                                               "t00FF", "tabc", "tnot hex"};
    for (const std::string& text : writes) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 " + text);
    }
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), writes.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(dataOf(out[i]), payloads[i]) << writes[i];
    }

    // bob's packed blocks are read as the texts he wrote.
    for (size_t i = 0; i < payloads.size(); ++i) {
        // bob's packed payloads unpack to the texts he wrote, so the 'b' payload is read back as
        // the lowercase hex string.
        feed(dataIq(sid, static_cast<int>(i), payloads[i], "d" + std::to_string(i)));
    }
    outbox.take(id);
    for (const std::string& text : writes) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " READ " + kBob + ":1");
        EXPECT_EQ(outbox.take(id).front(),
                  "ALTER APPLICATION " + kApp + " READ " + kBob + ":1 " + text);
    }
    // A payload that no packing made ends the stream.
    feed(dataIq(sid, static_cast<int>(payloads.size()), "xwhat", "bad"));
    // Tag 'x' is neither 'b' nor 't', so the block does not unpack, the stream ends, and the
    // reason is logged.
    EXPECT_EQ(hub.streamCount(), 0u);
    EXPECT_TRUE(contains(logs, "a block did not unpack"));
}

TEST_F(XmppAccountTest, AnOpenRequestMarkedPackedIsAnsweredInPackedBlocks) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    // Only the packing attribute on application marks the incoming open as packed. The account
    // then packs its own writes, so "0a0b" leaves as 'b' followed by the bytes 0x0a and 0x0b.
    std::string request = openIq(kBobFull, "s1", kApp);
    request.replace(request.find("<application xmlns='urn:quillon:stream'>"),
                    std::string("<application xmlns='urn:quillon:stream'>").size(),
                    "<application xmlns='urn:quillon:stream' packing='hex-as-bytes'>");
    feed(request);
    wire.take();
    outbox.take(id);
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 0a0b");
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dataOf(out[0]), std::string("b\x0a\x0b", 3));
}

TEST_F(XmppAccountTest, AcceptedStreamDeliversInOrderAndHoldsAcksWhileTheInboxIsFull) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    feed(openIq(kBobFull, "s1", kApp));
    // The open is accepted with a bare result to bob's full JID, and the stream is announced at
    // once.
    EXPECT_EQ(wire.take(), (Texts{"<iq type='result' id='o1' to='" + kBobFull + "'/>"}));
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " STREAMS " + kBob + ":1"}));

    // Two blocks beyond the inbox: the first kMaxQueuedMessages are acknowledged, and the last two
    // are held without an answer.
    for (size_t i = 0; i < DriverHub::kMaxQueuedMessages + 2; ++i) {
        feed(dataIq("s1", static_cast<int>(i), "m" + std::to_string(i), "d" + std::to_string(i)));
    }
    Texts acks = wire.take();
    EXPECT_EQ(acks.size(), DriverHub::kMaxQueuedMessages) << "acknowledged past the inbox";
    EXPECT_EQ(attrOf(acks.back(), "id"), "d" + std::to_string(DriverHub::kMaxQueuedMessages - 1));
    outbox.take(id);

    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " READ " + kBob + ":1");
    EXPECT_EQ(outbox.take(id).front(), "ALTER APPLICATION " + kApp + " READ " + kBob + ":1 m0");
    settle();
    acks = wire.take();
    ASSERT_EQ(acks.size(), 1u) << "one read makes room for one held block";
    // These values hold with kMaxQueuedMessages at 64. After m0 is read, d64 is taken in, and the
    // inbox holds m1 to m64: nine two-byte and fifty-five three-byte texts, 18 + 165 = 183 bytes,
    // which RECEIVED reports.
    EXPECT_EQ(attrOf(acks[0], "id"), "d64");
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " RECEIVED " + kBob + ":1=183"}));
    // Everything comes out in the order written.
    for (size_t i = 1; i < DriverHub::kMaxQueuedMessages + 2; ++i) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " READ " + kBob + ":1");
        EXPECT_EQ(outbox.take(id).front(),
                  "ALTER APPLICATION " + kApp + " READ " + kBob + ":1 m" + std::to_string(i));
        settle();
        outbox.take(id);
    }
    // Reading m1 made room for d65 in the loop's first pass. The wire was not taken inside the
    // loop, so that is the only acknowledgement collected.
    acks = wire.take();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(attrOf(acks[0], "id"), "d65");
}

TEST_F(XmppAccountTest, ABlockOutOfOrderOrMalformedEndsTheStream) {
    const struct {
        const char* what;
        int seq;
        const char* payload;  // raw element text; nullptr: base64 of "x"
    } rows[] = {{"skipped sequence", 1, nullptr}, {"not base64", 0, "!!!!"}};
    // The first row's block claims seq 1 where 0 is due. The second's "!!!!" replaces eA==, the
    // base64 of "x", and is not valid base64.
    int n = 0;
    signInWithBob();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row uses a new client and a new sid, s1 then s2, and closes the session at the end,
        // so the second row starts with no stream.
        const DriverHub::SessionId id = attachClient();
        outbox.take(id);
        const std::string sid = "s" + std::to_string(++n);
        feed(openIq(kBobFull, sid, kApp, "o" + sid));
        wire.take();
        outbox.take(id);
        std::string xml = dataIq(sid, row.seq, "x", "bad");
        if (row.payload != nullptr) {
            xml.replace(xml.find(">eA==<"), 6, std::string(">") + row.payload + "<");
        }
        feed(xml);
        const Texts out = wire.take();
        // The bad block is answered with an error carrying its id and an IBB close for its stream,
        // and the client's STREAMS list goes empty.
        EXPECT_TRUE(contains(out, "type='error' id='bad'")) << joinedTexts(out);
        EXPECT_TRUE(contains(out, "<close xmlns='http://jabber.org/protocol/ibb' sid='" + sid))
            << joinedTexts(out);
        EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " STREAMS"}));
        hub.closeSession(id);
        wire.take();
    }
}

struct RefusalRow {
    const char* what;
    const char* rosterSubscription;
    const char* application;
};

TEST_F(XmppAccountTest, StreamsAreRefusedUnlessFromAMutualContactForARegisteredApplication) {
    const RefusalRow rows[] = {
        {"contact only subscribed one way", "to", "QuillonForFtp2000"},
        {"application nobody registered", "both", "Unknown"},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh account per row, because the previous row ended by signing out.
        useSeals(plain);
        signInWithBob(row.rosterSubscription);
        const DriverHub::SessionId id = attachClient();
        outbox.take(id);
        feed(openIq(kBobFull, "s1", row.application));
        const Texts out = wire.take();
        ASSERT_EQ(out.size(), 1u);
        // The open is refused with not-acceptable and no stream is created, so the client hears
        // nothing.
        EXPECT_NE(out[0].find("type='error' id='o1'"), std::string::npos) << out[0];
        EXPECT_NE(out[0].find("not-acceptable"), std::string::npos) << out[0];
        EXPECT_TRUE(outbox.take(id).empty());
        EXPECT_EQ(hub.streamCount(), 0u);
        // Data for the refused stream finds nothing.
        feed(dataIq("s1", 0, "x", "d0"));
        EXPECT_TRUE(contains(wire.take(), "item-not-found"));
        hub.closeSession(id);
        account->onSignedOut("next row");
    }
    // A stranger (not in the roster at all) is refused too.
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    // mallory is not in the roster at all and is refused just like a one-way contact.
    feed(openIq("mallory@evil.test/x", "s9", kApp, "o9"));
    EXPECT_TRUE(contains(wire.take(), "not-acceptable"));
    EXPECT_EQ(hub.streamCount(), 0u);
    (void)id;
}

TEST_F(XmppAccountTest, ThePeerRefusingEndsTheOpeningStreamUnannounced) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT " + kBob);
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    outbox.take(id);
    // bob refuses the open. The stream that was opening is removed, the client sees an empty
    // STREAMS list, and a WRITE to bob:1 finds nothing (549).
    feed("<iq type='error' from='" + kBobFull + "' id='" + attrOf(out[0], "id") +
         "'><error type='cancel'><not-acceptable "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " STREAMS"}));
    EXPECT_EQ(hub.streamCount(), 0u);
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 x");
    EXPECT_EQ(outbox.take(id).back().substr(0, 9), "ERROR 549");
}

TEST_F(XmppAccountTest, HandshakeBlocksPassBeforeTheStreamIsAnnouncedAndEveryWriteIsSealed) {
    MarkingSealFactory marking;
    useSeals(marking);
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    const std::string sid = openToBob(id);
    // One seal per stream, created as the initiator by the time the open is acknowledged, and
    // given the bare JIDs, the application and the sid.
    ASSERT_EQ(marking.contexts.size(), 1u);
    EXPECT_TRUE(marking.contexts[0].initiator);
    EXPECT_EQ(marking.contexts[0].peerJid, kBob);
    EXPECT_EQ(marking.contexts[0].localJid, kMe);
    EXPECT_EQ(marking.contexts[0].application, kApp);
    EXPECT_EQ(marking.contexts[0].sid, sid);
    // After the open's acknowledgement, the only stanza is the initiator's greeting, carried as an
    // ordinary IBB data block with seq 0.
    Texts out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dataOf(out[0]), "hello-from-initiator");
    outbox.take(id);
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    outbox.take(id);
    // Not yet listed: a WRITE finds no stream.
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 early");
    EXPECT_EQ(outbox.take(id).back().substr(0, 9), "ERROR 549");

    // The responder's greeting completes the handshake. It is acknowledged like any data block,
    // and only then is bob:1 announced.
    feed(dataIq(sid, 0, "hello-from-responder", "h0"));
    EXPECT_EQ(attrOf(wire.take().at(0), "id"), "h0");
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " STREAMS " + kBob + ":1"}));

    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 secret");
    out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dataOf(out[0]), "SEALED:secret");
    // The greeting used seq 0, so the first sealed write is seq 1: handshake and data share one
    // sequence.
    EXPECT_EQ(attrOf(out[0], "seq"), "1");
    // The handshake block's ack does not touch SENDING; the write's does.
    outbox.take(id);
    feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[0], "id") + "'/>");
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " SENDING"}));

    feed(dataIq(sid, 1, "SEALED:reply", "d1"));
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " READ " + kBob + ":1");
    EXPECT_TRUE(contains(outbox.take(id), "READ " + kBob + ":1 reply"));
    // A block that does not open ends the stream.
    feed(dataIq(sid, 2, "forged", "d2"));
    out = wire.take();
    EXPECT_TRUE(contains(out, "type='error' id='d2'")) << joinedTexts(out);
    EXPECT_TRUE(contains(out, "<close xmlns='http://jabber.org/protocol/ibb'")) << joinedTexts(out);
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " STREAMS"}));
}

TEST_F(XmppAccountTest, AFailedHandshakeRefusesTheStreamBeforeItIsAnnounced) {
    MarkingSealFactory marking;
    useSeals(marking);
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    // bob opens as the initiator, so alice's seal is a responder that waits for the greeting and
    // announces nothing yet.
    feed(openIq(kBobFull, "s1", kApp));
    wire.take();
    EXPECT_TRUE(outbox.take(id).empty()) << "announced before the handshake";
    // A wrong greeting fails the handshake and the account closes s1. Nothing was announced, so
    // the client hears nothing.
    feed(dataIq("s1", 0, "not the greeting", "h0"));
    const Texts out = wire.take();
    EXPECT_TRUE(contains(out, "<close xmlns='http://jabber.org/protocol/ibb' sid='s1'"))
        << joinedTexts(out);
    EXPECT_TRUE(outbox.take(id).empty());
    EXPECT_EQ(hub.streamCount(), 0u);
}

// A peer's silence ends its streams only past kPeerSilenceMs, which a 15 s
// outage of its link (plus the time it takes to notice and resume) does not
// reach; while this side's own session is being resumed nobody is judged,
// and every peer's silence counts afresh from the resumption.
struct SilenceCase {
    const char* name;
    int interruptedMs;  // this side's own session lost for this long, from the start
    int endsAfterMs;    // the stream ends within two ticks after this
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class XmppAccountSilenceTest : public XmppAccountTest,
                               public ::testing::WithParamInterface<SilenceCase> {};

static_assert(XmppAccount::kPeerSilenceMs > 25000, "a 15 s outage must not end a stream");

TEST_P(XmppAccountSilenceTest, ASilentPeerLosesItsStreamsOnlyPastTheSilenceBound) {
    const SilenceCase& c = GetParam();
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    openToBob(id);
    outbox.take(id);
    wire.take();
    // The link goes down at time zero and comes back when elapsed equals interruptedMs. elapsed
    // grows in whole ticks, so interruptedMs must be a multiple of kPingTickMs for the resumption
    // to happen.
    if (c.interruptedMs > 0) {
        account->onInterrupted("link down");
    }
    int elapsed = 0;
    bool pinged = false;
    // Runs until the streams end, with a hard bound 5 s past the expected moment.
    while (elapsed < c.endsAfterMs + 5000 && hub.streamCount() != 0) {
        if (c.interruptedMs > 0 && elapsed == c.interruptedMs) {
            account->onResumed();
        }
        advance(XmppAccount::kPingTickMs);
        elapsed += XmppAccount::kPingTickMs;
        for (const std::string& xml : wire.take()) {
            pinged |= xml.find("<ping xmlns='urn:xmpp:ping'/>") != std::string::npos &&
                      attrOf(xml, "to") == kBobFull;
        }
    }
    // A ping to bob's full JID must have gone out, and the end must fall within the two ticks
    // after endsAfterMs.
    EXPECT_TRUE(pinged);
    EXPECT_GT(elapsed, c.endsAfterMs);
    EXPECT_LE(elapsed, c.endsAfterMs + 2 * XmppAccount::kPingTickMs);
    EXPECT_EQ(hub.streamCount(), 0u);
    EXPECT_TRUE(contains(outbox.take(id), "APPLICATION " + kApp + " STREAMS"));
}

// With the 15 s interruption, the peer's silence is counted from the resumption, so the end is
// expected kPeerSilenceMs after 15000, not after zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmppAccountSilenceTest,
    ::testing::Values(SilenceCase{"peer silent", 0, XmppAccount::kPeerSilenceMs},
                      SilenceCase{"this side cut off 15 s, then the peer silent", 15000,
                                  15000 + XmppAccount::kPeerSilenceMs}));

// While the session is being resumed the gateway sees no change: the
// contact stays connectable, the stream stays, and writes wait as under
// back-pressure (SENDING does not clear before the peer acknowledges).
TEST_F(XmppAccountTest, AnInterruptedSessionKeepsContactsAndStreams) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    openToBob(id);
    outbox.take(id);
    wire.take();
    account->onInterrupted("link down");
    for (int i = 0; i < 20; ++i) {
        advance(XmppAccount::kPingTickMs);
    }
    // Writes go on to the connection (which holds them for the resumption)
    // until the window is full; then SENDING holds the gateway back.
    const size_t window = DriverHub::kRemoteSendWindowWrites;
    for (size_t i = 0; i < window; ++i) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 abc");
    }
    Texts told = outbox.take(id);
    EXPECT_EQ(told.back(), "APPLICATION " + kApp + " SENDING " + kBob + ":1=" +
                               std::to_string(3 * window));
    for (const std::string& text : told) {
        EXPECT_EQ(text.find("STREAMS"), std::string::npos) << text;
        EXPECT_EQ(text.find("ATTACH"), std::string::npos) << text;
    }
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), window);
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " CONNECTABLE " + kBob);
    EXPECT_EQ(hub.streamCount(), 1u);
    EXPECT_TRUE(wire.drops.empty());
    // Resumed: the acknowledgements arrive and SENDING clears.
    account->onResumed();
    for (const std::string& xml : out) {
        feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(xml, "id") + "'/>");
    }
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " SENDING");
    // A second onResumed, with nothing left to resume, leaves the stream in place.
    account->onResumed();
    EXPECT_EQ(hub.streamCount(), 1u);
}

TEST_F(XmppAccountTest, APeerThatAnswersKeepsItsStream) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    openToBob(id);
    wire.take();
    // Every ping sent during 30 ticks is answered from the address it went to, so neither the
    // server nor bob is judged silent.
    for (int i = 0; i < 30; ++i) {
        advance(XmppAccount::kPingTickMs);
        for (const std::string& xml : wire.take()) {
            if (xml.find("urn:xmpp:ping") != std::string::npos) {
                feed("<iq type='result' from='" + attrOf(xml, "to") + "' id='" +
                     attrOf(xml, "id") + "'/>");
            }
        }
    }
    EXPECT_EQ(hub.streamCount(), 1u);
    EXPECT_TRUE(wire.drops.empty());
}

TEST_F(XmppAccountTest, LosingTheServerEndsStreamsAndTellsTheClientNotAvailable) {
    signInWithBob();
    const DriverHub::SessionId id = attachClient();
    openToBob(id);
    outbox.take(id);
    // Signing out ends every stream and reports that before ATTACH 3. A later discover repeats the
    // not-available answer.
    account->onSignedOut("connection lost");
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " STREAMS", "ATTACH 3"}));
    EXPECT_EQ(hub.streamCount(), 0u);
    hub.discover(id);
    EXPECT_EQ(outbox.take(id), (Texts{"ATTACH 3"}));

    // Signed in again: attached with success, contacts and applications return.
    wire.take();
    // The same account signs in again through the fixture's path, and the first thing the client
    // hears is ATTACH 0.
    signInWithBob();
    Texts told = outbox.take(id);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "ATTACH 0");
    // The client registers its application anew, as after any attach.
    hub.handleCommand(id, "CREATE APPLICATION " + kApp);
    EXPECT_EQ(outbox.take(id), (Texts{"CREATE APPLICATION " + kApp}));
    hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " CONNECTABLE " + kBob);
}

TEST_F(XmppAccountTest, AServerThatStopsAnsweringPingsIsDropped) {
    signInWithBob();
    wire.take();
    std::string pingId;
    // One server-ping period of ticks is enough for a ping to a.test, the domain of kMe. The id of
    // the last such ping is kept and answered.
    for (int i = 0; i < XmppAccount::kServerPingPeriodMs / XmppAccount::kPingTickMs; ++i) {
        advance(XmppAccount::kPingTickMs);
        for (const std::string& xml : wire.take()) {
            if (xml.find("urn:xmpp:ping") != std::string::npos && attrOf(xml, "to") == "a.test") {
                pingId = attrOf(xml, "id");
            }
        }
    }
    ASSERT_FALSE(pingId.empty());
    feed("<iq type='result' from='a.test' id='" + pingId + "'/>");
    // Two more periods plus two ticks without answers must drop the connection exactly once.
    for (int i = 0; i < 2 * XmppAccount::kServerPingPeriodMs / XmppAccount::kPingTickMs + 2; ++i) {
        advance(XmppAccount::kPingTickMs);
    }
    ASSERT_EQ(wire.drops.size(), 1u);
    EXPECT_NE(wire.drops[0].find("did not answer a ping"), std::string::npos);
}

// What moves on the wire each second while nobody answers a ping.
enum class Moving {
    kNothing,
    kPartOfAStanza,
    // sending stays true while acknowledged bytes grow, so a block of ours is always still leaving
    // while the pings wait behind it.
    kOurQueueDrains,
    // Acknowledged bytes grow but sending is false, so nothing of ours holds the peer's ping back,
    // and its missing answer counts.
    kDrainAfterThePingLeft,
    kServerOnly
};

struct TrafficRow {
    const char* what;
    Moving moving;
    bool serverAlive;  // while it moves, the server is not dropped
    bool peerAlive;    // while it moves, the peer keeps its stream
};

TEST_F(XmppAccountTest, ThrottledTrafficIsLifeAndStillnessIsDeath) {
    constexpr int kTick = XmppAccount::kPingTickMs;
    // The server is allowed a ping period, the ping's timeout and two ticks of slack; the peer is
    // allowed its silence bound and two ticks.
    constexpr int kServerBound =
        XmppAccount::kServerPingPeriodMs + XmppAccount::kServerPingTimeoutMs + 2 * kTick;
    constexpr int kPeerBound = XmppAccount::kPeerSilenceMs + 2 * kTick;
    // Longer than every silence bound.
    constexpr int kMovingMs = std::max(kServerBound, kPeerBound) + 5 * kTick;
    const TrafficRow rows[] = {
        {"nothing moves", Moving::kNothing, false, false},
        {"part of a stanza arrives (a peer's block crossing a rate limit)", Moving::kPartOfAStanza,
         true, true},
        {"our queue drains into the server, the pings behind it", Moving::kOurQueueDrains, true,
         true},
        {"our data drains but the peer's ping already left", Moving::kDrainAfterThePingLeft, true,
         false},
        {"only the server speaks", Moving::kServerOnly, true, false},
    };
    for (const TrafficRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from an unavailable account, a new account object, an empty wire, no
        // drops and zeroed progress, so nothing from an earlier row carries over.
        hub.setRemoteAvailable(kMe, false);
        useSeals(plain);
        wire.take();
        wire.drops.clear();
        wire.moved = XmppWireProgress{};
        signInWithBob();
        const DriverHub::SessionId id = attachClient();
        openToBob(id);
        wire.take();
        // The drain rows: a block of ours waits when the first peer ping goes.
        wire.moved.sending = row.moving == Moving::kOurQueueDrains;

        int droppedAt = -1;
        int lostAt = -1;
        // Movement lasts for the first kMovingMs, then everything is still for as long as the
        // longest bound, so a death that follows the stillness falls inside the loop.
        for (int t = kTick; t <= kMovingMs + std::max(kServerBound, kPeerBound); t += kTick) {
            if (t <= kMovingMs) {
                switch (row.moving) {
                    case Moving::kNothing:
                        break;
                    case Moving::kPartOfAStanza:
                        wire.moved.bytesReceived += 1000;
                        break;
                    case Moving::kOurQueueDrains:
                        wire.moved.bytesAcked += 300;
                        break;
                    case Moving::kDrainAfterThePingLeft:
                        wire.moved.bytesAcked += 300;
                        wire.moved.sending = false;
                        break;
                    case Moving::kServerOnly:
                        wire.moved.bytesReceived += 100;
                        feed("<iq type='get' from='a.test' id='s" + std::to_string(t) +
                             "'><ping xmlns='urn:xmpp:ping'/></iq>");
                        break;
                }
            }
            advance(kTick);
            wire.take();
            // Records the first tick at which a drop, or the loss of every stream, shows.
            if (droppedAt < 0 && !wire.drops.empty()) {
                droppedAt = t;
            }
            if (lostAt < 0 && hub.streamCount() == 0) {
                lostAt = t;
            }
        }
        // Alive while it moves; once all is still, death shows within the bounds.
        const int stillFrom = row.serverAlive ? kMovingMs : 0;
        // A row without server life must be dropped within kServerBound of the start, since
        // stillFrom is 0. A living row is dropped only after kMovingMs and within kServerBound of
        // it.
        EXPECT_GT(droppedAt, stillFrom);
        EXPECT_LE(droppedAt, stillFrom + kServerBound);
        const int peerStillFrom = row.peerAlive ? kMovingMs : 0;
        EXPECT_GT(lostAt, peerStillFrom);
        EXPECT_LE(lostAt, peerStillFrom + kPeerBound);
    }
}

// Anything arriving after a ping counts as life: a server slow to answer a
// ping while other stanzas still arrive is not dropped.
TEST_F(XmppAccountTest, ArrivalsAfterAPingKeepTheServer) {
    signInWithBob();
    wire.take();
    bool pinged = false;
    for (int i = 0; i < XmppAccount::kServerPingPeriodMs / XmppAccount::kPingTickMs; ++i) {
        advance(XmppAccount::kPingTickMs);
        for (const std::string& xml : wire.take()) {
            pinged |= xml.find("urn:xmpp:ping") != std::string::npos && attrOf(xml, "to") == "a.test";
        }
    }
    ASSERT_TRUE(pinged);
    // A stream-management ack each tick is an arrival after the ping, and it is kept up for three
    // ping timeouts.
    for (int i = 0; i < 3 * XmppAccount::kServerPingTimeoutMs / XmppAccount::kPingTickMs; ++i) {
        advance(XmppAccount::kPingTickMs);
        feed("<a xmlns='urn:xmpp:sm:3' h='1'/>");
    }
    EXPECT_TRUE(wire.drops.empty());
    // Once arrivals stop, one timeout plus two ticks is enough for exactly one drop.
    for (int i = 0; i < XmppAccount::kServerPingTimeoutMs / XmppAccount::kPingTickMs + 2; ++i) {
        advance(XmppAccount::kPingTickMs);
    }
    EXPECT_EQ(wire.drops.size(), 1u);
}

TEST_F(XmppAccountTest, PingsAndUnknownRequestsAreAnswered) {
    signInWithBob();
    wire.take();
    feed("<iq type='get' from='" + kBobFull + "' id='p1'><ping xmlns='urn:xmpp:ping'/></iq>");
    feed("<iq type='get' from='" + kBobFull + "' id='v1'><query xmlns='jabber:iq:version'/></iq>");
    const Texts out = wire.take();
    ASSERT_EQ(out.size(), 2u);
    // The ping gets a bare result with the ping's id and the sender as to. An unknown get is
    // refused with service-unavailable rather than ignored.
    EXPECT_EQ(out[0], "<iq type='result' id='p1' to='" + kBobFull + "'/>");
    EXPECT_NE(out[1].find("service-unavailable"), std::string::npos);
}

// The driver's own seals on the account: bob's side is a seal of a second
// factory, fed the blocks the account sends.
class SealedXmppAccountTest : public XmppAccountTest {
protected:
    // Both factories get an account with an identity file and a trust file in the scratch
    // directory. Only alice's factory is used by the account, and only its log is kept.
    void SetUp() override {
        XmppAccountTest::SetUp();
        std::string error;
        ASSERT_TRUE(mine.addAccount(config(kMe, "alice"), "quillon-driver --trust d.ini alice",
                                    error))
            << error;
        ASSERT_TRUE(bobs.addAccount(config(kBob, "bob"), "unused", error)) << error;
        useSeals(mine);
    }
    EndToEndSealFactory::AccountFiles config(const std::string& jid, const std::string& name) {
        EndToEndSealFactory::AccountFiles c;
        c.jid = jid;
        c.identityPath = dir.file(name + ".identity");
        c.trustPath = dir.file(name + ".trust");
        return c;
    }
    // bob advertises the features his factory announces for him, so alice's side receives his key
    // with his capabilities.
    void signInWithBobKey(EndToEndSealFactory& bobFactory) {
        account->onSignedIn(kMeFull);
        const Texts out = wire.take();
        ASSERT_FALSE(out.empty());
        feed("<iq type='result' id='" + attrOf(out[0], "id") +
             "'><query xmlns='jabber:iq:roster'><item jid='" + kBob +
             "' subscription='both'/></query></iq>");
        wire.take();
        bobAdvertises({kApp}, kBobFull, bobFactory.announcedFeatures(kBob));
    }
    std::string connectable(DriverHub::SessionId id) {
        outbox.take(id);
        hub.handleCommand(id, "GET APPLICATION " + kApp + " CONNECTABLE");
        return outbox.take(id).back();
    }
    size_t logsWith(const std::string& part) const {
        size_t n = 0;
        for (const std::string& line : factoryLog) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    ScratchDirectory dir;
    Texts factoryLog;
    EndToEndSealFactory mine{[this](const std::string& l) { factoryLog.push_back(l); }};
    EndToEndSealFactory bobs{[](const std::string&) {}};
};

TEST_F(SealedXmppAccountTest, TheKeyExchangeRunsThroughTheServerWhichSeesOnlyCiphertext) {
    signInWithBobKey(bobs);
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    // The account's own key is in what it advertises.
    feed("<iq type='get' from='" + kBobFull + "' id='q1'><query "
         "xmlns='http://jabber.org/protocol/disco#info'/></iq>");
    // The first feature mine announces for alice appears in the disco#info answer.
    EXPECT_TRUE(contains(wire.take(), mine.announcedFeatures(kMe).at(0)));
    ASSERT_EQ(connectable(id), "APPLICATION " + kApp + " CONNECTABLE " + kBob);

    const std::string sid = openToBob(id);
    // bob's side is a responder seal on the same sid, with the addresses as seen from his end.
    StreamSealContext context{false, kBob, kMe, kApp, sid};
    std::unique_ptr<StreamSeal> bob = bobs.create(context);
    ASSERT_NE(bob, nullptr);
    std::vector<std::string> answer;
    // The responder has nothing to send at start. alice's first block gives it one answer block,
    // which is delivered as seq 0.
    ASSERT_EQ(bob->start(answer), StreamSeal::Step::kMore);
    Texts out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(bob->receiveHandshake(dataOf(out[0]), answer), StreamSeal::Step::kMore);
    ASSERT_EQ(answer.size(), 1u);
    feed(dataIq(sid, 0, answer[0], "h0"));
    out = wire.take();
    // alice replies with the acknowledgement of h0 and then block 3. Block 3 completes bob's
    // handshake, and alice announces the stream.
    ASSERT_EQ(out.size(), 2u) << joinedTexts(out);  // the ack of h0, block 3
    answer.clear();
    ASSERT_EQ(bob->receiveHandshake(dataOf(out[1]), answer), StreamSeal::Step::kDone)
        << bob->failure();
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " STREAMS " + kBob + ":1");

    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 PASS secret-pw");
    out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    const std::string block = dataOf(out[0]);
    // Neither the plaintext nor its base64 form appears, so the XML carries only sealed bytes.
    EXPECT_EQ(block.find("secret-pw"), std::string::npos);
    EXPECT_EQ(out[0].find(xmpptext::base64("secret-pw")), std::string::npos);
    std::string text;
    ASSERT_TRUE(bob->open(block, text));
    EXPECT_EQ(text, "PASS secret-pw");

    std::string reply;
    ASSERT_TRUE(bob->seal("230 in", reply));
    feed(dataIq(sid, 1, reply, "d1"));
    EXPECT_TRUE(contains(wire.take(), "type='result' id='d1'"));
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " READ " + kBob + ":1");
    EXPECT_TRUE(contains(outbox.take(id), "READ " + kBob + ":1 230 in"));

    // DISCONNECT: the final block, then the close.
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " DISCONNECT " + kBob + ":1");
    out = wire.take();
    ASSERT_EQ(out.size(), 2u) << joinedTexts(out);
    // The final block opens to no text, and bob's seal then reports that alice ended the stream.
    EXPECT_FALSE(bob->open(dataOf(out[0]), text));
    EXPECT_TRUE(bob->peerEnded());
    EXPECT_NE(out[1].find("<close xmlns='http://jabber.org/protocol/ibb'"), std::string::npos);
}

TEST_F(SealedXmppAccountTest, APeerEndingProperlyIsACloseAndACutStreamIsLogged) {
    signInWithBobKey(bobs);
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    // bob opens a stream; the account answers the handshake.
    auto bobOpens = [&](const std::string& sid, int streamId) {
        // bob plays the initiator: his greeting goes as seq 0, and alice answers with an
        // acknowledgement and her block. bob's block 3, sent as seq 1, completes alice's side,
        // which announces the stream under the next id.
        feed(openIq(kBobFull, sid, kApp));
        wire.take();
        StreamSealContext context{true, kBob, kMe, kApp, sid};
        std::unique_ptr<StreamSeal> bob = bobs.create(context);
        std::vector<std::string> blocks;
        EXPECT_EQ(bob->start(blocks), StreamSeal::Step::kMore);
        feed(dataIq(sid, 0, blocks.at(0), "h0"));
        Texts out = wire.take();
        EXPECT_EQ(out.size(), 2u) << joinedTexts(out);
        blocks.clear();
        EXPECT_EQ(bob->receiveHandshake(dataOf(out.back()), blocks), StreamSeal::Step::kDone);
        feed(dataIq(sid, 1, blocks.at(0), "h1"));
        wire.take();
        EXPECT_EQ(outbox.take(id).back(),
                  "APPLICATION " + kApp + " STREAMS " + kBob + ":" + std::to_string(streamId));
        return bob;
    };
    const std::string close = "' id='c1'><close xmlns='http://jabber.org/protocol/ibb' sid='";

    std::unique_ptr<StreamSeal> proper = bobOpens("s9", 1);
    std::string last;
    // The final block is acknowledged, but the stream stays. The IBB close that follows ends it,
    // and because the end was proper nothing about a final block is logged.
    ASSERT_TRUE(proper->end(last));
    feed(dataIq("s9", 2, last, "d2"));
    EXPECT_TRUE(contains(wire.take(), "type='result' id='d2'"));
    EXPECT_EQ(hub.streamCount(), 1u) << "the close ends it, not the final block";
    feed("<iq type='set' from='" + kBobFull + close + "s9'/></iq>");
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " STREAMS");
    EXPECT_FALSE(contains(logs, "final block")) << joinedTexts(logs);

    // The close arrives without bob's final block: the stream was cut on the way.
    std::unique_ptr<StreamSeal> cut = bobOpens("s10", 2);
    // bob's seal never sent its final block here, so the close is logged as cutting the stream.
    // The client sees the same STREAMS line either way.
    feed("<iq type='set' from='" + kBobFull + close + "s10'/></iq>");
    EXPECT_TRUE(contains(logs, "closed without the peer's final block")) << joinedTexts(logs);
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " STREAMS");
}

TEST_F(SealedXmppAccountTest, AContactWithoutAKeyOrWithAnotherKeyIsVisibleButNotConnectable) {
    account->onSignedIn(kMeFull);
    feed("<iq type='result' id='" + attrOf(wire.take()[0], "id") +
         "'><query xmlns='jabber:iq:roster'><item jid='" + kBob +
         "' subscription='both'/></query></iq>");
    wire.take();
    const DriverHub::SessionId id = attachClient();
    // Without a key in bob's features, he stays listed but not connectable, and the missing key is
    // logged once.
    bobAdvertises({kApp});  // a driver that publishes no key
    EXPECT_EQ(connectable(id), "APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(logsWith("contact " + kBob + " publishes no single identity key"), 1u);
    // The CONNECT finds no resource to open to.
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT " + kBob);
    EXPECT_TRUE(wire.take().empty());

    // With bob's key advertised he becomes connectable, and this first key seen is the one alice's
    // trust store keeps as pinned.
    bobAdvertises({kApp}, kBobFull, bobs.announcedFeatures(kBob));
    EXPECT_EQ(connectable(id), "APPLICATION " + kApp + " CONNECTABLE " + kBob);

    // bob's account comes back with another identity.
    ScratchDirectory other;
    // A factory for bob with a new identity file but the same trust file name, so it announces a
    // different key.
    EndToEndSealFactory renewed([](const std::string&) {});
    EndToEndSealFactory::AccountFiles c = config(kBob, "bob");
    c.identityPath = other.file("bob.identity");
    std::string error;
    ASSERT_TRUE(renewed.addAccount(c, "unused", error)) << error;
    bobAdvertises({kApp}, kBobFull, renewed.announcedFeatures(kBob));
    // Asked twice and refused twice, but the changed key is logged once with both fingerprints,
    // and SEARCH FRIENDS still lists bob.
    EXPECT_EQ(connectable(id), "APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(connectable(id), "APPLICATION " + kApp + " CONNECTABLE");
    EXPECT_EQ(logsWith("offers identity key " + renewed.fingerprint(kBob) +
                       " but the pinned key is " + bobs.fingerprint(kBob)),
              1u);
    hub.handleCommand(id, "SEARCH FRIENDS");
    EXPECT_EQ(outbox.take(id).back(), "USERS " + kBob + ", carol@b.test") << "still visible";
}

TEST(XmppText, Base64RoundTripsAndRefusesGarbage) {
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    // Lengths 0 to 4 cover every padding case, and 255 and 256 cover every byte value.
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        std::string back;
        ASSERT_TRUE(xmpptext::unbase64(xmpptext::base64(all.substr(0, n)), back)) << n;
        EXPECT_EQ(back, all.substr(0, n)) << n;
    }
    EXPECT_EQ(xmpptext::base64("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
    std::string out;
    // Each input breaks one rule: a length that is not a multiple of four, data after padding,
    // padding in the middle, a space, padding only, or a character outside the alphabet.
    for (const char* bad : {"YW5", "YW5=5", "Y=55", "YW 5", "====", "YW5!"}) {
        EXPECT_FALSE(xmpptext::unbase64(bad, out)) << bad;
    }
}

TEST(XmppText, CapsVerMatchesThePublishedExample) {
    // The simple example published with entity capabilities (XEP-0115).
    EXPECT_EQ(xmpptext::capsVer("client", "pc", "Exodus 0.9.1",
                                {"http://jabber.org/protocol/disco#info",
                                 "http://jabber.org/protocol/disco#items",
                                 "http://jabber.org/protocol/muc",
                                 "http://jabber.org/protocol/caps"}),
              "QgayPKawpkPSDYmwT/WM94uAlu0=");
}

TEST(XmppText, ApplicationNamesAreCodedForXml) {
    std::string back;
    const std::string name("Q\xff <&>%", 7);
    const std::string coded = xmpptext::percentEncoded(name);
    // Letters are kept, while the byte 0xff, the space, <, &, > and % itself become % plus two
    // uppercase hex digits, so decoding is unambiguous. A truncated escape or non-hex digits are
    // refused.
    EXPECT_EQ(coded, "Q%FF%20%3C%26%3E%25");
    ASSERT_TRUE(xmpptext::percentDecoded(coded, back));
    EXPECT_EQ(back, name);
    EXPECT_FALSE(xmpptext::percentDecoded("a%4", back));
    EXPECT_FALSE(xmpptext::percentDecoded("a%zz", back));
}

}  // namespace

struct PackingRow {
    const char* text;
    bool asBytes;
};

TEST(XmppWritePacking, LowercaseHexTravelsAsItsBytesAndEveryTextComesBackAsItWas) {
    // Only lowercase hex of even length packs as bytes. A single digit, odd length, uppercase, a
    // non-hex letter, a space or a trailing newline keep the text form.
    const PackingRow rows[] = {
        {"00", true},          {"0123456789abcdef", true}, {"ff00ff00", true},
        {"0", false},          {"abc", false},             {"ABCD", false},
        {"0g", false},         {"12 34", false},           {"hello, world", false},
        {"00ff\n", false},
    };
    for (const PackingRow& row : rows) {
        const std::string text = row.text;
        EXPECT_EQ(xmppwritepacking::packsAsBytes(text), row.asBytes) << text;
        const std::string payload = xmppwritepacking::packed(text);
        // The payload is one tag byte plus either half the hex length or the text itself; for
        // example, "0123456789abcdef" gives 9 bytes and "hello, world" gives 13.
        EXPECT_EQ(payload.size(), row.asBytes ? 1 + text.size() / 2 : 1 + text.size()) << text;
        std::string back;
        ASSERT_TRUE(xmppwritepacking::unpacked(payload, back)) << text;
        EXPECT_EQ(back, text);
    }
    const std::string binary("a\x00\xff", 3);
    std::string back;
    ASSERT_TRUE(xmppwritepacking::unpacked(xmppwritepacking::packed(binary), back));
    EXPECT_EQ(back, binary);
    // unpacked refuses an empty payload, an unknown tag 'x' and an uppercase 'B'.
    for (const std::string& bad : {std::string(), std::string("x00"), std::string("B00")}) {
        EXPECT_FALSE(xmppwritepacking::unpacked(bad, back)) << bad;
    }
}

// ---- streams through the server's SOCKS5 bytestream proxy ----

TEST(XmppSocks5Streams, TheDestinationIsTheSha1OfSidAndBothFullJidsInHex) {
    // SHA-1("abc"), and of the empty text.
    EXPECT_EQ(XmppSocks5Streams::destination("a", "b", "c"),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(XmppSocks5Streams::destination("", "", ""),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The test plays bob's driver on the server side and the proxy on a loopback
// socket: alice's account finds the proxy, offers it, connects, speaks
// SOCKS5 and asks the proxy to join; the stream's bytes then cross the socket
// framed, acknowledged there.
class XmppProxyStreamTest : public XmppAccountTest {
protected:
    // The server item the fixture answers as a bytestreams proxy.
    static constexpr const char* kProxyJid = "proxy.a.test";
    static constexpr int kMaxTurns = 100;  // the bytes asked for are surely not coming
    // Real time each poll waits, because the account's connection may depend on a lookup the
    // manual clock does not drive.
    static constexpr int kRealWaitMs = 20;

    // Binds a listener to loopback with port 0 so the system picks a free port, then reads that
    // port back. It is the port the streamhost answers name.
    void SetUp() override {
        XmppAccountTest::SetUp();
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // Closes the accepted proxy side if a test left it open, and the listener, before the base
    // fixture frees the account and the context.
    void TearDown() override {
        if (proxySide >= 0) {
            ::close(proxySide);
        }
        ::close(listener);
        XmppAccountTest::TearDown();
    }

    // Signs in with bob a mutual contact, the server listing these items;
    // what alice sends next.
    Texts signInListing(const std::string& items) {
        // Answers the roster with bob mutual and the server's disco#items with items. Returns only
        // what the account sends after both answers, such as the disco#info query for each item.
        account->onSignedIn(kMeFull);
        const Texts out = wire.take();
        EXPECT_EQ(out.size(), 2u) << "the roster and the server's items are asked";
        if (out.size() != 2u) {
            return {};
        }
        feed("<iq type='result' id='" + attrOf(out[0], "id") +
             "'><query xmlns='jabber:iq:roster'><item jid='" + kBob +
             "' subscription='both'/></query></iq>");
        feed("<iq type='result' from='a.test' id='" + attrOf(out[1], "id") +
             "'><query xmlns='http://jabber.org/protocol/disco#items'>" + items + "</query></iq>");
        return wire.take();
    }

    // Signs in with bob (who takes proxied streams) and a server that offers
    // the proxy at the loopback port.
    void signInWithProxy() {
        // With the presences: disco#info of each item.
        Texts out = signInListing("<item jid='conference.a.test'/><item jid='" +
                                  std::string(kProxyJid) + "'/>");
        // conference.a.test is answered as a text conference and proxy.a.test as a bytestreams
        // proxy. Only the proxy leads to the address query that follows.
        for (const std::string& item : {std::string("conference.a.test"), std::string(kProxyJid)}) {
            const auto asked = std::find_if(out.begin(), out.end(), [&](const std::string& x) {
                return attrOf(x, "to") == item;
            });
            ASSERT_NE(asked, out.end()) << item;
            feed("<iq type='result' from='" + item + "' id='" + attrOf(*asked, "id") +
                 "'><query xmlns='http://jabber.org/protocol/disco#info'><identity category='" +
                 (item == kProxyJid ? "proxy' type='bytestreams" : "conference' type='text") +
                 "'/></query></iq>");
        }
        out = wire.take();
        ASSERT_EQ(out.size(), 1u) << "the proxy is asked its address";
        EXPECT_EQ(attrOf(out[0], "to"), kProxyJid);
        // The streamhost names loopback and the listener's port, so the account's later SOCKS5
        // connection reaches this test.
        feed("<iq type='result' from='" + std::string(kProxyJid) + "' id='" +
             attrOf(out[0], "id") + "'><query xmlns='http://jabber.org/protocol/bytestreams'>"
             "<streamhost jid='" + kProxyJid + "' host='127.0.0.1' port='" + std::to_string(port) +
             "'/></query></iq>");
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
            return l == "bytestream proxy proxy.a.test at 127.0.0.1:" + std::to_string(port) +
                            ": streams go through it";
        }));
        // bob advertises bytestreams, so a CONNECT to him offers the proxy instead of opening
        // in-band.
        bobAdvertises({kApp}, kBobFull, {"http://jabber.org/protocol/bytestreams"});
    }

    // Signs in to a server with no proxy; bob's server has one (bob mediates).
    void signInWithBobsProxy() {
        signInListing("");
        // alice's server listed no items, so alice has no proxy of her own, and bob advertises the
        // mediator feature she needs to ask him.
        bobAdvertises({kApp}, kBobFull,
                      {"http://jabber.org/protocol/bytestreams", XmppSocks5Streams::kMediatorFeature});
    }

    // Accepts the proxy's connection and answers its SOCKS5 greeting and
    // connect request, which must name target.
    void acceptSocks(const std::string& target) {
        // Waits in real time for the account to connect, turning its loop between short polls up
        // to kMaxTurns times.
        pollfd waiting{listener, POLLIN, 0};
        // A name is looked up by the library's thread: real time passes.
        for (int turns = 0; turns < kMaxTurns && ::poll(&waiting, 1, kRealWaitMs) == 0; ++turns) {
            turn();
        }
        ASSERT_EQ(::poll(&waiting, 1, 0), 1) << "nobody connected to the proxy";
        proxySide = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(proxySide, 0);
        // The test's clock is manual: no small segment may wait for a delayed ack.
        const int one = 1;
        ::setsockopt(proxySide, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The greeting is three bytes and the connect request 47: five header bytes, the
        // 40-character hex destination, and two port bytes. The reply sent back repeats that
        // layout.
        EXPECT_EQ(readExactly(3), std::string("\x05\x01\x00", 3));
        sendRaw(std::string("\x05\x00", 2));
        EXPECT_EQ(readExactly(5 + 40 + 2),
                  std::string("\x05\x01\x00\x03\x28", 5) + target + std::string(2, '\0'));
        // Until the proxy replies, the account must not have sent the activation or any other
        // stanza.
        EXPECT_TRUE(wire.take().empty()) << "nothing goes through the server before SOCKS5 is through";
        sendRaw(std::string("\x05\x00\x00\x03\x28", 5) + target + std::string(2, '\0'));
    }

    // The client connects to bob: the offer names the proxy.
    std::string offerToBob(DriverHub::SessionId id) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT " + kBob);
        const Texts out = wire.take();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) {
            return "";
        }
        EXPECT_NE(out[0].find("<streamhost jid='proxy.a.test' host='127.0.0.1' port='" +
                              std::to_string(port) + "'/>"),
                  std::string::npos) << out[0];
        EXPECT_NE(out[0].find(">" + kApp + "</application>"), std::string::npos) << out[0];
        return out[0];
    }

    // Four SOCKS ticks of manual time per turn, each running the loop so socket events are
    // handled.
    void turn() {
        for (int i = 0; i < 4; ++i) {
            advance(XmppSocks5Streams::kTickMs);
        }
    }
    // Reads without blocking, turning the loop before each attempt so the account can write. Stops
    // at n bytes, at end of stream, on an error other than EAGAIN, or after kMaxTurns, so it may
    // return fewer bytes and leave the caller's comparison to report it.
    std::string readExactly(size_t n) {
        std::string bytes;
        char buffer[4096];
        for (int turns = 0; bytes.size() < n && turns < kMaxTurns; ++turns) {
            turn();
            const ssize_t got = ::recv(proxySide, buffer, std::min(sizeof buffer, n - bytes.size()),
                                       MSG_DONTWAIT);
            if (got <= 0 && !(got < 0 && errno == EAGAIN)) {
                break;
            }
            if (got > 0) {
                bytes.append(buffer, static_cast<size_t>(got));
            }
        }
        return bytes;
    }
    // Sends the whole buffer in one call, then turns the loop so the account reads it before the
    // caller checks.
    void sendRaw(const std::string& bytes) {
        ASSERT_EQ(::send(proxySide, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        turn();
    }

    int listener = -1;
    int proxySide = -1;
    int port = 0;
};

TEST_F(XmppProxyStreamTest, AStreamGoesThroughTheProxyFramedAndAcknowledged) {
    signInWithProxy();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    const std::string offer = offerToBob(id);
    outbox.take(id);
    const std::string sid = attrOf(offer, "sid");
    // bob answers that he used the proxy. The account then connects to it and runs SOCKS5 with a
    // destination built from the sid, alice and bob, in that order.
    feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(offer, "id") +
         "'><query xmlns='http://jabber.org/protocol/bytestreams' sid='" + sid +
         "'><streamhost-used jid='proxy.a.test'/></query></iq>");
    turn();
    acceptSocks(XmppSocks5Streams::destination(sid, kMeFull, kBobFull));
    const Texts activate = wire.take();
    ASSERT_EQ(activate.size(), 1u);
    EXPECT_EQ(attrOf(activate[0], "to"), "proxy.a.test");
    EXPECT_NE(activate[0].find("<activate>" + kBobFull + "</activate>"), std::string::npos);
    EXPECT_TRUE(outbox.take(id).empty()) << "announced before the proxy joined the stream";
    feed("<iq type='result' from='proxy.a.test' id='" + attrOf(activate[0], "id") + "'/>");
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " STREAMS " + kBob + ":1"}));
    // frame('j', "") is five bytes, a frame with an empty body; alice sends it first on the
    // connection once the proxy confirmed activation.
    EXPECT_EQ(readExactly(5), XmppSocks5Streams::frame('j', ""));

    // Writes cross as data frames, sealed (here: plainly), not through the
    // server; the window fills until the peer acknowledges on the connection.
    const size_t window = DriverHub::kRemoteSendWindowWrites;
    for (size_t i = 0; i < window; ++i) {
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 hello");
        // Each data frame is five bytes of framing plus the text, ten bytes for "hello", so W
        // outstanding writes list 5W bytes.
        EXPECT_EQ(readExactly(10), XmppSocks5Streams::frame('d', "hello")) << "write " << i;
    }
    EXPECT_TRUE(wire.take().empty());
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " SENDING " + kBob + ":1=" +
                                          std::to_string(5 * window));
    // One acknowledgement frame from the peer brings the outstanding count below the window.
    sendRaw(XmppSocks5Streams::frame('a', ""));
    EXPECT_EQ(outbox.take(id), (Texts{"APPLICATION " + kApp + " SENDING"}));
    // The peer's write arrives, and is acknowledged on the connection.
    sendRaw(XmppSocks5Streams::frame('d', "from bob"));
    EXPECT_EQ(readExactly(5), XmppSocks5Streams::frame('a', ""));
    outbox.take(id);
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " READ " + kBob + ":1");
    EXPECT_EQ(outbox.take(id).front(),
              "ALTER APPLICATION " + kApp + " READ " + kBob + ":1 from bob");
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
        return l.find(") through proxy.a.test") != std::string::npos;
    }));

    // The proxy goes away: the stream ends as a lost one does.
    ::close(proxySide);
    proxySide = -1;
    turn();
    EXPECT_EQ(hub.streamCount(), 0u);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
        return l.find("through proxy.a.test ended: the proxy closed the connection") !=
               std::string::npos;
    }));
}

TEST_F(XmppProxyStreamTest, WhenTheProxyCannotBeUsedTheStreamGoesInBand) {
    struct Row {
        const char* name;
        std::string answer;  // bob's answer to the offer (ID, SID replaced)
        bool closeProxy;     // the proxy's port is closed before anyone connects
    };
    // Three ways the proxy fails: bob errors, bob names a streamhost that was not offered, or bob
    // used it but alice's connection is refused because the listener is replaced by an unbound
    // socket.
    const std::vector<Row> rows = {
        {"bob could not reach the proxy",
         "<iq type='error' from='" + kBobFull + "' id='ID'><error type='cancel'>"
         "<remote-server-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         false},
        {"bob names another proxy",
         "<iq type='result' from='" + kBobFull + "' id='ID'><query "
         "xmlns='http://jabber.org/protocol/bytestreams' sid='SID'><streamhost-used "
         "jid='elsewhere.test'/></query></iq>",
         false},
        {"alice cannot reach the proxy",
         "<iq type='result' from='" + kBobFull + "' id='ID'><query "
         "xmlns='http://jabber.org/protocol/bytestreams' sid='SID'><streamhost-used "
         "jid='proxy.a.test'/></query></iq>",
         true},
    };
    signInWithProxy();
    const DriverHub::SessionId id = attachClient();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        outbox.take(id);
        const std::string offer = offerToBob(id);
        if (row.closeProxy) {
            ::close(listener);
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        std::string answer = row.answer;
        // The ID and SID placeholders take the offer's own values.
        answer.replace(answer.find("ID"), 2, attrOf(offer, "id"));
        if (answer.find("SID") != std::string::npos) {
            answer.replace(answer.find("SID"), 3, attrOf(offer, "sid"));
        }
        feed(answer);
        // Turns until the fallback stanza appears, at most 20 times, since the failed attempt may
        // take several turns to be noticed.
        for (int i = 0; i < 20 && wire.sent.empty(); ++i) {
            turn();
        }
        const Texts out = wire.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NE(out[0].find("<open xmlns='http://jabber.org/protocol/ibb'"), std::string::npos)
            << out[0];
        // Logs are cleared so the in-band lines found next belong to this row.
        logs.clear();
        feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[0], "id") + "'/>");
        const Texts told = outbox.take(id);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back().rfind("APPLICATION " + kApp + " STREAMS ", 0), 0u) << told.back();
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
            return l.find(") in-band through the server") != std::string::npos;
        }));
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
            return l.find("(in-band through the server, opened here)") != std::string::npos;
        }));
    }
    EXPECT_EQ(hub.streamCount(), rows.size()) << "every stream went in-band";
}

// alice's server has no proxy, bob's has: alice asks bob to mediate, connects
// where bob says, and says so; bob has his proxy join the two and speaks
// first. Nothing of alice's goes to the proxy as an IQ.
TEST_F(XmppProxyStreamTest, WithNoProxyOfItsOwnTheOpenerGoesThroughThePeersProxy) {
    signInWithBobsProxy();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT " + kBob);
    outbox.take(id);  // the echo, CONNECTING
    Texts out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(attrOf(out[0], "to"), kBobFull);
    // No streamhost of alice's; instead, proxy='target' asks bob to name one.
    EXPECT_EQ(out[0].find("<streamhost"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("<application xmlns='urn:quillon:stream' proxy='target'"),
              std::string::npos) << out[0];
    const std::string sid = attrOf(out[0], "sid");
    // Named by a name (looked up aside), whose first address may be ::1,
    // where nothing listens: the next one is tried.
    feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[0], "id") +
         "'><query xmlns='http://jabber.org/protocol/bytestreams' sid='" + sid +
         "'><streamhost jid='proxy.b.test' host='localhost' port='" + std::to_string(port) +
         "'/></query></iq>");
    turn();
    // bob mediates: his JID stands in the initiator's place of the destination.
    acceptSocks(XmppSocks5Streams::destination(sid, kBobFull, kMeFull));
    out = wire.take();
    ASSERT_EQ(out.size(), 1u) << "alice tells bob she is at his proxy";
    EXPECT_EQ(attrOf(out[0], "to"), kBobFull);
    // alice tells bob through the server, not the proxy, that she reached proxy.b.test.
    EXPECT_NE(out[0].find("<streamhost-used jid='proxy.b.test'/>"), std::string::npos) << out[0];
    feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[0], "id") + "'/>");
    EXPECT_TRUE(outbox.take(id).empty()) << "announced before bob's first frame said the proxy "
                                            "joined the two";
    sendRaw(XmppSocks5Streams::frame('j', ""));
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " STREAMS " + kBob + ":1");
    hub.handleCommand(id, "ALTER APPLICATION " + kApp + " WRITE " + kBob + ":1 hello");
    EXPECT_EQ(readExactly(10), XmppSocks5Streams::frame('d', "hello"));
    sendRaw(XmppSocks5Streams::frame('d', "from bob"));
    EXPECT_EQ(readExactly(5), XmppSocks5Streams::frame('a', ""));
    EXPECT_TRUE(wire.take().empty()) << "the stream's bytes went through the server";
    // streamPath reports how stream 1 travels, matching the logged route.
    EXPECT_EQ(account->streamPath(1), "through proxy.b.test");
    for (const char* line : {") through proxy.b.test", "(through proxy.b.test, opened here)"}) {
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [line](const std::string& l) {
            return l.find(line) != std::string::npos;
        })) << line;
    }
}

// alice's server has a proxy and bob asks her to mediate: she connects,
// tells bob where, and once bob is there has the proxy join the two.
TEST_F(XmppProxyStreamTest, TheTargetMediatesThroughItsServersProxyWhenAsked) {
    signInWithProxy();
    const DriverHub::SessionId id = attachClient();
    outbox.take(id);
    const std::string sid = "s5";
    // bob offers with proxy='target' and no streamhost, so alice must provide her own proxy's
    // address.
    feed("<iq type='set' from='" + kBobFull + "' id='offer1'><query "
         "xmlns='http://jabber.org/protocol/bytestreams' sid='" + sid + "' mode='tcp'>"
         "<application xmlns='urn:quillon:stream' proxy='target'>" +
         kApp + "</application></query></iq>");
    turn();
    // The mediator's full JID comes first in the destination, alice's here, just as bob's came
    // first when he mediated.
    acceptSocks(XmppSocks5Streams::destination(sid, kMeFull, kBobFull));
    Texts out = wire.take();
    ASSERT_EQ(out.size(), 1u) << "bob hears where the proxy is";
    EXPECT_EQ(attrOf(out[0], "id"), "offer1");
    EXPECT_NE(out[0].find("<streamhost jid='proxy.a.test' host='127.0.0.1' port='" +
                          std::to_string(port) + "'/>"),
              std::string::npos) << out[0];
    EXPECT_TRUE(outbox.take(id).empty());
    feed("<iq type='set' from='" + kBobFull + "' id='here1'><query "
         "xmlns='http://jabber.org/protocol/bytestreams' sid='" + sid +
         "'><streamhost-used jid='proxy.a.test'/></query></iq>");
    out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(attrOf(out[0], "to"), "proxy.a.test");
    EXPECT_NE(out[0].find("<activate>" + kBobFull + "</activate>"), std::string::npos) << out[0];
    // Only after the proxy confirms activation does alice answer bob's here1, send the 'j' frame
    // and announce the stream.
    feed("<iq type='result' from='proxy.a.test' id='" + attrOf(out[0], "id") + "'/>");
    out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(attrOf(out[0], "id"), "here1");
    EXPECT_EQ(attrOf(out[0], "type"), "result");
    EXPECT_EQ(readExactly(5), XmppSocks5Streams::frame('j', ""));
    EXPECT_EQ(outbox.take(id).back(), "APPLICATION " + kApp + " STREAMS " + kBob + ":1");
    sendRaw(XmppSocks5Streams::frame('d', "hi"));
    EXPECT_EQ(readExactly(5), XmppSocks5Streams::frame('a', ""));
}

// Whatever goes wrong before the stream is ready, the opener goes in-band;
// a target without a proxy refuses to mediate.
TEST_F(XmppProxyStreamTest, WhenThePeersProxyCannotBeUsedTheStreamGoesInBand) {
    struct Row {
        const char* name;
        std::string answer;  // bob's answer to the offer (ID, SID replaced); "" : none
        bool errorAtProxy;   // bob refuses alice's word that she is at the proxy
    };
    const std::string result = "<iq type='result' from='" + kBobFull + "' id='ID'><query "
                               "xmlns='http://jabber.org/protocol/bytestreams' sid='SID'>";
    // The first row errors the offer, the second answers without a streamhost, and the third names
    // port 70000, beyond the 16-bit range. The last reaches the proxy, but bob errors alice's
    // notice that she is there.
    const std::vector<Row> rows = {
        {"bob has no proxy after all",
         "<iq type='error' from='" + kBobFull + "' id='ID'><error type='cancel'>"
         "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         false},
        {"bob names no proxy", result + "</query></iq>", false},
        {"bob names a bad port",
         result + "<streamhost jid='proxy.b.test' host='127.0.0.1' port='70000'/></query></iq>",
         false},
        {"bob's proxy does not join", "", true},
    };
    signInWithBobsProxy();
    const DriverHub::SessionId id = attachClient();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        outbox.take(id);
        hub.handleCommand(id, "ALTER APPLICATION " + kApp + " CONNECT " + kBob);
        Texts out = wire.take();
        ASSERT_EQ(out.size(), 1u);
        const std::string sid = attrOf(out[0], "sid");
        // An empty answer stands for a working streamhost at the listener, so that row's failure
        // comes later, from bob.
        std::string answer = row.answer.empty()
                                 ? result + "<streamhost jid='proxy.b.test' host='127.0.0.1' "
                                            "port='" + std::to_string(port) + "'/></query></iq>"
                                 : row.answer;
        answer.replace(answer.find("ID"), 2, attrOf(out[0], "id"));
        if (answer.find("SID") != std::string::npos) {
            answer.replace(answer.find("SID"), 3, sid);
        }
        feed(answer);
        if (row.errorAtProxy) {
            turn();
            acceptSocks(XmppSocks5Streams::destination(sid, kBobFull, kMeFull));
            out = wire.take();
            ASSERT_EQ(out.size(), 1u);
            feed("<iq type='error' from='" + kBobFull + "' id='" + attrOf(out[0], "id") +
                 "'><error type='cancel'><remote-server-not-found "
                 "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
            ::close(proxySide);
            proxySide = -1;
        }
        // Turns until the fallback IBB open appears, at most 20 times.
        for (int i = 0; i < 20 && wire.sent.empty(); ++i) {
            turn();
        }
        out = wire.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NE(out[0].find("<open xmlns='http://jabber.org/protocol/ibb'"), std::string::npos)
            << out[0];
        feed("<iq type='result' from='" + kBobFull + "' id='" + attrOf(out[0], "id") + "'/>");
        EXPECT_EQ(outbox.take(id).back().rfind("APPLICATION " + kApp + " STREAMS ", 0), 0u);
    }
    EXPECT_EQ(hub.streamCount(), rows.size()) << "every stream went in-band";

    // Asked to mediate with no proxy of its own, alice refuses: bob goes in-band.
    feed("<iq type='set' from='" + kBobFull + "' id='offer2'><query "
         "xmlns='http://jabber.org/protocol/bytestreams' sid='s6' mode='tcp'>"
         "<application xmlns='urn:quillon:stream' proxy='target'>" +
         kApp + "</application></query></iq>");
    const Texts refused = wire.take();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(attrOf(refused[0], "type"), "error");
    EXPECT_NE(refused[0].find("item-not-found"), std::string::npos) << refused[0];
    EXPECT_EQ(hub.streamCount(), rows.size());
}

TEST(XmppAddressLookup, NumbersAtOnceNamesAsideAndAPendingLookupCanBeLeft) {
    struct Row {
        const char* host;
        bool atOnce;  // a numeric address needs no lookup
    };
    // Numeric addresses are done on the first poll. The name stays pending and is polled for up to
    // 500 times 10 ms of real time.
    for (const Row& row : {Row{"127.0.0.1", true}, Row{"::1", true}, Row{"localhost", false}}) {
        SCOPED_TRACE(row.host);
        XmppAddressLookup lookup;
        ASSERT_TRUE(lookup.start(row.host, 7777));
        XmppAddressLookup::State state = lookup.poll();
        EXPECT_EQ(state == XmppAddressLookup::State::kDone, row.atOnce);
        for (int i = 0; i < 500 && state == XmppAddressLookup::State::kPending; ++i) {
            ::usleep(10000);
            state = lookup.poll();
        }
        ASSERT_EQ(state, XmppAddressLookup::State::kDone);
        ASSERT_FALSE(lookup.addresses().empty());
        for (const XmppAddressLookup::Address& a : lookup.addresses()) {
            EXPECT_TRUE(a.family == AF_INET || a.family == AF_INET6);
            // sin_port and sin6_port are in network byte order, hence ntohs before comparing with
            // 7777.
            const uint16_t port = a.family == AF_INET
                                      ? reinterpret_cast<const sockaddr_in*>(&a.address)->sin_port
                                      : reinterpret_cast<const sockaddr_in6*>(&a.address)->sin6_port;
            EXPECT_EQ(ntohs(port), 7777);
        }
    }
    // A lookup left while it runs: cancelled, or kept until it is done.
    auto left = std::make_unique<XmppAddressLookup>();
    ASSERT_TRUE(left->start("localhost", 7777));
    // cancel may fail once the lookup is running, and then the test waits for it. Either way it is
    // no longer pending when destroyed.
    if (!left->cancel()) {
        for (int i = 0; i < 500 && left->poll() == XmppAddressLookup::State::kPending; ++i) {
            ::usleep(10000);
        }
    }
    EXPECT_NE(left->poll(), XmppAddressLookup::State::kPending);
    left.reset();
}

// What an account announces follows its proxy: the bytestreams feature only
// while the proxy path is on, the mediator's only while its server's proxy
// is known (found at sign-in, gone with the connection).
TEST_F(XmppProxyStreamTest, AnAccountAnnouncesTheProxyPathOnlyWhileItHasOne) {
    auto features = [this] {
        // A disco#info query without a node, answered with the account's current features.
        feed("<iq type='get' from='" + kBobFull + "' id='info'><query "
             "xmlns='http://jabber.org/protocol/disco#info'/></iq>");
        const Texts reply = wire.take();
        EXPECT_EQ(reply.size(), 1u);
        return reply.empty() ? std::string() : reply[0];
    };
    const std::string bytestreams = "<feature var='http://jabber.org/protocol/bytestreams'/>";
    const std::string mediator =
        std::string("<feature var='") + XmppSocks5Streams::kMediatorFeature + "'/>";
    signInWithProxy();
    std::string announced = features();
    EXPECT_NE(announced.find(bytestreams), std::string::npos) << announced;
    EXPECT_NE(announced.find(mediator), std::string::npos) << announced;
    // Signing out forgets the server's proxy, so the mediator feature goes while bytestreams
    // stays.
    account->onSignedOut("test");
    announced = features();
    EXPECT_NE(announced.find(bytestreams), std::string::npos) << announced;
    EXPECT_EQ(announced.find(mediator), std::string::npos) << announced;

    // proxy = 0: no proxy is looked for, and none is announced.
    account.reset();
    // With the fourth Settings field false, the account neither asks for the server's items nor
    // announces either proxy feature.
    account = std::make_unique<XmppAccount>(
        loop, hub, wire, plain, XmppAccount::Settings{kMe, {kBob}, "ONLINE", false},
        [this](const std::string& l) { logs.push_back(l); });
    hub.setRemote(kMe, account.get());
    account->onSignedIn(kMeFull);
    const Texts asked = wire.take();
    EXPECT_EQ(asked.size(), 1u) << "only the roster is asked, not the server's items";
    announced = features();
    EXPECT_EQ(announced.find(bytestreams), std::string::npos) << announced;
    EXPECT_EQ(announced.find(mediator), std::string::npos) << announced;
}
