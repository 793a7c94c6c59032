/*
 * Sends application RPCs as form POSTs and turns each outcome into a success or failure callback.
 * asyncCall puts a call's data in a record owned by a new thread, workerThread runs call() on it,
 * and callEnded takes it off the running count. call() and get() copy the settings under mutex_
 * and do the network work without it, so configure and setUser need not wait for a transfer. Both
 * hand stopping_ to the fetch so that shutdown can break it off, and runningDone_ tells shutdown
 * when the counted threads have finished.
 */
#include "app/httprpc/rpc_http_proxy.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/input/base64_text.h"
#include "app/input/json_input.h"
#include "httpproxyrpc.pb.h"
#include "imcommdata.pb.h"
#include "protos/proto_io.h"
#include "platform/appdirs/appdirs.h"
#include "platform/log/logsink.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/tzinfo/tzinfo.h"
#include "transport/base/client_info.h"
#include "transport/base/settings.h"

namespace qor::app {
namespace {

namespace http = platform::http;
namespace rp = com::qor::rpcproxy::proto;

constexpr const char* kAgentSuffix = " 1.0.0(PC; WIN 6.2 )";

// Gives one wchar_t per code point; the lead byte tells how many bytes follow. For C3 A9, extra is
// 1, the mask 0x3F >> 1 keeps 3 of the lead byte, and 3 << 6 | 0x29 gives U+00E9. The bound in the
// inner loop keeps a sequence cut off at the end from reading past the text.
std::wstring widen(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
        for (int k = 1; k <= extra && i + static_cast<size_t>(k) < utf8.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
        out.push_back(static_cast<wchar_t>(cp));
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// Keeps what follows the last slash or backslash, so "/opt/a/app" gives "app 1.0.0(PC; WIN 6.2 )";
// a path without either is used whole.
std::string agentText() {
    std::string exe = platform::appdirs::executablePath();
    size_t cut = exe.find_last_of("/\\");
    if (cut != std::string::npos) exe = exe.substr(cut + 1);
    return exe + kAgentSuffix;
}

void log(const std::string& line) {
    platform::logLine(platform::LogLevel::Info, line);
}

void fail(const std::shared_ptr<AsyncRpcCallbackBase>& cb, int code) {
    if (cb) cb->onFailure(code);
}

}  // namespace

// What one asynchronous call needs, with its own copies of the strings so the caller's may go
// away. The shared proxy pointer keeps the proxy alive while the thread works.
struct RpcHttpProxy::CallParam {
    std::string method;
    std::string body;
    std::shared_ptr<RpcHttpProxy> proxy;
    std::shared_ptr<AsyncRpcCallbackBase> callback;
};

std::string UrlEncode(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first: '+' is 0x2B, so digits 2 and 11 give "%2B". c is unsigned, so bytes
            // above 0x7F still give an index from 0 to 15.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::shared_ptr<RpcHttpProxy> RpcHttpProxy::instance() {
    static std::shared_ptr<RpcHttpProxy> proxy = [] {
        // The constructor is private, so std::make_shared can't reach it. self_ is weak because a
        // shared pointer to itself would keep the proxy alive for good; asyncCall and runWorker
        // lock it to give their threads ownership.
        std::shared_ptr<RpcHttpProxy> p(new RpcHttpProxy());
        p->self_ = p;
        return p;
    }();
    return proxy;
}

// The options are replaced as a whole, while calls that have already copied theirs go on with the
// old ones.
void RpcHttpProxy::configure(Options options) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = std::move(options);
    stopping_.store(false);
}

void RpcHttpProxy::setUser(int64_t uid, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    uid_ = uid;
    token_ = token;
}

std::wstring RpcHttpProxy::serviceUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return widen("https://" + options_.apiHost + "/rpcproxy");
}

std::string RpcHttpProxy::apiHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.apiHost;
}

http::Fetched RpcHttpProxy::get(const std::string& path) {
    http::Request req;
    std::shared_ptr<http::HttpClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        req.url = "https://" + options_.apiHost + path;
        req.caFile = options_.caFile;
        req.connectTimeout = options_.connectTimeout;
        req.stallTimeout = options_.stallTimeout;
        req.totalTimeout = options_.totalTimeout;
        client = options_.client;
    }
    req.headers = {"User-Agent: " + agentText()};
    req.followRedirects = false;
    // After a shutdown the caller gets an Aborted error at once, before a client is made.
    if (stopping_.load()) {
        http::Fetched none;
        none.result.error = http::Error::Aborted;
        return none;
    }
    if (!client) client = http::makeCurlClient();
    return http::fetch(*client, req, &stopping_);
}

std::wstring RpcHttpProxy::userAgent() {
    return widen(agentText());
}

void RpcHttpProxy::fillDeviceInfo(com::qor::im::proto::VPNClientDevInfo& info) const {
    info.set_device_id(deviceId());
    info.set_app_version("1.0.0");
    auto v = platform::sysinfo::windowsVersion();
    char version[32];
    // Two ints and the dot take at most 23 characters, so the 32 bytes suffice.
    std::snprintf(version, sizeof version, "%d.%d", v.major, v.minor);
    info.set_os_version(version);
    info.set_app_id(22);
    info.set_platform(3);
    info.set_language("cn");
    info.set_device_model("PC");
    info.set_os_name("WIN");
    info.set_timezone_bias(platform::tzinfo::timezoneBiasMinutes());
}

std::string RpcHttpProxy::base64Encode(const std::string& bytes) {
    return qor::base64Encode(bytes);
}

// Bad text and empty text both give an empty string here, so a caller that must notice bad input
// needs a check of its own, as call() has with has_code().
std::string RpcHttpProxy::base64Decode(const std::string& text) {
    return decodeBase64Text(text).value_or(std::string());
}

void RpcHttpProxy::asyncCall(const std::string& method, const std::string& body,
                             std::shared_ptr<AsyncRpcCallbackBase> callback) {
    auto param = std::make_unique<CallParam>();
    param->method = method;
    param->body = body;
    param->proxy = self_.lock();
    param->callback = callback;
    ThreadStarter starter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starter = options_.startThread;
    }
    // Counted before the thread starts, so a shutdown that comes right after asyncCall already
    // waits for this call.
    running_.fetch_add(1);
    // The thread owns the record; if it never starts, the record comes back.
    auto shared = std::make_shared<std::unique_ptr<CallParam>>(std::move(param));
    // std::function needs a copyable callable and a unique_ptr is not one, hence the shared
    // wrapper. All copies of run share one record; the first to run takes it, and workerThread
    // returns at once on the null a second would find.
    auto run = [shared] {
        ::pthread_setname_np(::pthread_self(), "qor-https-call");
        workerThread(std::move(*shared));
    };
    bool started = false;
    if (starter) {
        started = starter(method, run);
    } else {
        try {
            std::thread(run).detach();
            started = true;
        } catch (const std::system_error& e) {
            log(std::string("rpc ") + method + ": cannot start a thread: " + e.what());
        }
    }
    // A starter may return false only if run will never execute, as the count is taken back here
    // and would otherwise drop twice. The failure is reported on the caller's thread, before
    // asyncCall returns.
    if (!started) {
        log("rpc " + method + ": not started");
        callEnded();
        fail(callback, 0);
    }
}

// The work counts like a call, but shutdown can only interrupt it inside get() or call(), which
// look at stopping_; other work runs to its end.
bool RpcHttpProxy::runWorker(std::function<void()> fn, const std::string& label) {
    ThreadStarter starter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starter = options_.startThread;
    }
    auto keep = self_.lock();
    if (!keep) return false;
    running_.fetch_add(1);
    auto run = [keep, fn = std::move(fn)] {
        ::pthread_setname_np(::pthread_self(), "qor-https-work");
        fn();
        keep->callEnded();
    };
    bool started = false;
    if (starter) {
        started = starter(label, run);
    } else {
        try {
            std::thread(run).detach();
            started = true;
        } catch (const std::system_error& e) {
            log(std::string("worker: cannot start a thread: ") + e.what());
        }
    }
    if (!started) callEnded();
    return started;
}

void RpcHttpProxy::workerThread(std::unique_ptr<CallParam> param) {
    if (!param) return;
    RpcHttpProxy& proxy = *param->proxy;
    proxy.call(param->method, param->body, param->callback);
    auto keep = param->proxy;  // the proxy outlives the count update
    // The record and its callback reference go before the count drops, so when shutdown sees zero
    // no call thread still holds a callback.
    param.reset();
    keep->callEnded();
}

void RpcHttpProxy::callEnded() {
    // Without the lock the count could drop between shutdown's check and its sleep, and the
    // notification would be lost.
    std::lock_guard<std::mutex> lock(runningMutex_);
    running_.fetch_sub(1);
    runningDone_.notify_all();
}

// The flag is set before the wait so that running transfers break off. On a time-out the result is
// false and the remaining threads carry on by themselves.
bool RpcHttpProxy::shutdown(std::chrono::milliseconds wait) {
    stopping_.store(true);
    std::unique_lock<std::mutex> lock(runningMutex_);
    return runningDone_.wait_for(lock, wait, [this] { return running_.load() == 0; });
}

// Each path reports once and returns. Failure 0 stands for no usable HTTP or JSON answer, -1 for a
// result that can't be read; other failures pass on the reply's code or the envelope's.
void RpcHttpProxy::call(const std::string& method, const std::string& body,
                        const std::shared_ptr<AsyncRpcCallbackBase>& callback) {
    if (stopping_.load()) {
        log("rpc " + method + ": shutting down, not sent");
        fail(callback, 0);
        return;
    }
    rp::VelmarRpcProxyRequest envelope;
    http::Request req;
    std::shared_ptr<http::HttpClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // User id 0 and an empty token are left out of the envelope rather than sent as values.
        if (uid_ != 0) envelope.set_uid(static_cast<uint64_t>(uid_));
        if (!token_.empty()) envelope.set_token(token_);
        req.url = "https://" + options_.apiHost + "/rpcproxy";
        req.caFile = options_.caFile;
        req.connectTimeout = options_.connectTimeout;
        req.stallTimeout = options_.stallTimeout;
        req.totalTimeout = options_.totalTimeout;
        client = options_.client;
    }
    envelope.set_method(method);
    envelope.set_body(body);
    envelope.set_app_name("velmar");
    fillDeviceInfo(*envelope.mutable_dev_info());

    req.method = "POST";
    // Base64 turns the envelope's raw bytes into text, and percent-encoding then protects its "+",
    // "/" and "=": a form decoder would read a bare "+" as a space.
    req.body = "rpcbody=" + UrlEncode(base64Encode(qor::proto::serializeMessage(envelope)));
    req.headers = {"Cache-Control: no-transform", "User-Agent: " + agentText(),
                   "Accept: application/json-rpc, application/json, text/json",
                   "Content-Type: application/x-www-form-urlencoded;charset=UTF-8"};
    // A redirect comes back with its own status and fails the check for 200 below, so the body
    // with the token is not sent on to another address.
    req.followRedirects = false;
    if (!client) client = http::makeCurlClient();

    http::Fetched got = http::fetch(*client, req, &stopping_);
    if (!got.result.ok() || got.result.status != 200) {
        log("rpc " + method + ": request failed (" + http::errorName(got.result.error) + ", HTTP " +
            std::to_string(got.result.status) + ") " + got.result.message);
        fail(callback, 0);
        return;
    }
    if (got.body.empty()) {
        // Nothing to read: still a failure the caller must hear of.
        log("rpc " + method + ": empty reply");
        fail(callback, 0);
        return;
    }

    // The reply carries the login token: its length and code only, never its text.
    // Only "code" and "result" are read: the rest of a reply, however many
    // values it holds, is scanned and never built.
    JsonScan scan;
    std::string why;
    if (!scanJsonInput(got.body, scan, why) || scan.root.front() != '{') {
        log("rpc " + method + ": reply of " + std::to_string(got.body.size()) +
            " bytes is not a JSON object" + (why.empty() ? std::string() : " (" + why + ")"));
        fail(callback, 0);
        return;
    }
    std::optional<std::string_view> members[2];
    // The values land in the order of the names: members[0] is the code, members[1] the result.
    findJsonMembers(scan.root, {"code", "result"}, members);
    const Json::Value codeValue = jsonScalar(members[0]);
    if (!codeValue.isNull() && !codeValue.isInt()) {
        log("rpc " + method + ": reply code is not an integer");
        fail(callback, 0);
        return;
    }
    // A missing or null code becomes 0, which is not 200, so it ends as failure 0.
    int code = codeValue.isNull() ? 0 : codeValue.asInt();
    log("rpc " + method + ": reply of " + std::to_string(got.body.size()) + " bytes, code " +
        std::to_string(code));
    if (code != 200) {
        fail(callback, code);
        return;
    }
    const Json::Value resultValue = jsonScalar(members[1]);
    if (!resultValue.isNull() && !resultValue.isString()) {
        log("rpc " + method + ": reply result is not a string");
        fail(callback, -1);
        return;
    }
    rp::VelmarRpcProxyResponse reply;
    // A missing result or invalid base64 arrives here as empty bytes, which can parse as an empty
    // message; has_code() turns that down too.
    if (!reply.ParseFromString(base64Decode(resultValue.isNull() ? std::string() : resultValue.asString())) ||
        !reply.has_code()) {
        log("rpc " + method + ": reply envelope unreadable");
        fail(callback, -1);
        return;
    }
    // Success needs code 0 and a body; code 0 without one falls through to failure 0.
    if (reply.code() == 0 && reply.has_body()) {
        if (callback) callback->onSuccess(reply.body());
        return;
    }
    log("rpc " + method + ": envelope code " + std::to_string(reply.code()));
    fail(callback, reply.code());
}

}  // namespace qor::app
