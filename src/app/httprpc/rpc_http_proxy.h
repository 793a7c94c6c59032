#pragma once
// The client's road to the service's application RPCs over HTTPS: the inner
// request wrapped in the envelope with the user's identity and a device
// description, sent as a form POST, the JSON reply and the reply envelope
// unwrapped. Every asynchronous call runs on a thread of its own and reports
// exactly once through its callback, on that thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/http_client.h"
#include "transport/base/interfaces.h"

namespace com::qor::im::proto {
class VPNClientDevInfo;
}

namespace qor::app {

// Percent-encodes every byte but A-Z, a-z, 0-9 and "-_.~" as "%XX" (upper case).
std::string UrlEncode(const std::string& bytes);

class RpcHttpProxy {
public:
    // Starts fn on a new thread; false when no thread could be started.
    // label names the work (the RPC method) for the exit's report.
    using ThreadStarter = std::function<bool(const std::string& label, std::function<void()> fn)>;

    struct Options {
        std::string apiHost = "api.qorvpn.invalid";  // host[:port] of the RPC URL
        std::string caFile;                          // extra trust anchors (tests); empty = system store
        std::chrono::milliseconds connectTimeout{5000};
        std::chrono::milliseconds stallTimeout{5000};
        std::chrono::milliseconds totalTimeout{30000};
        std::shared_ptr<platform::http::HttpClient> client;  // empty = libcurl
        ThreadStarter startThread;                           // empty = a detached std::thread
    };

    // The one proxy of the process (user id 0, empty token at first).
    static std::shared_ptr<RpcHttpProxy> instance();

    // Replaces the connection settings and clears an earlier shutdown.
    void configure(Options options);
    // The identity every later call sends.
    void setUser(int64_t uid, const std::string& token);

    // Returns at once; the call runs on a new thread. A null callback is fine.
    void asyncCall(const std::string& method, const std::string& body,
                   std::shared_ptr<AsyncRpcCallbackBase> callback);
    // The same call on the calling thread.
    void call(const std::string& method, const std::string& body,
              const std::shared_ptr<AsyncRpcCallbackBase>& callback);

    // Aborts the running calls (they report failure 0) and waits for them at
    // most `wait`; true when none is left. Later calls fail at once.
    bool shutdown(std::chrono::milliseconds wait);
    int runningCalls() const { return running_.load(); }

    std::wstring serviceUrl() const;
    // host[:port] of the API (also the web host of the catalogue and the
    // payment links).
    std::string apiHost() const;
    // GET https://<apiHost><path> on the calling thread with the client's
    // trust anchors and time-outs (the catalogue); aborted by shutdown.
    platform::http::Fetched get(const std::string& path);
    // Runs fn on a worker thread started like a call's (counted, so shutdown
    // waits for it); false when no thread could be started.
    bool runWorker(std::function<void()> fn, const std::string& label = "worker");
    static std::wstring userAgent();
    void fillDeviceInfo(com::qor::im::proto::VPNClientDevInfo& info) const;

    static std::string base64Encode(const std::string& bytes);
    // Empty bytes for text that is not valid base64.
    static std::string base64Decode(const std::string& text);

private:
    RpcHttpProxy() = default;
    struct CallParam;
    static void workerThread(std::unique_ptr<CallParam> param);
    void callEnded();

    std::weak_ptr<RpcHttpProxy> self_;
    mutable std::mutex mutex_;  // uid_, token_, options_
    int64_t uid_ = 0;
    std::string token_;
    Options options_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_{0};
    std::mutex runningMutex_;
    std::condition_variable runningDone_;
};

}  // namespace qor::app
