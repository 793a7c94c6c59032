/*
 * Adapts the platform's default-route lookup to a LocalBind; on nullopt, openSockets skips both
 * bind steps.
 */
#include "transport/session/local_address.h"

#include "platform/netroute/netroute.h"

namespace qor::udpcomm {

std::optional<LocalBind> defaultLocalBind() {
    auto r = qor::platform::netroute::defaultRouteLocal();
    if (!r) return std::nullopt;
    return LocalBind{r->address, r->interfaceName};
}

}  // namespace qor::udpcomm
