// The test access server's "proxy" method: answers the inner calls of
// RpcProxyRequest envelopes ("allot.Allot", "allot.GetClusterRegions",
// "config.GetAppConfig", ...) from tables the test sets, and records every
// envelope it saw. Plus the login scenario knobs that need a handler of
// their own, and a set of servers on several loopback addresses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpcproxy.pb.h"
#include "testing/accessserver/access_server.h"
#include "testing/accessserver/server_core.h"

namespace qor::testsrv {

struct ProxyAnswer {
    RpcOutcome::Kind kind = RpcOutcome::Kind::Reply;
    int32_t code = 0;      // RpcProxyResponse.code
    std::string body;      // RpcProxyResponse.body (the inner reply)
    bool garbled = false;  // send bytes that are no RpcProxyResponse
};

class ProxyTables {
public:
    // The answer for an inner method; methods without one get code 404.
    void set(const std::string& method, ProxyAnswer answer);
    void setAllotResponse(const std::string& serialisedAllotResponse);
    void setClusterRegions(const std::string& serialisedResponse);
    void setAppConfig(const std::string& serialisedResponse);

    std::vector<com::qor::rpcproxy::proto::RpcProxyRequest> requests() const;
    size_t count(const std::string& method) const;

    RpcOutcome handle(const std::string& body);

private:
    mutable std::mutex mutex_;
    std::map<std::string, ProxyAnswer> answers_;
    std::vector<com::qor::rpcproxy::proto::RpcProxyRequest> requests_;
};

// Registers "proxy" on the server core, answered from the tables.
void installProxyHandler(AccessServerCore& core, const std::shared_ptr<ProxyTables>& tables);

// "qauth" answered with bytes that are no DevUserLoginResponse.
void installGarbledLogin(AccessServerCore& core);

// A fresh X25519 private key for servers that must share one public key.
std::string makeServerPrivateKey();

// Several servers, one key, each on its own loopback address and port.
class AccessServerSet {
public:
    ~AccessServerSet();
    // Starts a server on address:port (port 0: ephemeral), its event lines
    // to onEvent when given. Null on failure.
    AccessServer* add(const std::string& address, uint16_t port, ServerConfig config,
                      AccessServerCore::EventFn onEvent = nullptr);
    const std::string& privateKey() const { return privateKey_; }
    std::string publicKey() const;
    void stop();
    std::vector<std::unique_ptr<AccessServer>>& servers() { return servers_; }

private:
    std::string privateKey_ = makeServerPrivateKey();
    std::vector<std::unique_ptr<AccessServer>> servers_;
};

}  // namespace qor::testsrv
