#pragma once
// The route list "route/all_ips.txt": lines "name | address | count [|
// address | count ...]"; every block of the wanted list gets (or loses) a
// route through the physical default gateway. One worker thread runs the
// add and remove passes in the order they were asked for.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/services.h"

namespace qor::app {

struct RouteEntry {
    std::string name;
    std::string address;
    uint32_t hostMask = 0;  // count - 1
};

// gateway in host byte order.
using RouteCallback = std::function<void(const RouteEntry& entry, uint32_t gateway, uint32_t ifIndex)>;

// Reads [begin, end) and calls cb for each (address, count) pair of the lines
// whose first field equals wanted (ASCII case ignored). A count that is a
// power of two up to 2^31 is one block, whose address must have no host
// bits; any other count up to 2^32 - 1 covers the range from the address,
// split into aligned CIDR blocks, one call each (address in dotted form).
// Pairs with no such reading, or whose address is not dotted IPv4, are
// skipped with a log line.
void parseRouteList(const char* begin, const char* end, const std::string& wanted, uint32_t gateway,
                    uint32_t ifIndex, const RouteCallback& cb);

// The largest part of the file that is read.
constexpr size_t kRouteListReadLimit = 65536u * 1000u;

// One pass over the file: 0, or -1 when it cannot be read (missing, empty).
int routeListPass(const std::wstring& path, const std::string& wanted, bool add, TunnelPort& tunnel);

// The worker that runs passes one after another.
class RouteListWorker {
public:
    RouteListWorker(std::shared_ptr<TunnelPort> tunnel, std::function<std::wstring()> path);
    ~RouteListWorker();  // finishes the queued passes, then ends
    RouteListWorker(const RouteListWorker&) = delete;
    RouteListWorker& operator=(const RouteListWorker&) = delete;

    void enqueue(const std::string& name, bool add);
    // true when every queued pass has run within the time.
    bool waitIdle(std::chrono::milliseconds limit);
    // Result of the last pass (0 or -1); 1 before any.
    int lastResult() const;

private:
    void run();

    struct Job {
        std::string name;
        bool add = true;
    };
    std::shared_ptr<TunnelPort> tunnel_;
    std::function<std::wstring()> path_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    int lastResult_ = 1;
    std::thread thread_;
};

}  // namespace qor::app
