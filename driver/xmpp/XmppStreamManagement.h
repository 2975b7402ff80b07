#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// Stream management (XEP-0198) as the driver uses it on top of the XMPP
// library: which session the library's connection report stands for, what
// must be sent again after a resumption, and when to look for the server
// again. It makes no calls of its own; XmppClient feeds it and acts on its
// answers, so tests drive it with text alone.
//
// The library (Debian 12's 0.12.2) keeps the counters and re-sends what it
// wrote but the server never acknowledged. Three things it leaves to us:
// - It reports a new session before the server answered <enable/>, and counts
//   its own stanzas only from that answer: nothing may be sent in between
//   (sessionReady).
// - A stanza it had not finished writing when the connection died is thrown
//   away at the next attempt. Every stanza handed to it is kept here until
//   the library says it wrote it (written, from its "SENT:" debug line); what
//   is left when the connection is lost goes out again after the resumption,
//   behind the library's own re-sends, so the order holds.
// - Whether a connection was resumed, refused or is a new session shows only
//   on the wire (received, from its "RECV:" debug line): its handlers never
//   see <resumed/> or <failed/>.
//
// Single-threaded: the loop's thread.
class XmppStreamManagement {
public:
    static constexpr const char* kNs = "urn:xmpp:sm:3";
    // After a loss the server is looked for after kFirstProbeDelayMs, then
    // doubling up to kMaxProbeDelayMs: a link that comes back is used within
    // about two seconds, and a link that stays down costs one failed TCP
    // connect every two seconds.
    static constexpr int kFirstProbeDelayMs = 250;
    static constexpr int kMaxProbeDelayMs = 2000;
    // How long the server may keep a lost session, when its <enabled/> names
    // no max, and at most whatever it names.
    static constexpr int64_t kDefaultResumeWindowMs = 300000;
    static constexpr int64_t kMaxResumeWindowMs = 600000;
    // What may wait for a resumption; more gives the session up.
    static constexpr size_t kMaxHeldBytes = 16 * 1024 * 1024;

    enum class Connected { kNewSession, kResumed, kRefused };

    // A new sign-in starts: nothing of an earlier session is kept.
    void startSession();
    // A resumption attempt starts, with the library's saved state.
    void startResume();

    // What the library read (one element, as its "RECV:" debug line shows it).
    void received(std::string_view xml);
    // What the library wrote (one element, as its "SENT:" debug line shows it).
    void written(std::string_view xml);
    // The server's answer to <enable/> (its attributes).
    void enabled(std::string_view resume, std::string_view max);

    // The library reported the connection up: which session is it?
    Connected connected();
    // A new session may carry stanzas: the server accepted stream management
    // or never offered it.
    bool sessionReady() const { return phase == Phase::kLive; }
    bool interrupted() const { return phase == Phase::kInterrupted || phase == Phase::kResuming; }

    // A stanza to send. True: hand it to the library now (kept until it is
    // written). False: it waits for the session (see takeHeld), or was
    // refused because too much waits already (overflowed()).
    bool send(const std::string& xml);
    // After a resumption: what waited, oldest first; hand each to send().
    std::vector<std::string> takeHeld();
    bool overflowed() const { return overflow; }

    // The connection was lost. True: the session may be resumed until
    // resumeDeadline; what the library had not written waits for it.
    bool lost(int64_t nowMs, bool serverEndedIt);
    int64_t resumeDeadline() const { return deadlineMs; }
    // The delay before the next look for the server (the back-off).
    int nextProbeDelayMs();
    // Give the session up: nothing waits any more.
    void reset();

    size_t unwrittenCount() const { return unwritten.size(); }
    size_t heldCount() const { return held.size(); }
    int64_t resumeWindowMs() const { return windowMs; }
    bool resumable() const { return canResume; }

private:
    enum class Phase { kOff, kSigningIn, kEnabling, kLive, kInterrupted, kResuming };
    enum class Answer { kNone, kResumed, kFailed };

    Phase phase = Phase::kOff;
    Answer answer = Answer::kNone;
    bool offered = false;    // the server's features name stream management
    bool canResume = false;  // its <enabled/> said resume
    int64_t windowMs = 0;
    int64_t deadlineMs = 0;
    int probeDelayMs = kFirstProbeDelayMs;
    // Handed to the library, not yet written, oldest first.
    std::deque<std::string> unwritten;
    // Waiting for the session (a resumption), oldest first; heldBytes their size.
    std::deque<std::string> held;
    size_t heldBytes = 0;
    bool overflow = false;
};
