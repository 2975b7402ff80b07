/*
 * Wraps one stream's SealedStream as a StreamSeal, so that its key exchange runs as the
 * bytestream's handshake and its data as sealed blocks. The constructor orders the two bare JIDs
 * by role and names the stream after its application and session id. start and receiveHandshake
 * drive the exchange until it opens. seal, open and end then work only while the stream is open.
 * failure reports the stream's own reason first, then one of this class's.
 */
#include "driver/seal/EndToEndSeal.h"

#include <deque>

// The initiator's JID is passed first on both sides, so both ends feed KeyExchange the same pair.
// keepAlive is declared before stream, so it is destroyed after the stream that uses the identity.
EndToEndSeal::EndToEndSeal(std::shared_ptr<const void> keepAlive, const Identity& identity,
                           const StreamSealContext& context, KeyExchange::PeerCheck peerCheck)
    : keepAlive(std::move(keepAlive)),
      initiator(context.initiator),
      stream(context.initiator ? KeyExchange::Role::kInitiator : KeyExchange::Role::kResponder,
             identity, context.initiator ? context.localJid : context.peerJid,
             context.initiator ? context.peerJid : context.localJid, contextOf(context),
             std::move(peerCheck)) {}

// Example: application "ftp" with session id "s1" gives "ftp s1".
std::string EndToEndSeal::contextOf(const StreamSealContext& context) {
    // Two length-free fields joined by a byte neither may hold: an
    // application name has no space and the session id is ours to check.
    return context.application + " " + context.sid;
}

// The responder sends nothing yet and leaves out empty.
StreamSeal::Step EndToEndSeal::start(std::vector<std::string>& out) {
    if (!initiator) {
        return Step::kMore;  // the initiator's first block comes to us
    }
    std::string block;
    if (!stream.start(block)) {
        return Step::kFailed;
    }
    out.push_back(std::move(block));
    return Step::kMore;
}

// Answers are forwarded before the event is judged, so blocks the stream produced while failing
// still go out. Data or an end during the handshake counts as failure.
StreamSeal::Step EndToEndSeal::receiveHandshake(std::string_view block,
                                                std::vector<std::string>& out) {
    std::deque<std::string> answers;
    std::string payload;
    const SealedStream::Event event = stream.receive(block, answers, payload);
    for (std::string& answer : answers) {
        out.push_back(std::move(answer));
    }
    switch (event) {
    case SealedStream::Event::kNothing:
        return Step::kMore;
    case SealedStream::Event::kOpened:
        return Step::kDone;
    case SealedStream::Event::kFailed:
        return Step::kFailed;
    case SealedStream::Event::kData:
    case SealedStream::Event::kPeerEnded:
        break;
    }
    extraFailure = "the peer sent data before the key exchange finished";
    return Step::kFailed;
}

// One write must yield exactly one block. Any other count is reported as a failure.
bool EndToEndSeal::seal(std::string_view text, std::string& block) {
    std::deque<std::string> out;
    if (stream.state() != SealedStream::State::kOpen || !stream.write(text, out) ||
        out.size() != 1) {
        extraFailure = "the stream is not open for writing";
        return false;
    }
    block = std::move(out.front());
    return true;
}

// Only a data event counts as success. A peer's end and any answers placed in out are not reported
// here.
bool EndToEndSeal::open(std::string_view block, std::string& text) {
    std::deque<std::string> out;
    return stream.receive(block, out, text) == SealedStream::Event::kData;
}

bool EndToEndSeal::end(std::string& block) {
    return stream.state() == SealedStream::State::kOpen && stream.end(block);
}

// The stream's reason wins over this class's own reason.
std::string EndToEndSeal::failure() const {
    if (!stream.failureText().empty()) {
        return stream.failureText();
    }
    return extraFailure.empty() ? "no failure" : extraFailure;
}
