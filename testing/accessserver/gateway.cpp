#include "testing/accessserver/gateway.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace qor::testsrv {
namespace {

using Clock = std::chrono::steady_clock;

// Which gateway's socket or TUN thread the calling thread is, if any: the
// core calls the packet handler and the sink from these and, for control
// packets, from whoever calls it.
thread_local const void* tlsSocketThreadOf = nullptr;
thread_local const void* tlsTunThreadOf = nullptr;

// Datagrams read or sent per system call, and the largest one.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kDatagramBytes = 65536;

std::uint32_t addressAt(const std::string& packet, std::size_t offset) {
    std::uint32_t a = 0;
    std::memcpy(&a, packet.data() + offset, 4);
    return a;
}

// Version 4, a whole header, and a total length the bytes hold.
bool isIpv4Packet(const std::string& p) {
    if (p.size() < 20) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(p.data());
    const std::size_t ihl = static_cast<std::size_t>(b[0] & 0x0F) * 4;
    const std::size_t total = (static_cast<std::size_t>(b[2]) << 8) | b[3];
    return (b[0] >> 4) == 4 && ihl >= 20 && total >= ihl && total <= p.size();
}

}  // namespace

int openTunDevice(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return -EINVAL;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    return fd;
}

udpcomm::FlowQueue<Gateway::Outgoing>::Options Gateway::writerQueueOptions(GatewayQueue queue) {
    udpcomm::FlowQueue<Outgoing>::Options o;
    o.maxItems = kWriterQueueMax;
    o.buckets = 1024;
    if (queue == GatewayQueue::Fifo) {
        // One bucket is one queue in arrival order; a target no head reaches
        // leaves it bounded in packets alone.
        o.buckets = 1;
        o.target = std::chrono::hours(24);
    }
    return o;
}

Gateway::Gateway(int udpFd, int tunFd, ServerConfig config, AccessServerCore::EventFn onEvent,
                 GatewayQueue queue)
    : udpFd_(udpFd),
      tunFd_(tunFd),
      fifo_(queue == GatewayQueue::Fifo),
      queued_(qor::systemClock(), writerQueueOptions(queue)),
      flowSeed_(std::random_device{}()) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Room for bursts: with the default buffers the gateway's socket, not the
    // client under test, drops datagrams first (the FORCE forms need
    // CAP_NET_ADMIN, which the topology's gateway has; else the plain ones).
    const int bytes = 4 << 20;
    if (::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::setsockopt(udpFd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(udpFd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    core_ = std::make_unique<AccessServerCore>(
        std::move(config), [this](const Endpoint& to, const std::string& d, bool) { send(to, d); },
        [this, onEvent = std::move(onEvent)](const std::string& line) {
            {
                std::lock_guard lk(eventsMu_);
                if (events_.size() < kKeptPackets) events_.push_back(line);
            }
            if (onEvent) onEvent(line);
        });
    core_->setIpPacketHandler([this](std::uint64_t sid, const std::string& p) { fromSession(sid, p); });
    socketThread_ = std::thread([this] { runSocket(); });
    writerThread_ = std::thread([this] { runWriter(); });
    tunThread_ = std::thread([this] { runTun(); });
}

Gateway::~Gateway() {
    running_ = false;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // The loops still see the flag at their next time-out.
    }
    socketThread_.join();
    tunThread_.join();
    {
        std::lock_guard lk(queueMu_);
        queueCv_.notify_all();
    }
    writerThread_.join();
    ::close(udpFd_);
    ::close(tunFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

GatewayStats Gateway::stats() const {
    std::lock_guard lk(mu_);
    GatewayStats s = stats_;
    s.writerDrops = writerDrops_.load(std::memory_order_relaxed);
    return s;
}

std::vector<std::string> Gateway::packetsToTun() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> written;
    written.reserve(toTun_.size());
    for (const Kept& k : toTun_)
        if (!k.failed) written.push_back(k.bytes);
    return written;
}

std::vector<std::string> Gateway::packetsFromTun() const {
    std::lock_guard lk(mu_);
    return fromTun_;
}

std::vector<std::string> Gateway::events() const {
    std::lock_guard lk(eventsMu_);
    return events_;
}

// The socket thread gathers its packets and hands them to the writer once
// per batch of datagrams (handOver); a packet the core hands over on any
// other thread goes to the writer at once.
void Gateway::fromSession(std::uint64_t sessionId, const std::string& packet) {
    const std::uint32_t hash = udpcomm::tunnelFlowHash(packet, flowSeed_);
    if (tlsSocketThreadOf == this) {
        if (!fifo_ && packet.size() <= udpcomm::kSmallPacketBytes && inFlight_.flowIdle(hash)) {
            writeNow(sessionId, packet);
            return;
        }
        Batch& b = pending_;
        if (b.count == b.items.size()) b.items.emplace_back();
        Outgoing& o = b.items[b.count++];
        o.sessionId = sessionId;
        o.bytes.assign(packet);
        o.flowHash = hash;
        o.mark = udpcomm::InFlight::Mark(inFlight_, hash);
        return;
    }
    Outgoing o;
    o.sessionId = sessionId;
    o.bytes = packet;
    o.flowHash = hash;
    o.mark = udpcomm::InFlight::Mark(inFlight_, hash);
    std::unique_lock lk(queueMu_);
    queueLocked(std::move(o));
    const bool wake = writerWaiting_;
    lk.unlock();
    if (wake) queueCv_.notify_one();
}

// Under queueMu_. The flow-fair queue drops when full (the fattest flow's
// head) rather than refuse; either way every drop is counted.
void Gateway::queueLocked(Outgoing o) {
    const std::size_t bytes = o.bytes.size();
    const std::uint32_t hash = o.flowHash;
    std::size_t made = 0;
    if (!queued_.put(std::move(o), hash, bytes, &made)) made = 1;
    if (made) writerDrops_.fetch_add(made, std::memory_order_relaxed);
}

// Socket thread only.
void Gateway::handOver() {
    if (pending_.count == 0) return;
    const auto now = Clock::now();
    const bool afterPause = now - lastHandOver_ > std::chrono::milliseconds(1);
    lastHandOver_ = now;
    bool wake = false;
    {
        std::lock_guard lk(queueMu_);
        // With the writer idle and nothing queued, nothing can overtake the
        // lone packet; the lock keeps the writer out meanwhile.
        if (!fifo_ && afterPause && pending_.count == 1 && writerWaiting_ && queued_.size() == 0) {
            writeBatch(pending_);
            pending_.count = 0;
            return;
        }
        for (std::size_t i = 0; i < pending_.count; ++i) {
            queueLocked(std::move(pending_.items[i]));
            // A buffer the writer is done with takes the moved one's place.
            if (!spare_.empty()) {
                pending_.items[i].bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        pending_.count = 0;
        wake = writerWaiting_;
    }
    if (wake) queueCv_.notify_one();
}

void Gateway::runWriter() {
    pthread_setname_np(pthread_self(), "qor-gateway-wr");
    Batch mine;
    std::unique_lock lk(queueMu_);
    while (true) {
        writerWaiting_ = true;
        // Puts are made under queueMu_, so no wake-up is missed.
        queueCv_.wait(lk, [this] { return queued_.size() > 0 || !running_; });
        writerWaiting_ = false;
        if (queued_.size() == 0) return;  // stopped, nothing left
        lk.unlock();
        // Taken without queueMu_, so the socket thread queues meanwhile.
        std::size_t stale = 0;
        queued_.tryTake(mine.items, kWriterBatch, &stale);
        mine.count = mine.items.size();
        if (stale) writerDrops_.fetch_add(stale, std::memory_order_relaxed);
        writeBatch(mine);
        mine.count = 0;
        lk.lock();
        for (Outgoing& o : mine.items)
            if (spare_.size() < kWriterQueueMax) spare_.push_back(std::move(o.bytes));
    }
}

// Socket thread only: a packet written past the queue, its flow idle.
void Gateway::writeNow(std::uint64_t sessionId, const std::string& packet) {
    if (direct_.items.empty()) direct_.items.emplace_back();
    Outgoing& o = direct_.items[0];
    o.sessionId = sessionId;
    o.bytes.assign(packet);
    direct_.count = 1;
    writeBatch(direct_);
    direct_.count = 0;
}

void Gateway::writeBatch(Batch& batch) {
    // Counted and kept before the writes: a reply can be back at the sender
    // (and the test reading these) before this thread runs again.
    {
        std::lock_guard lk(mu_);
        for (std::size_t i = 0; i < batch.count; ++i) {
            Outgoing& o = batch.items[i];
            o.valid = isIpv4Packet(o.bytes);
            o.failed = false;
            o.kept = false;
            if (!o.valid) {
                ++stats_.notIpv4;
                continue;
            }
            // The session's tunnel address is whatever source it sends from;
            // replies to it go back to this session.
            sessionByAddress_[addressAt(o.bytes, 12)] = o.sessionId;
            ++stats_.toTun;
            if (toTun_.size() < kKeptPackets) {
                o.kept = true;
                o.keptAt = toTun_.size();
                toTun_.push_back({o.bytes, false});
            }
        }
    }
    bool anyFailed = false;
    for (std::size_t i = 0; i < batch.count; ++i) {
        Outgoing& o = batch.items[i];
        if (o.valid) {
            o.failed =
                ::write(tunFd_, o.bytes.data(), o.bytes.size()) != static_cast<ssize_t>(o.bytes.size());
            anyFailed = anyFailed || o.failed;
        }
        // Written or dropped: nothing of its flow waits behind it any more.
        o.mark.reset();
    }
    if (!anyFailed) return;
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < batch.count; ++i) {
        const Outgoing& o = batch.items[i];
        if (!o.failed) continue;
        --stats_.toTun;
        ++stats_.writeErrors;
        if (o.kept) toTun_[o.keptAt].failed = true;
    }
}

void Gateway::fromTun(const std::string& packet) {
    std::uint64_t sid = 0;
    {
        std::lock_guard lk(mu_);
        auto it =
            isIpv4Packet(packet) ? sessionByAddress_.find(addressAt(packet, 16)) : sessionByAddress_.end();
        if (it == sessionByAddress_.end()) {
            ++stats_.unroutable;
            return;
        }
        sid = it->second;
        ++stats_.fromTun;
        if (fromTun_.size() < kKeptPackets) fromTun_.push_back(packet);
    }
    core_->sendChannelData(sid, 1, packet, Clock::now());
}

// The TUN thread's datagrams wait for one sendmmsg at the end of its batch;
// any other thread's go out at once.
void Gateway::send(const Endpoint& to, const std::string& datagram) {
    if (tlsTunThreadOf != this) {
        const sockaddr_in sa = to.sockaddr();
        ::sendto(udpFd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        return;
    }
    SendBatch& b = sends_;
    if (b.count == b.bytes.size()) {
        b.bytes.emplace_back();
        b.to.emplace_back();
    }
    b.bytes[b.count].assign(datagram);
    b.to[b.count] = to;
    if (++b.count == kBatch) flushSends();
}

void Gateway::flushSends() {
    SendBatch& b = sends_;
    sockaddr_in sa[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::size_t done = 0;
    while (done < b.count) {
        const std::size_t n = b.count - done;
        for (std::size_t i = 0; i < n; ++i) {
            sa[i] = b.to[done + i].sockaddr();
            iov[i] = {b.bytes[done + i].data(), b.bytes[done + i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &sa[i];
            msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(udpFd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
        // A datagram the socket refuses is dropped, as sendto's would be.
        done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
    b.count = 0;
}

void Gateway::runSocket() {
    // Named so that a benchmark can tell the gateway's CPU from the client's.
    pthread_setname_np(pthread_self(), "qor-gateway");
    tlsSocketThreadOf = this;
    // One blocking call per wake-up instead of a poll and a read: the
    // time-out brings the loop round for the ticks and the stop flag.
    const int flags = ::fcntl(udpFd_, F_GETFL);
    if (flags >= 0) ::fcntl(udpFd_, F_SETFL, flags & ~O_NONBLOCK);
    const timeval tick{0, 10'000};
    ::setsockopt(udpFd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::vector<char> bufs(kBatch * kDatagramBytes);
    sockaddr_in from[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::string datagram;
    datagram.reserve(kDatagramBytes);
    auto nextTick = Clock::now();
    while (running_) {
        // A bounded number of batches per round keeps the ticks served.
        for (int round = 0; round < 8; ++round) {
            for (std::size_t i = 0; i < kBatch; ++i) {
                iov[i] = {bufs.data() + i * kDatagramBytes, kDatagramBytes};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // Waits for the first datagram only in the first round.
            const int got =
                ::recvmmsg(udpFd_, msgs, kBatch, round == 0 ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            const auto now = Clock::now();
            for (int i = 0; i < got; ++i) {
                datagram.assign(bufs.data() + static_cast<std::size_t>(i) * kDatagramBytes, msgs[i].msg_len);
                core_->onDatagram(datagram, Endpoint::from(from[i]), now);
            }
            handOver();
            if (static_cast<std::size_t>(got) < kBatch) break;
        }
        const auto now = Clock::now();
        if (now >= nextTick) {
            core_->onTick(now);
            nextTick = now + std::chrono::milliseconds(10);
        }
        handOver();
    }
}

void Gateway::runTun() {
    pthread_setname_np(pthread_self(), "qor-gateway-tun");
    tlsTunThreadOf = this;
    std::vector<char> buf(kDatagramBytes);
    std::string packet;
    packet.reserve(kDatagramBytes);
    while (running_) {
        // The wake-up descriptor stays readable once written, so both loops see it.
        pollfd p[2] = {{tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::poll(p, 2, 100);
        if (n <= 0 || !(p[0].revents & POLLIN)) continue;
        for (int i = 0; i < 256; ++i) {
            const ssize_t r = ::read(tunFd_, buf.data(), buf.size());
            if (r <= 0) break;
            packet.assign(buf.data(), static_cast<std::size_t>(r));
            fromTun(packet);
        }
        flushSends();
    }
}

}  // namespace qor::testsrv
