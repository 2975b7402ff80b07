#pragma once

#include <algorithm>
#include <string>
#include <vector>

// What both stream paths ask of their table of streams (a map from the hub's
// serial to a stream with peerFull and peerBare), whatever else a stream of
// that path holds.
namespace xmppstreamtable {

// The serials of the streams whose peer is jid: its full JID (byFull) or
// its bare one. Taken before any is ended, since ending one changes the table.
template <class Streams>
std::vector<int> serialsWith(const Streams& streams, const std::string& jid, bool byFull) {
    std::vector<int> serials;
    for (const auto& s : streams) {
        if ((byFull ? s.second.peerFull : s.second.peerBare) == jid) {
            serials.push_back(s.first);
        }
    }
    return serials;
}

// Whether a stream of the table still goes to that full JID.
template <class Streams>
bool usesPeer(const Streams& streams, const std::string& peerFull) {
    return std::any_of(streams.begin(), streams.end(),
                       [&](const auto& s) { return s.second.peerFull == peerFull; });
}

}  // namespace xmppstreamtable
