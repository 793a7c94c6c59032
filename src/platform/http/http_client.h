#pragma once
// One HTTP(S) exchange at a time: the only road of the application to web
// servers (back-end calls, catalogue, downloads). Interface plus the libcurl
// backend; fakes and recorders live in testing/.
//
// Certificate checks are on unless a caller sets one of the relax switches in
// code; nothing read from outside (settings, replies, URLs) may set them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform::http {

// Certificate checks a caller may relax, each on its own.
struct TlsRelax {
    bool unknownCa = false;          // chain does not end at a trusted CA
    bool invalidCommonName = false;  // name does not match the host
    bool invalidDate = false;        // not yet valid or expired
    bool wrongUsage = false;         // key usage or purpose does not fit
    bool any() const { return unknownCa || invalidCommonName || invalidDate || wrongUsage; }
};

struct Request {
    std::string method = "GET";
    std::string url;  // "http://" or "https://" only
    // Header lines "Name: value", sent in this order; a line replaces the
    // client's own header of that name.
    std::vector<std::string> headers;
    std::string body;            // sent as is (POST and other verbs with a body)
    std::string user, password;  // basic authentication when user is set
    std::string proxy;           // "host:port" or URL; empty = see systemProxy
    bool systemProxy = false;    // with no proxy: take the environment's, else go direct
    std::string proxyUser, proxyPassword;
    std::string caFile;                         // trust anchors in this PEM file; empty = system store
    std::string clientCertFile, clientKeyFile;  // PEM; presented when set
    std::chrono::milliseconds connectTimeout{5000};
    // No byte moved for this long ends the exchange (checked about once a second).
    std::chrono::milliseconds stallTimeout{5000};
    std::chrono::milliseconds totalTimeout{60000};  // 0 = no overall cap
    bool followRedirects = true;                    // to http and https only
    size_t bufferSize = 16384;
    std::string httpVersion;  // "", "1.0" or "1.1"
    TlsRelax relax;
};

enum class Error {
    None,
    BadUrl,     // malformed or not http/https (also after a redirect)
    Resolve,    // host name not found
    Connect,    // refused or unreachable
    Tls,        // handshake or certificate check failed
    Timeout,    // connect, stall or overall time-out
    Truncated,  // body shorter than announced, connection lost mid-body
    Aborted,    // the sink asked to stop
    Protocol,   // anything else on the wire
    Local,      // out of memory, bad file, internal error
};

struct Result {
    Error error = Error::None;
    long status = 0;      // HTTP status of the last response, 0 when none
    std::string message;  // human-readable reason when error != None
    bool ok() const { return error == Error::None; }
};

// Receives the final response (redirects already followed).
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // Status and announced length of the final response, before its body;
    // false stops the exchange (Error::Aborted).
    virtual bool onResponse(long status, std::optional<uint64_t> contentLength) = 0;
    // Body bytes in order; false stops the exchange (Error::Aborted).
    virtual bool onData(const char* data, size_t size) = 0;
    // Polled while the exchange waits or moves data; true stops it.
    virtual bool shouldStop() { return false; }
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Runs the exchange on the calling thread; blocks until it ends.
    virtual Result perform(const Request& request, ResponseSink& sink) = 0;
};

// The libcurl backend. Thread-safe: every perform uses its own handle.
std::shared_ptr<HttpClient> makeCurlClient();

// Whole-body helper: collects at most maxBody bytes (more is Error::Local).
struct Fetched {
    Result result;
    std::string body;
    bool tooLarge = false;  // the body passed maxBody (result: Error::Local)
};
Fetched fetch(HttpClient& client, const Request& request, const std::atomic<bool>* stop = nullptr,
              size_t maxBody = 16 * 1024 * 1024);

const char* errorName(Error e);

}  // namespace qor::platform::http
