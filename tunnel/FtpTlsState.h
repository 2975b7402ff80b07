#pragma once

#include <cstddef>
#include <string_view>

// What one FTP session has said about TLS, read from its plain control
// dialogue between the gateways: the FTP client's commands and the FTP
// server's final replies, whichever direction each travels on this side.
//
//  - "AUTH TLS" (or SSL, TLS-C, TLS-P) answered by 234: the control
//    connection switches to TLS on both local legs. The reply that answers
//    is the next final reply line after the AUTH; a 234 that answers no AUTH
//    of this session changes nothing.
//  - "PROT P" answered by 200 (on a protected control connection): the
//    session's data connections are protected from then on; "PROT C"
//    answered by 200 makes them plain again. Any other answer leaves the
//    protection as it was.
//  - "CCC" (clearing the control connection) is not carried: each gateway
//    keeps TLS on its own leg for the whole session.
//
// One per stream; GUI thread only.
class FtpTlsState {
public:
    // What a line means for the gateways.
    enum Action {
        kNone,
        kAuthAsked,      // a command: the FTP client asked for TLS (its answer decides)
        kStartTls,       // a reply: the 234 that answers this session's AUTH
        kDataProtected,  // a reply: PROT P accepted
        kDataClear,      // a reply: PROT C accepted
        kRefuseCcc,      // a command: CCC, which this gateway refuses
        kTransfer,       // a command that opens a data transfer, with protected data
    };
    static constexpr int kProceedCode = 234;
    static constexpr int kAcceptedCode = 200;

    // Where a control line's text begins: past Telnet commands and other
    // control bytes, which FTP servers skip too (blanks are text).
    static size_t textStart(std::string_view line);

    // One whole command line of the FTP client (line end included or not).
    Action onCommand(std::string_view line);
    // One whole reply line of the FTP server.
    Action onReply(std::string_view line);
    // A new control connection starts (or the old one ended).
    void reset();

    bool controlProtected() const { return controlTls; }
    bool dataProtected() const { return dataTls; }
    bool authPending() const { return authAsked; }

    // Whether bytes that open a connection look like a TLS handshake record
    // (an FTP client speaking implicit TLS, which this gateway refuses).
    static bool looksLikeTlsHandshake(const unsigned char* bytes, size_t length);

private:
    bool authAsked = false;  // an AUTH awaits its answer
    char protAsked = 0;      // 'P' or 'C' awaiting its answer, or 0
    bool controlTls = false;
    bool dataTls = false;
};
