/*
 * Runs one blocking HTTP(S) exchange through libcurl and hands the reply to a sink as it arrives.
 * perform configures a fresh handle and a stack-held Transfer, which libcurl passes back to the
 * write and progress callbacks. Those callbacks call the sink and record in Transfer why they
 * ended an exchange, and mapError reads those flags before libcurl's own code. The certificate
 * switches take a separate path, from Transfer through the SSL context to the verify callback.
 * fetch wraps all this with a sink that gathers the body in memory up to a limit.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/http/http_client.h"

namespace qor::platform::http {
namespace {

// Shared by all clients and threads, because libcurl's global set-up belongs to the process and
// not to a handle.
std::once_flag g_globalInit;

// State of a single exchange, living on perform's stack. libcurl holds raw pointers to it and to
// its relax member, so it must stay in place until the handle is cleaned up.
struct Transfer {
    ResponseSink* sink = nullptr;
    CURL* curl = nullptr;
    bool responded = false;
    bool sinkStopped = false;
    bool stalled = false;
    bool tls = false;
    TlsRelax relax;
    std::chrono::milliseconds stallLimit{0};
    curl_off_t lastMoved = -1;
    std::chrono::steady_clock::time_point lastMoveTime = std::chrono::steady_clock::now();

    // Announces the response to the sink once, just before the first body bytes, or from perform
    // when no body came. Later calls return true without asking again; a refusal stays recorded in
    // sinkStopped.
    bool respond() {
        if (responded) return true;
        responded = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // libcurl reports -1 for an unknown length, which leaves announced unset; a length of 0 is
        // still passed on as a known value.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<uint64_t> announced;
        if (length >= 0) announced = static_cast<uint64_t>(length);
        if (!sink->onResponse(status, announced)) sinkStopped = true;
        return !sinkStopped;
    }
};

// Returning anything but n makes libcurl fail the transfer with a write error, so 0 is the way to
// stop. The sink hears of the status before it gets any data.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->respond()) return 0;
    if (!t->sink->onData(data, n)) {
        t->sinkStopped = true;
        return 0;
    }
    return n;
}

// Called often while data moves and about once a second while idle.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    // Asked before the connection check below, so a stop also takes effect while still connecting.
    if (t->sink->shouldStop()) {
        t->sinkStopped = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    // The connection phase (TLS handshake included) has the connect time-out;
    // the stall clock starts once the connection stands.
    curl_off_t connected = 0;
    // Over TLS the connection counts as standing only after the handshake; over plain HTTP the TCP
    // connect is enough. The time reads 0 until then.
    curl_easy_getinfo(t->curl, t->tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
    if (connected <= 0) {
        t->lastMoveTime = now;
        return 0;
    }
    // Both directions are summed so that a long upload is not taken for a stall. lastMoved starts
    // at -1, so the first poll after connecting counts as movement even at 0 bytes. With a limit
    // of 5000 ms and a sum unchanged since second 2, a poll at 6.9 s goes on and one at 7.0 s ends
    // the exchange.
    if (downloaded + uploaded != t->lastMoved) {
        t->lastMoved = downloaded + uploaded;
        t->lastMoveTime = now;
    } else if (t->stallLimit.count() > 0 && now - t->lastMoveTime >= t->stallLimit) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Slot of the relax switches on the connection's SSL context.
int relaxIndex() {
    // Registered once per process; setupSslContext and verifyRelaxed must use the same index to
    // find the switches. Initialisation of a local static is thread-safe.
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Accepts exactly the certificate errors the caller chose to relax.
int verifyRelaxed(int preverified, X509_STORE_CTX* ctx) {
    if (preverified) return 1;
    // OpenSSL gives the callback no user pointer, so the switches are reached from the store
    // context to the SSL object to its SSL_CTX. If any step yields null, the refusal stands.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX* sslCtx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
    auto* relax = sslCtx ? static_cast<const TlsRelax*>(SSL_CTX_get_ex_data(sslCtx, relaxIndex())) : nullptr;
    if (relax == nullptr) return 0;
    bool accept = false;
    // OpenSSL asks about each error separately, so a chain with several faults needs a switch for
    // each: an expired certificate from an unknown CA passes only with both unknownCa and
    // invalidDate set. Errors not listed here stay refused.
    switch (X509_STORE_CTX_get_error(ctx)) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            accept = relax->unknownCa;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            accept = relax->invalidDate;
            break;
        case X509_V_ERR_INVALID_PURPOSE:
            accept = relax->wrongUsage;
            break;
        default:
            break;
    }
    // Otherwise the accepted error would remain as the connection's verify result, although the
    // callback let it pass.
    if (accept) X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return accept ? 1 : 0;
}

// libcurl makes one SSL context per connection; the switches ride on it.
CURLcode setupSslContext(CURL*, void* sslCtx, void* relax) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    // Stores the pointer, not a copy: it refers to Transfer::relax in perform's frame.
    SSL_CTX_set_ex_data(ctx, relaxIndex(), relax);
    // Peer verification stays on; only the decision about each reported error moves to
    // verifyRelaxed.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyRelaxed);
    return CURLE_OK;
}

// The flags go first because libcurl knows only that a callback ended the transfer. A stall
// arrives as CURLE_ABORTED_BY_CALLBACK, which the switch alone would turn into Aborted instead of
// Timeout. sinkStopped also overrides CURLE_OK, when the sink refuses a response without a body.
Error mapError(CURLcode code, const Transfer& t) {
    if (t.stalled) return Error::Timeout;
    if (t.sinkStopped) return Error::Aborted;
    switch (code) {
        case CURLE_OK:
            return Error::None;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return Error::BadUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error::Resolve;
        case CURLE_COULDNT_CONNECT:
            return Error::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return Error::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return Error::Tls;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return Error::Truncated;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
            return Error::Aborted;
        case CURLE_OUT_OF_MEMORY:
            return Error::Local;
        default:
            return Error::Protocol;
    }
}

// Trust anchors of more than this are not a PEM bundle anyone meant.
constexpr off_t kCaFileLimit = 4 * 1024 * 1024;

// The trust anchors, read here rather than by the TLS library: the file
// must be a regular file, so a FIFO or device in its place fails the request
// at once instead of holding the thread in open() or read().
bool readCaFile(const std::string& path, std::string& pem, std::string& why) {
    // O_NONBLOCK keeps open() from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The type check follows on the open descriptor, so it
    // concerns the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = std::string("trust anchors ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCaFileLimit) {
        ::close(fd);
        why = "trust anchors " + path + ": not a regular file of at most 4 MB";
        return false;
    }
    std::string data;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is built before close(), which may change errno.
            why = std::string("trust anchors ") + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // The size from fstat was only a snapshot; this bounds memory if the file grows during the
        // loop.
        if (data.size() > static_cast<size_t>(kCaFileLimit)) {
            ::close(fd);
            why = "trust anchors " + path + ": grew past 4 MB while read";
            return false;
        }
    }
    ::close(fd);
    // pem is set only on success; on failure the caller gets just the reason in why.
    pem = std::move(data);
    return true;
}

class CurlClient final : public HttpClient {
public:
    Result perform(const Request& req, ResponseSink& sink) override {
        std::call_once(g_globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        Result result;
        std::string caPem;
        // Done before the handle exists, so this early return has nothing to release. readCaFile
        // writes its reason straight into result.message.
        if (!req.caFile.empty() && !readCaFile(req.caFile, caPem, result.message)) {
            result.error = Error::Local;
            return result;
        }
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            result.error = Error::Local;
            result.message = "cannot create a transfer handle";
            return result;
        }
        Transfer t;
        t.sink = &sink;
        t.curl = curl;
        t.relax = req.relax;
        t.tls = req.url.size() >= 8 &&
                (req.url.compare(0, 8, "https://") == 0 || req.url.compare(0, 8, "HTTPS://") == 0);
        char errorText[CURL_ERROR_SIZE] = {};

        // libcurl does not copy this list, so it may be freed only after the transfer has ended.
        curl_slist* headers = nullptr;
        for (const auto& line : req.headers)
            headers = curl_slist_append(headers, line.c_str());
        // Never wait for a 100-continue answer before the body.
        if (!req.body.empty()) headers = curl_slist_append(headers, "Expect:");

        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // The limit applies to redirects too: one leading to another scheme fails as an
        // unsupported protocol, which mapError reports as BadUrl.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (req.method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        if (req.method != "GET" && req.method != "HEAD") {
            // libcurl reads the body from the request's own memory, without a copy. The explicit
            // size lets it contain zero bytes. For verbs such as PUT this option makes libcurl
            // send a body, while CUSTOMREQUEST supplies the name.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
        // A HEAD reply may announce a length but carries no body; without this libcurl would wait
        // for one.
        if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        if (!req.user.empty()) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(curl, CURLOPT_USERNAME, req.user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, req.password.c_str());
        }
        if (req.proxy.empty()) {
            // An empty string turns proxies off even if the environment names one; leaving the
            // option unset lets libcurl consult the environment.
            if (!req.systemProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
        } else {
            curl_easy_setopt(curl, CURLOPT_PROXY, req.proxy.c_str());
            if (!req.proxyUser.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, req.proxyUser.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, req.proxyPassword.c_str());
            }
        }
        if (req.httpVersion == "1.0") curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
        if (req.httpVersion == "1.1") curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);

        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // The host name check is relaxed here because it is libcurl's own and never reaches
        // verifyRelaxed. That is also why invalidCommonName is absent from the condition that
        // installs the callback.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, req.relax.invalidCommonName ? 0L : 2L);
        if (!req.caFile.empty()) {
            // In place of the default bundle, as a file named here would be.
            curl_blob blob{caPem.data(), caPem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (!req.clientCertFile.empty()) {
            curl_easy_setopt(curl, CURLOPT_SSLCERT, req.clientCertFile.c_str());
            // Without a separate key file, the certificate file is expected to hold the key as
            // well.
            curl_easy_setopt(curl, CURLOPT_SSLKEY,
                             (req.clientKeyFile.empty() ? req.clientCertFile : req.clientKeyFile).c_str());
        }
        if (req.relax.unknownCa || req.relax.invalidDate || req.relax.wrongUsage) {
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, setupSslContext);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t.relax);
        }

        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
        t.stallLimit = req.stallTimeout;
        if (req.totalTimeout.count() > 0)
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.totalTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(req.bufferSize));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        // Progress calls are off by default; without them neither shouldStop nor the stall limit
        // would work.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

        CURLcode code = curl_easy_perform(curl);
        // Read after failures too, so a reply cut off mid-body keeps its status, say 200, beside
        // the error.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        // onWrite never ran, so the sink has not yet seen the status. This must precede mapError,
        // since the sink may still refuse here.
        if (code == CURLE_OK && !t.responded) t.respond();  // empty body
        result.error = mapError(code, t);
        if (t.stalled) {
            result.message = "no data moved for " + std::to_string(req.stallTimeout.count()) + " ms";
        } else if (result.error != Error::None) {
            result.message = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return result;
    }
};

class Collector final : public ResponseSink {
public:
    Collector(const std::atomic<bool>* stop, size_t max) : stop_(stop), max_(max) {}
    bool onResponse(long, std::optional<uint64_t>) override { return true; }
    bool onData(const char* data, size_t size) override {
        // Checked before appending, so body never exceeds max_. With a limit of 10, chunks of 6
        // and 4 bytes fit exactly and one more byte is refused.
        if (body.size() + size > max_) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    }
    bool shouldStop() override { return stop_ != nullptr && stop_->load(); }
    std::string body;
    bool tooLarge = false;

private:
    // Borrowed and may be null; the flag must outlive the fetch, and another thread may set it
    // meanwhile.
    const std::atomic<bool>* stop_;
    size_t max_;
};

}  // namespace

std::shared_ptr<HttpClient> makeCurlClient() {
    return std::make_shared<CurlClient>();
}

Fetched fetch(HttpClient& client, const Request& request, const std::atomic<bool>* stop, size_t maxBody) {
    Collector sink(stop, maxBody);
    Fetched out;
    out.result = client.perform(request, sink);
    // The collector's refusal comes back from perform as Aborted; it is rewritten here so callers
    // can tell an oversized body from a requested stop. The HTTP status is kept.
    if (sink.tooLarge) {
        out.tooLarge = true;
        out.result.error = Error::Local;
        out.result.message = "response body too large";
    }
    // Handed over after failures as well, so the body may be partial unless result is ok.
    out.body = std::move(sink.body);
    return out;
}

const char* errorName(Error e) {
    switch (e) {
        case Error::None:
            return "none";
        case Error::BadUrl:
            return "bad url";
        case Error::Resolve:
            return "resolve";
        case Error::Connect:
            return "connect";
        case Error::Tls:
            return "tls";
        case Error::Timeout:
            return "timeout";
        case Error::Truncated:
            return "truncated";
        case Error::Aborted:
            return "aborted";
        case Error::Protocol:
            return "protocol";
        case Error::Local:
            return "local";
    }
    // Reached only by a value outside the enumerators. The returned strings are literals, so
    // callers never free them.
    return "unknown";
}

}  // namespace qor::platform::http
