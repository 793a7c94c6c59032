// Server-list texts shared by the access client and the RPC proxy: entries
// "udp://host:port", "host:port" or "host".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/base/interfaces.h"

namespace qor {

// Drops a leading "udp://"; host before the first ':', port after it (atoi
// rules); without ':' the port keeps its value.
void parseServerUrl(const std::string& entry, std::string& host, int& port);

// Same length and every entry of a (without "udp://") is some entry of b.
bool sameServerList(const std::vector<std::string>& a, const std::vector<std::string>& b);

std::string stripUdpScheme(const std::string& entry);

// Joins the non-empty entries with ','.
std::string joinServerList(const std::vector<std::string>& list);

// Asks the resolver for the addresses behind a configured list (the first
// entry's scheme and host decide); falls back to the text itself.
std::string mappedServerListText(const std::string& configured);

// A call queued while no session is up.
struct DeferRpcObject {
    std::string serviceMethod;
    std::string envelope;
    int32_t timeoutMs = 0;
    uint64_t createdMs = 0;  // monotonic ms
    uint64_t reqId = 0;
    std::shared_ptr<AsyncRpcCallbackBase> callback;
};

// A recursive lock that runs the work queued with `later` once the
// outermost holder lets go, so callbacks never run under the lock.
class DeferringMutex {
public:
    class Guard {
    public:
        explicit Guard(DeferringMutex& m) : m_(m) { m_.lock(); }
        ~Guard() { m_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        DeferringMutex& m_;
    };

    // Must be called with the lock held.
    void later(std::function<void()> fn) { pending_.push_back(std::move(fn)); }

private:
    void lock() {
        mutex_.lock();
        ++depth_;
    }
    void unlock() {
        std::vector<std::function<void()>> run;
        if (--depth_ == 0) run.swap(pending_);
        mutex_.unlock();
        for (auto& fn : run)
            fn();
    }

    std::recursive_mutex mutex_;
    int depth_ = 0;
    std::vector<std::function<void()>> pending_;
};

}  // namespace qor
