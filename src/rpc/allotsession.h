// The allotment transport over a real session, with the session options
// (local address, time limits) that tests or the application choose.
#pragma once

#include <memory>

#include "rpc/allotresolver.h"
#include "transport/session/session.h"

namespace qor {

std::shared_ptr<IAllotTransport> makeSessionAllotTransport(const udpcomm::UdpSessionOptions& sessionTemplate);

}  // namespace qor
