#pragma once
// The service's HTTPS back end for tests and the demo: POST /rpcproxy with
// the envelope framing (each request checked exactly and recorded), the
// product catalogue, and files for the downloader (ranges, slow, truncated, unsized,
// redirects, basic authentication).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpproxyrpc.pb.h"
#include "testing/backend/http_server.h"

namespace qor::testing {

struct RpcOutcome {
    int32_t code = 0;
    std::optional<std::string> body;  // serialised inner reply; none = field absent
};

using RpcHandler = std::function<RpcOutcome(const com::qor::rpcproxy::proto::VelmarRpcProxyRequest&)>;

struct RecordedCall {
    std::string method;  // inner method, "" when the envelope did not parse
    com::qor::rpcproxy::proto::VelmarRpcProxyRequest envelope;
    HttpRequest request;
    std::vector<std::string> violations;  // every way the request broke the framing
};

class Backend {
public:
    static constexpr const char* kUser = "fileuser";
    static constexpr const char* kPassword = "s3cret";

    explicit Backend(ServerOptions options = {});

    uint16_t port() const { return server_.port(); }
    const std::string& caFile() const { return server_.caFile(); }
    // "127.0.0.1:PORT": the API host the client is configured with.
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string url(const std::string& path) const { return server_.url(path); }
    void stop() { server_.stop(); }

    // Replaces the handler of one inner method.
    void setRpcHandler(const std::string& method, RpcHandler handler);
    // Every /rpcproxy request (still checked and recorded) gets this reply
    // instead of the handlers' answer; nullopt restores the handlers.
    void setRawRpcReply(std::optional<HttpReply> reply);
    // The user agent every request must carry; empty = any agent ending in
    // the fixed suffix.
    void expectUserAgent(const std::string& agent);

    std::vector<RecordedCall> calls() const;
    // The catalogue GET gets this reply instead of the built-in catalogue;
    // nullopt restores it. catalogueRequests counts the GETs.
    void setCatalogueReply(std::optional<HttpReply> reply);
    int catalogueRequests() const;
    // All violations of all calls, each prefixed with the call's method.
    std::vector<std::string> violations() const;

    // Downloader files: served under /files/, /norange/, /truncated/, /slow/,
    // /unsized/ (no length: the body ends with the connection),
    // /auth/ and /redirect/NAME?to=URL.
    void addFile(const std::string& name, std::string content);
    std::vector<HttpRequest> fileRequests() const;

    // The access servers account.GetAccessServer hands out.
    void setAccessServers(std::vector<std::string> servers);

    // The number a user signed in with; a user who never signed in here
    // has the default.
    struct Phone {
        int32_t countryCode = 86;
        uint64_t number = 13800138000ULL;
    };
    Phone phoneOf(uint64_t uid) const;
    // Keeps the numbers signed in with in a file (one "uid country number"
    // line each), read now and rewritten at each sign-in, so that a later
    // back end knows them too.
    void keepAccountsIn(const std::string& path);

private:
    HttpReply route(const HttpRequest& req);
    HttpReply rpc(const HttpRequest& req);
    HttpReply file(const HttpRequest& req);
    void rememberPhone(uint64_t uid, const Phone& phone);

    mutable std::mutex mutex_;
    std::map<std::string, RpcHandler> handlers_;
    std::optional<HttpReply> rawReply_;
    std::optional<HttpReply> catalogueReply_;
    int catalogueRequests_ = 0;
    std::string agent_;
    std::vector<RecordedCall> calls_;
    std::map<std::string, std::string> files_;
    std::vector<HttpRequest> fileRequests_;
    std::vector<std::string> accessServers_ = {"127.0.0.1:443"};
    std::map<uint64_t, Phone> phones_;
    std::string accountsFile_;
    HttpServer server_;  // last: stops before the members it uses go
};

// Base64 with OpenSSL (an outside reference for the client's own codec);
// nullopt for text that is not strict base64.
std::optional<std::string> referenceBase64Decode(const std::string& text);
std::string referenceBase64Encode(const std::string& bytes);

// A JSON reply of the service: {"code":code,"result":"<base64 envelope>"}.
std::string rpcJson(int code, const com::qor::rpcproxy::proto::VelmarRpcProxyResponse& envelope);

}  // namespace qor::testing
