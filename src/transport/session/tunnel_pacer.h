#pragma once
// Pacing of the tunnel's bulk packets just below what the path carries, so
// that against a server that queues in arrival order the backlog stands in
// the client's own flow-fair queue and not in the server's.
//
// - Round trips: the client times its own flows. A TCP segment with data
//   that leaves through the tunnel is timed (one per flow at a time, by a
//   hash of its addresses and ports either way) until an acknowledgement that
//   covers it comes back (TcpRttProbe). Nothing is added to the wire.
// - Rate (DelayPacer): once per `interval`, the least round trip of the
//   interval is held against the least of the last `baseWindow`. Above it by
//   more than `target`, a queue is building downstream: the bulk rate is set
//   below what was sent in the interval (`decrease`). Within it, a paced rate
//   grows (`increase`); a rate the senders no longer fill, or a second with
//   no round trip at all, ends the pacing.
// - Only bulk packets are paced; a small flow's (a packet of 576 bytes at
//   most whose flow has nothing in flight) passes the queues and never waits.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qor::udpcomm {

class DelayPacer {
public:
    struct Options {
        int64_t targetNs = 1'000'000;           // queueing delay let stand above the least round trip
        int64_t intervalNs = 20'000'000;        // one decision per interval
        int64_t baseWindowNs = 10'000'000'000;  // the least round trip ages out after this long
        int64_t burstNs = 2'000'000;            // tokens kept at most, as time at the rate
        double decrease = 0.9;                  // of what was sent, when the delay is above target
        double increase = 1.05;                 // per interval within target
        double floorBytesPerSec = 1'000'000;    // never paced below this
    };

    DelayPacer() : DelayPacer(Options{}) {}
    explicit DelayPacer(Options o) : o_(o) {}

    // A round trip measured at nowNs.
    void onRtt(int64_t nowNs, int64_t rttNs);
    // How long a bulk packet of `bytes` must wait from nowNs before it goes;
    // 0: it goes now, and is counted as sent.
    int64_t waitNs(int64_t nowNs, size_t bytes);
    // The bulk rate in bytes per second; 0 while unpaced.
    double rate() const;
    // Intervals that lowered the rate so far (for the statistics line).
    uint64_t decreases() const;

private:
    void decideLocked(int64_t nowNs);

    const Options o_;
    mutable std::mutex m_;
    int64_t intervalStart_ = -1;
    int64_t intervalMin_ = -1;  // the least round trip of this interval; -1: none yet
    size_t intervalBytes_ = 0;  // bulk bytes sent in this interval
    // The least round trip, kept as two windows' least: the current one and
    // the one before, so that it ages out within two windows.
    int64_t baseNow_ = -1, basePrev_ = -1, baseSince_ = 0;
    int64_t lastRttNs_ = 0;  // when the last round trip came
    double rate_ = 0;        // bytes per second; 0: unpaced
    double tokens_ = 0;
    int64_t tokensAt_ = 0;
    uint64_t decreases_ = 0;
};

// Times one data segment per TCP flow through the tunnel, IPv4 and IPv6,
// until its acknowledgement comes back. Any thread.
class TcpRttProbe {
public:
    static constexpr size_t kSlots = 1024;

    // A packet leaving through the tunnel at nowNs.
    void onOut(std::string_view packet, int64_t nowNs);
    // A packet that came back at nowNs: the round trip it completes, if any.
    std::optional<int64_t> onIn(std::string_view packet, int64_t nowNs);

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t seqEnd = 0;
        int64_t sentNs = 0;
        bool timing = false;
    };
    std::mutex m_;
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

}  // namespace qor::udpcomm
