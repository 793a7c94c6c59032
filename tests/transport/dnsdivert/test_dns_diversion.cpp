// DNS diversion: the domain table, the check of the send path, pending
// queries and their expiry, and the rebuilt reply read back by an outside
// decoder (dnspython).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <tins/dns.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "testing/support/support.h"
#include "transport/base/settings.h"
#include "transport/dnsdivert/dns_diversion.h"

namespace qor::udpcomm {
namespace {

using namespace std::chrono_literals;

template <class Pdu>
std::string bytesOf(Pdu pdu) {
    auto v = pdu.serialize();
    return std::string(v.begin(), v.end());
}

Tins::DNS makeQuery(uint16_t id, const std::string& name, Tins::DNS::QueryType type = Tins::DNS::A) {
    Tins::DNS dns;
    dns.id(id);
    dns.recursion_desired(1);
    dns.add_query(Tins::DNS::query(name, type, Tins::DNS::INTERNET));
    return dns;
}

// The tunnel side's query: 10.128.225.118:40000 -> 8.8.4.4:53.
std::string queryPacket(const Tins::DNS& dns, uint16_t dport = 53) {
    Tins::IP ip = Tins::IP("8.8.4.4", "10.128.225.118") / Tins::UDP(dport, 40000) /
                  Tins::RawPDU(Tins::DNS(dns).serialize());
    return bytesOf(ip);
}

Tins::DNS answerFor(const Tins::DNS& query, const std::string& name, const std::string& address) {
    Tins::DNS r;
    r.id(query.id());
    r.type(Tins::DNS::RESPONSE);
    r.recursion_desired(1);
    r.recursion_available(1);
    for (const auto& q : query.queries())
        r.add_query(q);
    r.add_answer(Tins::DNS::resource(name, address, Tins::DNS::A, Tins::DNS::INTERNET, 300));
    // Not carried over into the rebuilt reply.
    r.add_authority(
        Tins::DNS::resource("example.com", "ns1.example.com", Tins::DNS::NS, Tins::DNS::INTERNET, 600));
    return r;
}

struct Sent {
    std::string message;
    std::string addr;
};

struct Fixture {
    testing::ManualClock clock;
    DnsDiversion d{&clock};
    std::vector<Sent> sent;
    bool sendOk = true;

    explicit Fixture(DnsDivertConfig c = defaultConfig()) { configure(std::move(c)); }
    static DnsDivertConfig defaultConfig() {
        DnsDivertConfig c;
        c.divertConfig = "on";
        c.serverIp = "127.0.0.53";
        c.serverPort = 5353;
        c.matchSuffix = ".divert.test";
        c.domains = {"example.com"};
        return c;
    }
    void configure(DnsDivertConfig c) {
        d.configure(c, [this](const std::string& m, const std::string& a) {
            sent.push_back({m, a});
            return sendOk;
        });
    }
};

sockaddr_in v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(DnsDivert, DomainTable) {
    struct Case {
        std::vector<std::string> domains;
        std::string name;
        bool match;
    };
    const std::vector<Case> cases = {
        {{"example.com"}, "a.example.com", true},
        {{"example.com"}, "example.com.", true},
        {{"example.com"}, "example.com", true},
        {{"example.com"}, "b.a.example.com", true},
        {{"example.com"}, "com", false},
        {{"example.com"}, "example.org", false},
        {{"example.com"}, "xexample.com", false},
        {{"example.com"}, "", false},
        {{"mail.example.com"}, "example.com", false},
        {{"mail.example.com"}, "a.mail.example.com", true},
        // A longer domain under a configured one does not hide it.
        {{"example.com", "mail.example.com"}, "example.com", true},
        {{"mail.example.com", "example.com"}, "www.example.com", true},
        {{"Example.COM"}, "a.example.com", true},
        {{"example.com", "example.net"}, "a..example.net", true},
    };
    for (const auto& c : cases) {
        auto cfg = Fixture::defaultConfig();
        cfg.domains = c.domains;
        Fixture f(cfg);
        EXPECT_EQ(f.d.matchDomainSuffix(c.name), c.match) << c.name;
    }
}

TEST(DnsDivert, InterceptedBySuffixOrTable) {
    Fixture f;
    EXPECT_TRUE(f.d.isInterceptedDomain("host.divert.test"));
    EXPECT_TRUE(f.d.isInterceptedDomain("www.example.com"));
    EXPECT_FALSE(f.d.isInterceptedDomain("www.example.org"));
    EXPECT_FALSE(f.d.isInterceptedDomain(""));
    auto cfg = Fixture::defaultConfig();
    cfg.matchSuffix.clear();  // an empty suffix matches every name
    cfg.domains.clear();
    Fixture all(cfg);
    EXPECT_TRUE(all.d.isInterceptedDomain("anything.org"));
    EXPECT_TRUE(all.d.isInterceptedDomain("x"));
    EXPECT_FALSE(all.d.isInterceptedDomain(""));
}

TEST(DnsDivert, InactiveConfigurationsLetEveryPacketPass) {
    const std::string packet = queryPacket(makeQuery(7, "www.example.com"));
    struct Case {
        const char* name;
        std::string divertConfig, serverIp, tunnelDns;
        bool active;
    };
    const std::vector<Case> cases = {
        {"no config text", "", "127.0.0.53", "", false},
        {"no server", "on", "", "", false},
        {"the tunnel's own server (default setting 8.8.8.8)", "on", "8.8.8.8", "", false},
        {"another tunnel server", "on", "8.8.8.8", "9.9.9.9", true},
        {"configured", "on", "127.0.0.53", "", true},
    };
    for (const auto& c : cases) {
        auto cfg = Fixture::defaultConfig();
        cfg.divertConfig = c.divertConfig;
        cfg.serverIp = c.serverIp;
        cfg.tunnelDnsServer = c.tunnelDns;
        Fixture f(cfg);
        EXPECT_EQ(f.d.active(), c.active) << c.name;
        EXPECT_EQ(f.d.divert(packet), c.active) << c.name;
        EXPECT_EQ(f.sent.size(), c.active ? 1u : 0u) << c.name;
    }
}

TEST(DnsDivert, TheTunnelDnsServerIsASetting) {
    auto saved = qor::transportSettings().tunnelDnsServer;
    EXPECT_EQ(saved, "8.8.8.8");
    qor::transportSettings().tunnelDnsServer = "127.0.0.53";
    Fixture f;  // takes the setting when configured
    EXPECT_FALSE(f.d.active());
    qor::transportSettings().tunnelDnsServer = saved;
}

TEST(DnsDivert, CheckOfTheSendPath) {
    Tins::DNS response = makeQuery(9, "www.example.com");
    response.type(Tins::DNS::RESPONSE);
    Tins::DNS noQuestion;
    noQuestion.id(10);
    Tins::IP tcp = Tins::IP("8.8.4.4", "10.128.225.118") / Tins::TCP(53, 40000);
    const std::string good = queryPacket(makeQuery(11, "WWW.Example.Com"));
    struct Case {
        const char* name;
        std::string packet;
        bool diverted;
    };
    const std::vector<Case> cases = {
        {"query for a configured domain (any case)", good, true},
        {"query by suffix", queryPacket(makeQuery(12, "a.divert.test")), true},
        {"other domain", queryPacket(makeQuery(13, "www.example.org")), false},
        {"other port", queryPacket(makeQuery(14, "www.example.com"), 5300), false},
        {"TCP to 53", bytesOf(tcp), false},
        {"a response", queryPacket(response), false},
        {"no question", queryPacket(noQuestion), false},
        {"empty", "", false},
        {"garbage", std::string(40, '\x45'), false},
        {"cut IPv4 packet", good.substr(0, 24), false},
        {"cut DNS message", good.substr(0, 32), false},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.d.divert(c.packet), c.diverted) << c.name;
        EXPECT_EQ(f.d.pendingCount(), c.diverted ? 1u : 0u) << c.name;
        ASSERT_EQ(f.sent.size(), c.diverted ? 1u : 0u) << c.name;
        if (!c.diverted) continue;
        // The DNS message goes out as it was, to the configured server.
        Tins::IP ip(reinterpret_cast<const uint8_t*>(c.packet.data()), uint32_t(c.packet.size()));
        auto raw = ip.rfind_pdu<Tins::RawPDU>().payload();
        EXPECT_EQ(f.sent[0].message, std::string(raw.begin(), raw.end())) << c.name;
        ASSERT_EQ(f.sent[0].addr.size(), sizeof(sockaddr_in));
        sockaddr_in a;
        std::memcpy(&a, f.sent[0].addr.data(), sizeof a);
        EXPECT_EQ(ntohs(a.sin_port), 5353);
        EXPECT_EQ(a.sin_addr.s_addr, v4("127.0.0.53", 1).sin_addr.s_addr);
    }
}

TEST(DnsDivert, SendFailureOrNoAddressLeavesThePacketToTheTunnel) {
    const std::string packet = queryPacket(makeQuery(21, "www.example.com"));
    Fixture failing;
    failing.sendOk = false;
    EXPECT_FALSE(failing.d.divert(packet));
    EXPECT_EQ(failing.d.pendingCount(), 0u);
    auto cfg = Fixture::defaultConfig();
    cfg.serverIp = "dns.invalid";  // no address
    Fixture noAddr(cfg);
    EXPECT_FALSE(noAddr.d.divert(packet));
    EXPECT_TRUE(noAddr.sent.empty());
    EXPECT_EQ(noAddr.d.pendingCount(), 1u);  // until it expires
}

TEST(DnsDivert, PendingQueriesExpireAfterTenSeconds) {
    Fixture f;
    const auto q = makeQuery(31, "www.example.com");
    ASSERT_TRUE(f.d.divert(queryPacket(q)));
    f.clock.advance(9999ms);
    f.d.expirePendingDnsQueries();
    EXPECT_EQ(f.d.pendingCount(), 1u);
    f.clock.advance(1ms);
    f.d.expirePendingDnsQueries();
    EXPECT_EQ(f.d.pendingCount(), 0u);
    auto reply = answerFor(q, "www.example.com", "192.0.2.7");
    EXPECT_FALSE(f.d.handleDnsReply(bytesOf(reply)));
}

TEST(DnsDivert, ReplyOnlyFromTheServersAddressAndPort) {
    Fixture f;
    EXPECT_TRUE(f.d.isServerAddress(v4("127.0.0.53", 5353)));
    EXPECT_FALSE(f.d.isServerAddress(v4("127.0.0.53", 53)));
    EXPECT_FALSE(f.d.isServerAddress(v4("127.0.0.54", 5353)));
    sockaddr_in wrongFamily = v4("127.0.0.53", 5353);
    wrongFamily.sin_family = AF_INET6;
    EXPECT_FALSE(f.d.isServerAddress(wrongFamily));
}

TEST(DnsDivert, SpoofedOrStrayRepliesAreIgnored) {
    Fixture f;
    const auto q = makeQuery(41, "www.example.com");
    ASSERT_TRUE(f.d.divert(queryPacket(q)));
    struct Case {
        const char* name;
        std::string datagram;
    };
    auto otherName = answerFor(makeQuery(41, "evil.example.com"), "evil.example.com", "192.0.2.66");
    auto otherType =
        answerFor(makeQuery(41, "www.example.com", Tins::DNS::AAAA), "www.example.com", "192.0.2.66");
    auto otherId = answerFor(makeQuery(42, "www.example.com"), "www.example.com", "192.0.2.66");
    Tins::DNS noQuestion;
    noQuestion.id(41);
    noQuestion.type(Tins::DNS::RESPONSE);
    const std::vector<Case> cases = {
        {"another name", bytesOf(otherName)},
        {"another type", bytesOf(otherType)},
        {"another id", bytesOf(otherId)},
        {"no question", bytesOf(noQuestion)},
        {"garbage", std::string("\x00\x29\x81", 3)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(f.d.handleDnsReply(c.datagram)) << c.name;
        EXPECT_EQ(f.d.pendingCount(), 1u) << c.name;  // still waiting for the real one
    }
    auto real = answerFor(q, "www.example.com", "192.0.2.7");
    EXPECT_TRUE(f.d.handleDnsReply(bytesOf(real)));
    EXPECT_EQ(f.d.pendingCount(), 0u);
    EXPECT_FALSE(f.d.handleDnsReply(bytesOf(real)));  // once only
}

TEST(DnsDivert, SameIdTwiceKeepsTheFirstQuery) {
    Fixture f;
    const auto first = makeQuery(51, "one.example.com");
    const auto second = makeQuery(51, "two.example.com");
    ASSERT_TRUE(f.d.divert(queryPacket(first)));
    ASSERT_TRUE(f.d.divert(queryPacket(second)));  // sent, but the first stays pending
    EXPECT_EQ(f.d.pendingCount(), 1u);
    EXPECT_FALSE(f.d.handleDnsReply(bytesOf(answerFor(second, "two.example.com", "192.0.2.2"))));
    auto rebuilt = f.d.handleDnsReply(bytesOf(answerFor(first, "one.example.com", "192.0.2.1")));
    ASSERT_TRUE(rebuilt);
    Tins::IP ip(reinterpret_cast<const uint8_t*>(rebuilt->data()), uint32_t(rebuilt->size()));
    auto dns = ip.rfind_pdu<Tins::RawPDU>().to<Tins::DNS>();
    ASSERT_EQ(dns.queries().size(), 1u);
    EXPECT_EQ(dns.queries()[0].dname(), "one.example.com");
}

// The rebuilt reply read by dnspython (Debian's python3-dnspython, hence the
// system interpreter), with the IPv4 and UDP headers checked
// by hand (addresses and ports swapped, lengths and checksums sound).
const char* kDecoder = R"PY(
import sys, struct, socket, dns.message, dns.flags
data = bytes.fromhex(sys.stdin.read().strip())
def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b)//2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff
ihl = (data[0] & 15) * 4
assert data[0] >> 4 == 4
total = struct.unpack('!H', data[2:4])[0]
assert total == len(data), (total, len(data))
assert csum(data[:ihl]) == 0, 'ip checksum'
assert data[9] == 17
src, dst = socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20])
udp = data[ihl:]
sport, dport, ulen, uck = struct.unpack('!HHHH', udp[:8])
assert ulen == len(udp)
pseudo = data[12:20] + b'\0\x11' + struct.pack('!H', ulen)
assert uck == 0 or csum(pseudo + udp) == 0, 'udp checksum'
m = dns.message.from_wire(udp[8:])
print(src, sport, '->', dst, dport)
print('id', m.id, dns.flags.to_text(m.flags))
for q in m.question: print('Q', q.to_text())
for a in m.answer: print('A', a.to_text())
print('authority', len(m.authority))
)PY";

TEST(DnsDivert, RebuiltReplyReadByAnOutsideDecoder) {
    Fixture f;
    const auto q = makeQuery(0x1234, "www.example.com");
    ASSERT_TRUE(f.d.divert(queryPacket(q)));
    auto reply = answerFor(q, "www.example.com", "192.0.2.7");
    reply.add_answer(
        Tins::DNS::resource("web.example.com", "192.0.2.8", Tins::DNS::A, Tins::DNS::INTERNET, 60));
    auto rebuilt = f.d.handleDnsReply(bytesOf(reply));
    ASSERT_TRUE(rebuilt);
    auto run =
        testing::support::runProgram({"/usr/bin/python3", "-c", kDecoder}, testing::support::toHex(*rebuilt));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "8.8.4.4 53 -> 10.128.225.118 40000\n"
              "id 4660 QR RD RA\n"
              "Q www.example.com. IN A\n"
              "A www.example.com. 300 IN A 192.0.2.7\n"
              "A web.example.com. 60 IN A 192.0.2.8\n"
              "authority 0\n");
}

}  // namespace
}  // namespace qor::udpcomm
