// The session's own FEC stage on channels 65/81 and its DNS diversion on a
// socket-free session (fake clock, recorded datagrams), with a real loopback
// socket standing in for the DNS server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <tins/dns.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/session_harness.h"
#include "testing/support/timing.h"
#include "transport/fec/fec_connection.h"

namespace qor::udpcomm {
namespace {

using testing::ipv4Addr;
using testing::SessionHarness;

// FEC data datagram header written by hand (little-endian).
std::string fecDataHeader(uint32_t seq, uint16_t group, uint16_t index, uint8_t k, uint8_t m, uint16_t len) {
    std::string h;
    for (int i = 0; i < 4; ++i)
        h += char(seq >> (8 * i));
    h += char(group), h += char(group >> 8), h += char(index), h += char(index >> 8);
    h += char(k), h += char(m), h += char(241), h += char(0), h += char(len), h += char(len >> 8);
    return h;
}

TEST(SessionStages, TheSessionCarriesOneFecStageForBothChannels) {
    SessionHarness h;
    h.connect();
    auto ch = std::make_shared<qor::testing::ChannelRecorder>();
    h.session->setChannelHandler(ch);
    std::vector<std::string> out;
    std::vector<std::string> payloads;
    for (int i = 0; i < 7; ++i) {
        payloads.push_back(std::string(size_t(20 + i), char('a' + i)));
        EXPECT_EQ(h.session->sendChannelNetPacket(65, payloads.back(), out), 0x40000);
    }
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 10u);  // 7 data, 3 parity of a (7, 3) group
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].channel, 65);
    const std::string first = decodeClientChannelData(h.sessionKey, sent[0].body).packet;
    EXPECT_EQ(first, fecDataHeader(0, 0, 0, 7, 3, 22) + std::string("\x14\x00", 2) + payloads[0]);
    // Channel 81 continues the same counters: one stage for both ids.
    h.session->sendChannelNetPacket(81, "z", out);
    sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 81);
    EXPECT_EQ(decodeClientChannelData(h.sessionKey, sent[0].body).packet,
              fecDataHeader(10, 1, 0, 7, 3, 3) + std::string("\x01\x00z", 3));

    // Inbound: the peer's group with data packet 1 lost is repaired.
    testing::FakeClock peerClock;
    qor::wqx::FecAdaptiveConnection peer(&peerClock);
    std::vector<std::string> peerOut;
    for (int i = 0; i < 7; ++i)
        peer.send(payloads[size_t(i)], peerOut);
    for (size_t i = 0; i < peerOut.size(); ++i)
        if (i != 1) h.deliver(std::string(1, char(81)) + encodeServerChannelData(h.sessionKey, peerOut[i]));
    auto got = ch->take();
    ASSERT_EQ(got.size(), 7u);
    for (auto& [id, p] : got)
        EXPECT_EQ(id, 81);
    EXPECT_EQ(got[6].second, payloads[1]);  // rebuilt after the first parity
}

// A loopback UDP socket playing the DNS server.
struct DnsServerSocket {
    int fd = -1;
    uint16_t port = 0;
    DnsServerSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = ipv4Addr("127.0.0.1", 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~DnsServerSocket() { ::close(fd); }
    // One datagram within a second (scaled); empty when none.
    std::string receive(uint16_t* fromPort = nullptr) {
        pollfd p{fd, POLLIN, 0};
        const auto limit = qor::testing::support::scaled(std::chrono::seconds(1));
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

template <class Pdu>
std::string bytesOf(Pdu pdu) {
    auto v = pdu.serialize();
    return std::string(v.begin(), v.end());
}

Tins::DNS query(uint16_t id, const std::string& name) {
    Tins::DNS d;
    d.id(id);
    d.recursion_desired(1);
    d.add_query(Tins::DNS::query(name, Tins::DNS::A, Tins::DNS::INTERNET));
    return d;
}

std::string queryPacket(const Tins::DNS& d) {
    return bytesOf(Tins::IP("8.8.4.4", "10.128.225.118") / Tins::UDP(53, 41000) /
                   Tins::RawPDU(Tins::DNS(d).serialize()));
}

std::string replyTo(const Tins::DNS& q, const std::string& address) {
    Tins::DNS r = q;
    r.type(Tins::DNS::RESPONSE);
    r.add_answer(Tins::DNS::resource(q.queries()[0].dname(), address, Tins::DNS::A, Tins::DNS::INTERNET, 60));
    return bytesOf(r);
}

TEST(SessionStages, DnsDiversionTakesQueriesAndReturnsRebuiltReplies) {
    SessionHarness h;
    h.connect();
    auto ch = std::make_shared<qor::testing::ChannelRecorder>();
    h.session->setChannelHandler(ch);
    DnsServerSocket dns;
    DnsDivertConfig cfg;
    cfg.divertConfig = "on";
    cfg.serverIp = "127.0.0.1";
    cfg.serverPort = dns.port;
    cfg.matchSuffix = ".divert.invalid";
    cfg.domains = {"example.com"};
    ASSERT_TRUE(h.session->configureDnsDiversion(cfg));
    EXPECT_EQ(h.session->dnsQuerySocketCount(), 0u);
    std::vector<std::string> out;

    // A query for a configured domain leaves on a socket of its own, under an
    // id of ours, not on channel 1.
    const auto q0 = query(0x0101, "www.example.com");
    EXPECT_EQ(h.session->sendChannelNetPacket(1, queryPacket(q0), out), 0x40000);
    EXPECT_TRUE(h.take().empty());
    uint16_t from = 0;
    const std::string sent = dns.receive(&from);
    ASSERT_GE(sent.size(), 12u);
    const uint16_t upstreamId = uint16_t(uint8_t(sent[0]) << 8 | uint8_t(sent[1]));
    EXPECT_EQ(sent.substr(2), bytesOf(q0).substr(2));
    auto dnsSock = h.session->dnsQuerySocket(upstreamId);
    ASSERT_TRUE(dnsSock);
    EXPECT_EQ(from, dnsSock->localPort());
    const auto q = query(upstreamId, "www.example.com");
    // A second query gets another socket.
    h.session->sendChannelNetPacket(1, queryPacket(query(0x0101, "two.example.com")), out);
    uint16_t from2 = 0;
    EXPECT_FALSE(dns.receive(&from2).empty());
    EXPECT_NE(from2, from);
    EXPECT_EQ(h.session->dnsQuerySocketCount(), 2u);

    // Another name, a packet that does not parse, and a query whose name
    // points at itself (a parser would spin on it under the session lock)
    // go through the tunnel unchanged.
    const std::string selfPointing =
        bytesOf(Tins::IP("8.8.4.4", "10.128.225.118") / Tins::UDP(53, 41000) /
                Tins::RawPDU(std::vector<uint8_t>{0x02, 0x02, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C,
                                                  0, 1, 0, 1}));
    for (const std::string& p :
         {queryPacket(query(0x0202, "www.example.org")), std::string("\x45\x00garbage", 9), selfPointing}) {
        h.session->sendChannelNetPacket(1, p, out);
        auto sent = h.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(decodeClientChannelData(h.sessionKey, sent[0].body).packet, p);
    }

    // Replies from another port, or on the session's own socket, are ignored.
    const std::string reply = replyTo(q, "192.0.2.9");
    h.session->handleRcvedUdpPacket(reply, ipv4Addr("127.0.0.1", uint16_t(dns.port + 1)), sockaddr_in6{},
                                    true, dnsSock);
    h.session->handleRcvedUdpPacket(reply, ipv4Addr("127.0.0.1", dns.port), sockaddr_in6{}, true, nullptr);
    EXPECT_TRUE(ch->take().empty());
    // The server's reply comes back as the tunnel's IPv4 reply on channel 1,
    // and the query's socket is closed.
    h.session->handleRcvedUdpPacket(reply, ipv4Addr("127.0.0.1", dns.port), sockaddr_in6{}, true, dnsSock);
    EXPECT_TRUE(dnsSock->isClosed());
    EXPECT_EQ(h.session->dnsQuerySocketCount(), 1u);
    auto got = ch->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 1);
    Tins::IP ip(reinterpret_cast<const uint8_t*>(got[0].second.data()), uint32_t(got[0].second.size()));
    EXPECT_EQ(ip.src_addr().to_string(), "8.8.4.4");
    EXPECT_EQ(ip.dst_addr().to_string(), "10.128.225.118");
    EXPECT_EQ(ip.rfind_pdu<Tins::UDP>().dport(), 41000);
    auto answer = ip.rfind_pdu<Tins::RawPDU>().to<Tins::DNS>();
    ASSERT_EQ(answer.answers().size(), 1u);
    EXPECT_EQ(answer.answers()[0].data(), "192.0.2.9");

    EXPECT_EQ(answer.id(), 0x0101);

    // The resend pass forgets a query unanswered for 10 s and closes its socket.
    const auto late = query(0x0303, "late.example.com");
    h.session->sendChannelNetPacket(1, queryPacket(late), out);
    const std::string lateSent = dns.receive();
    ASSERT_GE(lateSent.size(), 12u);
    const uint16_t lateId = uint16_t(uint8_t(lateSent[0]) << 8 | uint8_t(lateSent[1]));
    auto lateSock = h.session->dnsQuerySocket(lateId);
    ASSERT_TRUE(lateSock);
    h.clock.advance(10000);
    h.session->reSendOutPacktes(h.clock.ms(), 1 << 20);
    EXPECT_TRUE(lateSock->isClosed());
    h.session->handleRcvedUdpPacket(replyTo(query(lateId, "late.example.com"), "192.0.2.10"),
                                    ipv4Addr("127.0.0.1", dns.port), sockaddr_in6{}, true, lateSock);
    EXPECT_TRUE(ch->take().empty());

    // Destroying the session closes the diversion sockets.
    h.session->sendChannelNetPacket(1, queryPacket(query(0x0404, "last.example.com")), out);
    ASSERT_GE(h.session->dnsQuerySocketCount(), 1u);
    h.session->destroy();
    EXPECT_EQ(h.session->dnsQuerySocketCount(), 0u);
}

}  // namespace
}  // namespace qor::udpcomm
