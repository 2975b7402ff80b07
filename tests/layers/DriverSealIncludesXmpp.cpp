// A seal source that includes an XMPP header: the seal serves any
// bytestream through StreamSeal and knows nothing of XMPP. Compiled as the
// seal (must fail: the header is not visible there) and as the XMPP link
// (must build).
#include "driver/seal/StreamSeal.h"
#include "driver/xmpp/XmppWire.h"

int driverSealIncludesXmppProbe() {
    return sizeof(StreamSeal*) > 0 && sizeof(XmppWire*) > 0 ? 1 : 0;
}
