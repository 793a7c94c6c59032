#pragma once
// Minimal rtnetlink client shared by the link, address and route layers.
// One Socket per caller (or per call); a Socket is not shared between threads.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qor::platform::netlink {

// A request under construction: the netlink header, a family header of type T
// and any number of route attributes.
class Request {
public:
    Request(uint16_t type, uint16_t flags, const void* familyHeader, size_t familyLen);

    void addAttr(uint16_t type, const void* data, size_t len);
    void addAttrU32(uint16_t type, uint32_t v) { addAttr(type, &v, sizeof v); }

    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    size_t size() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
};

// The route lookup that answers with the route the kernel matches for
// `address` (network byte order) itself (RTM_F_FIB_MATCH), not a made-up
// host route.
Request fibMatchRequest(uint32_t address);

// Walks the attributes that follow a family header of `familyLen` bytes.
// The callback gets (type, payload, payloadLength).
void forEachAttr(const nlmsghdr* msg, size_t familyLen,
                 const std::function<void(uint16_t, const void*, size_t)>& fn);

class Socket {
public:
    // Opens a NETLINK_ROUTE socket; nullptr with errno set on failure.
    static std::unique_ptr<Socket> open();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Sends the request and reads replies until NLMSG_DONE (dumps) or the
    // ack/error (other requests; NLM_F_ACK is added). Each data message goes
    // to onMessage. Returns 0 or a negative errno. A reply wait is bounded by
    // `timeoutMs` so a silent kernel never hangs a caller.
    int transact(Request& req, const std::function<void(const nlmsghdr*)>& onMessage = {},
                 int timeoutMs = 5000);

    // For socket options of the caller's (strict checking of dumps).
    int fd() const { return fd_; }

private:
    explicit Socket(int fd) : fd_(fd) {}
    int fd_;
    uint32_t seq_ = 1;
};

}  // namespace qor::platform::netlink
