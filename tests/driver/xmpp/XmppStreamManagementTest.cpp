// Stream management's bookkeeping, fed the text the XMPP library logs of what
// it wrote and read: which session a connection report stands for, what goes
// out again after a resumption and in which order, and when to look for the
// server again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/xmpp/XmppStreamManagement.h"

namespace {

using Texts = std::vector<std::string>;

// As the library logs them (prosody's, trimmed).
const char* kFeaturesWithSm =
    "<features xmlns=\"http://etherx.jabber.org/streams\"><sm xmlns=\"urn:xmpp:sm:3\">"
    "<optional/></sm><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><required/></bind>"
    "</features>";
const char* kFeaturesWithoutSm =
    "<features xmlns=\"http://etherx.jabber.org/streams\"><bind "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><required/></bind></features>";
// A successful resumption in the urn:xmpp:sm:3 namespace, as the server answers a resume request.
const char* kResumed = "<resumed h=\"8\" previd=\"x1\" xmlns=\"urn:xmpp:sm:3\"/>";
// The server's refusal of a resume request, carrying an error element inside.
const char* kFailed =
    "<failed h=\"8\" xmlns=\"urn:xmpp:sm:3\"><item-not-found "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></failed>";

// A session signed in with resumption allowed for 600 s.
void liveSession(XmppStreamManagement& sm) {
    // Management is offered in the features, so the connection counts as a new session that is not
    // ready until enabled() reports the server's answer to enable.
    sm.startSession();
    sm.received(kFeaturesWithSm);
    ASSERT_EQ(sm.connected(), XmppStreamManagement::Connected::kNewSession);
    ASSERT_FALSE(sm.sessionReady());
    sm.enabled("true", "600");
    ASSERT_TRUE(sm.sessionReady());
}

TEST(XmppStreamManagementTest, WhatTheLibraryNeverWroteGoesFirstAfterTheResumption) {
    XmppStreamManagement sm;
    liveSession(sm);
    for (const char* xml : {"<iq id='1'/>", "<iq id='2'/>", "<iq id='3'/>"}) {
        EXPECT_TRUE(sm.send(xml));
    }
    // Only stanzas passed to send() are tracked: the library's own request element is ignored, so
    // one of three written leaves two unwritten.
    sm.written("<iq id='1'/>");
    sm.written("<r xmlns=\"urn:xmpp:sm:3\"/>");  // the library's own: not ours
    EXPECT_EQ(sm.unwrittenCount(), 2u);
    // A loss of an enabled session with resumption allowed starts an interruption; the deadline is
    // the loss time plus the window, 1000 + 600 * 1000 = 601000 ms.
    ASSERT_TRUE(sm.lost(1000, false));
    EXPECT_TRUE(sm.interrupted());
    EXPECT_EQ(sm.resumeDeadline(), 1000 + 600000);
    // Written meanwhile: waits behind what was never written.
    EXPECT_FALSE(sm.send("<iq id='4'/>"));
    sm.startResume();
    sm.received(kResumed);
    EXPECT_EQ(sm.connected(), XmppStreamManagement::Connected::kResumed);
    EXPECT_FALSE(sm.interrupted());
    // Held stanzas come back in order: the two never written, then the one sent during the
    // interruption.
    EXPECT_EQ(sm.takeHeld(), (Texts{"<iq id='2'/>", "<iq id='3'/>", "<iq id='4'/>"}));
    // After the resumption, sends go straight out again.
    EXPECT_TRUE(sm.send("<iq id='5'/>"));
}

TEST(XmppStreamManagementTest, TheConnectionReportIsTakenForWhatTheWireSaid) {
    using C = XmppStreamManagement::Connected;
    struct Case {
        const char* name;
        bool resuming;
        std::vector<const char*> wire;
        C expected;
        bool readyAtOnce;
    };
    // Resumption only needs the resumed element in the management namespace to be ready at once; a
    // new session is ready at once only when the server offers no management, since otherwise it
    // waits for enable.
    const Case cases[] = {
        {"resumed", true, {kFeaturesWithSm, kResumed}, C::kResumed, true},
        {"resumption refused", true, {kFeaturesWithSm, kFailed}, C::kRefused, false},
        {"no resumption offered", true, {kFeaturesWithoutSm}, C::kRefused, false},
        {"new session, management offered", false, {kFeaturesWithSm}, C::kNewSession, false},
        {"new session, none offered", false, {kFeaturesWithoutSm}, C::kNewSession, true},
        {"a <resumed> of another namespace", true, {"<resumed xmlns=\"x\"/>"}, C::kRefused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmppStreamManagement sm;
        liveSession(sm);
        if (c.resuming) {
            // Time zero is enough here; only the kind of report and readiness are checked, and
            // interrupted() must be false afterwards in every case.
            ASSERT_TRUE(sm.lost(0, false));
            sm.startResume();
        } else {
            sm.startSession();
        }
        for (const char* xml : c.wire) {
            sm.received(xml);
        }
        EXPECT_EQ(sm.connected(), c.expected);
        EXPECT_EQ(sm.sessionReady(), c.readyAtOnce);
        EXPECT_FALSE(sm.interrupted());
    }
}

TEST(XmppStreamManagementTest, TheServersWindowIsTakenFromItsEnabledAnswer) {
    struct Case {
        const char* resume;
        const char* max;
        bool resumable;
        int64_t windowMs;
    };
    // The max attribute is in seconds, taken times 1000; empty, non-numeric or zero gives the
    // default, and an oversized value is capped. "1" counts as true, and a false resume still
    // records the window.
    const Case cases[] = {
        {"true", "600", true, 600000},
        {"1", "30", true, 30000},
        {"true", "", true, XmppStreamManagement::kDefaultResumeWindowMs},
        {"true", "abc", true, XmppStreamManagement::kDefaultResumeWindowMs},
        {"true", "0", true, XmppStreamManagement::kDefaultResumeWindowMs},
        {"true", "99999999999", true, XmppStreamManagement::kMaxResumeWindowMs},
        {"false", "600", false, 600000},
        {"", "", false, XmppStreamManagement::kDefaultResumeWindowMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resume) + " / " + c.max);
        XmppStreamManagement sm;
        sm.startSession();
        sm.received(kFeaturesWithSm);
        sm.connected();
        sm.enabled(c.resume, c.max);
        EXPECT_EQ(sm.resumable(), c.resumable);
        EXPECT_EQ(sm.resumeWindowMs(), c.windowMs);
        // lost() reports whether an interruption began, which is exactly whether the session was
        // resumable.
        EXPECT_EQ(sm.lost(0, false), c.resumable);
    }
}

TEST(XmppStreamManagementTest, SomeLossesCannotBeResumed) {
    struct Case {
        const char* name;
        bool enabled;        // the server answered <enable/>
        bool serverEndedIt;  // a stream error
    };
    const Case cases[] = {
        {"lost before the server enabled management", false, false},
        {"the server ended the stream", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmppStreamManagement sm;
        sm.startSession();
        sm.received(kFeaturesWithSm);
        sm.connected();
        if (c.enabled) {
            sm.enabled("true", "600");
            EXPECT_TRUE(sm.send("<iq id='1'/>"));
        }
        // Neither case starts an interruption, so nothing is kept and later sends are neither sent
        // nor held.
        EXPECT_FALSE(sm.lost(0, c.serverEndedIt));
        EXPECT_FALSE(sm.interrupted());
        EXPECT_EQ(sm.heldCount(), 0u);
        EXPECT_FALSE(sm.send("<iq id='2'/>"));  // no session: nothing waits
        EXPECT_EQ(sm.heldCount(), 0u);
    }
}

TEST(XmppStreamManagementTest, TheServerIsLookedForAgainWithAShortBackOff) {
    XmppStreamManagement sm;
    liveSession(sm);
    ASSERT_TRUE(sm.lost(0, false));
    std::vector<int> delays;
    for (int i = 0; i < 6; ++i) {
        delays.push_back(sm.nextProbeDelayMs());
    }
    // Each delay doubles from 250 ms until it is capped at 2000 ms: 250, 500, 1000, 2000, 2000,
    // 2000.
    EXPECT_EQ(delays, (std::vector<int>{250, 500, 1000, 2000, 2000, 2000}));
    sm.startResume();
    sm.received(kResumed);
    sm.connected();
    ASSERT_TRUE(sm.lost(5000, false));
    // A successful resumption resets the back-off, so the next loss starts again at the first
    // delay.
    EXPECT_EQ(sm.nextProbeDelayMs(), XmppStreamManagement::kFirstProbeDelayMs);
}

TEST(XmppStreamManagementTest, MoreThanAResumptionMayCarryOverflows) {
    XmppStreamManagement sm;
    liveSession(sm);
    ASSERT_TRUE(sm.lost(0, false));
    const std::string block(1024 * 1024, 'x');
    size_t held = 0;
    // The 64-block limit only keeps the loop finite if overflow never comes.
    while (!sm.overflowed() && held < 64) {
        sm.send(block);
        ++held;
    }
    EXPECT_TRUE(sm.overflowed());
    // The block that overflows is not held, so the count is the number of whole 1 MiB blocks that
    // fit under kMaxHeldBytes.
    EXPECT_EQ(sm.heldCount(), XmppStreamManagement::kMaxHeldBytes / block.size());
    // reset() clears both the held stanzas and the overflow flag.
    sm.reset();
    EXPECT_FALSE(sm.overflowed());
    EXPECT_EQ(sm.heldCount(), 0u);
}

}  // namespace
