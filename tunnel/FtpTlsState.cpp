/*
 * Follows one FTP session's TLS negotiation from its control lines. onCommand reads up to three
 * blank-separated words of a client command and records a pending AUTH or PROT. onReply lets the
 * next final reply line settle that pending request, setting controlTls or dataTls. The pairing
 * therefore relies on commands and replies reaching the same object in dialogue order, and a
 * pending AUTH claims the first final reply before any pending PROT does.
 */
#include "tunnel/FtpTlsState.h"

#include <string>

namespace {

constexpr size_t kMaxWordChars = 8;  // longer than any command word or argument read here
// These are the record-type byte and the major-version byte that looksLikeTlsHandshake compares
// against the first two bytes of a connection.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr unsigned char kTlsMajorVersion = 0x03;

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The line's text, without what comes before it and without the line end.
std::string_view textOf(std::string_view line) {
    const size_t start = FtpTlsState::textStart(line);
    size_t end = line.size();
    // Only CR and LF are stripped from the end; trailing blanks stay part of the text.
    while (end > start && (line[end - 1] == '\n' || line[end - 1] == '\r')) {
        --end;
    }
    return line.substr(start, end - start);
}

// The next blank-separated word from `at`, upper case, empty when it is
// longer than kMaxWordChars (no word read here is).
std::string nextWord(std::string_view text, size_t& at) {
    // For "AUTH TLS", successive calls give "AUTH", then "TLS", then "". A word longer than eight
    // characters gives "" and leaves `at` inside that word, so the next call continues from there.
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    std::string word;
    while (at < text.size() && text[at] != ' ') {
        if (word.size() == kMaxWordChars) {
            return {};
        }
        word.push_back(upper(text[at]));
        ++at;
    }
    return word;
}

}  // namespace

size_t FtpTlsState::textStart(std::string_view line) {
    // Every byte outside 0x20..0x7E is skipped, including bytes of 0x7F and above. A line made
    // only of such bytes returns its own size.
    size_t start = 0;
    while (start < line.size()) {
        const auto c = static_cast<unsigned char>(line[start]);
        if (c >= 0x20 && c < 0x7F) {
            break;
        }
        ++start;
    }
    return start;
}

FtpTlsState::Action FtpTlsState::onCommand(std::string_view line) {
    const std::string_view text = textOf(line);
    size_t at = 0;
    const std::string command = nextWord(text, at);
    const std::string argument = nextWord(text, at);
    // Any third word makes AUTH or PROT count as not asked. A third word too long to read also
    // comes back empty, so it counts as nothing more.
    const bool nothingMore = nextWord(text, at).empty();
    if (command == "AUTH") {
        const bool tlsWanted =
            argument == "TLS" || argument == "SSL" || argument == "TLS-C" || argument == "TLS-P";
        // Once protected, a further AUTH is the server's to refuse.
        if (tlsWanted && nothingMore && !controlTls) {
            authAsked = true;
            return kAuthAsked;
        }
        return kNone;
    }
    if (command == "PROT") {
        // A PROT with any other level, or with extra words, sets protAsked to 0 and so discards an
        // earlier PROT that was still pending.
        protAsked = nothingMore && (argument == "P" || argument == "C") ? argument[0] : 0;
        return kNone;
    }
    // CCC is reported only without an argument; "CCC x" falls through to kNone.
    if (command == "CCC" && argument.empty()) {
        return kRefuseCcc;
    }
    static const char* const kTransferCommands[] = {"RETR", "STOR", "STOU", "APPE",
                                                    "LIST", "NLST", "MLSD"};
    for (const char* transfer : kTransferCommands) {
        if (command == transfer) {
            // A transfer command is reported only once PROT P has been accepted; otherwise it
            // yields kNone.
            return dataTls ? kTransfer : kNone;
        }
    }
    return kNone;
}

FtpTlsState::Action FtpTlsState::onReply(std::string_view line) {
    const std::string_view text = textOf(line);
    // The line end is already stripped, so "234" alone is final, while "234-" and "234x" are not.
    if (text.size() < 3 || !isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[2]) ||
        (text.size() > 3 && text[3] != ' ')) {
        return kNone;  // not a final reply line
    }
    const int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    // A pending AUTH takes the first final reply whatever its code. Any code other than 234 clears
    // it without changing the state, and a PROT pending at the same time is left for a later
    // reply.
    if (authAsked) {
        authAsked = false;
        if (code == kProceedCode) {
            controlTls = true;
            return kStartTls;
        }
        return kNone;
    }
    if (protAsked != 0) {
        const char asked = protAsked;
        protAsked = 0;
        if (code != kAcceptedCode) {
            return kNone;
        }
        // A 200 to PROT P on an unprotected control connection changes nothing.
        if (asked == 'P' && controlTls) {
            dataTls = true;
            return kDataProtected;
        }
        if (asked == 'C') {
            dataTls = false;
            return kDataClear;
        }
    }
    return kNone;
}

void FtpTlsState::reset() {
    *this = FtpTlsState();
}

bool FtpTlsState::looksLikeTlsHandshake(const unsigned char* bytes, size_t length) {
    return length >= 2 && bytes[0] == kTlsHandshakeRecord && bytes[1] == kTlsMajorVersion;
}
