// Loopback servers and a client wired for the end-to-end tables.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rpc/rpcproxy.h"
#include "testing/fakes/fake_interfaces.h"
#include "testing/packets/packets.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/proxyserver/proxy_service.h"

namespace rpctest {

// Short limits keep the tables quick; the rules stay the same.
inline qor::SessionOwnerOptions fastOptions() {
    qor::SessionOwnerOptions o;
    o.sessionTemplate.localAddress = [] { return std::optional<qor::udpcomm::LocalBind>(); };
    o.sessionTemplate.startTimeoutMs = 800;
    o.loginTimeoutMs = 1500;
    o.retryDelayMs = 200;
    o.deferredTickMs = 200;
    return o;
}

inline std::string url(const qor::testsrv::AccessServer& s) {
    return "udp://" + s.local().text();
}

using qor::testing::support::eventually;

// A minimal IPv4 packet, 10.0.0.1 -> 10.0.0.2: a 20-byte header and a payload.
inline std::string ipv4Packet(const std::string& payload) {
    namespace pk = qor::testing::packets;
    return pk::textOf(pk::ipv4Packet({}, pk::bytesOf(payload)));
}

}  // namespace rpctest
