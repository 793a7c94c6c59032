#pragma once
// The tunnel's hand-over from one thread to the next: bounded in packets and
// in time, and fair between flows.
//
// - Flows: each packet is put in one of a fixed set of buckets by a hash of
//   its inner addresses and ports (tunnelFlowHash). Buckets are served by
//   deficit round robin, a bucket that has just become busy first: a flow
//   with little queued (a game's packets, a ping, DNS) goes before one with
//   much queued. Order within a bucket is kept.
// - Time: each bucket's head is dropped on the CoDel rule (a sojourn above
//   `target` for a whole `interval`, then more often), so a bulk flow's
//   backlog does not grow into seconds of delay, while a short burst (the
//   thread behind was descheduled) passes whole.
// - Room: with `waitWhenFull` a full queue makes put() wait (the thread
//   before waits too); otherwise the head of the bucket holding the most
//   bytes is dropped, so the reader never waits and the backlog stays here,
//   where it is fair and bounded in time, not in the adapter's own queue.
// Both ends return false once the queue is stopped.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/base/clock.h"

namespace qor::udpcomm {

// A hash of an IP packet's flow: version, protocol, addresses and, for TCP,
// UDP and SCTP, the ports (not for fragments, so a datagram's fragments stay
// in one flow). Anything shorter than an IP header hashes alike.
uint32_t tunnelFlowHash(std::string_view packet, uint32_t seed);

// Up to this size, a packet whose flow has nothing in flight may be passed
// on by the thread that has it, past the queues (the least datagram every
// IPv4 host takes whole: a game's datagram, a ping, DNS, an acknowledgement).
inline constexpr size_t kSmallPacketBytes = 576;

// Counts the packets in flight behind a thread, in all and by flow (a
// hash's remainder: two flows that share a bucket only look busier to each
// other), from when one is handed on until it has been sent or dropped,
// wherever that happens: its Mark travels with it and gives the count back
// when it is destroyed or reset. A flow with nothing counted can have
// nothing of it overtaken. Any thread; the counter outlives its marks.
class InFlight {
public:
    static constexpr size_t kBuckets = 1024;

    class Mark {
    public:
        Mark() = default;
        Mark(InFlight& counts, uint32_t flowHash) : c_(&counts), flow_(flowHash % kBuckets) {
            c_->total_.fetch_add(1, std::memory_order_acq_rel);
            c_->byFlow_[flow_].fetch_add(1, std::memory_order_acq_rel);
        }
        Mark(Mark&& o) noexcept : c_(std::exchange(o.c_, nullptr)), flow_(o.flow_) {}
        Mark& operator=(Mark&& o) noexcept {
            if (this != &o) {
                reset();
                c_ = std::exchange(o.c_, nullptr);
                flow_ = o.flow_;
            }
            return *this;
        }
        ~Mark() { reset(); }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

        void reset() {
            if (!c_) return;
            c_->byFlow_[flow_].fetch_sub(1, std::memory_order_acq_rel);
            c_->total_.fetch_sub(1, std::memory_order_acq_rel);
            c_ = nullptr;
        }

    private:
        InFlight* c_ = nullptr;
        size_t flow_ = 0;
    };

    bool flowIdle(uint32_t flowHash) const {
        return byFlow_[flowHash % kBuckets].load(std::memory_order_acquire) == 0;
    }
    size_t total() const { return total_.load(std::memory_order_acquire); }

private:
    std::atomic<size_t> total_{0};
    std::array<std::atomic<uint32_t>, kBuckets> byFlow_{};
};

template <class T>
class FlowQueue {
public:
    struct Options {
        size_t maxItems = 1024;
        size_t buckets = 1024;
        std::chrono::nanoseconds target = std::chrono::milliseconds(5);
        std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
        int32_t quantum = 1514;  // bytes a bucket sends per round
        bool waitWhenFull = false;
    };

    FlowQueue(const qor::IClock& clock, Options o)
        : clock_(clock), o_(o), slots_(o.maxItems), flows_(o.buckets ? o.buckets : 1) {
        for (size_t i = 0; i < slots_.size(); ++i)
            slots_[i].next = i + 1 < slots_.size() ? int32_t(i + 1) : -1;
        free_ = slots_.empty() ? -1 : 0;
    }
    FlowQueue(const FlowQueue&) = delete;
    FlowQueue& operator=(const FlowQueue&) = delete;

    // Queues item in the bucket of flowHash. `dropped` (if given) gets how
    // many queued packets were dropped to make room. False once stopped.
    bool put(T item, uint32_t flowHash, size_t bytes, size_t* dropped = nullptr) {
        size_t made = 0;
        std::unique_lock<std::mutex> l(m_);
        if (o_.waitWhenFull) room_.wait(l, [&] { return stopped_ || free_ >= 0; });
        if (stopped_) return false;
        while (free_ < 0 && dropFattest())
            ++made;
        if (free_ < 0) return false;    // no room at all (maxItems 0)
        const bool wake = count_ == 0;  // otherwise the taker has been woken already
        const int32_t s = free_;
        free_ = slots_[s].next;
        slots_[s].item = std::move(item);
        slots_[s].bytes = uint32_t(bytes);
        slots_[s].enqueuedNs = nowNs();
        slots_[s].next = -1;
        Flow& f = flows_[flowHash % flows_.size()];
        if (f.tail >= 0)
            slots_[f.tail].next = s;
        else
            f.head = s;
        f.tail = s;
        f.bytes += bytes;
        ++count_;
        if (f.list == kNone) {
            f.deficit = o_.quantum;
            append(newFlows_, flowIndex(f), kNew);
        }
        dropped_ += made;
        l.unlock();
        if (dropped) *dropped = made;
        if (wake) ready_.notify_one();
        return true;
    }

    // Waits for a packet, then moves up to maxBatch of them into batch (whose
    // old items are dropped), in the order the buckets' turns give. `dropped`
    // (if given) gets how many stale heads were dropped on the way. False
    // once stopped.
    bool take(std::vector<T>& batch, size_t maxBatch, size_t* dropped = nullptr) {
        batch.clear();
        size_t gone = 0;
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            ready_.wait(l, [&] { return stopped_ || count_ > 0; });
            if (stopped_) return false;
            drainLocked(batch, maxBatch, gone);
            if (!batch.empty()) break;
        }
        finishTake(l, gone, dropped);
        return true;
    }

    // As take(), without waiting: false when nothing was queued (or
    // stopped). batch may come back empty when every queued packet was a
    // stale head, which `dropped` then counts. For a taker that waits on a
    // signal of its own.
    bool tryTake(std::vector<T>& batch, size_t maxBatch, size_t* dropped = nullptr) {
        batch.clear();
        size_t gone = 0;
        std::unique_lock<std::mutex> l(m_);
        if (stopped_ || count_ == 0) {
            if (dropped) *dropped = 0;
            return false;
        }
        drainLocked(batch, maxBatch, gone);
        finishTake(l, gone, dropped);
        return true;
    }

    // Packets queued now.
    size_t size() const {
        std::lock_guard<std::mutex> l(m_);
        return count_;
    }

    // Drops what is queued; both ends return false from now on.
    void stop() {
        {
            std::lock_guard<std::mutex> l(m_);
            stopped_ = true;
            for (auto& s : slots_)
                s.item = T{};
        }
        ready_.notify_all();
        room_.notify_all();
    }

    // Packets dropped so far (stale heads and overflow).
    uint64_t dropped() const {
        std::lock_guard<std::mutex> l(m_);
        return dropped_;
    }

private:
    enum ListId : uint8_t { kNone, kNew, kOld };
    struct Slot {
        T item{};
        int64_t enqueuedNs = 0;
        uint32_t bytes = 0;
        int32_t next = -1;
    };
    struct Flow {
        int32_t head = -1, tail = -1;
        size_t bytes = 0;
        int32_t deficit = 0;
        ListId list = kNone;
        int32_t nextActive = -1;
        // CoDel's state for this bucket
        bool dropping = false;
        int64_t firstAboveNs = 0;
        int64_t dropNextNs = 0;
        uint32_t dropCount = 0;
        uint32_t lastCount = 0;
    };
    struct List {
        int32_t head = -1, tail = -1;
    };

    // Under m_: moves up to maxBatch packets into batch in the buckets' turns.
    void drainLocked(std::vector<T>& batch, size_t maxBatch, size_t& gone) {
        const int64_t now = nowNs();
        while (batch.size() < maxBatch && count_ > 0)
            if (!dequeue(now, batch, gone)) break;
    }
    // Ends a take: counts the stale heads, lets m_ go and wakes a waiting put.
    void finishTake(std::unique_lock<std::mutex>& l, size_t gone, size_t* dropped) {
        dropped_ += gone;
        l.unlock();
        if (dropped) *dropped = gone;
        room_.notify_all();
    }

    int64_t nowNs() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steadyNow().time_since_epoch())
            .count();
    }
    int32_t flowIndex(const Flow& f) const { return int32_t(&f - flows_.data()); }

    void append(List& list, int32_t fi, ListId id) {
        Flow& f = flows_[fi];
        f.list = id;
        f.nextActive = -1;
        if (list.tail >= 0)
            flows_[list.tail].nextActive = fi;
        else
            list.head = fi;
        list.tail = fi;
    }
    int32_t popFront(List& list) {
        const int32_t fi = list.head;
        list.head = flows_[fi].nextActive;
        if (list.head < 0) list.tail = -1;
        flows_[fi].nextActive = -1;
        flows_[fi].list = kNone;
        return fi;
    }

    // Unlinks the bucket's head and gives its slot back; its item is moved
    // into *out when one is given.
    void popHead(Flow& f, T* out) {
        const int32_t s = f.head;
        f.head = slots_[s].next;
        if (f.head < 0) f.tail = -1;
        f.bytes -= slots_[s].bytes;
        --count_;
        if (out)
            *out = std::move(slots_[s].item);
        else
            slots_[s].item = T{};
        slots_[s].next = free_;
        free_ = s;
    }

    // Overflow: the head of the bucket holding the most bytes goes.
    bool dropFattest() {
        int32_t fattest = -1;
        for (const List* list : {&newFlows_, &oldFlows_})
            for (int32_t fi = list->head; fi >= 0; fi = flows_[fi].nextActive)
                if (flows_[fi].head >= 0 && (fattest < 0 || flows_[fi].bytes > flows_[fattest].bytes))
                    fattest = fi;
        if (fattest < 0) return false;
        popHead(flows_[fattest], nullptr);
        return true;
    }

    // CoDel's head check: whether the head, once taken, may be dropped.
    bool okToDrop(Flow& f, int64_t now) {
        const int64_t sojourn = now - slots_[f.head].enqueuedNs;
        const size_t after = f.bytes - slots_[f.head].bytes;
        if (sojourn < o_.target.count() || after < size_t(o_.quantum)) {
            f.firstAboveNs = 0;
            return false;
        }
        if (f.firstAboveNs == 0) {
            f.firstAboveNs = now + o_.interval.count();
            return false;
        }
        return now >= f.firstAboveNs;
    }
    int64_t controlLaw(int64_t t, uint32_t count) const {
        return t + int64_t(double(o_.interval.count()) / std::sqrt(double(count)));
    }

    // Takes the next packet of a bucket by CoDel into batch: its size, or 0
    // when the bucket is empty.
    uint32_t codelTake(Flow& f, int64_t now, std::vector<T>& batch, size_t& gone) {
        if (f.head < 0) {
            f.firstAboveNs = 0;
            f.dropping = false;
            return 0;
        }
        bool drop = okToDrop(f, now);
        if (f.dropping) {
            if (!drop) {
                f.dropping = false;
            } else {
                while (f.dropping && now >= f.dropNextNs) {
                    popHead(f, nullptr);
                    ++gone;
                    ++f.dropCount;
                    if (f.head < 0) {
                        f.dropping = false;
                        return 0;
                    }
                    if (!okToDrop(f, now))
                        f.dropping = false;
                    else
                        f.dropNextNs = controlLaw(f.dropNextNs, f.dropCount);
                }
            }
        } else if (drop) {
            popHead(f, nullptr);
            ++gone;
            f.dropping = true;
            const uint32_t delta = f.dropCount - f.lastCount;
            f.dropCount = delta > 1 && now - f.dropNextNs < 16 * o_.interval.count() ? delta : 1;
            f.dropNextNs = controlLaw(now, f.dropCount);
            f.lastCount = f.dropCount;
            if (f.head < 0) return 0;
            okToDrop(f, now);  // keeps the above-target clock running for the next head
        }
        const uint32_t bytes = slots_[f.head].bytes;
        batch.emplace_back();
        popHead(f, &batch.back());
        return std::max<uint32_t>(bytes, 1);
    }

    // One turn of the round: a packet into batch, or a bucket moved on.
    // False when nothing is left to visit.
    bool dequeue(int64_t now, std::vector<T>& batch, size_t& gone) {
        for (;;) {
            List* list = newFlows_.head >= 0 ? &newFlows_ : &oldFlows_;
            if (list->head < 0) return false;
            const int32_t fi = list->head;
            Flow& f = flows_[fi];
            if (f.deficit <= 0) {
                f.deficit += o_.quantum;
                popFront(*list);
                append(oldFlows_, fi, kOld);
                continue;
            }
            const uint32_t bytes = codelTake(f, now, batch, gone);
            if (bytes == 0) {
                popFront(*list);
                // A new bucket that empties goes through the old ones once,
                // so a flow cannot stay first by keeping one packet queued.
                if (list == &newFlows_ && oldFlows_.head >= 0) append(oldFlows_, fi, kOld);
                continue;
            }
            f.deficit -= int32_t(bytes);
            return true;
        }
    }

    const qor::IClock& clock_;
    const Options o_;
    mutable std::mutex m_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::vector<Slot> slots_;
    std::vector<Flow> flows_;
    int32_t free_ = -1;
    List newFlows_, oldFlows_;
    size_t count_ = 0;
    uint64_t dropped_ = 0;
    bool stopped_ = false;
};

}  // namespace qor::udpcomm
