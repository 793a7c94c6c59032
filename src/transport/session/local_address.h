#pragma once
// Where the session's IPv4 socket binds: the local address (and interface)
// of the default-route adapter, from the process-wide provider.

#include <optional>

#include "transport/session/session.h"

namespace qor::udpcomm {

std::optional<LocalBind> defaultLocalBind();

}  // namespace qor::udpcomm
