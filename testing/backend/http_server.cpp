/*
 * Accepts loopback connections on one thread and serves each on a thread of its own: handshake,
 * one request read, the handler called, the reply written, the socket closed. The accept loop adds
 * connections to conns_ and reaps finished ones; stop() joins that loop first and then takes over
 * what is left. stopping_ ends the loop and the timed waits, while shutting the sockets down wakes
 * threads blocked in a read or write. mutex_ guards conns_ and the descriptor slots.
 */
#include "testing/backend/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/backend/certs.h"
#include "testing/support/hang_watchdog.h"

namespace qor::testing {
namespace {

// Tested before each read, so the collected data can pass this limit by up to one buffer.
constexpr size_t kMaxHead = 64 * 1024;
// A larger Content-Length is read only up to this size, and the handler gets that shorter body.
constexpr size_t kMaxBody = 16 * 1024 * 1024;
// Longest a stalled reply or an idle connection waits before giving up.
constexpr std::chrono::seconds kMaxWait{30};

const char* reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// One connection's byte pipe, TLS or plain.
class Pipe {
public:
    Pipe(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx != nullptr) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd);
        }
    }
    ~Pipe() {
        // SSL_set_fd leaves the descriptor with the caller, so freeing the session after serve()
        // has closed the socket does not close it a second time.
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
    long read(char* buf, size_t n) {
        if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
        return ::recv(fd_, buf, n, 0);
    }
    bool write(const char* data, size_t n) {
        // A send may take only part of the data, so the loop goes on from where the last one
        // ended.
        while (n > 0) {
            long w = ssl_ != nullptr ? SSL_write(ssl_, data, static_cast<int>(n))
                                     : ::send(fd_, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    void close() {
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

// Tells an absent header from an empty one, which header() cannot, and shows duplicates.
size_t HttpRequest::headerCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers)
        n += strcasecmp(k.c_str(), name.c_str()) == 0;
    return n;
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
    // A client that hangs up mid-reply must not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    if (options_.tls) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qor-backend-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real
        // folder afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        qor::testing::support::removeOnHang(dir_);
        Pem ca = makeCa("qor test CA");
        Pem leaf = makeLeaf(ca, options_.names);
        caFile_ = dir_ + "/ca.pem";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anyone can ask for its path. The private keys stay in memory.
        std::ofstream(caFile_) << ca.cert;

        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* bio = BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // The context takes its own references, so the local certificate and key are freed whether
        // or not this succeeds.
        bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) throw std::runtime_error("server certificate rejected");
        sslCtx_ = ctx;
    }

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    // The bind left the port at zero, so the kernel picked a free one; it is read back here.
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop and its connections use the listening socket and the TLS
    // context set up above.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
    // The connection threads use the TLS context, so they must have ended before it is freed.
    stop();
    if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        qor::testing::support::forgetOnHang(dir_);
    }
}

std::string HttpServer::url(const std::string& path) const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::stop() {
    // Just the first call does the work, so the destructor can follow an explicit stop().
    if (stopping_.exchange(true)) return;
    // Once this thread has ended, nothing adds to conns_ and nothing polls the listening socket,
    // which can then be closed.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    std::vector<Conn> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : conns_)
            if (*c.fd >= 0) ::shutdown(*c.fd, SHUT_RDWR);
        // The threads are joined outside the lock: each needs mutex_ to finish, so joining while
        // holding it would deadlock.
        conns.swap(conns_);
    }
    for (auto& c : conns)
        c.thread.join();
}

// True when the whole time has passed, false when the server stopped first. It sleeps in slices of
// at most 10 ms: a wait of 25 ms is about 10, 10 and 5.
bool HttpServer::waitOrStop(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopping_.load()) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::milliseconds(0)) return true;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(10)));
    }
    return false;
}

void HttpServer::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 20 ms timeout brings the loop back to look at stopping_ even when nobody connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Bounds each single receive or send, so a silent client cannot hold its thread for good.
        timeval tv{static_cast<time_t>(kMaxWait.count()), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lock(mutex_);
        // Reap finished connections so a long benchmark does not pile up threads.
        for (auto it = conns_.begin(); it != conns_.end();) {
            // The flag is set after serve() has returned, so this join does not wait on a thread
            // that still needs the mutex held here.
            if (it->done->load()) {
                it->thread.join();
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        // The flag and the slot are shared with the thread because entries of conns_ move when the
        // vector grows or is reaped.
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto slot = std::make_shared<int>(fd);
        conns_.push_back({std::thread([this, fd, slot, done] {
                              serve(fd, slot);
                              done->store(true);
                          }),
                          slot, done});
    }
}

void HttpServer::serve(int fd, const std::shared_ptr<int>& slot) {
    Pipe pipe(fd, static_cast<SSL_CTX*>(sslCtx_));
    // Each way out of serve() goes through here once. Closing and marking the slot happen under
    // one lock, so stop() cannot shut down a descriptor number that has been closed and given to
    // something else.
    auto finish = [&] {
        pipe.close();
        std::lock_guard<std::mutex> lock(mutex_);
        ::close(fd);
        *slot = -1;
    };
    if (!pipe.handshake()) {
        ERR_clear_error();
        finish();
        return;
    }
    std::string data;
    char buf[8192];
    size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
        long n = pipe.read(buf, sizeof buf);
        if (n <= 0) {
            finish();
            return;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    if (headEnd == std::string::npos) {
        finish();
        return;
    }
    HttpRequest req;
    // Keeps the CRLF of the last header line, so every line in head ends with one and the searches
    // below always find it.
    std::string head = data.substr(0, headEnd + 2);
    size_t lineEnd = head.find("\r\n");
    {
        std::string line = head.substr(0, lineEnd);
        // The target lies between the first and the last space: "GET /a HTTP/1.1" gives a = 3, b =
        // 6 and "/a". With fewer than two spaces the connection is closed without a reply.
        size_t a = line.find(' '), b = line.rfind(' ');
        if (a == std::string::npos || b == a) {
            finish();
            return;
        }
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
        req.version = line.substr(b + 1);
    }
    for (size_t pos = lineEnd + 2; pos < head.size();) {
        size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        pos = end + 2;
    }
    // The reads above may already have fetched part of the body.
    req.body = data.substr(headEnd + 4);
    // A missing header reads as "", which converts to 0, so no further body is waited for.
    size_t want = static_cast<size_t>(std::strtoull(req.header("Content-Length").c_str(), nullptr, 10));
    if (want > kMaxBody) want = kMaxBody;
    while (req.body.size() < want) {
        long n = pipe.read(buf, sizeof buf);
        // A client that stops early still reaches the handler, with the bytes that did arrive.
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
    }

    // Runs on the connection's thread, so the handler must cope with parallel calls.
    HttpReply reply = handler_(req);
    if (reply.delay.count() > 0 && !waitOrStop(reply.delay)) {
        finish();
        return;
    }
    if (reply.stall) {
        waitOrStop(kMaxWait);
        finish();
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers)
        out += k + ": " + v + "\r\n";
    // An announced length above the body size makes a cut-off download: with 100 announced and a
    // body of 10, the client sees the connection end after 10 bytes.
    if (!reply.omitLength)
        out +=
            "Content-Length: " + std::to_string(reply.announcedLength.value_or(reply.body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = pipe.write(out.data(), out.size());
    // Without a chunk size the body goes out in one piece. A body of 10 with chunks of 4 goes out
    // as 4, 4 and 2, with the pause after the last piece too.
    size_t step = reply.chunkSize > 0 ? reply.chunkSize : reply.body.size();
    for (size_t pos = 0; ok && pos < reply.body.size(); pos += step) {
        ok = pipe.write(reply.body.data() + pos, std::min(step, reply.body.size() - pos));
        if (ok && reply.chunkDelay.count() > 0) ok = waitOrStop(reply.chunkDelay);
    }
    finish();
}

}  // namespace qor::testing
