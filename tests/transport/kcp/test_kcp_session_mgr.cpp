/*
 * Feeds KcpSessionMgr hand-built packets from the local side and hand-built segments from the
 * server side, then compares the emitted bytes, return values, logs and stream counts. Local
 * packets carry a big-endian 14-byte header, while server datagrams consist of segments with an
 * 18-byte header. A stream must be opened from the local side before either side can use it; its
 * open signal travels inside a data segment on connection 0. Output lists keep growing until a
 * test clears them, and time moves only when a test advances the manual clock, with resends and
 * expiry then happening in update.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "tests/transport/kcp/kcp_test_util.h"
#include "transport/kcp/kcp_session_mgr.h"

namespace {

using kcptest::parse;
using kcptest::seg;
using qor::kcp::KcpSessionMgr;

constexpr uint8_t DATA = 1, ACK = 2, FIN = 5;

// Signal packet written out by hand: big-endian 4-tuple and command.
std::string sig(uint32_t lip, uint32_t rip, uint16_t lport, uint16_t rport, uint16_t cmd,
                const std::string& payload = "") {
    // The header takes 4+4+2+2+2 = 14 bytes. Each cast keeps the low 8 bits, so port 1000 (0x03E8)
    // becomes 03 E8. Not using encodeSignalPacket keeps the expected bytes independent of the
    // encoder under test.
    std::string s;
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<char>(lip >> (8 * i)));
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<char>(rip >> (8 * i)));
    s.push_back(static_cast<char>(lport >> 8));
    s.push_back(static_cast<char>(lport));
    s.push_back(static_cast<char>(rport >> 8));
    s.push_back(static_cast<char>(rport));
    s.push_back(static_cast<char>(cmd >> 8));
    s.push_back(static_cast<char>(cmd));
    return s + payload;
}

constexpr uint32_t kLocal = 0x0A000001;   // 10.0.0.1
constexpr uint32_t kRemote = 0x08080808;  // 8.8.8.8

// The clock is declared before mgr because mgr receives its address: it is built first and
// destroyed last. The log callback captures this, so a rig must stay where it was constructed.
struct MgrRig {
    qor::testing::ManualClock clock;
    KcpSessionMgr mgr{0x1122334455667788ull, &clock};
    std::vector<std::string> logs, out, toTunnel;

    MgrRig() {
        mgr.setLogCallback([this](const std::string& t) { logs.push_back(t); });
    }
    // The result is the room left for sending: 255 after one queued message, 65535 for an open or
    // close, and 0 for a dropped packet.
    int32_t local(const std::string& s) { return mgr.clientTcpInput(s, out); }
    // Data for the local side goes to toTunnel; acks and signals for the server join the client's
    // datagrams in out.
    int32_t server(const std::string& d) { return mgr.serverTcpInput(d, toTunnel, out); }
    void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
    // Matches a whole log entry, not a part of it, so a trailing newline in the text counts.
    bool logged(const std::string& t) const { return std::find(logs.begin(), logs.end(), t) != logs.end(); }
    // Command 242 opens a stream. The remote end is fixed, so the local port alone tells the
    // streams of a test apart.
    int32_t open(uint16_t lport) { return local(sig(kLocal, kRemote, lport, 80, 242)); }
};

TEST(KcpSignalPacket, BigEndianLayout) {
    qor::kcp::SignalPacket p;
    p.localIp = kLocal;
    p.remoteIp = kRemote;
    p.localPort = 0x1234;
    p.remotePort = 443;
    p.cmd = 241;
    p.payload = "hi";
    // The explicit length of 16 is needed because the literal contains zero bytes, which would
    // otherwise end the string early.
    EXPECT_EQ(qor::kcp::encodeSignalPacket(p),
              std::string("\x0A\x00\x00\x01\x08\x08\x08\x08\x12\x34\x01\xBB\x00\xF1hi", 16));
    qor::kcp::SignalPacket back;
    // One byte short of the header must fail, while exactly 14 bytes is a valid packet with an
    // empty payload.
    EXPECT_FALSE(qor::kcp::decodeSignalPacket(std::string(13, '\0'), back));
    ASSERT_TRUE(qor::kcp::decodeSignalPacket(sig(kLocal, kRemote, 1000, 80, 243), back));
    EXPECT_EQ(back.localIp, kLocal);
    EXPECT_EQ(back.remoteIp, kRemote);
    EXPECT_EQ(back.localPort, 1000);
    EXPECT_EQ(back.remotePort, 80);
    EXPECT_EQ(back.cmd, 243);
    EXPECT_TRUE(back.payload.empty());
}

TEST(KcpSessionMgr, OpenSendsOneOpenSignalAndNumbersStreamsFromOne) {
    MgrRig r;
    EXPECT_EQ(r.open(1000), 65535);
    ASSERT_EQ(r.out.size(), 1u);
    // One segment wraps another: 18 bytes of outer header, then 34 bytes of signal, itself an
    // 18-byte header with 16 bytes of payload.
    ASSERT_EQ(r.out[0].size(), 18u + 34u);
    auto h = parse(r.out[0]);
    EXPECT_EQ(h.conv, 0u);  // the signal connection
    EXPECT_EQ(h.cmd, DATA);
    EXPECT_EQ(h.len, 34);
    const std::string open = r.out[0].substr(18);
    EXPECT_EQ(parse(open).conv, 1u);
    EXPECT_EQ(parse(open).cmd, 0);
    EXPECT_EQ(parse(open).len, 16);
    EXPECT_EQ(open.substr(18),
              std::string("\x01\x00\x00\x0A\x08\x08\x08\x08\xE8\x03\x50\x00\x01\x00\x00\x00", 16));
    EXPECT_TRUE(r.logged("clientTcpInput new channelId=1, local=10.0.0.1:1000,remote=8.8.8.8:80"));
    r.out.clear();
    EXPECT_EQ(r.open(1001), 65535);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(parse(r.out[0].substr(18)).conv, 2u);
    // A second open of a known tuple changes nothing.
    r.out.clear();
    EXPECT_EQ(r.open(1000), 65535);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.mgr.streamCount(), 2u);
}

TEST(KcpSessionMgr, StreamsTakeTheirSettings) {
    MgrRig r;
    r.open(1000);
    auto st = r.mgr.stream(1)->state();
    EXPECT_EQ(st.sndWnd, 256u);  // 0x40000 / 1,024
    EXPECT_EQ(st.periodBudget, 0x40000);
    EXPECT_EQ(st.rcvWnd, 256u);
    EXPECT_TRUE(st.windowReport);
    EXPECT_TRUE(st.opened);
    // The new window is checked on a stream opened after the call; it sets both the receive window
    // and the assumed remote window.
    r.mgr.setStreamWindow(12040);
    r.open(1001);
    EXPECT_EQ(r.mgr.stream(2)->state().rcvWnd, 12040u);
    EXPECT_EQ(r.mgr.stream(2)->state().rmtWnd, 12040u);
    auto d = r.mgr.dataConnection()->state();
    EXPECT_TRUE(d.nodelay);
    EXPECT_EQ(d.fastResend, 3u);
    EXPECT_EQ(d.rxMinrto, 30u);
    EXPECT_EQ(d.periodBudget, 0x100000);
    EXPECT_FALSE(d.windowReport);
    auto s = r.mgr.signalConnection()->state();
    EXPECT_FALSE(s.nodelay);
    EXPECT_EQ(s.sndWnd, 1024u);
    EXPECT_EQ(s.rcvWnd, 1024u);
}

TEST(KcpSessionMgr, UnknownTuplesAndShortPacketsAreDropped) {
    MgrRig r;
    EXPECT_EQ(r.local(sig(kLocal, kRemote, 1000, 80, 241, "data")), 0);
    EXPECT_TRUE(
        r.logged("clientTcpInput drop packet not open,local=10.0.0.1:1000,remote=8.8.8.8:80,cmd=241"));
    // Silence can only be shown by an unchanged log count, since logged() finds entries but cannot
    // tell that none was added.
    const size_t logsBefore = r.logs.size();
    EXPECT_EQ(r.local(sig(kLocal, kRemote, 1000, 80, 243)), 0);
    EXPECT_EQ(r.logs.size(), logsBefore);  // close of an unknown tuple: silent
    EXPECT_EQ(r.local(std::string(13, '\x01')), 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.mgr.streamCount(), 0u);
}

TEST(KcpSessionMgr, DataToAStreamReportsItsFreeWindow) {
    MgrRig r;
    r.open(1000);
    r.out.clear();
    // The message counts against the window even though its segment is already in out, because no
    // ack has arrived.
    EXPECT_EQ(r.local(sig(kLocal, kRemote, 1000, 80, 241, "hello")), 255);  // 256 - 1 queued
    ASSERT_EQ(r.out.size(), 1u);
    auto h = parse(r.out[0]);
    EXPECT_EQ(h.conv, 1u);
    EXPECT_EQ(h.cmd, DATA);
    EXPECT_EQ(r.out[0].substr(18), "hello");
}

TEST(KcpSessionMgr, ServerMessageReachesTheLocalSideIn1400BytePieces) {
    MgrRig r;
    r.open(1000);
    r.out.clear();
    // The pattern repeats every 256 bytes, which does not divide 1400, so swapped pieces would
    // show: the first starts with 0 and the second with 72.
    std::string msg(3000, '\0');
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<char>(i * 7);
    // 3,000 bytes from the server: frg 2, 1, 0 at the stream's mss.
    const std::string d = seg(1, DATA, 2, 100, 0, 0, msg.substr(0, 1420)) +
                          seg(1, DATA, 1, 100, 1, 0, msg.substr(1420, 1420)) +
                          seg(1, DATA, 0, 100, 2, 0, msg.substr(2840));
    EXPECT_EQ(r.server(d), 0);
    ASSERT_EQ(r.toTunnel.size(), 3u);
    // The segments carry 1420, 1420 and 160 bytes but the output is 1400, 1400 and 200, so the
    // message is joined first and then cut afresh, each piece with its own header.
    const size_t sizes[] = {1400, 1400, 200};
    std::string joined;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(r.toTunnel[i].size(), 14u + sizes[i]);
        EXPECT_EQ(r.toTunnel[i].substr(0, 14), sig(kLocal, kRemote, 1000, 80, 241));
        joined += r.toTunnel[i].substr(14);
    }
    EXPECT_EQ(joined, msg);
    EXPECT_EQ(r.out.size(), 3u);  // one ack per segment
}

TEST(KcpSessionMgr, DatagramForAnUnknownStreamGetsOneCloseSignalPer30s) {
    MgrRig r;
    EXPECT_EQ(r.server(seg(7, DATA, 0, 100, 0, 0, "late")), -1);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(parse(r.out[0]).conv, 0u);
    // The signal is a bare 18-byte header: stream 7 in little-endian, command 5 (FIN), and zeros
    // for the rest.
    EXPECT_EQ(r.out[0].substr(18), std::string("\x07\x00\x00\x00\x05", 5) + std::string(13, '\0'));
    r.out.clear();
    // The remembered id suppresses a second close signal, yet the datagram is still refused with
    // -1.
    EXPECT_EQ(r.server(seg(7, DATA, 0, 100, 1, 0, "later")), -1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.mgr.closedCount(), 1u);
    std::vector<std::string> o33;
    // The two advances straddle the limit: the entry is still there at 29,990 ms and gone at
    // 30,010 ms.
    r.advance(29990);
    r.mgr.update(r.out, o33);
    EXPECT_EQ(r.mgr.closedCount(), 1u);
    r.advance(20);
    r.out.clear();
    r.mgr.update(r.out, o33);
    EXPECT_EQ(r.mgr.closedCount(), 0u);
    // The first close signal was never acked, so update may have put a resend here; clearing it
    // keeps the next check about the new signal.
    r.out.clear();
    EXPECT_EQ(r.server(seg(7, DATA, 0, 100, 2, 0, "again")), -1);
    ASSERT_GE(r.out.size(), 1u);
    EXPECT_EQ(parse(r.out.back().substr(18)).conv, 7u);
}

TEST(KcpSessionMgr, ClosedStreamMemoryIsBounded) {
    MgrRig r;
    // The clock stands still during the loop, so the entries all have the same age and fall due
    // together.
    for (uint32_t id = 100; id < 100 + 10000; ++id) {
        r.server(seg(id, DATA, 0, 100, 0, 0, "x"));
        r.out.clear();
    }
    EXPECT_LE(r.mgr.closedCount(), 4096u);
    EXPECT_GT(r.mgr.closedCount(), 0u);
    // Expiry goes oldest first: 200 per tick once 30 s have passed.
    r.advance(31000);
    std::vector<std::string> o33;
    const size_t before = r.mgr.closedCount();
    r.mgr.update(r.out, o33);
    // The limit per tick spreads the work: a table of 4096 due entries would need 21 updates to
    // empty.
    EXPECT_EQ(r.mgr.closedCount(), before - 200);
}

TEST(KcpSessionMgr, ServerFinClosesTheStreamForTheLocalSide) {
    MgrRig r;
    r.open(1000);
    r.out.clear();
    // Data and FIN share one datagram, and the local side must get the data packet before the
    // close packet.
    EXPECT_EQ(r.server(seg(1, DATA, 0, 100, 0, 0, "bye") + seg(1, FIN, 0, 100, 1, 0)), 0);
    ASSERT_EQ(r.toTunnel.size(), 2u);
    EXPECT_EQ(r.toTunnel[0], sig(kLocal, kRemote, 1000, 80, 241, "bye"));
    EXPECT_EQ(r.toTunnel[1], sig(kLocal, kRemote, 1000, 80, 243));
    EXPECT_TRUE(r.logged("channelId=1 LastFin, Close From Server"));
    EXPECT_EQ(r.mgr.streamCount(), 0u);
    // Two acks, then the close signal on the signal connection.
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(parse(r.out[0]).cmd, ACK);
    EXPECT_EQ(parse(r.out[1]).cmd, ACK);
    EXPECT_EQ(parse(r.out[2]).conv, 0u);
    EXPECT_EQ(parse(r.out[2].substr(18)).conv, 1u);
    EXPECT_EQ(parse(r.out[2].substr(18)).cmd, FIN);
    r.out.clear();
    // Once the stream is gone its tuple counts as unknown, so late local data is dropped like data
    // that was never preceded by an open.
    EXPECT_EQ(r.local(sig(kLocal, kRemote, 1000, 80, 241, "more")), 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(
        r.logged("clientTcpInput drop packet not open,local=10.0.0.1:1000,remote=8.8.8.8:80,cmd=241"));
}

TEST(KcpSessionMgr, CloseSignalFromServerRemovesTheStream) {
    MgrRig r;
    r.open(1000);
    r.open(1001);
    r.out.clear();
    // Signal connection (conv 0) carrying the close of stream 2, then an
    // unreadable 5-byte message.
    const std::string close(std::string("\x02\x00\x00\x00\x05", 5) + std::string(13, '\0'));
    // The conv inside the signal, not the outer 0, selects the stream to close. The unreadable
    // message is only logged, and the datagram as a whole still returns 0.
    EXPECT_EQ(r.server(seg(0, DATA, 0, 100, 0, 0, close) + seg(0, DATA, 0, 100, 1, 0, "short")), 0);
    ASSERT_EQ(r.toTunnel.size(), 1u);
    EXPECT_EQ(r.toTunnel[0], sig(kLocal, kRemote, 1001, 80, 243));
    EXPECT_EQ(r.mgr.streamCount(), 1u);
    EXPECT_NE(r.mgr.stream(1), nullptr);
    EXPECT_TRUE(r.logged("serverTcpInput, decode signalPacket Failed,closePacket=5"));
}

TEST(KcpSessionMgr, LocalCloseSendsFinAndKeepsTheStream) {
    MgrRig r;
    r.open(1000);
    r.out.clear();
    // The FIN goes out on the stream's own conv rather than as a signal on connection 0, and the
    // stream stays until the server's FIN arrives.
    EXPECT_EQ(r.local(sig(kLocal, kRemote, 1000, 80, 243)), 65535);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(parse(r.out[0]).conv, 1u);
    EXPECT_EQ(parse(r.out[0]).cmd, FIN);
    EXPECT_EQ(r.mgr.streamCount(), 1u);
}

TEST(KcpSessionMgr, BadChannel34DatagramIsDropped) {
    MgrRig r;
    EXPECT_EQ(r.server(std::string(10, '\0')), -1);
    std::string cut = seg(0, DATA, 0, 100, 0, 0, "abc");
    // The header still announces 3 bytes but only 2 follow, leaving 18 + 2 = 20 bytes, the size in
    // the log.
    cut.pop_back();
    EXPECT_EQ(r.server(cut), -1);
    EXPECT_TRUE(r.logged("drop invalid serverTcpInput data,size=20\n"));
    EXPECT_TRUE(r.toTunnel.empty());
}

TEST(KcpSessionMgr, UpdateTicksTheFixedConnectionsWithoutStreams) {
    MgrRig r;
    std::vector<std::string> o33, o34;
    // Nothing acks this message, so it remains due for a resend when update runs later.
    EXPECT_EQ(r.mgr.sendOnDataConnection("ping", o33), 0x100000);
    ASSERT_EQ(o33.size(), 1u);
    r.open(1000);  // the open signal waits for its ack on the signal connection
    r.mgr.clientTcpInput(sig(kLocal, kRemote, 1000, 80, 243), r.out);
    r.server(seg(1, ACK, 0, 100, 0, 1) + seg(1, FIN, 0, 100, 0, 0));  // stream 1 ends
    ASSERT_EQ(r.mgr.streamCount(), 0u);
    o33.clear();
    r.advance(3000);
    // The first list takes the signal connection's datagrams and the second the data connection's.
    // With no streams left, only conv 0 may appear in the first.
    r.mgr.update(o34, o33);
    ASSERT_EQ(o33.size(), 1u);  // "ping" resent on 33
    EXPECT_EQ(o33[0].substr(18), "ping");
    EXPECT_FALSE(o34.empty());  // open and close signals resent on 34
    for (auto& d : o34)
        EXPECT_EQ(parse(d).conv, 0u);
}

TEST(KcpSessionMgr, DataConnectionDeliversMessages) {
    MgrRig r;
    std::vector<std::string> messages, out;
    // The data connection also uses conv 0, so it is the method called, not the conv, that
    // separates it from the signal connection.
    EXPECT_EQ(r.mgr.inputDataConnection(seg(0, DATA, 0, 100, 0, 0, "m1"), messages, out), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "m1");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse(out[0]).cmd, ACK);
}

TEST(KcpSessionMgr, PollOutputHoldsAndReleasesAStream) {
    MgrRig r;
    r.open(1000);
    std::vector<std::string> got;
    // The key puts each address next to its port, unlike sig(), which takes both addresses first.
    const qor::kcp::StreamKey key{kLocal, 1000, kRemote, 80};
    // Passing false holds the stream's output back; passing true later hands it over as plain
    // payload without the 14-byte header.
    r.mgr.pollOutput(key, false, got);
    r.server(seg(1, DATA, 0, 100, 0, 0, "held"));
    EXPECT_TRUE(r.toTunnel.empty());
    r.mgr.pollOutput(key, true, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "held");
    r.mgr.pollOutput(qor::kcp::StreamKey{1, 2, 3, 4}, true, got);  // unknown: nothing
    EXPECT_EQ(got.size(), 1u);
}

}  // namespace
