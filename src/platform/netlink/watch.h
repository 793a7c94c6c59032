#pragma once
// Tells of changes to the machine's IPv4 routes, addresses and links, as
// rtnetlink announces them, on a thread of its own that sleeps until one
// comes.

#include <functional>
#include <memory>
#include <thread>

namespace qor::platform::netlink {

class RouteWatch {
public:
    // Starts listening. `changed` runs on the watch's thread once after each
    // burst of announcements (announcements the socket had no room for count
    // as a change). nullptr, errno set, when the socket cannot be opened.
    static std::unique_ptr<RouteWatch> start(std::function<void()> changed);
    // Stops, waiting for a `changed` under way to return.
    ~RouteWatch();
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

private:
    RouteWatch(int sock, int wake, std::function<void()> changed);
    void run();

    int sock_;
    int wake_;  // an eventfd: readable once the watch is to end
    std::function<void()> changed_;
    std::thread thread_;
};

}  // namespace qor::platform::netlink
