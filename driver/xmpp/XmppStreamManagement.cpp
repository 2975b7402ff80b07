/*
 * Tracks stream management for one XMPP connection. It reads incoming XML for an offer of the
 * namespace and for a resumed or failed answer, and on connect decides between a resumed, new or
 * refused session. While live, each sent stanza is kept until the library reports it written. When
 * the link is lost these are requeued ahead of stanzas held during an interruption, which are
 * byte-capped and drained by takeHeld. startSession or startResume comes before connected.
 */
#include "driver/xmpp/XmppStreamManagement.h"

#include <algorithm>
#include <charconv>

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text, so a text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// An element of the stream management namespace named name ("<name " or "<name>").
bool isSmElement(std::string_view xml, std::string_view name) {
    // The size test makes xml[name.size() + 1] valid: "failed" needs at least eight characters.
    if (xml.size() <= name.size() + 1 || xml[0] != '<' || xml.substr(1, name.size()) != name) {
        return false;
    }
    const char after = xml[name.size() + 1];
    // The namespace may appear anywhere in the text, not only on this element.
    return (after == ' ' || after == '>' || after == '/') &&
           xml.find(XmppStreamManagement::kNs) != std::string_view::npos;
}

}  // namespace

void XmppStreamManagement::startSession() {
    reset();
    phase = Phase::kSigningIn;
}

void XmppStreamManagement::startResume() {
    phase = Phase::kResuming;
    answer = Answer::kNone;
    offered = false;
}

void XmppStreamManagement::received(std::string_view xml) {
    if (startsWith(xml, "<features ") || startsWith(xml, "<stream:features")) {
        // Once set, offered stays true until startResume or reset clears it.
        offered = offered || xml.find(kNs) != std::string_view::npos;
    } else if (isSmElement(xml, "resumed")) {
        answer = Answer::kResumed;
    } else if (isSmElement(xml, "failed")) {
        answer = Answer::kFailed;
    }
}

void XmppStreamManagement::written(std::string_view xml) {
    // Only the front is matched, since stanzas are written in the order sent; any other text
    // leaves the queue as is.
    if (!unwritten.empty() && unwritten.front() == xml) {
        unwritten.pop_front();
    }
}

void XmppStreamManagement::enabled(std::string_view resume, std::string_view max) {
    canResume = resume == "true" || resume == "1";
    int64_t seconds = 0;
    // The whole string must parse: "300s" falls back to the default window.
    const auto parsed = std::from_chars(max.data(), max.data() + max.size(), seconds);
    if (max.empty() || parsed.ec != std::errc() || parsed.ptr != max.data() + max.size() ||
        seconds <= 0) {
        windowMs = kDefaultResumeWindowMs;
    } else {
        // "300" gives 300000 ms unless that exceeds the cap; the division test keeps seconds *
        // 1000 from overflowing.
        windowMs =
            std::min(kMaxResumeWindowMs,
                     seconds > kMaxResumeWindowMs / 1000 ? kMaxResumeWindowMs : seconds * 1000);
    }
    if (phase == Phase::kEnabling) {
        phase = Phase::kLive;
    }
}

XmppStreamManagement::Connected XmppStreamManagement::connected() {
    if (phase == Phase::kResuming) {
        if (answer == Answer::kResumed) {
            phase = Phase::kLive;
            probeDelayMs = kFirstProbeDelayMs;
            return Connected::kResumed;
        }
        // Refused, or the server offered no resumption this time: the library
        // bound a new session on a state that no longer adds up.
        reset();
        return Connected::kRefused;
    }
    // Without an offer there is nothing to enable, so the session goes live at once.
    phase = offered ? Phase::kEnabling : Phase::kLive;
    return Connected::kNewSession;
}

bool XmppStreamManagement::send(const std::string& xml) {
    if (phase == Phase::kLive) {
        unwritten.push_back(xml);
        return true;
    }
    if (phase == Phase::kOff || phase == Phase::kSigningIn || overflow) {
        return false;  // no session to send it in
    }
    // The first stanza that would pass the cap latches overflow, and every later send is refused
    // until reset.
    if (heldBytes + xml.size() > kMaxHeldBytes) {
        overflow = true;
        return false;
    }
    heldBytes += xml.size();
    held.push_back(xml);
    // false means the caller must not send it now; it waits in held.
    return false;
}

std::vector<std::string> XmppStreamManagement::takeHeld() {
    std::vector<std::string> out(std::make_move_iterator(held.begin()),
                                 std::make_move_iterator(held.end()));
    held.clear();
    heldBytes = 0;
    return out;
}

bool XmppStreamManagement::lost(int64_t nowMs, bool serverEndedIt) {
    if (phase != Phase::kLive || !canResume || serverEndedIt) {
        reset();
        return false;
    }
    // What the library never wrote goes first, then what waited already.
    for (auto it = unwritten.rbegin(); it != unwritten.rend(); ++it) {
        heldBytes += it->size();
        held.push_front(std::move(*it));
    }
    unwritten.clear();
    phase = Phase::kInterrupted;
    deadlineMs = nowMs + windowMs;
    probeDelayMs = kFirstProbeDelayMs;
    return true;
}

int XmppStreamManagement::nextProbeDelayMs() {
    const int delay = probeDelayMs;
    // Delays double per probe up to the cap, restarting at kFirstProbeDelayMs on loss or
    // resumption.
    probeDelayMs = std::min(probeDelayMs * 2, kMaxProbeDelayMs);
    return delay;
}

void XmppStreamManagement::reset() {
    phase = Phase::kOff;
    answer = Answer::kNone;
    offered = false;
    canResume = false;
    windowMs = 0;
    deadlineMs = 0;
    probeDelayMs = kFirstProbeDelayMs;
    unwritten.clear();
    held.clear();
    heldBytes = 0;
    overflow = false;
}
