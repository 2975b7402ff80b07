// A hub source that includes a seal header: the hub reaches the seal only
// through what the program hands it. layers.UpwardIncludeFailsToBuild
// compiles it as the hub is compiled (linking quillon_driver_hub only) and
// needs the compiler not to find the seal's header;
// layers.SameIncludeBuildsFromAbove compiles it as the XMPP link is (which
// sees both rooms) and needs it to build.
#include "driver/hub/DriverRemote.h"
#include "driver/seal/Identity.h"

int driverHubIncludesSealProbe() {
    return sizeof(DriverRemote*) > 0 && Identity::kFingerprintDigits > 0 ? 1 : 0;
}
