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

inline std::string url(const qor::testsrv::AccessServer& s) { return "udp://" + s.local().text(); }

// Polls `cond` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// A minimal IPv4 packet: 20-byte header and a payload.
inline std::string ipv4Packet(const std::string& payload) {
    std::string p(20, '\0');
    p[0] = 0x45;
    const size_t len = 20 + payload.size();
    p[2] = static_cast<char>(len >> 8);
    p[3] = static_cast<char>(len);
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = 2;
    return p + payload;
}

}  // namespace rpctest
