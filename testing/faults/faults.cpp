/*
 * Simulates a bad network line: datagrams go in through push() and come out dropped, damaged,
 * doubled, reordered or late. No thread or clock is used; the caller passes the time and calls
 * poll() when nextDue() says so. At most one datagram is held for reordering, while delayed ones
 * wait in a queue.
 */
#include "testing/faults/faults.h"

namespace qor::testsrv {

FaultLine::FaultLine(FaultSpec spec, std::uint64_t seed) : spec_(spec), rng_(seed) {}

bool FaultLine::chance(double rate) {
    // Rates at either end draw no random number, so they leave the seeded sequence untouched.
    if (rate <= 0.0) return false;
    if (rate >= 1.0) return true;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < rate;
}

void FaultLine::emit(Released item, SteadyTime now, std::vector<Released>& out) {
    if (spec_.delay.count() > 0) {
        delayed_.push_back(Timed{now + spec_.delay, std::move(item)});
        return;
    }
    ++stats_.out;
    out.push_back(std::move(item));
}

std::vector<Released> FaultLine::push(std::string datagram, SteadyTime now, std::uint64_t tag) {
    std::vector<Released> out;
    ++stats_.in;
    // With dropFirst 2, datagrams 1 and 2 are lost without a draw. The count rises for dropped
    // ones too.
    if (++sinceSpec_ <= spec_.dropFirst || chance(spec_.dropRate)) {
        ++stats_.dropped;
        return poll(now);
    }
    Released item{std::move(datagram), false, tag};
    // An empty datagram has no bit to flip, and size() - 1 would wrap around.
    if (!item.bytes.empty() && chance(spec_.corruptRate)) {
        std::uniform_int_distribution<std::size_t> pos(0, item.bytes.size() - 1);
        std::uniform_int_distribution<int> bit(0, 7);
        item.bytes[pos(rng_)] ^= static_cast<char>(1u << bit(rng_));
        ++stats_.corrupted;
    }
    if (chance(spec_.altSourceRate)) {
        item.altSource = true;
        ++stats_.altSourced;
    }
    const bool twice = chance(spec_.duplicateRate);
    if (twice) ++stats_.duplicated;

    if (held_) {
        // The held datagram goes out behind this one.
        Timed held = std::move(*held_);
        held_.reset();
        // With A held and B arriving, B leaves first and A follows.
        if (twice) emit(item, now, out);
        emit(std::move(item), now, out);
        emit(std::move(held.item), now, out);
    } else if (chance(spec_.reorderRate)) {
        ++stats_.reordered;
        if (twice) emit(item, now, out);
        held_ = Timed{now + spec_.reorderHold, std::move(item)};
    } else {
        if (twice) emit(item, now, out);
        emit(std::move(item), now, out);
    }
    auto later = poll(now);
    for (auto& r : later)
        out.push_back(std::move(r));
    return out;
}

std::vector<Released> FaultLine::poll(SteadyTime now) {
    std::vector<Released> out;
    if (held_ && held_->due <= now) {
        Timed held = std::move(*held_);
        held_.reset();
        // Goes through emit(), so a configured delay starts only now, after the hold.
        emit(std::move(held.item), now, out);
    }
    while (!delayed_.empty() && delayed_.front().due <= now) {
        ++stats_.out;
        out.push_back(std::move(delayed_.front().item));
        delayed_.pop_front();
    }
    return out;
}

std::optional<SteadyTime> FaultLine::nextDue() const {
    std::optional<SteadyTime> due;
    if (held_) due = held_->due;
    if (!delayed_.empty() && (!due || delayed_.front().due < *due)) due = delayed_.front().due;
    return due;
}

// Ignores due times: the delayed ones leave in queue order, the held one last.
std::vector<Released> FaultLine::drain() {
    std::vector<Released> out;
    for (auto& t : delayed_)
        out.push_back(std::move(t.item));
    delayed_.clear();
    if (held_) {
        out.push_back(std::move(held_->item));
        held_.reset();
    }
    stats_.out += out.size();
    return out;
}

}  // namespace qor::testsrv
