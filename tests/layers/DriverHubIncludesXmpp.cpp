// A hub source that includes an XMPP header: the hub reaches other drivers
// only through DriverRemote. Compiled as the hub (must fail: the header is
// not visible there) and as the XMPP link (must build).
#include "driver/hub/DriverRemote.h"
#include "driver/xmpp/XmppWire.h"

int driverHubIncludesXmppProbe() {
    return sizeof(DriverRemote*) > 0 && sizeof(XmppWire*) > 0 ? 1 : 0;
}
