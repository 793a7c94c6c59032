#pragma once
// The test access server as a real gateway. The core answers handshakes,
// logins and calls as always, on a UDP socket the caller made (in the
// server's own network namespace); the IPv4 packets a logged-in session sends
// on channel 1 are written to a TUN device of that namespace, whose routes
// and NAT carry them on; what the TUN gives back goes to the session whose
// tunnel address it is addressed to, on channel 1.
//
// Three threads: "qor-gateway" reads the socket in batches (a blocking
// recvmmsg with a 10 ms time-out), deciphers and ticks the core every 10 ms;
// "qor-gateway-wr" writes what it deciphered to the TUN, since that write
// runs the namespace's forwarding, NAT and delivery in the kernel on the
// writing thread and would otherwise cost the reader half its time;
// "qor-gateway-tun" reads the TUN, enciphers and sends in batches
// (sendmmsg). The core deciphers and enciphers channel-1 packets on the
// calling thread without its lock, so the directions do not wait for each
// other, with the session's keys prepared once: setting a cipher up for
// each datagram was a large part of both threads' time. Buffers are
// reused (the writer hands its written ones back): no allocation per packet
// in the gateway itself.
// The writer's queue is the tunnel's own flow-fair queue, bounded in
// packets (kWriterQueueMax) and in time: a ping or a game's datagram is not
// written after the whole backlog of an upload, as a plain FIFO would; what
// it drops (the fattest flow's head when full, stale heads) is counted
// (writerDrops).
// The socket thread writes some packets itself, sparing the writer's
// wake-up and the wait behind its batch: a small one (a game's datagram, a
// ping, DNS) whose flow has nothing queued or in the writer's hands, at
// once, and a lone one after a pause. Nothing of a flow is overtaken that
// way: each packet counts in its flow from when the socket thread has it
// until it has been written or dropped. Packets in both directions are kept
// (a bounded number) for tests to inspect.
// GatewayQueue::Fifo makes it queue as an ordinary server does, for the road
// bench to measure the client against a server it does not own: one writer
// queue in arrival order (bounded in packets, its oldest dropped when full,
// no time bound), every packet through it, none written by the socket thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/accessserver/server_core.h"
#include "transport/session/tunnel_queue.h"

namespace qor::testsrv {

// Opens a TUN device (IPv4 packets without a frame header, non-blocking) in
// the calling thread's network namespace; the descriptor or -errno.
int openTunDevice(const std::string& name);

// How the writer's queue is served.
enum class GatewayQueue {
    Fair,  // flow-fair, bounded in time, a small idle flow's packet written at once (the default)
    Fifo,  // one queue in arrival order, every packet through the writer
};

struct GatewayStats {
    std::uint64_t toTun = 0;        // session packets written to the TUN
    std::uint64_t fromTun = 0;      // TUN packets returned to a session
    std::uint64_t notIpv4 = 0;      // session packets that are no IPv4 packet
    std::uint64_t unroutable = 0;   // TUN packets for no known session
    std::uint64_t writeErrors = 0;  // TUN writes that failed
    std::uint64_t writerDrops = 0;  // session packets dropped: the writer's queue was full
};

class Gateway {
public:
    // Takes ownership of both descriptors: udpFd a bound UDP socket, tunFd
    // an open TUN device (openTunDevice).
    Gateway(int udpFd, int tunFd, ServerConfig config, AccessServerCore::EventFn onEvent = nullptr,
            GatewayQueue queue = GatewayQueue::Fair);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    AccessServerCore& core() { return *core_; }
    GatewayStats stats() const;
    // The first kKeptPackets packets of each direction, as written to / read
    // from the TUN (a write that failed keeps its place but is not listed).
    static constexpr std::size_t kKeptPackets = 4096;
    std::vector<std::string> packetsToTun() const;
    std::vector<std::string> packetsFromTun() const;
    // The core's event lines (the first kKeptPackets), also passed to onEvent.
    std::vector<std::string> events() const;

private:
    // A deciphered packet on its way to the TUN; the bytes keep their
    // capacity from batch to batch.
    struct Outgoing {
        std::uint64_t sessionId = 0;
        std::string bytes;
        std::uint32_t flowHash = 0;
        udpcomm::InFlight::Mark mark;  // counts it in its flow until written or dropped
        bool valid = false;            // an IPv4 packet: written
        bool failed = false;           // its write failed
        std::size_t keptAt = 0;        // its index in toTun_ when kept
        bool kept = false;
    };
    struct Batch {
        std::vector<Outgoing> items;
        std::size_t count = 0;
    };
    // Datagrams enciphered on the TUN thread, sent together.
    struct SendBatch {
        std::vector<std::string> bytes;
        std::vector<Endpoint> to;
        std::size_t count = 0;
    };

    void runSocket();
    void runWriter();
    void runTun();
    void fromSession(std::uint64_t sessionId, const std::string& packet);
    void writeNow(std::uint64_t sessionId, const std::string& packet);
    void handOver();
    void writeBatch(Batch& batch);
    void fromTun(const std::string& packet);
    void send(const Endpoint& to, const std::string& datagram);
    void flushSends();

    int udpFd_;
    int tunFd_;
    int wakeFd_ = -1;
    std::unique_ptr<AccessServerCore> core_;
    mutable std::mutex mu_;  // may be taken inside the core's lock, never around a core call
    std::map<std::uint32_t, std::uint64_t> sessionByAddress_;  // tunnel source (network order)
    GatewayStats stats_;
    // Kept before the write, marked when it failed: the writer and the
    // socket thread both write, so a kept packet never moves.
    struct Kept {
        std::string bytes;
        bool failed = false;
    };
    std::vector<Kept> toTun_;
    std::vector<std::string> fromTun_;
    mutable std::mutex eventsMu_;  // taken inside the core's lock only
    std::vector<std::string> events_;
    std::mutex queueMu_;  // the packets for the writer; may be taken inside the core's lock, mu_ inside it
    std::condition_variable queueCv_;
    // At most this many packets wait for the writer (some 6 ms at 1 Gbit/s of
    // full-size packets); more are dropped, as a device's queue drops them,
    // so a backlog here cannot grow into seconds of delay.
    static constexpr std::size_t kWriterQueueMax = 512;
    static constexpr std::size_t kWriterBatch = 16;  // taken at a time, so a small flow's turn comes soon
    static udpcomm::FlowQueue<Outgoing>::Options writerQueueOptions(GatewayQueue queue);
    const bool fifo_;
    udpcomm::InFlight inFlight_;  // before what holds marks, so that they still find it
    udpcomm::FlowQueue<Outgoing> queued_;
    std::uint32_t flowSeed_ = 0;
    std::vector<std::string> spare_;  // written packets' buffers, back to the socket thread; under queueMu_
    void queueLocked(Outgoing o);
    std::atomic<std::uint64_t> writerDrops_{0};
    Batch pending_;                                         // the socket thread's packets not yet handed over
    Batch direct_;                                          // the one the socket thread writes at once
    std::chrono::steady_clock::time_point lastHandOver_{};  // the socket thread's
    bool writerWaiting_ = false;
    SendBatch sends_;  // the TUN thread's only
    std::atomic<bool> running_{true};
    std::thread socketThread_;
    std::thread writerThread_;
    std::thread tunThread_;
};

}  // namespace qor::testsrv
