#pragma once
// What the session's own files share (session*.cpp): the session mutex as
// they take it, and the header of the packets the client sends.

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "transport/session/session.h"
#include "transport/session/tunnel_pacer.h"
#include "transport/session/tunnel_queue.h"

namespace qor::udpcomm {

// The header of a control packet the client sends on its own (handshake,
// NAT change, close); the net tag is the low nibble of the network type.
inline SessionPacketHeader clientHeader(uint32_t seqId, uint8_t netType, uint8_t cmdtype,
                                        uint64_t sessionId) {
    SessionPacketHeader h;
    h.seqId = seqId;
    h.netTag = netType & 0x0F;
    h.cmdtype = cmdtype;
    h.sessionId = sessionId;
    return h;
}

// Channels whose data passes a stage of the session's (FEC, KCP, the nested
// channel) before a handler sees it; the others go to their handler as they are.
inline bool hasStage(uint8_t channel) {
    return channel == CHANNEL_FEC || channel == CHANNEL_FEC2 || channel == CHANNEL_KCP_TCP_IN ||
           channel == CHANNEL_KCP_DATA || channel == CHANNEL_NESTED;
}

// Holds the session mutex. Datagrams queued while it is held (send()) go out
// once the outermost holder releases it, in order, sealed and sent under the
// send lock; then the completions queued with defer() run on the same thread,
// in order.
class UdpClientSession::Lock {
public:
    explicit Lock(const UdpClientSession& s) : s_(s) {
        s_.mutex_.lock();
        ++s_.lockDepth_;
    }
    ~Lock() {
        if (--s_.lockDepth_ != 0 || (s_.deferred_.empty() && s_.outgoing_.empty())) {
            s_.mutex_.unlock();
            return;
        }
        // A thread already sending this session's queue sends these too.
        const bool flush = !s_.outgoing_.empty() && flushingHere_ != &s_;
        std::vector<std::function<void()>> run;
        run.swap(s_.deferred_);
        s_.mutex_.unlock();
        if (flush) const_cast<UdpClientSession&>(s_).flushOutgoing();
        // A completion that throws must not keep the others from running.
        for (auto& f : run) {
            try {
                f();
            } catch (const std::exception& e) {
                s_.printMessage("completion threw, dropped: %s", e.what());
            } catch (...) {
                s_.printMessage("completion threw an unknown exception, dropped");
            }
        }
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    const UdpClientSession& s_;
};

// The tunnel's packets on their way out: the adapter's reader puts them in
// toSeal, the sealing thread seals them into toWire, the wire thread sends
// those. The threads hold this and a weak pointer to the session, so they
// never outlive what they use; they end on their own once it is stopped.
struct UdpClientSession::TunnelOut {
    struct Packet {
        uint64_t sessionId = 0;  // the id it leaves under, read when it was queued
        std::string bytes;
        InFlight::Mark mark;
    };
    struct Sealed {
        std::string datagram;
        InFlight::Mark mark;
    };
    // The reader never waits: the backlog stays in toSeal, fair between flows
    // and bounded in time, rather than in the adapter's queue in front of it.
    // toWire holds one system call's worth, so that a packet taken first
    // from toSeal is not sent much later (a longer FIFO here made a ping
    // wait behind more of an upload); the sealing thread waits for it.
    static FlowQueue<Packet>::Options sealOptions() {
        FlowQueue<Packet>::Options o;
        o.maxItems = 1024;
        o.buckets = 1024;
        return o;
    }
    static FlowQueue<Sealed>::Options wireOptions() {
        FlowQueue<Sealed>::Options o;
        o.maxItems = 32;
        o.buckets = 1;
        o.waitWhenFull = true;
        return o;
    }
    TunnelOut(const qor::IClock& clock, uint32_t flowSeed)
        : toSeal(clock, sealOptions()), toWire(clock, wireOptions()), seed(flowSeed) {}

    // Before the queues, so that the marks they hold still find it.
    InFlight inFlight;

    FlowQueue<Packet> toSeal;
    FlowQueue<Sealed> toWire;
    const uint32_t seed;  // the flow hash's, so that no sender can choose its bucket
    std::once_flag started;
    std::atomic<int64_t> lastNs{0};  // when the last packet came
    // The bulk packets' pace (tunnel_pacer.h): the sealing thread times its
    // TCP segments as they go and waits on the pacer; the receive path gives
    // it the round trips their acknowledgements complete.
    TcpRttProbe rtt;
    DelayPacer pacer;
    // For the statistics line: packets queued for the threads, and sent by
    // their caller past the queues.
    std::atomic<uint64_t> queued{0}, direct{0};
    // The resend pass's only: what the last statistics line said, and when.
    uint64_t loggedQueued = 0, loggedDirect = 0, loggedDrops = 0;
    uint64_t loggedMs = 0;
};

// Holds the session's send lock, unless this thread holds it already.
class UdpClientSession::WireHold {
public:
    explicit WireHold(UdpClientSession& s) : s_(s), owner_(wireHeldHere_ != &s) {
        if (!owner_) return;
        s_.wireMutex_.lock();
        outer_ = wireHeldHere_;
        wireHeldHere_ = &s_;
    }
    ~WireHold() {
        if (!owner_) return;
        wireHeldHere_ = outer_;
        s_.wireMutex_.unlock();
    }
    WireHold(const WireHold&) = delete;
    WireHold& operator=(const WireHold&) = delete;

private:
    UdpClientSession& s_;
    bool owner_;
    const UdpClientSession* outer_ = nullptr;
};

}  // namespace qor::udpcomm
