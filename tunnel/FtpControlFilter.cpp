/*
 * Each call to filter hands the received bytes to the line assembler, which calls onLine once for
 * every whole line and keeps any partial line for a later call. onLine either drops a line,
 * rewrites it through rewriteLine, replaces it with a refusal, or copies it byte for byte and then
 * shows it to noteTls. noteTls sets the switch, protection and transfer flags, which the caller
 * reads with the take methods after each filter call. openDataReply is the only line state that
 * lasts from one call to the next, and it holds until a final reply line or reset.
 */
#include "tunnel/FtpControlFilter.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Trace.h"
#include "tcp/TunnelPacket.h"
#include "tcp/XR_SOCKETTCP.h"
#include "tunnel/eventLine.h"

namespace {

// Of the three passive reply codes, a 228 is always refused, a 227 is first rewritten in the
// standard wording, and a 229 goes to rewriting unchanged.
constexpr int kPassiveReply = 227;
constexpr int kLongPassiveReply = 228;
constexpr int kExtendedPassiveReply = 229;
constexpr size_t kReplyCodeChars = 3;
// A command word of five or more letters is never treated as a data-link command.
constexpr size_t kMaxCommandWordChars = 4;
constexpr int kAddressAndPortNumbers = 6;
// Each of the six passive numbers must be 0..255, written with one to three digits.
constexpr int kMaxNumberValue = 255;

// Records whether the rewriting opened a data-link listener.
class RecordingTarget final : public FtpRewriteTarget {
public:
    explicit RecordingTarget(FtpRewriteTarget& inner) : inner(inner) {}
    // Any result other than -1 counts as an open listener. If rewriteFtpControl never calls this,
    // listenerOpened stays false, and that is how rewriteLine tells that a line was refused.
    int openDataLinkServer(int port, uint32_t bindAddress) override {
        const int opened = inner.openDataLinkServer(port, bindAddress);
        listenerOpened = opened != -1;
        return opened;
    }
    uint32_t controlLocalAddress() override { return inner.controlLocalAddress(); }
    const char* peerUser() override { return inner.peerUser(); }
    const char* serverHost() override { return inner.serverHost(); }
    bool listenerOpened = false;

private:
    FtpRewriteTarget& inner;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The reply code a line starts with ("227 ", "227-", "227" at its end), or 0.
int replyCode(std::string_view text) {
    // For example, "227 Entering" gives 227 and "22x" gives 0. "000" also gives 0, so it reads the
    // same as a line with no code.
    if (text.size() < kReplyCodeChars || !isDigit(text[0]) || !isDigit(text[1]) ||
        !isDigit(text[2])) {
        return 0;
    }
    return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

bool isFinalReplyLine(std::string_view text) {
    // The text still ends in its line end here, so "229 x" and "229\r\n" are final (their fourth
    // character is not '-'), while "229-x" is not.
    return replyCode(text) != 0 && (text.size() == kReplyCodeChars || text[3] != '-');
}

// The command word a line starts with, upper case, if it is one of those that
// name a data-link address; empty otherwise.
std::string dataLinkCommand(std::string_view text) {
    std::string word;
    // Reading stops at the first non-letter, so "port 1,2" gives "PORT" and "PORT1" also gives
    // "PORT", while "PORTS" and "PASV" give an empty string.
    for (char c : text) {
        if (!isLetter(c)) {
            break;
        }
        if (word.size() == kMaxCommandWordChars) {
            return {};  // a longer word is another command
        }
        word.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
    }
    return word == "PORT" || word == "EPRT" || word == "LPRT" ? word : std::string();
}

// Reads "h1,h2,h3,h4,p1,p2" anywhere in a 227 reply, as FTP clients do, and
// writes the reply again in the usual wording. False when there is no such
// group of six numbers of 0..255.
bool normalisePassiveReply(std::string_view text, std::string& normal) {
    // Scanning starts past the reply code, so text[start - 1] always exists. A group may only
    // begin at a digit that has no digit before it, so no number is read from the middle of a run
    // of digits. When a group fails, the scan moves on to the next start position.
    for (size_t start = kReplyCodeChars; start < text.size(); ++start) {
        if (!isDigit(text[start]) || isDigit(text[start - 1])) {
            continue;
        }
        int numbers[kAddressAndPortNumbers] = {};
        size_t at = start;
        int count = 0;
        bool ok = true;
        while (count < kAddressAndPortNumbers && ok) {
            int value = 0;
            size_t digits = 0;
            // The condition allows a fourth digit to be read, so a run such as "1234" ends with
            // four digits and fails the range check below instead of being cut to 123.
            while (at < text.size() && isDigit(text[at]) && digits <= 3) {
                value = value * 10 + (text[at] - '0');
                ++at;
                ++digits;
            }
            ok = digits >= 1 && digits <= 3 && value <= kMaxNumberValue;
            numbers[count++] = value;
            // Each of the first five numbers must be followed directly by a comma; after the sixth
            // nothing is required. For example, "227 ok =10,0,0,1,4,1)" becomes "227 Entering
            // Passive Mode (10,0,0,1,4,1)\r\n".
            if (ok && count < kAddressAndPortNumbers) {
                ok = at < text.size() && text[at] == ',';
                ++at;
            }
        }
        if (ok && count == kAddressAndPortNumbers) {
            // The fixed wording plus six numbers of at most three digits each fits well within 96
            // bytes.
            char line[96];
            std::snprintf(line, sizeof line, "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)\r\n",
                          numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
            normal = line;
            return true;
        }
    }
    return false;
}

// The trace records the refused text, and the event line names the peer user and the server host,
// not the line itself.
void noteRefused(FtpRewriteTarget& target, std::string_view text) {
    platform::trace("FTP control line from the peer refused: %.*s", static_cast<int>(text.size()),
                    text.data());
    writeEventLine(kEventLevel, "%sとのFTP接続:%sとのデータ接続の指定を拒否", target.peerUser(),
                   target.serverHost());
}

}  // namespace

int FtpControlFilter::filter(FtpRewriteTarget& target, const char* data, size_t length,
                             std::string& out) {
    switchFound = false;
    transferFound = false;
    return lines.feed(data, length, [&](std::string_view line) { onLine(target, line, out); });
}

// The TLS state pointer and its reply/command mode are kept; only line and per-connection flags
// are cleared.
void FtpControlFilter::reset() {
    lines.reset();
    openDataReply = 0;
    switchFound = false;
    protectionChanged = false;
}

void FtpControlFilter::watchTls(FtpTlsState* state, bool linesAreReplies) {
    tlsState = state;
    tlsLinesAreReplies = linesAreReplies;
}

// This is one-shot. When several lines in one call each trigger a switch, switchPoint keeps only
// the last of them.
bool FtpControlFilter::takeSwitch(Switch& found) {
    if (!switchFound) {
        return false;
    }
    switchFound = false;
    found = switchPoint;
    return true;
}

void FtpControlFilter::noteTls(std::string_view line, const std::string& out) {
    // This runs only for lines that were copied unchanged, after they have been appended, so
    // out.size() is the output offset just past this line. Rewritten, refused and dropped lines
    // never reach FtpTlsState. kRefuseCcc falls to the default branch and records nothing here.
    if (tlsState == nullptr) {
        return;
    }
    const FtpTlsState::Action action =
        tlsLinesAreReplies ? tlsState->onReply(line) : tlsState->onCommand(line);
    switch (action) {
        case FtpTlsState::kStartTls:
            switchFound = true;
            switchPoint = Switch{out.size(), XR_SOCKETTCP::kEntryStartTlsServer};
            break;
        case FtpTlsState::kAuthAsked:
            switchFound = true;
            switchPoint = Switch{out.size(), XR_SOCKETTCP::kEntryAwaitTlsReply};
            break;
        case FtpTlsState::kDataProtected:
        case FtpTlsState::kDataClear:
            protectionChanged = true;
            break;
        case FtpTlsState::kTransfer:
            transferFound = true;
            break;
        default:
            break;
    }
}

bool FtpControlFilter::rewriteLine(FtpRewriteTarget& target, std::string_view line,
                                   std::string& rewritten) {
    // Each thread reuses one buffer of queue-packet size. A line that does not fit alongside the
    // header with one byte to spare returns false, so the caller refuses it.
    thread_local std::vector<unsigned char> packet(kMaxQueuedPacketBytes);
    if (kPacketHeaderBytes + line.size() + 1 > packet.size()) {
        return false;
    }
    // The buffer is cleared on every call so that no bytes from an earlier, longer line remain
    // after the new text.
    std::fill(packet.begin(), packet.end(), 0);
    initPacketHeader(packet.data());
    storePacketU16(packet.data(), kOffsetKind, kKindControlData);
    storePacketU16(packet.data(), kOffsetDataLength, static_cast<uint16_t>(line.size()));
    std::memcpy(packet.data() + kPacketHeaderBytes, line.data(), line.size());
    RecordingTarget recording(target);
    rewriteFtpControl(recording, packet.data(), packet.size());
    // The result is read back using the length field as rewriteFtpControl left it, not the length
    // of the input line.
    const size_t length = loadPacketU16(packet.data(), kOffsetDataLength);
    rewritten.assign(reinterpret_cast<const char*>(packet.data() + kPacketHeaderBytes), length);
    // rewritten is filled even when no listener opened, but callers use it only when this returns
    // true.
    return recording.listenerOpened;
}

void FtpControlFilter::onLine(FtpRewriteTarget& target, std::string_view line, std::string& out) {
    // Telnet commands and other control bytes before the text are passed
    // over for the test; blanks are not, so the feature lines of a FEAT
    // reply (" EPRT") pass.
    const std::string_view text = line.substr(FtpTlsState::textStart(line));

    // While a multi-line data-link reply is being dropped, every non-final line is discarded. The
    // final line clears the state and then goes through the normal checks below, whatever code it
    // carries.
    if (openDataReply != 0) {
        if (!isFinalReplyLine(text)) {
            platform::trace("FTP control: line inside a multi-line data-link reply dropped\n");
            return;
        }
        openDataReply = 0;
    }

    const int code = replyCode(text);
    if (code == kPassiveReply || code == kLongPassiveReply || code == kExtendedPassiveReply) {
        if (!isFinalReplyLine(text)) {
            openDataReply = code;  // only its last line goes on
            return;
        }
        std::string candidate(text);
        // A 227 without a valid group of six numbers ends up with an empty candidate, which leads
        // to the refusal below.
        if (code == kPassiveReply && !normalisePassiveReply(text, candidate)) {
            candidate.clear();
        }
        std::string rewritten;
        if (code != kLongPassiveReply && !candidate.empty() &&
            rewriteLine(target, candidate, rewritten)) {
            out += rewritten;
            return;
        }
        noteRefused(target, text);
        // The refusal replaces the whole line, including any bytes that came before its text.
        out += kRefusedReply;
        return;
    }

    const std::string command = dataLinkCommand(text);
    if (!command.empty()) {
        std::string rewritten;
        // LPRT is always refused. A refused command keeps only its upper-case word, so "port
        // 1,2,3,4,5,6" becomes "PORT\r\n".
        if (command != "LPRT" && rewriteLine(target, text, rewritten)) {
            out += rewritten;
            return;
        }
        noteRefused(target, text);
        out += command + "\r\n";
        return;
    }
    // The whole line is copied, including leading Telnet bytes and its line end.
    out.append(line.data(), line.size());
    noteTls(text, out);
}
