// A seal source that includes a hub header: the seal knows nothing of the
// hub. Compiled as the seal (must fail: the header is not visible there)
// and as the XMPP link (must build).
#include "driver/hub/DriverRemote.h"
#include "driver/seal/StreamSeal.h"

int driverSealIncludesHubProbe() {
    return sizeof(StreamSeal*) > 0 && sizeof(DriverRemote*) > 0 ? 1 : 0;
}
