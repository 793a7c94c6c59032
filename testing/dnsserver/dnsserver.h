#pragma once
// A tiny authoritative DNS responder for tests: answers A queries for the
// names of a fixed zone over UDP (RFC 1035 message format), NODATA for other
// types of those names and NXDOMAIN for every other name.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qor::testing::dnsserver {

// name (lower case, no trailing dot) -> IPv4 address in network order.
using Zone = std::map<std::string, uint32_t>;

// The reply to one query datagram; nullopt for anything that is not a
// well-formed query with one question.
std::optional<std::string> answer(const std::string& query, const Zone& zone);

// Serves a bound UDP socket on a thread of its own until destroyed.
class Responder {
public:
    // Takes ownership of fd.
    Responder(int fd, Zone zone);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    unsigned answered() const { return answered_; }

private:
    void run();
    int fd_;
    Zone zone_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> answered_{0};
    std::thread thread_;
};

}  // namespace qor::testing::dnsserver
