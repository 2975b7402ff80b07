#pragma once

#include <cstdint>
#include <string>

// What the connection has moved, as the kernel counts it on its socket
// (ciphertext, TLS records and all): the liveness judge compares two
// readings, so only growth matters, never the totals.
struct XmppWireProgress {
    uint64_t bytesReceived = 0;  // from the server
    uint64_t bytesAcked = 0;     // of ours that the server's end acknowledged
    // Ours still on the way: stanzas the library holds, or bytes in the
    // kernel that the server's end has not acknowledged yet.
    bool sending = false;
};

// What the XMPP account mapping needs of its server connection: send one
// stanza (already serialised XML), or give the connection up (the server
// stopped answering) so it is made again, and how far its bytes have moved.
// The live connection is XmppClient; tests record what is sent and set the
// progress by hand.
class XmppWire {
public:
    virtual ~XmppWire() = default;
    virtual void send(const std::string& xml) = 0;
    virtual void drop(const std::string& why) = 0;
    // Zeros when there is no connection.
    virtual XmppWireProgress progress() const = 0;
};
