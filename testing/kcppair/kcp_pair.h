#pragma once
// Two KCP connections over a seeded lossy link in virtual time.
//
//   KcpPair pair(KcpPair::Config{.loss = 0.1, .seed = 7});
//   pair.sendAtoB(message);              // at the current virtual time
//   pair.runUntil([&] { return pair.deliveredToB().size() == n; }, 600000);
//
// Each step moves the clock by stepMs, delivers what the lines release and
// ticks both connections (as the session's resend pass would).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "testing/faults/faults.h"
#include "transport/kcp/kcp_connection.h"

namespace qor::testing {

using kcp::KcpConnection;

class KcpPair {
public:
    struct Config {
        double loss = 0.0;
        uint64_t seed = 1;
        uint32_t delayMs = 20;  // one way
        uint32_t stepMs = 10;
        // true: the data connection's fast paths (nodelay, fast resend 3,
        // short timeout cap); false: timeout retransmission only.
        bool fast = true;
        uint32_t conv = 9;
    };
    struct Delivery {
        std::string message;
        uint64_t atMs = 0;
    };

    explicit KcpPair(Config c);

    // Queues a message on side A (or B) now; the send result.
    int32_t sendAtoB(const std::string& message);
    int32_t sendBtoA(const std::string& message);
    // One virtual step.
    void step();
    // Steps until done() or limitMs of virtual time have passed; true when done.
    bool runUntil(const std::function<bool()>& done, uint64_t limitMs);

    const std::vector<Delivery>& deliveredToB() const { return toB_; }
    const std::vector<Delivery>& deliveredToA() const { return toA_; }
    uint64_t nowMs() const { return clock_.steadyMillis(); }
    // Bytes each side put on the wire (KCP headers, resends and acks
    // included), counted before the line drops any.
    uint64_t wireBytesA() const { return wireA_; }
    uint64_t wireBytesB() const { return wireB_; }
    KcpConnection& a() { return *a_; }
    KcpConnection& b() { return *b_; }

private:
    void carry(std::vector<std::string>& out, testsrv::FaultLine& line, uint64_t* wire);
    void deliver(testsrv::FaultLine& line, KcpConnection& to, std::vector<Delivery>& sink,
                 std::vector<std::string>& back, testsrv::FaultLine& backLine, uint64_t* backWire);

    Config cfg_;
    ManualClock clock_;
    std::unique_ptr<KcpConnection> a_, b_;
    testsrv::FaultLine ab_, ba_;
    std::vector<Delivery> toA_, toB_;
    uint64_t wireA_ = 0, wireB_ = 0;
    // Datagrams that left a line and wait for the next step's input.
    std::vector<std::string> arrivedA_, arrivedB_;
};

}  // namespace qor::testing
