#pragma once
// Lookups of the topology's web name as the C library makes them (the
// resolver file read afresh each time, the query sent without waiting for
// an answer), paced one per 100 us on a thread of their own from start()
// until stop(); bounded in count and time. Kill rows run them through a
// kill and count where the packets went.

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "testing/netns/ipv4.h"
#include "testing/support/timing.h"
#include "testing/topology/topology.h"

namespace qor::testing::topology {

class LookupLoop {
public:
    // `bound` is scaled here by how much slower this run may be.
    LookupLoop(std::chrono::seconds bound, int maxLookups) : bound_(bound), max_(maxLookups) {}
    LookupLoop(const LookupLoop&) = delete;
    LookupLoop& operator=(const LookupLoop&) = delete;
    ~LookupLoop() { stop(); }

    // False when the query could not be made.
    bool start() {
        unsigned char query[512];
        const int qlen =
            res_mkquery(ns_o_query, kWebName, ns_c_in, ns_t_a, nullptr, 0, nullptr, query, sizeof query);
        if (qlen <= 0) return false;
        query_.assign(reinterpret_cast<const char*>(query), static_cast<size_t>(qlen));
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_; }
    // Sent since the resolver file named the machine's own server.
    int sentToTheMachinesServer() const { return toLan_; }

private:
    void run() {
        const auto until = std::chrono::steady_clock::now() + support::scaled(bound_);
        for (int i = 0; i < max_ && !stop_ && std::chrono::steady_clock::now() < until; ++i) {
            struct __res_state rs;
            std::memset(&rs, 0, sizeof rs);
            if (res_ninit(&rs) != 0) continue;
            const sockaddr_in server = rs.nsaddr_list[0];
            res_nclose(&rs);
            const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (sock < 0) continue;
            ::sendto(sock, query_.data(), query_.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                     sizeof server);
            ::close(sock);
            ++sent_;
            if (server.sin_addr.s_addr == netns::ipv4(kLanDns)) ++toLan_;
            // Pacing, not a wait: the loop runs until it is stopped.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    const std::chrono::seconds bound_;
    const int max_;
    std::string query_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0}, toLan_{0};
};

}  // namespace qor::testing::topology
