/*
 * Plays the proxy side of a test access server: a handler parses the envelope, records it and
 * answers from a table keyed by inner method. The table is locked, so a test can change answers
 * while servers are running. The rest gives a login reply that cannot be parsed and runs a group
 * of servers on one generated key, whose public half clients can be given.
 */
#include "testing/proxyserver/proxy_service.h"

#include <sodium.h>

#include "protos/proto_io.h"

namespace qor::testsrv {

void ProxyTables::set(const std::string& method, ProxyAnswer answer) {
    std::lock_guard lock(mutex_);
    // A later answer for the same method replaces the earlier one.
    answers_[method] = std::move(answer);
}

void ProxyTables::setAllotResponse(const std::string& r) {
    set("allot.Allot", ProxyAnswer{RpcOutcome::Kind::Reply, 0, r});
}

void ProxyTables::setClusterRegions(const std::string& r) {
    set("allot.GetClusterRegions", ProxyAnswer{RpcOutcome::Kind::Reply, 0, r});
}

void ProxyTables::setAppConfig(const std::string& r) {
    set("config.GetAppConfig", ProxyAnswer{RpcOutcome::Kind::Reply, 0, r});
}

std::vector<com::qor::rpcproxy::proto::RpcProxyRequest> ProxyTables::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t ProxyTables::count(const std::string& method) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_)
        n += r.method() == method;
    return n;
}

RpcOutcome ProxyTables::handle(const std::string& body) {
    com::qor::rpcproxy::proto::RpcProxyRequest req;
    RpcOutcome out;
    // A malformed envelope fails the call and is not recorded, so requests() and count() leave it
    // out.
    if (proto::parseMessage(body, req) == proto::ParseResult::Malformed) {
        out.kind = RpcOutcome::Kind::Fail;
        out.body = "bad envelope";
        return out;
    }
    // An unknown method is still a successful outer reply; the 404 travels inside the response.
    ProxyAnswer answer{RpcOutcome::Kind::Reply, 404, ""};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        // The answer is copied, so the reply can be built after the lock is released.
        if (auto it = answers_.find(req.method()); it != answers_.end()) answer = it->second;
    }
    out.kind = answer.kind;
    // Checked before the kind is used for the body, so a garbled answer of kind Fail carries these
    // bytes too.
    if (answer.garbled) {
        out.body = std::string("\xff\xff\xff\xff", 4);
        return out;
    }
    com::qor::rpcproxy::proto::RpcProxyResponse resp;
    resp.set_code(answer.code);
    if (!answer.body.empty()) resp.set_body(answer.body);
    out.body =
        answer.kind == RpcOutcome::Kind::Fail ? std::string("proxy failure") : proto::serializeMessage(resp);
    return out;
}

void installProxyHandler(AccessServerCore& core, const std::shared_ptr<ProxyTables>& tables) {
    // The handler holds its own shared_ptr, so the tables live at least as long as it does.
    core.setHandler("proxy", [tables](const std::string& body, RpcContext&) { return tables->handle(body); });
}

void installGarbledLogin(AccessServerCore& core) {
    core.setHandler("qauth", [](const std::string&, RpcContext&) {
        RpcOutcome out;
        out.body = std::string("\x0a\xff\xff\xff\xff\x0f", 6);  // a length that runs past the end
        return out;
    });
}

std::string makeServerPrivateKey() {
    // sodium_init returns 1 when already initialised, so repeated calls work. On failure the key
    // is empty, and publicKey() then returns an empty string.
    if (sodium_init() < 0) return {};
    std::string key(crypto_scalarmult_SCALARBYTES, '\0');
    randombytes_buf(key.data(), key.size());
    return key;
}

AccessServerSet::~AccessServerSet() {
    stop();
}

AccessServer* AccessServerSet::add(const std::string& address, uint16_t port, ServerConfig config,
                                   AccessServerCore::EventFn onEvent) {
    // Replaces a key set in the caller's config, so the servers all share one public key.
    config.privateKey = privateKey_;
    auto server = std::make_unique<AccessServer>(std::move(config), std::move(onEvent));
    // A server that fails to start is destroyed here and the set stays as it was.
    if (!server->start(address, port)) return nullptr;
    servers_.push_back(std::move(server));
    // The set keeps ownership; the pointer stays valid as the vector grows, because the server
    // itself does not move.
    return servers_.back().get();
}

std::string AccessServerSet::publicKey() const {
    std::string pub(crypto_scalarmult_BYTES, '\0');
    // crypto_scalarmult_base reads a fixed number of bytes, so a key of another size must not
    // reach it.
    if (privateKey_.size() != crypto_scalarmult_SCALARBYTES) return {};
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()),
                           reinterpret_cast<const unsigned char*>(privateKey_.data()));
    return pub;
}

void AccessServerSet::stop() {
    // Stopped servers stay in the set, so pointers from add() remain valid until it is destroyed;
    // the destructor then calls stop() on them again.
    for (auto& s : servers_)
        s->stop();
}

}  // namespace qor::testsrv
