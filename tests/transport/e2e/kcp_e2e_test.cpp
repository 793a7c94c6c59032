// KCP over a real session and loopback sockets against the test access
// server's KCP peer, through its fault lines: the data stream of channel 33
// and a TCP stream of channel 34 echo byte-exact and in order, and a stream
// closed by the client ends with a close for the local side.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "testing/accessserver/access_server.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

namespace qor::testsrv {
namespace {

namespace uc = qor::udpcomm;
using namespace std::chrono_literals;

// The same seed gives the same bytes on every run, so a failure can be repeated; callers give each
// message its own seed, so swapped or mixed-up messages would not compare equal.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g());
    return s;
}

// Signal packet by hand: 10.0.0.1:port -> 8.8.8.8:80, big-endian.
std::string sig(std::uint16_t cmd, const std::string& payload = "") {
    // The explicit length 12 keeps the embedded zero bytes; built from the bare literal, the
    // string would end after 0x0A.
    std::string s("\x0A\x00\x00\x01\x08\x08\x08\x08\x04\xD2\x00\x50", 12);  // local port 1234
    // High byte first: 243 becomes 00 F3. With the 12 address bytes this makes the 14-byte header
    // that the TCP tests strip from each echoed packet.
    s.push_back(static_cast<char>(cmd >> 8));
    s.push_back(static_cast<char>(cmd));
    return s + payload;
}

class PerChannel : public uc::QorDataChannelBase {
public:
    std::uint8_t channelId() const override { return 1; }
    void onChannelNetPacket(std::uint8_t id, const std::string& packet) override {
        std::lock_guard lk(m_);
        got_[id].push_back(packet);
        cv_.notify_all();
    }
    // Runs the predicate with m_ held, so it must read the map it is given; calling got() inside
    // it would deadlock. On timeout the result is the predicate's last answer.
    bool waitFor(const std::function<bool(std::map<std::uint8_t, std::vector<std::string>>&)>& done,
                 std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return done(got_); });
    }
    // Returns a copy, so callers can walk it while further packets arrive. A channel not heard
    // from yet yields an empty vector.
    std::vector<std::string> got(std::uint8_t id) {
        std::lock_guard lk(m_);
        return got_[id];
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::uint8_t, std::vector<std::string>> got_;
};

struct LineCase {
    const char* name;
    FaultSpec both;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class KcpE2E : public ::testing::TestWithParam<LineCase> {
protected:
    // The session goes first, so its close is sent while the server still exists. It is null when
    // start() stopped at an early assertion.
    void TearDown() override {
        if (session_) {
            session_->sendSessionClose();
            session_->destroy();
            uc::ResendPacketSessionMgr::getInstance().UnRegistSession(session_);
        }
        server_.reset();
    }
    void start() {
        ServerConfig cfg;
        // Each direction gets the same faults, so they compound over an echo: at a drop rate of
        // 0.2 a lone datagram and its answer both survive only 0.8 * 0.8 = 64 % of the time.
        cfg.inbound = GetParam().both;
        cfg.outbound = GetParam().both;
        server_ = std::make_unique<AccessServer>(cfg);
        // Port 0 lets the system pick a free port, so the server must be up before the session's
        // address can be built from it.
        ASSERT_TRUE(server_->start("127.0.0.1", 0)) << server_->error();
        uc::UdpSessionOptions opts;
        opts.localAddress = [] { return std::optional<uc::LocalBind>(uc::LocalBind{"127.0.0.1", ""}); };
        session_ = uc::UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server_->local().port),
                                                server_->core().publicKey(), opts);
        ASSERT_TRUE(session_);
        uc::ResendPacketSessionMgr::getInstance().RegistConnect(session_);
        ASSERT_TRUE(session_->startSession(std::make_shared<uc::SessionEventQueue>()));
        session_->setChannelHandler(channel_);
        session_->createKcpSessionMgr();
    }

    std::unique_ptr<AccessServer> server_;
    std::shared_ptr<uc::UdpClientSession> session_;
    std::shared_ptr<PerChannel> channel_ = std::make_shared<PerChannel>();
};

TEST_P(KcpE2E, DataStreamEchoesInOrder) {
    start();
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 20; ++i) {
        // Sizes run from 100 to 3843 bytes, so both small and large messages are covered.
        sent.push_back(randomBytes(100 + i * 197, i));
        std::vector<std::string> out;
        EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_DATA, sent.back(), out), 0x100000);
    }
    EXPECT_TRUE(
        channel_->waitFor([&](auto& g) { return g[uc::CHANNEL_KCP_DATA].size() >= sent.size(); }, 15s));
    // The wait checks only the count; this comparison catches wrong order, altered bytes and
    // surplus messages.
    EXPECT_EQ(channel_->got(uc::CHANNEL_KCP_DATA), sent);
}

TEST_P(KcpE2E, TcpStreamEchoesAndClosesFromTheClient) {
    start();
    std::vector<std::string> out;
    EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(242), out), 65535);
    std::string sent;
    for (unsigned i = 0; i < 12; ++i) {
        const std::string piece = randomBytes(300 + i * 250, 50 + i);
        sent += piece;
        out.clear();
        EXPECT_GT(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(241, piece), out), 0);
    }
    // Counts payload bytes rather than packets, because a stream does not keep the pieces'
    // boundaries: the last piece of 3050 bytes needs at least three packets of at most 1400.
    const auto echoed = [&](auto& g) {
        std::size_t n = 0;
        for (auto& p : g[uc::CHANNEL_KCP_TCP_IN])
            n += p.size() - 14;
        return n >= sent.size();
    };
    ASSERT_TRUE(channel_->waitFor(echoed, 15s));
    std::string back;
    for (auto& p : channel_->got(uc::CHANNEL_KCP_TCP_IN)) {
        // Must stop the test here, since substr(14) throws on a shorter packet.
        ASSERT_GE(p.size(), 14u);
        EXPECT_EQ(p.substr(0, 14), sig(241));
        EXPECT_LE(p.size(), 14u + 1400u);
        back += p.substr(14);
    }
    EXPECT_EQ(back, sent);

    // The client closes: its FIN reaches the peer, which answers with a
    // close signal; the local side hears 243 and the stream is gone.
    out.clear();
    EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(243), out), 65535);
    // Looks at the last packet because the echoed data is still in the same list ahead of the
    // close.
    ASSERT_TRUE(channel_->waitFor(
        [&](auto& g) {
            auto& v = g[uc::CHANNEL_KCP_TCP_IN];
            return !v.empty() && v.back() == sig(243);
        },
        15s));
    EXPECT_EQ(session_->kcpSessionMgr()->streamCount(), 0u);
    auto stats = server_->core().kcpStats(session_->sessionId());
    ASSERT_TRUE(stats);
    // Exactly one open and one FIN must be counted even on the line that duplicates datagrams.
    EXPECT_EQ(stats->opens, 1u);
    EXPECT_EQ(stats->clientFins, 1u);
    EXPECT_EQ(stats->openStreams, 0u);
}

TEST_P(KcpE2E, StreamClosedByTheServerEndsForTheLocalSide) {
    start();
    std::vector<std::string> out;
    EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(242), out), 65535);
    out.clear();
    session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(241, "hello"), out);
    // The echo proves that the open has reached the server, so there is a stream for it to close
    // in the next step.
    ASSERT_TRUE(channel_->waitFor([&](auto& g) { return !g[uc::CHANNEL_KCP_TCP_IN].empty(); }, 15s));
    ASSERT_TRUE(server_->core().closeKcpStream(session_->sessionId(), 1, std::chrono::steady_clock::now()));
    ASSERT_TRUE(channel_->waitFor(
        [&](auto& g) {
            auto& v = g[uc::CHANNEL_KCP_TCP_IN];
            return !v.empty() && v.back() == sig(243);
        },
        15s));
    EXPECT_EQ(session_->kcpSessionMgr()->streamCount(), 0u);
    // Data for the closed tuple is dropped as not open.
    out.clear();
    EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(241, "late"), out), 0);
}

FaultSpec lossy() {
    FaultSpec f;
    f.dropRate = 0.2;
    return f;
}
FaultSpec shuffled() {
    FaultSpec f;
    f.duplicateRate = 0.3;
    f.reorderRate = 0.3;
    // Limits how long a held datagram waits for a successor, so the last one on a quiet line still
    // arrives.
    f.reorderHold = 30ms;
    return f;
}
FaultSpec slow() {
    FaultSpec f;
    // Applied each way, so an echo takes at least 80 ms.
    f.delay = 40ms;
    return f;
}

// Each test runs once per line, and the name becomes the suffix, as in
// DataStreamEchoesInOrder/loss20; gtest needs these unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, KcpE2E,
                         ::testing::Values(LineCase{"clean", {}}, LineCase{"loss20", lossy()},
                                           LineCase{"dupReorder", shuffled()}, LineCase{"delay40", slow()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::testsrv
