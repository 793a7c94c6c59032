#pragma once
// Recording fakes of the interfaces the transport calls back into the
// application with. Every call is recorded thread-safely; tests wait for a
// count with a bounded wait.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakes/call_log.h"
#include "transport/base/interfaces.h"

namespace qor::testing {

class FakeUdpAccessClientProtocol final : public IUdpAccessClientProtocol {
public:
    struct Notify {
        std::string method, body;
    };
    struct LoginFail {
        int code = 0;
        std::string msg, wanIp, ipCountry, ext;
    };
    struct LoginSuccess {
        std::string wanIp;
        std::vector<std::string> servers;
        std::string ipCountry, ext;
    };

    void OnNotify(const std::string& method, const std::string& body) override {
        notifies.add({method, body});
    }
    void OnLoginFail(int code, const std::string& msg, const std::string& wanIp, const std::string& ipCountry,
                     const std::string& ext) override {
        outcomes.add("fail");
        loginFails.add({code, msg, wanIp, ipCountry, ext});
        runHook(onLoginFailHook_);
    }
    void OnLoginSuccess(const std::string& wanIp, const std::vector<std::string>& servers,
                        const std::string& ipCountry, const std::string& ext) override {
        outcomes.add("success");
        loginSuccesses.add({wanIp, servers, ipCountry, ext});
        runHook(onLoginSuccessHook_);
    }
    void OnLogining() override { loginings.add(true); }
    void OnLoginRefused(const std::string& reason) override { loginRefusals.add(reason); }
    void OnLoginLost() override {
        outcomes.add("lost");
        loginLosses.add(true);
    }

    // Runs on the calling (connect) thread inside the callback, as the
    // application's own handler would (e.g. to create the login channel).
    void setOnLoginSuccess(std::function<void()> hook) { setHook(onLoginSuccessHook_, std::move(hook)); }
    void setOnLoginFail(std::function<void()> hook) { setHook(onLoginFailHook_, std::move(hook)); }

    CallLog<Notify> notifies;
    CallLog<LoginFail> loginFails;
    CallLog<LoginSuccess> loginSuccesses;
    CallLog<bool> loginings;
    CallLog<bool> loginLosses;
    CallLog<std::string> loginRefusals;  // the servers' failure texts
    // "success", "fail" and "lost", in the order they came.
    CallLog<std::string> outcomes;

private:
    void setHook(std::function<void()>& slot, std::function<void()> hook) {
        std::lock_guard<std::mutex> lk(hookMutex_);
        slot = std::move(hook);
    }
    void runHook(const std::function<void()>& slot) {
        std::function<void()> h;
        {
            std::lock_guard<std::mutex> lk(hookMutex_);
            h = slot;
        }
        if (h) h();
    }

    std::mutex hookMutex_;
    std::function<void()> onLoginSuccessHook_;
    std::function<void()> onLoginFailHook_;
};

class FakeAccessDataChannel final : public IAccessDataChannelProtocol {
public:
    struct Packet {
        int channelId = 0;
        std::string packet;
    };
    void onData(int channelId, const std::string& packet) override { packets.add({channelId, packet}); }

    CallLog<Packet> packets;
};

class FakeAsyncRpcCallback final : public AsyncRpcCallbackBase {
public:
    struct Result {
        bool success = false;
        std::string body;  // success only
        int code = 0;      // failure only
    };
    void onSuccess(const std::string& body) override { results.add({true, body, 0}); }
    void onFailure(int code) override { results.add({false, {}, code}); }

    // Bounded wait for the first outcome.
    bool waitForResult(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return results.waitForCount(1, timeout);
    }

    CallLog<Result> results;
};

}  // namespace qor::testing
