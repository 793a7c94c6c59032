#pragma once
// Fault injection for one direction of a datagram path. Pure: no sockets, no
// threads, no clock of its own. Every decision comes from a seeded generator
// and the caller's time, so a run with the same seed and the same inputs
// behaves the same way.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qor::testsrv {

using SteadyTime = std::chrono::steady_clock::time_point;

struct FaultSpec {
    double dropRate = 0.0;               // chance that a datagram is lost
    std::uint32_t dropFirst = 0;         // the first N datagrams are lost
    double duplicateRate = 0.0;          // chance that a datagram goes out twice
    double reorderRate = 0.0;            // chance that a datagram is held back behind the next one
    std::chrono::milliseconds delay{0};  // every datagram waits this long
    double corruptRate = 0.0;            // chance that one byte of a datagram is flipped
    double altSourceRate = 0.0;          // chance that a datagram leaves from the second address
    // A datagram held for reordering goes out on its own after this long, so a
    // quiet line never keeps it forever.
    std::chrono::milliseconds reorderHold{50};
};

struct Released {
    std::string bytes;
    bool altSource = false;
    std::uint64_t tag = 0;  // the caller's own mark (an address, say), never corrupted
};

struct FaultStats {
    std::uint64_t in = 0;
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t altSourced = 0;
    std::uint64_t out = 0;
};

class FaultLine {
public:
    explicit FaultLine(FaultSpec spec = {}, std::uint64_t seed = 1);

    // A new spec starts its own count for dropFirst.
    void setSpec(const FaultSpec& spec) {
        spec_ = spec;
        sinceSpec_ = 0;
    }
    const FaultSpec& spec() const { return spec_; }

    // Feeds one datagram at time now; returns what leaves at once, in order.
    std::vector<Released> push(std::string datagram, SteadyTime now, std::uint64_t tag = 0);
    // Returns the delayed or held datagrams that are due at time now.
    std::vector<Released> poll(SteadyTime now);
    // Time at which poll() next has something to give, if anything waits.
    std::optional<SteadyTime> nextDue() const;
    // Everything still waiting, regardless of time (used when a line closes).
    std::vector<Released> drain();

    const FaultStats& stats() const { return stats_; }

private:
    struct Timed {
        SteadyTime due;
        Released item;
    };
    bool chance(double rate);
    void emit(Released item, SteadyTime now, std::vector<Released>& out);

    FaultSpec spec_;
    std::mt19937_64 rng_;
    FaultStats stats_;
    std::uint64_t sinceSpec_ = 0;
    std::deque<Timed> delayed_;  // due times never decrease: FIFO
    std::optional<Timed> held_;  // a datagram waiting for reorder
};

}  // namespace qor::testsrv
