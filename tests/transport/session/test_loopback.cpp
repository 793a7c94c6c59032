// The session over real loopback sockets and its own threads, against a
// tiny responder written here from the codecs (handshake, echo calls,
// channel-1 echo). The full test server lives in testing/accessserver.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "testing/packets/packets.h"
#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/session_harness.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"
#include "transport/base/compress.h"
#include "transport/base/settings.h"
#include "transport/session/codec.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

using namespace qor::udpcomm;

namespace {

class Responder {
public:
    // replyFromOtherPort: answers go out from a second socket, so their
    // source port differs from the port the client sends to.
    explicit Responder(bool replyFromOtherPort = false) : keys_(generateEccKeyPair()) {
        fd_ = boundSocket(port_);
        uint16_t unused = 0;
        sendFd_ = replyFromOtherPort ? boundSocket(unused) : fd_;
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        if (sendFd_ != fd_) ::close(sendFd_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    const std::string& pub() const { return keys_.pub; }
    std::atomic<int> handshakes{0};
    std::atomic<int> strays{0};
    // The channel packets that came, in the order they came off the wire.
    std::vector<std::string> channelPackets() {
        std::lock_guard l(channelMutex_);
        return channelPackets_;
    }

private:
    struct Peer {
        std::string clientKey;
        std::string key;
        uint64_t sid = 0;
    };

    static int boundSocket(uint16_t& port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Room for a burst of the client's: nothing is lost on loopback.
        const int room = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }

    void send(const std::string& content, const sockaddr_in& to) {
        std::string dg = shufPacket(content, qor::datagramKeyText(), defaultRand());
        ::sendto(sendFd_, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void sendSealed(const Peer& p, uint8_t cmd, const std::string& fields, const sockaddr_in& to) {
        SessionPacketHeader h;
        h.seqId = seq_++;
        h.cmdtype = cmd;
        h.sessionId = p.sid;
        send(std::string(1, '\0') + buildSealedPacket(h, p.key, fields), to);
    }

    void run() {
        char buf[70000];
        // Bounded: at most 60 s (scaled), 100 ms per wait.
        const int waits = 600 * qor::testing::support::timeFactor();
        for (int i = 0; i < waits && !stop_; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            try {
                handle(std::string(buf, size_t(n)), from);
            } catch (...) {}
            --i;  // traffic does not count against the idle bound
            if (++handled_ > 100000) break;
        }
    }

    void handle(const std::string& dg, const sockaddr_in& from) {
        std::string content = deShufPacket(dg, qor::datagramKeyText());
        if (content.size() < 2) return;
        uint8_t ch = uint8_t(content[0]);
        std::string peerKey = std::to_string(from.sin_port);
        if (ch == 1) {
            auto it = peers_.find(peerKey);
            if (it == peers_.end()) return;
            auto d = decodeClientChannelData(it->second.key, content.substr(1));
            if (d.sessionId != it->second.sid) {
                ++strays;
                return;
            }
            {
                std::lock_guard l(channelMutex_);
                channelPackets_.push_back(d.packet);
            }
            send(std::string(1, '\1') + encodeServerChannelData(it->second.key, d.packet), from);
            return;
        }
        if (ch != 0) return;
        auto h = decodePacketHeader(content.substr(1));
        std::string body = content.substr(1 + SESSION_HEADER_SIZE);
        if (h.cmdtype == CMD_SESSION_INIT_REQ) {
            auto q = decodeHandshakeRequest(body);
            auto f = decodeHandshakeFieldsText(
                sharedKeyDecrypt(q.sealed, keys_.priv, q.clientKey, seqIdIvText(h.seqId)));
            // The kernel may hand a later session the port of an earlier
            // one: a handshake with another client key is a new peer.
            Peer& p = peers_[peerKey];
            if (p.sid == 0 || p.clientKey != q.clientKey) {
                p.clientKey = q.clientKey;
                p.key = f.sessionKey;
                p.sid = nextSid_++;
                ++handshakes;
            }
            HandshakeReply r;
            r.clientKeyEcho = q.clientKey;
            r.sessionId = p.sid;
            r.requestSeqId = h.seqId;
            sendSealed(p, CMD_SESSION_INIT_RSP, encodeHandshakeReply(r), from);
            return;
        }
        auto it = peers_.find(peerKey);
        if (it == peers_.end()) return;
        Peer& p = it->second;
        if (h.sessionId != p.sid) {
            ++strays;
            return;
        }
        auto plain = openControlBody(p.key, h.seqId, body);
        if (!plain) return;
        if (h.cmdtype == CMD_RPC_ACK) return;
        sendSealed(p, CMD_RPC_ACK, encodeAckFields({{h.seqId, h.seqId}}), from);
        if (h.cmdtype == CMD_RPC_REQ) {
            auto m = decodeMessageFields(*plain);
            auto call = decodeCallData(m.data);
            sendSealed(p, CMD_RPC_RSP, encodeMessageFields(m.reqId, qor::compressBody(call.body)), from);
        }
    }

    EccKeyPair keys_;
    int fd_ = -1;
    int sendFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::map<std::string, Peer> peers_;
    uint32_t seq_ = 1000;
    uint64_t nextSid_ = 0x5000;
    int handled_ = 0;
    std::mutex channelMutex_;
    std::vector<std::string> channelPackets_;
};

UdpSessionOptions options() {
    UdpSessionOptions o;
    o.deviceId = "loopback";
    o.localAddress = [] { return std::optional<LocalBind>{}; };
    return o;
}

}  // namespace

TEST(SessionLoopback, CallAndChannelEcho) {
    for (bool otherPort : {false, true}) {
        SCOPED_TRACE(otherPort ? "server answers from another port" : "server answers from its port");
        Responder server(otherPort);
        auto& mgr = ResendPacketSessionMgr::getInstance();
        auto s = UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server.port()), server.pub(),
                                          options());
        ASSERT_TRUE(s);
        mgr.RegistConnect(s);
        auto q = std::make_shared<SessionEventQueue>();
        ASSERT_TRUE(s->startSession(q));
        EXPECT_EQ(s->sendRpc("echo", "hello", 5000), "hello");
        EXPECT_EQ(s->sendRpc("echo", std::string(5000, 'x'), 5000), std::string(5000, 'x'));
        auto ch = std::make_shared<qor::testing::ChannelRecorder>();
        s->setChannelHandler(ch);
        std::vector<std::string> out;
        s->sendChannelNetPacket(1, std::string("\x45\x00\x00\x14", 4), out);
        ASSERT_TRUE(ch->waitFor(1));
        ASSERT_EQ(ch->got().size(), 1u);
        EXPECT_EQ(ch->got()[0].second, std::string("\x45\x00\x00\x14", 4));
        s->sendSessionClose();
        s->destroy();
        mgr.UnRegistSession(s);
    }
}

TEST(SessionLoopback, CreateAndDestroyRounds) {
    Responder server;
    auto& mgr = ResendPacketSessionMgr::getInstance();
    for (int round = 0; round < 20; ++round) {
        auto s = UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server.port()), server.pub(),
                                          options());
        mgr.RegistConnect(s);
        ASSERT_TRUE(s->startSession(std::make_shared<SessionEventQueue>())) << round;
        ASSERT_EQ(s->sendRpc("echo", "r" + std::to_string(round), 5000), "r" + std::to_string(round));
        s->sendSessionClose();
        s->destroy();
        mgr.UnRegistSession(s);
    }
    EXPECT_EQ(server.handshakes.load(), 20);
    EXPECT_EQ(server.strays.load(), 0);
}

// The adapter's reader never waits for the threads behind it: when they
// fall behind, the queue drops from its fattest flow instead, so the backlog
// does not move into the adapter's own queue, and the reader (the thread
// that must end before the tunnel can close) is never held by a stalled
// session. Meanwhile a small flow's packet is sent by the reader itself,
// past the upload's backlog. The wire thread is held here inside the
// session's clock, which it reads while taking its batch; the sealing
// thread then waits for room behind it.
namespace {

// An IPv4/UDP packet of size bytes from 10.0.0.1:port to 10.0.0.2:53 whose
// payload starts with tag (big-endian); the flow is the source port's.
std::string udpPacket(uint16_t port, uint16_t tag, size_t size) {
    namespace pk = qor::testing::packets;
    constexpr size_t kHeaders = 20 + 8;
    std::string payload(std::max<size_t>(size, kHeaders + 2) - kHeaders, '\0');
    payload[0] = char(tag >> 8);
    payload[1] = char(tag & 0xFF);
    return pk::textOf(pk::udp4Datagram("10.0.0.1", "10.0.0.2", port, 53, payload));
}

// The real clock, which holds a thread of the given name until opened.
class GatedClock : public qor::IClock {
public:
    explicit GatedClock(std::string thread) : thread_(std::move(thread)) {}
    std::chrono::steady_clock::time_point steadyNow() const override {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        if (thread_ == name) {
            ++held;
            std::unique_lock l(mu_);
            cv_.wait_for(l, std::chrono::seconds(60 * qor::testing::support::timeFactor()),
                         [&] { return open_; });
        }
        return qor::systemClock().steadyNow();
    }
    int64_t wallMicros() const override { return qor::systemClock().wallMicros(); }
    void open() {
        {
            std::lock_guard l(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    mutable std::atomic<int> held{0};

private:
    const std::string thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

TEST(SessionLoopback, AReaderNeverWaitsForAStalledSender) {
    namespace support = qor::testing::support;
    Responder server;
    // Outlives the session's threads: they end after it opens.
    static GatedClock gate("qor-tunnel-wire");
    auto o = options();
    o.clock = &gate;
    auto& mgr = ResendPacketSessionMgr::getInstance();
    auto s = UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server.port()), server.pub(), o);
    mgr.RegistConnect(s);
    ASSERT_TRUE(s->startSession(std::make_shared<SessionEventQueue>()));

    // An upload's packets until the wire thread is held (bounded), then far
    // more than the queues hold, without a pause between them.
    constexpr int kPackets = 3000;
    std::atomic<int> returned{0};
    std::thread reader([&] {
        const std::string packet = udpPacket(4000, 0, 1200);
        std::vector<std::string> out;
        for (int i = 0; i < 1'000'000 && gate.held.load() == 0; ++i) {
            s->sendChannelNetPacket(1, packet, out);
            std::this_thread::yield();
        }
        for (int i = 0; i < kPackets; ++i) {
            s->sendChannelNetPacket(1, packet, out);
            ++returned;
        }
    });
    EXPECT_TRUE(support::eventually([&] { return returned.load() == kPackets; }))
        << "the reader waited for a stalled sender";
    EXPECT_GT(gate.held.load(), 0) << "the wire thread was never held";

    // A small packet of another flow (a game's) does not wait for the
    // upload's backlog: it leaves while the wire thread is still held.
    const std::string game = udpPacket(5000, 7, 60);
    std::vector<std::string> out;
    s->sendChannelNetPacket(1, game, out);
    EXPECT_TRUE(support::eventually([&] {
        const auto got = server.channelPackets();
        return std::find(got.begin(), got.end(), game) != got.end();
    })) << "a small flow waited behind a stalled upload";

    gate.open();
    reader.join();
    s->destroy();
    mgr.UnRegistSession(s);
    EXPECT_TRUE(support::eventually([] {
        return support::threadsNamed("qor-tunnel-seal").empty() &&
               support::threadsNamed("qor-tunnel-wire").empty();
    })) << "the tunnel's threads outlived their session";
}

// A flow's packets leave in the order the adapter gave them, whichever way
// each takes: queued to the sealing and wire threads, or sealed and sent by
// the caller (a small one, or one after a pause). Bursts follow pauses of
// the session's clock, so a packet after a pause comes while the burst
// before it may still be queued; small packets come while large ones of
// the same flow are.
TEST(SessionLoopback, TunnelPacketsLeaveInTheOrderTheyWereRead) {
    namespace support = qor::testing::support;
    Responder server;
    qor::testing::ManualClock clock;
    auto o = options();
    o.clock = &clock;
    auto& mgr = ResendPacketSessionMgr::getInstance();
    auto s = UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server.port()), server.pub(), o);
    ASSERT_TRUE(s);
    mgr.RegistConnect(s);
    ASSERT_TRUE(s->startSession(std::make_shared<SessionEventQueue>()));
    constexpr int kBursts = 20, kPerBurst = 12;
    auto packetOf = [](int i) { return udpPacket(4000, uint16_t(i), i % 3 == 0 ? 60 : 1200); };
    std::vector<std::string> out;
    for (int b = 0, i = 0; b < kBursts; ++b) {
        clock.advance(std::chrono::milliseconds(5));
        for (int k = 0; k < kPerBurst; ++k, ++i)
            s->sendChannelNetPacket(1, packetOf(i), out);
    }
    constexpr int kAll = kBursts * kPerBurst;
    EXPECT_TRUE(support::eventually([&] { return server.channelPackets().size() >= size_t(kAll); }));
    const std::vector<std::string> got = server.channelPackets();
    std::vector<std::string> sent;
    for (int i = 0; i < kAll; ++i)
        sent.push_back(packetOf(i));
    EXPECT_EQ(got, sent);
    s->sendSessionClose();
    s->destroy();
    mgr.UnRegistSession(s);
}

TEST(SessionLoopback, StartTimesOutWithoutServer) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // a port that nobody answers on
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto o = options();
    o.startTimeoutMs = 300;
    auto s = UdpClientSession::create("udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                                      generateEccKeyPair().pub, o);
    auto& mgr = ResendPacketSessionMgr::getInstance();
    mgr.RegistConnect(s);
    EXPECT_FALSE(s->startSession(std::make_shared<SessionEventQueue>()));
    s->destroy();
    mgr.UnRegistSession(s);
    EXPECT_EQ(mgr.findSession(s->getConnUuid()), nullptr);
    ::close(fd);
}

TEST(SessionLoopback, WorkerPoolAndChannelDataQueueReachTheSession) {
    using namespace qor::udpcomm::testing;
    SessionHarness h;
    Sent req = h.startHandshake();
    HandshakeReply r;
    r.clientKeyEcho = h.clientPub;
    r.sessionId = 42;
    r.requestSeqId = req.header.seqId;
    SessionPacketHeader hd;
    hd.seqId = 9;
    hd.cmdtype = CMD_SESSION_INIT_RSP;
    hd.sessionId = 42;
    auto p = std::make_shared<SRawRcvPacket>();
    p->data = shufPacket(std::string(1, '\0') + buildSealedPacket(hd, h.sessionKey, encodeHandshakeReply(r)),
                         qor::datagramKeyText(), defaultRand());
    p->addr4 = ipv4Addr("127.0.0.1", SessionHarness::kServerPort);
    p->session = h.session;
    ASSERT_TRUE(PacketWorkerPool::getInstance().push(p));
    qor::testing::support::eventually([&] { return h.session->isConnected(); }, std::chrono::seconds(5));
    EXPECT_EQ(h.session->sessionId(), 42u);

    // Channel-34 input without a stream stage is dropped, and says so; the
    // session stays up. The queue's thread does it: wait (bounded) for the
    // session's own line about it.
    auto dropped = std::make_shared<std::atomic<int>>(0);
    h.session->setLogCallback([dropped](const std::string& line) {
        if (line.find("no KCP stage, channel 34 data dropped") != std::string::npos) ++*dropped;
    });
    auto& mgr = ResendPacketSessionMgr::getInstance();
    mgr.RegistConnect(h.session);
    EXPECT_TRUE(mgr.pushChannelData({"nobody", "segment"}));  // no such session: nothing at all
    EXPECT_TRUE(mgr.pushChannelData({h.session->getConnUuid(), "segment"}));
    qor::testing::support::eventually([&] { return dropped->load() != 0; }, std::chrono::seconds(5));
    EXPECT_EQ(dropped->load(), 1);
    mgr.UnRegistSession(h.session);
    EXPECT_TRUE(h.session->isConnected());
    h.session->setLogCallback(nullptr);
}

TEST(SessionLoopback, SocketFamilyFollowsResolution) {
    auto v4 = [](uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    };
    auto v6 = [](uint16_t port) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, "::1", &a.sin6_addr);
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    };
    struct Case {
        const char* name;
        std::vector<std::string> addrs;
        int family;  // 0: no socket
    } cases[] = {
        {"IPv4 only", {v4(9)}, AF_INET},
        {"IPv6 only", {v6(9)}, AF_INET6},
        {"both families", {v4(9), v6(9)}, AF_INET6},
        {"nothing", {}, 0},
    };
    auto& mgr = ResendPacketSessionMgr::getInstance();
    for (auto& c : cases) {
        auto o = options();
        auto addrs = c.addrs;
        o.resolver = [addrs](const std::string&, uint16_t) { return addrs; };
        // A host name: the destination is whatever it resolves to.
        auto s = UdpClientSession::create("udp://access.example:9", generateEccKeyPair().pub, o);
        mgr.RegistConnect(s);
        s->asyncStartSession();
        auto sock = s->activeSocket();
        if (c.family == 0) {
            EXPECT_FALSE(sock) << c.name;
        } else {
            ASSERT_TRUE(sock) << c.name;
            EXPECT_EQ(sock->family(), c.family) << c.name;
        }
        s->destroy();
        mgr.UnRegistSession(s);
        if (sock) {
            EXPECT_TRUE(sock->isClosed()) << c.name;
        }
    }
}

// With no session registered the resend thread sleeps until one registers:
// no tick wakes it. A registered session still gets its resends at the
// pass's tick, and once the last one leaves the thread sleeps again.
TEST(SessionLoopback, ResendThreadSleepsWhileNoSessionIsRegistered) {
    namespace support = qor::testing::support;
    auto& mgr = ResendPacketSessionMgr::getInstance();
    ASSERT_EQ(mgr.registeredCount(), 0u) << "a session of another test is still registered";
    mgr.Start();
    std::vector<pid_t> named;
    ASSERT_TRUE(support::eventually([&] {
        named = support::threadsNamed("qor-resend");
        return named.size() == 1;
    })) << "no resend thread";
    const pid_t resend = named[0];
    EXPECT_TRUE(support::eventually([&] { return support::waitsWithoutTimeout(resend); }))
        << "the resend thread wakes on a timer with no session registered";

    // A server that never answers: the handshake is sent, then resent by
    // the pass until the start gives up.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto o = options();
    o.startTimeoutMs = 60000;
    auto s = UdpClientSession::create("udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                                      generateEccKeyPair().pub, o);
    ASSERT_TRUE(s);
    mgr.RegistConnect(s);
    s->asyncStartSession();
    int handshakes = 0;
    const auto until = std::chrono::steady_clock::now() + support::scaled(std::chrono::seconds(10));
    while (handshakes < 3 && std::chrono::steady_clock::now() < until) {
        pollfd p{silent, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[2048];
        if (::recv(silent, buf, sizeof buf, 0) > 0) ++handshakes;
    }
    EXPECT_GE(handshakes, 3) << "a registered session is not served";

    s->destroy();
    mgr.UnRegistSession(s);
    ::close(silent);
    EXPECT_TRUE(support::eventually([&] { return support::waitsWithoutTimeout(resend); }))
        << "the resend thread still ticks once the last session has gone";
}

// The process ends with a connected session still registered, its receive
// thread blocked and the resend thread ticking: the exit handler stops and
// joins them before anything they use is torn down (the sanitizer builds
// check the exit itself).
TEST(SessionLoopback, LiveSessionAtProcessExit) {
    Responder server;  // gone before the exit; the session keeps resending to it
    auto s =
        UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server.port()), server.pub(), options());
    ResendPacketSessionMgr::getInstance().RegistConnect(s);
    ASSERT_TRUE(s->startSession(std::make_shared<SessionEventQueue>()));
    s->asyncSendRpcNoCallback(".ping", "ping", 10000);
    EXPECT_EQ(ResendPacketSessionMgr::getInstance().findSession(s->getConnUuid()), s);
}

TEST(UdpSocketTest, QueuedDatagramsComeInOrderAndCloseEndsAWaitingReceive) {
    auto s = UdpSocket::open(AF_INET);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bindIpv4("127.0.0.1"));
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s->localPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<std::string> sent = {"one", "", "three"};
    for (const auto& d : sent)
        ASSERT_EQ(::sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(d.size()));
    std::string data = "stale";
    sockaddr_storage src{};
    for (const auto& d : sent) {
        ASSERT_TRUE(s->receive(data, src));
        EXPECT_EQ(data, d);
        EXPECT_EQ(src.ss_family, AF_INET);
    }
    // Nothing queued: the receive waits until close() ends it.
    std::atomic<bool> ended{false};
    bool result = true;
    std::thread t([&] {
        result = s->receive(data, src);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);
    s->close();
    t.join();
    EXPECT_FALSE(result);
    ::close(peer);
}
