// KCP over a real session and loopback sockets against the test access
// server's KCP peer, through its fault lines: the data stream of channel 33
// and a TCP stream of channel 34 echo byte-exact and in order, and a stream
// closed by the client ends with a close for the local side.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "testing/accessserver/access_server.h"
#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/loopback_sessions.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

namespace qor::testsrv {
namespace {

namespace uc = qor::udpcomm;
using namespace std::chrono_literals;

// Signal packet by hand: 10.0.0.1:port -> 8.8.8.8:80, big-endian.
std::string sig(std::uint16_t cmd, const std::string& payload = "") {
    // The length 12 is given because the literal holds zero bytes: built from the pointer alone,
    // the string would end after the first byte, 0x0A. Port bytes 04 D2 are 1234 and 00 50 are 80.
    std::string s("\x0A\x00\x00\x01\x08\x08\x08\x08\x04\xD2\x00\x50", 12);  // local port 1234
    // High byte first, so 241 becomes 00 F1. Addresses, ports and command make a 14-byte head,
    // which the tests below cut off before comparing payload.
    s.push_back(static_cast<char>(cmd >> 8));
    s.push_back(static_cast<char>(cmd));
    return s + payload;
}

// One FaultSpec serves both directions of a case. PrintTo gives gtest the case name for its
// messages in place of a raw byte dump.
struct LineCase {
    const char* name;
    FaultSpec both;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class KcpE2E : public LoopbackSessionTest, public ::testing::WithParamInterface<LineCase> {
protected:
    // Each test calls this first: the server needs the faults of the current parameter, and the
    // session needs its recorder and KCP manager before data is sent.
    void start() {
        ServerConfig cfg;
        cfg.inbound = GetParam().both;
        cfg.outbound = GetParam().both;
        ASSERT_NO_FATAL_FAILURE(startServer(cfg));
        session_ = startedSession();
        ASSERT_TRUE(session_);
        session_->setChannelHandler(channel_);
        session_->createKcpSessionMgr();
    }

    std::shared_ptr<uc::UdpClientSession> session_;
    std::shared_ptr<qor::testing::ChannelRecorder> channel_ =
        std::make_shared<qor::testing::ChannelRecorder>();
};

TEST_P(KcpE2E, DataStreamEchoesInOrder) {
    start();
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 20; ++i) {
        // Sizes grow from 100 to 100 + 19 * 197 = 3843 bytes, and the contents differ by round, so
        // a merged, cut or swapped message fails the comparison below.
        sent.push_back(randomBytes(100 + i * 197, i));
        std::vector<std::string> out;
        EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_DATA, sent.back(), out), 0x100000);
    }
    // Waiting for at least the sent count lets a surplus message through to the equality check,
    // which then fails on it.
    EXPECT_TRUE(
        channel_->waitUntil([&](auto& g) { return g[uc::CHANNEL_KCP_DATA].size() >= sent.size(); }, 15s));
    EXPECT_EQ(channel_->got(uc::CHANNEL_KCP_DATA), sent);
}

TEST_P(KcpE2E, TcpStreamEchoesAndClosesFromTheClient) {
    start();
    std::vector<std::string> out;
    EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(242), out), 65535);
    std::string sent;
    // Pieces run from 300 to 3050 bytes and add up to 12 * 300 + 250 * 66 = 20100 bytes.
    for (unsigned i = 0; i < 12; ++i) {
        const std::string piece = randomBytes(300 + i * 250, 50 + i);
        sent += piece;
        out.clear();
        EXPECT_GT(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(241, piece), out), 0);
    }
    // A stream need not keep the borders of the pieces, so the wait counts payload bytes, less 14
    // head bytes a packet, and not packets.
    const auto echoed = [&](auto& g) {
        std::size_t n = 0;
        for (auto& p : g[uc::CHANNEL_KCP_TCP_IN])
            n += p.size() - 14;
        return n >= sent.size();
    };
    ASSERT_TRUE(channel_->waitUntil(echoed, 15s));
    std::string back;
    for (auto& p : channel_->got(uc::CHANNEL_KCP_TCP_IN)) {
        ASSERT_GE(p.size(), 14u);
        EXPECT_EQ(p.substr(0, 14), sig(241));
        // With at most 1400 payload bytes a packet, the 20100 bytes need at least 15 packets.
        EXPECT_LE(p.size(), 14u + 1400u);
        back += p.substr(14);
    }
    EXPECT_EQ(back, sent);

    // The client closes: its FIN reaches the peer, which answers with a
    // close signal; the local side hears 243 and the stream is gone.
    out.clear();
    EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_KCP_TCP_IN, sig(243), out), 65535);
    ASSERT_TRUE(channel_->waitUntil(
        [&](auto& g) {
            auto& v = g[uc::CHANNEL_KCP_TCP_IN];
            // The list still holds the echoed data, so the close is looked for at its end; it is a
            // bare 14-byte head without payload.
            return !v.empty() && v.back() == sig(243);
        },
        15s));
    EXPECT_EQ(session_->kcpSessionMgr()->streamCount(), 0u);
    auto stats = server_->core().kcpStats(session_->sessionId());
    ASSERT_TRUE(stats);
    // These counts must hold on the faulty lines too: a repeated or resent datagram must not count
    // as a second open or FIN.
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
    // The echo proves that the server has the stream before it is told to close it.
    ASSERT_TRUE(channel_->waitUntil([&](auto& g) { return !g[uc::CHANNEL_KCP_TCP_IN].empty(); }, 15s));
    ASSERT_TRUE(server_->core().closeKcpStream(session_->sessionId(), 1, std::chrono::steady_clock::now()));
    ASSERT_TRUE(channel_->waitUntil(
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
    f.reorderHold = 30ms;
    return f;
}
// The delay applies in both directions, so a round trip takes at least 80 ms.
FaultSpec slow() {
    FaultSpec f;
    f.delay = 40ms;
    return f;
}

// The last argument names the instances, as in Lines/KcpE2E.DataStreamEchoesInOrder/loss20. Gtest
// needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, KcpE2E,
                         ::testing::Values(LineCase{"clean", {}}, LineCase{"loss20", lossy()},
                                           LineCase{"dupReorder", shuffled()}, LineCase{"delay40", slow()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::testsrv
