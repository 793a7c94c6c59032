/*
 * Ties the core and the loop together through callbacks: datagrams and ticks go in, replies go out
 * through loop_.
 */
#include "testing/accessserver/access_server.h"

namespace qor::testsrv {

AccessServer::AccessServer(ServerConfig config, AccessServerCore::EventFn onEvent) {
    core_ = std::make_unique<AccessServerCore>(
        std::move(config),
        [this](const Endpoint& to, const std::string& d, bool alt) { loop_.send(d, to, alt); },
        std::move(onEvent));
}

// Stops the loop before the members go: core_ is destroyed before loop_, whose callbacks use it.
AccessServer::~AccessServer() {
    stop();
}

bool AccessServer::start(const std::string& address, std::uint16_t port, const std::string& altAddress) {
    if (!loop_.open(address, port, altAddress)) return false;
    return run();
}

bool AccessServer::start(int boundFd) {
    if (!loop_.adopt(boundFd)) return false;
    return run();
}

// Both start forms end here, once the loop has its socket.
bool AccessServer::run() {
    return loop_.start(
        [this](std::string d, const Endpoint& from) {
            core_->onDatagram(d, from, std::chrono::steady_clock::now());
        },
        [this] { core_->onTick(std::chrono::steady_clock::now()); });
}

void AccessServer::stop() {
    loop_.stop();
}

}  // namespace qor::testsrv
