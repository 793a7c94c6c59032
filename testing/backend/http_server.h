#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, TLS by default with a CA
// made at start. It keeps each request as it arrived (header lines in their
// order) and can answer late, stall, trickle or cut a body short. One request
// per connection; every wait is bounded and ends when the server stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qor::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    HeaderLines headers;  // in the order received
    std::string body;
    // First value of a header (name compared without case), or "".
    std::string header(const std::string& name) const;
    size_t headerCount(const std::string& name) const;
};

struct HttpReply {
    int status = 200;
    HeaderLines headers;
    std::string body;
    std::chrono::milliseconds delay{0};       // before the status line
    bool stall = false;                       // send nothing until the server stops
    std::optional<uint64_t> announcedLength;  // Content-Length sent (default: body size)
    bool omitLength = false;                  // no Content-Length; end of body = close
    size_t chunkSize = 0;                     // > 0: send the body in pieces
    std::chrono::milliseconds chunkDelay{0};  // pause after each piece
};

using Handler = std::function<HttpReply(const HttpRequest&)>;

struct ServerOptions {
    bool tls = true;
    // Names in the leaf certificate.
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
};

class HttpServer {
public:
    explicit HttpServer(Handler handler, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT" (or http) followed by path.
    std::string url(const std::string& path) const;
    // PEM file of the CA that signed the leaf; empty without TLS.
    const std::string& caFile() const { return caFile_; }
    // Stops accepting, cuts open connections and waits for them.
    void stop();

private:
    void acceptLoop();
    void serve(int fd, const std::shared_ptr<int>& slot);
    bool waitOrStop(std::chrono::milliseconds d);

    Handler handler_;
    ServerOptions options_;
    void* sslCtx_ = nullptr;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
    std::string caFile_;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    struct Conn {
        std::thread thread;
        std::shared_ptr<int> fd;  // -1 once closed; guarded by mutex_
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Conn> conns_;
};

}  // namespace qor::testing
