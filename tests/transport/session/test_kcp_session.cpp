// The session's stream manager: attached once with the session's window,
// channels 33 and 34 routed through it, its tick driven by the resend pass.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/transport/kcp/kcp_test_util.h"
#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/session_harness.h"

namespace qor::udpcomm {
namespace {

using kcptest::parse;
using kcptest::seg;
using testing::SessionHarness;

// Signal packet by hand: big-endian 4-tuple and command.
std::string sig(uint16_t lport, uint16_t cmd, const std::string& payload = "") {
    std::string s("\x0A\x00\x00\x01\x08\x08\x08\x08", 8);
    s.push_back(static_cast<char>(lport >> 8));
    s.push_back(static_cast<char>(lport));
    s += std::string("\x00\x50", 2);
    s.push_back(static_cast<char>(cmd >> 8));
    s.push_back(static_cast<char>(cmd));
    return s + payload;
}

TEST(KcpSessionWiring, WindowFollowsTheApplicationNumber) {
    const std::pair<uint8_t, uint32_t> cases[] = {{0, 512}, {1, 512}, {2, 12040}, {22, 12040}};
    for (auto [appId, window] : cases) {
        UdpSessionOptions o;
        o.appId = appId;
        o.datagramSink = [](const std::string&) { return true; };
        auto s = std::make_shared<UdpClientSession>(std::string(32, 'k'), "127.0.0.1", 4000, o);
        EXPECT_EQ(s->kcpSessionMgr(), nullptr);
        s->createKcpSessionMgr();
        ASSERT_NE(s->kcpSessionMgr(), nullptr);
        EXPECT_EQ(s->kcpSessionMgr()->streamWindow(), window) << int(appId);
        s->destroy();
    }
}

TEST(KcpSessionWiring, SecondAttachKeepsTheFirstManager) {
    SessionHarness h;
    h.connect();
    h.session->attachKcpSessionMgr(nullptr);
    auto first = h.session->kcpSessionMgr();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->sessionId(), h.session->sessionId());
    h.session->attachKcpSessionMgr(std::make_shared<qor::kcp::KcpSessionMgr>(99));
    EXPECT_EQ(h.session->kcpSessionMgr(), first);
}

TEST(KcpSessionWiring, ChannelsRouteThroughTheManager) {
    SessionHarness h;
    h.connect();
    auto rec = std::make_shared<qor::testing::ChannelRecorder>();
    h.session->setChannelHandler(rec);
    h.session->attachKcpSessionMgr(nullptr);
    h.take();

    // Channel 33: a message from the server reaches the handler, an ack goes back on 33.
    h.deliver(std::string(1, '\x21') +
              encodeServerChannelData(h.sessionKey, seg(0, 1, 0, 100, 0, 0, "data-msg")));
    EXPECT_EQ(rec->take(), (std::vector<std::pair<uint8_t, std::string>>{{33, "data-msg"}}));
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 33);
    auto ack = decodeClientChannelData(h.sessionKey, sent[0].body).packet;
    EXPECT_EQ(parse(ack).cmd, 2);

    // Channel 34: an open from the local side goes out as one open signal.
    std::vector<std::string> out;
    EXPECT_EQ(h.session->sendChannelNetPacket(34, sig(1000, 242), out), 65535);
    sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 34);
    EXPECT_EQ(decodeClientChannelData(h.sessionKey, sent[0].body).packet.size(), 18u + 34u);

    // Server data on stream 1 comes back as a 241 signal packet on 34.
    h.deliver(std::string(1, '\x22') +
              encodeServerChannelData(h.sessionKey, seg(1, 1, 0, 100, 0, 0, "pong")));
    EXPECT_EQ(rec->take(), (std::vector<std::pair<uint8_t, std::string>>{{34, sig(1000, 241, "pong")}}));
    h.take();

    // Held while delivery is off; released on channel 2 when switched on.
    h.session->deliverKcpOutput(0x0A000001, 1000, 0x08080808, 80, false);
    h.deliver(std::string(1, '\x22') +
              encodeServerChannelData(h.sessionKey, seg(1, 1, 0, 100, 1, 0, "later")));
    EXPECT_TRUE(rec->take().empty());
    h.session->deliverKcpOutput(0x0A000001, 1000, 0x08080808, 80, true);
    EXPECT_EQ(rec->take(), (std::vector<std::pair<uint8_t, std::string>>{{2, "later"}}));
    h.take();

    // The resend pass ticks the manager: the unacknowledged open signal
    // goes out again on 34.
    h.clock.advance(1000);
    h.session->reSendOutPacktes(h.clock.ms(), 104857);
    sent = h.take();
    bool resent = false;
    for (auto& s : sent)
        if (s.channel == 34 && decodeClientChannelData(h.sessionKey, s.body).packet.size() == 18u + 34u)
            resent = true;
    EXPECT_TRUE(resent);
}

}  // namespace
}  // namespace qor::udpcomm
