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
#include <functional>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "testing/support/support.h"
#include "transport/base/settings.h"
#include "transport/dnsdivert/dns_diversion.h"
#include "transport/dnsdivert/dns_wire.h"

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
    uint16_t id;
    uint16_t port;
};

// The same DNS message under another id.
Tins::DNS withId(Tins::DNS dns, uint16_t id) {
    dns.id(id);
    return dns;
}

struct Fixture {
    testing::ManualClock clock;
    DnsDiversion d{&clock};
    std::vector<Sent> sent;
    bool sendOk = true;
    int refuseFirst = 0;  // sends refused before sendOk applies (a taken port)
    // A fixed-seed source, so a run is repeatable; tests may replace it.
    std::mt19937 gen{20261215};
    std::function<uint32_t()> random = [this] { return uint32_t(gen()); };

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
        c.random = [this] { return random(); };
        d.configure(c, [this](const DnsUpstreamQuery& q) {
            sent.push_back({q.message, q.serverAddr, q.id, q.sourcePort});
            if (refuseFirst > 0) return --refuseFirst, false;
            return sendOk;
        });
    }
    // The id the server saw for the n-th query sent.
    uint16_t upstreamId(size_t n = 0) const { return sent.at(n).id; }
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
        // The DNS message goes out as it was but for its id, to the configured server.
        Tins::IP ip(reinterpret_cast<const uint8_t*>(c.packet.data()), uint32_t(c.packet.size()));
        auto raw = ip.rfind_pdu<Tins::RawPDU>().payload();
        raw[0] = uint8_t(f.upstreamId() >> 8);
        raw[1] = uint8_t(f.upstreamId());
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
    auto reply = answerFor(withId(q, f.upstreamId()), "www.example.com", "192.0.2.7");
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
    ASSERT_TRUE(f.d.divert(queryPacket(makeQuery(41, "www.example.com"))));
    const uint16_t id = f.upstreamId();
    const auto q = makeQuery(id, "www.example.com");
    struct Case {
        const char* name;
        std::string datagram;
    };
    auto otherName = answerFor(makeQuery(id, "evil.example.com"), "evil.example.com", "192.0.2.66");
    auto otherType =
        answerFor(makeQuery(id, "www.example.com", Tins::DNS::AAAA), "www.example.com", "192.0.2.66");
    auto otherId = answerFor(makeQuery(uint16_t(id + 1), "www.example.com"), "www.example.com", "192.0.2.66");
    // The tunnel side's own id is no key upstream.
    auto clientId = answerFor(makeQuery(41, "www.example.com"), "www.example.com", "192.0.2.66");
    Tins::DNS noQuestion;
    noQuestion.id(id);
    noQuestion.type(Tins::DNS::RESPONSE);
    const std::vector<Case> cases = {
        {"another name", bytesOf(otherName)},
        {"another type", bytesOf(otherType)},
        {"another id", bytesOf(otherId)},
        {"the tunnel side's id", bytesOf(clientId)},
        {"no question", bytesOf(noQuestion)},
        {"garbage", std::string("\x00\x29\x81", 3)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(f.d.handleDnsReply(c.datagram)) << c.name;
        EXPECT_EQ(f.d.pendingCount(), 1u) << c.name;  // still waiting for the real one
    }
    auto real = answerFor(q, "www.example.com", "192.0.2.7");
    // The right answer on another query's socket is not taken either.
    EXPECT_FALSE(f.d.handleDnsReply(bytesOf(real), uint16_t(id + 1)));
    EXPECT_TRUE(f.d.handleDnsReply(bytesOf(real), id));
    EXPECT_EQ(f.d.pendingCount(), 0u);
    EXPECT_FALSE(f.d.handleDnsReply(bytesOf(real)));  // once only
}

TEST(DnsDivert, SameClientIdTwiceGetsTwoUpstreamIds) {
    Fixture f;
    const auto first = makeQuery(51, "one.example.com");
    const auto second = makeQuery(51, "two.example.com");
    ASSERT_TRUE(f.d.divert(queryPacket(first)));
    ASSERT_TRUE(f.d.divert(queryPacket(second)));
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_NE(f.upstreamId(0), f.upstreamId(1));
    EXPECT_EQ(f.d.pendingCount(), 2u);
    // Each reply rebuilds its own query, under the tunnel side's id.
    for (auto [n, q, addr] :
         {std::tuple{size_t(1), second, "192.0.2.2"}, std::tuple{size_t(0), first, "192.0.2.1"}}) {
        const std::string name = q.queries()[0].dname();
        auto rebuilt = f.d.handleDnsReply(bytesOf(answerFor(withId(q, f.upstreamId(n)), name, addr)));
        ASSERT_TRUE(rebuilt) << name;
        Tins::IP ip(reinterpret_cast<const uint8_t*>(rebuilt->data()), uint32_t(rebuilt->size()));
        auto dns = ip.rfind_pdu<Tins::RawPDU>().to<Tins::DNS>();
        EXPECT_EQ(dns.id(), 51);
        ASSERT_EQ(dns.queries().size(), 1u);
        EXPECT_EQ(dns.queries()[0].dname(), name);
        ASSERT_EQ(dns.answers().size(), 1u);
        EXPECT_EQ(dns.answers()[0].data(), addr);
    }
    EXPECT_EQ(f.d.pendingCount(), 0u);
}

TEST(DnsDivert, UpstreamIdAndSourcePortAreDrawnPerQuery) {
    Fixture f;
    const std::string packet = queryPacket(makeQuery(0x5151, "www.example.com"));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(f.d.divert(packet));
    std::set<uint16_t> ids, ports;
    for (const auto& s : f.sent) {
        ids.insert(s.id);
        ports.insert(s.port);
        EXPECT_GE(s.port, 1024) << "no privileged source port";
        EXPECT_EQ(
            Tins::DNS(reinterpret_cast<const uint8_t*>(s.message.data()), uint32_t(s.message.size())).id(),
            s.id);
    }
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(ports.size(), 8u);
    EXPECT_EQ(ids.count(0x5151), 0u);

    // A port the sender cannot bind is replaced by another draw.
    Fixture busy;
    busy.refuseFirst = 1;
    EXPECT_TRUE(busy.d.divert(packet));
    ASSERT_EQ(busy.sent.size(), 2u);
    EXPECT_EQ(busy.sent[0].id, busy.sent[1].id);
    EXPECT_NE(busy.sent[0].port, busy.sent[1].port);

    // A source that keeps drawing taken ids leaves the query to the tunnel.
    Fixture stuck;
    stuck.random = [] { return 0x00070007u; };
    ASSERT_TRUE(stuck.d.divert(packet));
    EXPECT_FALSE(stuck.d.divert(packet));
    EXPECT_EQ(stuck.d.pendingCount(), 1u);
}

TEST(DnsDivert, QueriesInFlightAreBounded) {
    Fixture f;
    const std::string packet = queryPacket(makeQuery(0x6161, "www.example.com"));
    for (size_t i = 0; i < DnsDiversion::kMaxPending; ++i)
        ASSERT_TRUE(f.d.divert(packet)) << i;
    EXPECT_FALSE(f.d.divert(packet));  // through the tunnel
    f.clock.advance(10s);
    f.d.expirePendingDnsQueries();
    EXPECT_TRUE(f.d.divert(packet));
}

// DNS messages written byte by byte.
std::string be16s(uint16_t v) {
    return {char(v >> 8), char(v)};
}
std::string dnsHeader(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
                      uint16_t ar = 0) {
    return be16s(id) + be16s(flags) + be16s(qd) + be16s(an) + be16s(ns) + be16s(ar);
}
std::string wireName(const std::vector<std::string>& labels) {
    std::string w;
    for (const auto& l : labels)
        w += char(l.size()) + l;
    return w + '\0';
}
std::string pointerTo(size_t offset) {
    return be16s(uint16_t(0xC000 | offset));
}
// type A, class IN after a question name; type, class, TTL 300 and the data
// after a record name.
const std::string kTypeAClassIn = be16s(1) + be16s(1);
std::string recordTail(uint16_t type, const std::string& data) {
    return be16s(type) + be16s(1) + std::string("\0\0\x01\x2c", 4) + be16s(uint16_t(data.size())) + data;
}
const std::string kWww = wireName({"www", "example", "com"});  // at offset 12 after the header

// The tunnel side's query carrying a DNS message given as bytes.
std::string rawQueryPacket(const std::string& message) {
    return bytesOf(Tins::IP("8.8.4.4", "10.128.225.118") / Tins::UDP(53, 40000) /
                   Tins::RawPDU(std::vector<uint8_t>(message.begin(), message.end())));
}

TEST(DnsDivert, NamesThatLoopOrOverrunAreRefusedOnBothPaths) {
    // Each would spin the parser for ever or read past the message; none may
    // be diverted or taken, and the test ends (a loop is a time-out).
    std::string longName;
    for (int i = 0; i < 5; ++i)
        longName += char(63) + std::string(63, 'a');
    longName += '\0';
    std::string chain;  // answers whose names point one record back each
    const size_t questionEnd = 12 + kWww.size() + 4;
    for (size_t i = 0, at = questionEnd; i < 40; ++i) {
        chain += pointerTo(i == 0 ? 12 : at - 16) + recordTail(1, std::string("\xc0\x00\x02\x01", 4));
        at += 16;
    }
    struct Case {
        const char* name;
        std::string questions;  // after a header that counts qd questions
        uint16_t qd;
        std::string answers;  // only for the reply path
        uint16_t an;
    };
    const std::vector<Case> queryCases = {
        {"question name pointing at itself", pointerTo(12) + kTypeAClassIn, 1, "", 0},
        {"label, then back to its own start", std::string("\x03www", 4) + pointerTo(12) + kTypeAClassIn, 1,
         "", 0},
        {"two names pointing at each other", pointerTo(18) + kTypeAClassIn + pointerTo(12) + kTypeAClassIn, 2,
         "", 0},
        {"forward pointer", pointerTo(18) + kTypeAClassIn + kWww + kTypeAClassIn, 2, "", 0},
        {"pointer into the header", pointerTo(2) + kTypeAClassIn, 1, "", 0},
        {"reserved label type", std::string("\x43www", 4) + '\0' + kTypeAClassIn, 1, "", 0},
        {"name over 255 bytes", longName + kTypeAClassIn, 1, "", 0},
        {"label beyond the message", std::string("\x20www", 4), 1, "", 0},
        {"question cut short", kWww + be16s(1), 1, "", 0},
        {"more questions than present", kWww + kTypeAClassIn, 2, "", 0},
    };
    for (const auto& c : queryCases) {
        Fixture f;
        EXPECT_FALSE(f.d.divert(rawQueryPacket(dnsHeader(7, 0x0100, c.qd, 0) + c.questions))) << c.name;
        EXPECT_TRUE(f.sent.empty()) << c.name;
        EXPECT_EQ(f.d.pendingCount(), 0u) << c.name;
    }
    // A sound query made the same way is diverted.
    {
        Fixture f;
        EXPECT_TRUE(f.d.divert(rawQueryPacket(dnsHeader(7, 0x0100, 1, 0) + kWww + kTypeAClassIn)));
    }

    const std::string question = kWww + kTypeAClassIn;
    const size_t firstAnswer = 12 + question.size();
    std::vector<Case> replyCases;
    for (const auto& c : queryCases)
        replyCases.push_back({c.name, c.questions, c.qd, "", 0});
    replyCases.push_back({"answer name pointing at itself", question, 1,
                          pointerTo(firstAnswer) + recordTail(1, std::string("\xc0\x00\x02\x01", 4)), 1});
    replyCases.push_back({"CNAME data pointing at itself", question, 1,
                          pointerTo(12) + recordTail(5, pointerTo(firstAnswer + 12)), 1});
    replyCases.push_back({"MX data pointing forward", question, 1,
                          pointerTo(12) + recordTail(15, be16s(10) + pointerTo(firstAnswer + 40)), 1});
    replyCases.push_back({"data longer than the message", question, 1,
                          (pointerTo(12) + recordTail(1, std::string("\xc0\x00\x02\x01", 4))).substr(0, 14),
                          1});
    replyCases.push_back({"40 jumps to one name", question, 1, chain, 40});
    for (const auto& c : replyCases) {
        Fixture f;
        ASSERT_TRUE(f.d.divert(queryPacket(makeQuery(9, "www.example.com"))));
        const std::string reply = dnsHeader(f.upstreamId(), 0x8180, c.qd, c.an) + c.questions + c.answers;
        EXPECT_FALSE(f.d.handleDnsReply(reply)) << c.name;
        EXPECT_EQ(f.d.pendingCount(), 1u) << c.name;
    }
    // Sound compression is taken: answers pointing back at the question, a
    // CNAME whose data ends in a pointer, and a chain of 20 jumps.
    struct Good {
        const char* name;
        std::string answers;
        uint16_t an;
        size_t expected;
    };
    std::string chain20 = chain.substr(0, 20 * 16);
    const std::vector<Good> good = {
        {"answer named by a pointer", pointerTo(12) + recordTail(1, std::string("\xc0\x00\x02\x07", 4)), 1,
         1},
        {"CNAME then A",
         pointerTo(12) + recordTail(5, std::string("\x03web", 4) + pointerTo(16)) +
             pointerTo(firstAnswer + 12) + recordTail(1, std::string("\xc0\x00\x02\x08", 4)),
         2, 2},
        {"20 jumps", chain20, 20, 20},
    };
    for (const auto& g : good) {
        Fixture f;
        ASSERT_TRUE(f.d.divert(queryPacket(makeQuery(9, "www.example.com"))));
        auto rebuilt = f.d.handleDnsReply(dnsHeader(f.upstreamId(), 0x8180, 1, g.an) + question + g.answers);
        ASSERT_TRUE(rebuilt) << g.name;
        Tins::IP ip(reinterpret_cast<const uint8_t*>(rebuilt->data()), uint32_t(rebuilt->size()));
        EXPECT_EQ(ip.rfind_pdu<Tins::RawPDU>().to<Tins::DNS>().answers().size(), g.expected) << g.name;
    }
}

// Names inside record data start after the fields the layout puts before
// them (MX: a 16-bit preference; SRV: priority, weight and port), and the
// label types 0x40 and 0x80 are refused by the walk itself: each reserved
// label below is followed by as many bytes as its value would count, so
// read as a length it would fit.
TEST(DnsDivert, RecordDataNamesAreWalkedFromWhereTheyStart) {
    const std::string question = kWww + kTypeAClassIn;
    const size_t data = 12 + question.size() + 12;  // after the answer's pointer, type, class, TTL, length
    auto reserved = [](uint8_t type) {
        return std::string(1, char(type)) + std::string(size_t(type), 'a') + '\0';
    };
    const std::string mxToItself = be16s(10) + pointerTo(data + 2);
    ASSERT_EQ(mxToItself, std::string("\x00\x0a\xc0\x2f", 4));
    struct Case {
        const char* name;
        std::string answer;
        bool sound;
    };
    const std::vector<Case> cases = {
        {"MX exchange pointing at itself", pointerTo(12) + recordTail(15, mxToItself), false},
        {"MX exchange pointing at the question", pointerTo(12) + recordTail(15, be16s(10) + pointerTo(12)),
         true},
        {"MX exchange with a 0x40 label", pointerTo(12) + recordTail(15, be16s(10) + reserved(0x40)), false},
        {"MX exchange with a 0x80 label", pointerTo(12) + recordTail(15, be16s(10) + reserved(0x80)), false},
        {"SRV target pointing at itself",
         pointerTo(12) + recordTail(33, be16s(0) + be16s(0) + be16s(80) + pointerTo(data + 6)), false},
        {"SRV target pointing at the question",
         pointerTo(12) + recordTail(33, be16s(0) + be16s(0) + be16s(80) + pointerTo(12)), true},
        {"answer name with a 0x40 label", reserved(0x40) + recordTail(1, std::string("\xc0\x00\x02\x01", 4)),
         false},
        {"answer name with a 0x80 label", reserved(0x80) + recordTail(1, std::string("\xc0\x00\x02\x01", 4)),
         false},
        // An address is 4 (A) or 16 (AAAA) bytes; other lengths are refused
        // before the parser reads them as a name.
        {"A data of 49 bytes", pointerTo(12) + recordTail(1, pointerTo(0) + std::string(47, '\x80')), false},
        {"A data of 3 bytes", pointerTo(12) + recordTail(1, std::string("\xc0\x00\x02", 3)), false},
        {"AAAA data of 49 bytes", pointerTo(12) + recordTail(28, pointerTo(0) + std::string(47, '\x80')),
         false},
        {"AAAA data of 16 bytes",
         pointerTo(12) + recordTail(28, std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0')), true},
    };
    for (const auto& c : cases) {
        const std::string m = dnsHeader(1, 0x8180, 1, 1) + question + c.answer;
        EXPECT_EQ(dnsMessageIsSound(reinterpret_cast<const uint8_t*>(m.data()), m.size()), c.sound) << c.name;
    }
    // In a reply to a diverted query the self-pointing exchange, and an
    // address of 49 bytes (which spun the parser for good), are dropped.
    for (size_t i : {size_t(0), size_t(8)}) {
        Fixture f;
        ASSERT_TRUE(f.d.divert(queryPacket(makeQuery(9, "www.example.com"))));
        EXPECT_FALSE(f.d.handleDnsReply(dnsHeader(f.upstreamId(), 0x8180, 1, 1) + question + cases[i].answer))
            << cases[i].name;
        EXPECT_EQ(f.d.pendingCount(), 1u);
    }
}

// Reads the rebuilt packet's length fields and DNS header with dnspython.
const char* kSizeDecoder = R"PY(
import sys, struct, dns.message, dns.flags
data = bytes.fromhex(sys.stdin.read().strip())
ihl = (data[0] & 15) * 4
total = struct.unpack('!H', data[2:4])[0]
ulen = struct.unpack('!H', data[ihl + 4:ihl + 6])[0]
m = dns.message.from_wire(data[ihl + 8:])
print(len(data), total, ulen + ihl, dns.flags.to_text(m.flags), sum(len(r) for r in m.answer))
)PY";

TEST(DnsDivert, RebuiltReplyNeverOutgrowsOneIpv4Packet) {
    // A question name of 190 bytes; every answer names it by a 2-byte
    // pointer, so 3,500 answers make a 56 KB reply whose names, written out,
    // would need some 700 KB.
    const std::vector<std::string> labels = {std::string(60, 'x'), std::string(60, 'y'), std::string(50, 'z'),
                                             "divert", "test"};
    std::string dotted;
    for (const auto& l : labels)
        dotted += (dotted.empty() ? "" : ".") + l;
    const std::string qname = wireName(labels);
    ASSERT_EQ(qname.size(), 60u + 60 + 50 + 6 + 4 + 5 + 1);
    struct Case {
        const char* name;
        size_t answers;
        bool truncated;
    };
    // IPv4 header 20, UDP header 8, DNS header 12, the question (name + 4),
    // then per answer its name written out, type, class, TTL, length (10)
    // and 4 address bytes.
    const size_t fixed = 20 + 8 + 12 + qname.size() + 4;
    const size_t perAnswer = qname.size() + 10 + 4;
    const size_t fits = (65535 - fixed) / perAnswer;
    const std::vector<Case> cases = {
        {"all fit", 10, false},
        {"exactly full", fits, false},
        {"one too many", fits + 1, true},
        {"56 KB of answers", 3500, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.d.divert(queryPacket(makeQuery(0x4242, dotted))));
        std::string reply = dnsHeader(f.upstreamId(), 0x8180, 1, uint16_t(c.answers)) + qname + kTypeAClassIn;
        for (size_t i = 0; i < c.answers; ++i)
            reply += pointerTo(12) + recordTail(1, std::string{char(198), char(51), char(i >> 8), char(i)});
        auto rebuilt = f.d.handleDnsReply(reply);
        ASSERT_TRUE(rebuilt) << c.name;
        const size_t kept = c.truncated ? fits : c.answers;
        EXPECT_EQ(rebuilt->size(), fixed + kept * perAnswer) << c.name;
        auto run = testing::support::runProgram({"/usr/bin/python3", "-c", kSizeDecoder},
                                                testing::support::toHex(*rebuilt));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string size = std::to_string(rebuilt->size());
        EXPECT_EQ(run.out, size + " " + size + " " + size + (c.truncated ? " QR TC RD RA " : " QR RD RA ") +
                               std::to_string(kept) + "\n")
            << c.name;
    }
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
    auto reply = answerFor(withId(q, f.upstreamId()), "www.example.com", "192.0.2.7");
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

// Questions are read off the wire with their raw type and class: a peer may
// send any 16-bit value (types 255 and 65535 here), and the second name is a
// pointer back to the first (RFC 1035 4.1.4).
TEST(DnsDivert, QuestionsAreReadWithAnyTypeAndClass) {
    const std::vector<uint8_t> msg = {
        0x12, 0x34, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,     // header, 2 questions
        3,    'W',  'w',  'w',  7,    'E',  'x',  'a',  'm',  'p',  'l',  'e',  0,  // "Www.Example"
        0x00, 0xFF, 0x00, 0x01,                                                     // type 255, class 1
        0xC0, 0x0C,                                                                 // pointer to offset 12
        0xFF, 0xFF, 0x00, 0xFF,                                                     // type 65535, class 255
    };
    const auto q = dnsQuestions(msg.data(), msg.size());
    ASSERT_TRUE(q);
    ASSERT_EQ(q->size(), 2u);
    EXPECT_EQ((*q)[0], (DnsQuestion{"www.example", 255, 1}));
    EXPECT_EQ((*q)[1], (DnsQuestion{"www.example", 65535, 255}));

    // A name pointing to itself is no question at all.
    std::vector<uint8_t> loop(msg.begin(), msg.begin() + 12);
    loop[5] = 1;
    loop.insert(loop.end(), {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01});
    EXPECT_FALSE(dnsQuestions(loop.data(), loop.size()));
}

}  // namespace
}  // namespace qor::udpcomm
