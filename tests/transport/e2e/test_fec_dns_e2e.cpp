// The session's FEC channels and DNS diversion end to end over loopback: the
// test access server's FEC peer echoes through the fault lines, and a
// loopback socket plays the DNS server of the diversion.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <tins/dns.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "protos/proto_io.h"
#include "testing/accessserver/access_server.h"
#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/loopback_sessions.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

namespace qor::testsrv {
namespace {

namespace uc = qor::udpcomm;
using namespace std::chrono_literals;

class StagesE2E : public LoopbackSessionTest {
protected:
    void start(ServerConfig cfg) {
        cfg.hooks.echoChannelData = true;
        ASSERT_NO_FATAL_FAILURE(startServer(cfg));
        uc::UdpSessionOptions opts;
        opts.deviceId = "e2e-stages";
        session_ = startedSession(opts);
        ASSERT_TRUE(session_);
        session_->setChannelHandler(collector_);
    }

    std::shared_ptr<uc::UdpClientSession> session_;
    std::shared_ptr<qor::testing::ChannelRecorder> collector_ =
        std::make_shared<qor::testing::ChannelRecorder>();
};

TEST_F(StagesE2E, FecEchoOnBothChannels) {
    start({});
    std::multiset<std::pair<std::uint8_t, std::string>> sent;
    std::vector<std::string> out;
    for (int i = 0; i < 120; ++i) {
        const std::uint8_t ch = i % 2 ? 81 : 65;
        std::string p = "\x45" + randomBytes(60 + 10 * (i % 100), 500 + unsigned(i));
        EXPECT_EQ(session_->sendChannelNetPacket(ch, p, out), 0x40000);
        sent.insert({ch, p});
        // Paced, so that no socket buffer overflows even on a slow (sanitizer) build.
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(collector_->waitFor(sent.size()));
    // Parity is never delivered: a packet echoed on channel 1 after the last
    // one comes back after everything the peer sent for them (one socket
    // each way, read in order).
    const std::string marker = "\x45" + randomBytes(40, 99);
    EXPECT_EQ(session_->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, marker, out), 0x40000);
    ASSERT_TRUE(collector_->waitUntil(
        [&](qor::testing::ChannelRecorder::ByChannel& by) { return !by[uc::CHANNEL_IP_PACKET].empty(); },
        std::chrono::seconds(5)));
    auto got = collector_->got();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), std::make_pair(std::uint8_t(uc::CHANNEL_IP_PACKET), marker));
    got.pop_back();
    const std::multiset<std::pair<std::uint8_t, std::string>> received(got.begin(), got.end());
    EXPECT_EQ(received, sent);
    EXPECT_EQ(server_->core().stats().fec.delivered, 120u);
}

// Both fault lines drop 10 % (a round trip loses 19 % without FEC) and
// reorder and duplicate some. The session runs a little over 3 s so that
// the peer's loss window closes and its feedback travels back.
TEST_F(StagesE2E, FecRepairsLossyLines) {
    ServerConfig cfg;
    cfg.seed = 7;
    cfg.inbound.dropRate = 0.10;
    cfg.inbound.reorderRate = 0.05;
    cfg.inbound.duplicateRate = 0.02;
    cfg.outbound = cfg.inbound;
    start(cfg);
    std::set<std::string> sent;
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + 3300ms;
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
        std::string p = "\x45" + std::to_string(i) + randomBytes(300, 900 + unsigned(i));
        session_->sendChannelNetPacket(uc::CHANNEL_FEC, p, out);
        sent.insert(p);
        std::this_thread::sleep_for(3ms);
    }
    collector_->waitFor(sent.size(), 500ms);
    auto got = collector_->got();
    std::set<std::string> distinct;
    for (auto& [ch, p] : got) {
        EXPECT_EQ(ch, uc::CHANNEL_FEC);
        EXPECT_TRUE(sent.count(p)) << "a delivered packet that was never sent";
        EXPECT_TRUE(distinct.insert(p).second) << "delivered twice";
    }
    // Without FEC about 81 % would come back; with (7, 3) groups each way
    // well above 90 %.
    EXPECT_GT(double(distinct.size()), 0.93 * double(sent.size()))
        << distinct.size() << " of " << sent.size();
    const auto st = server_->core().stats();
    EXPECT_GE(st.fec.feedbackOut, 1u);
}

// A loopback socket playing the DNS server: answers every query it reads
// with one A record, and first sends a spoofed copy from another port.
class DnsServer {
public:
    // extra: replies sent first from the server's own port (hostile ones).
    using Extra = std::function<std::vector<std::string>(const std::string& query)>;
    explicit DnsServer(Extra extra = {}) : extra_(std::move(extra)), fd_(open()), spoof_(open()) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~DnsServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::close(spoof_);
    }
    std::uint16_t port = 0;
    std::atomic<int> queries{0};
    // (source port, id) of every query read.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> seen() {
        std::lock_guard<std::mutex> l(mutex_);
        return seen_;
    }

private:
    static int open() {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
    void run() {
        const int most = 100 * qor::testing::support::timeFactor();  // at most 10 s (scaled)
        for (int rounds = 0; rounds < most && !stop_; ++rounds) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            ++queries;
            if (n >= 2) {
                std::lock_guard<std::mutex> l(mutex_);
                seen_.emplace_back(ntohs(from.sin_port),
                                   std::uint16_t(std::uint8_t(buf[0]) << 8 | std::uint8_t(buf[1])));
            }
            if (extra_)
                for (const auto& e : extra_(std::string(buf, std::size_t(n))))
                    ::sendto(fd_, e.data(), e.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            try {
                Tins::DNS q(reinterpret_cast<const std::uint8_t*>(buf), std::uint32_t(n));
                Tins::DNS r = q;
                r.type(Tins::DNS::RESPONSE);
                Tins::DNS spoofed = r;
                spoofed.add_answer(Tins::DNS::resource(q.queries()[0].dname(), "203.0.113.66", Tins::DNS::A,
                                                       Tins::DNS::INTERNET, 60));
                r.add_answer(Tins::DNS::resource(q.queries()[0].dname(), "192.0.2.53", Tins::DNS::A,
                                                 Tins::DNS::INTERNET, 60));
                auto sb = spoofed.serialize();
                ::sendto(spoof_, sb.data(), sb.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                auto rb = r.serialize();
                ::sendto(fd_, rb.data(), rb.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "DNS server could not read a query: " << e.what();
            }
        }
    }
    Extra extra_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> seen_;
    int fd_, spoof_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string queryPacket(std::uint16_t id, const std::string& name) {
    Tins::DNS d;
    d.id(id);
    d.recursion_desired(1);
    d.add_query(Tins::DNS::query(name, Tins::DNS::A, Tins::DNS::INTERNET));
    Tins::IP ip = Tins::IP("8.8.4.4", "10.128.225.118") / Tins::UDP(53, 42000) / Tins::RawPDU(d.serialize());
    auto v = ip.serialize();
    return std::string(v.begin(), v.end());
}

TEST_F(StagesE2E, DnsDiversionAnswersFromTheConfiguredServerOnly) {
    start({});
    DnsServer dns;
    uc::DnsDivertConfig cfg;
    cfg.divertConfig = "on";
    cfg.serverIp = "127.0.0.1";
    cfg.serverPort = dns.port;
    cfg.matchSuffix = ".divert.invalid";
    cfg.domains = {"example.com"};
    ASSERT_TRUE(session_->configureDnsDiversion(cfg));
    std::vector<std::string> out;
    const auto before = server_->core().stats().channelIn;
    // Diverted on channels 1, 65 and 81 alike.
    session_->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, queryPacket(1, "www.example.com"), out);
    session_->sendChannelNetPacket(uc::CHANNEL_FEC, queryPacket(2, "mail.example.com"), out);
    session_->sendChannelNetPacket(uc::CHANNEL_FEC2, queryPacket(3, "a.divert.invalid"), out);
    ASSERT_TRUE(collector_->waitFor(3));
    // The spoofed copies came first; a query's socket is closed once it is
    // answered, so once none is left nothing else can arrive.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return session_->dnsQuerySocketCount() == 0; }));
    auto got = collector_->got();
    ASSERT_EQ(got.size(), 3u);
    std::set<std::uint16_t> ids;
    for (auto& [ch, packet] : got) {
        EXPECT_EQ(ch, uc::CHANNEL_IP_PACKET);  // replies come back as tunnel packets
        Tins::IP ip(reinterpret_cast<const std::uint8_t*>(packet.data()), std::uint32_t(packet.size()));
        EXPECT_EQ(ip.src_addr().to_string(), "8.8.4.4");
        EXPECT_EQ(ip.rfind_pdu<Tins::UDP>().dport(), 42000);
        auto reply = ip.rfind_pdu<Tins::RawPDU>().to<Tins::DNS>();
        ids.insert(reply.id());
        ASSERT_EQ(reply.answers().size(), 1u);
        EXPECT_EQ(reply.answers()[0].data(), "192.0.2.53");
    }
    EXPECT_EQ(ids, (std::set<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(dns.queries.load(), 3);
    EXPECT_EQ(server_->core().stats().channelIn, before);  // none went through the tunnel

    // Another name goes through the tunnel (and is echoed back as sent).
    const std::string other = queryPacket(4, "www.example.org");
    session_->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, other, out);
    ASSERT_TRUE(collector_->waitFor(4));
    EXPECT_EQ(collector_->got()[3].second, other);
    EXPECT_EQ(dns.queries.load(), 3);
}

// The DNS server answers each query first with a reply whose answer names
// itself, then with 3,500 answers compressed into 56 KB, then soundly. The
// first must be refused without stalling anything, the second arrives as one
// IPv4 packet marked truncated, the third finds its query answered already.
TEST_F(StagesE2E, DnsDiversionSurvivesHostileRepliesWithFreshIdsAndPorts) {
    start({});
    DnsServer dns([](const std::string& q) -> std::vector<std::string> {
        auto be16 = [](std::uint16_t v) { return std::string{char(v >> 8), char(v)}; };
        const std::string question = q.substr(12);
        const std::string record = be16(1) + be16(1) + std::string("\0\0\0\x3c\0\x04\xc0\x00\x02\x35", 10);
        auto head = [&](std::uint16_t answers) {
            return q.substr(0, 2) + be16(0x8180) + be16(1) + be16(answers) + std::string(4, '\0');
        };
        const std::size_t firstAnswer = 12 + question.size();
        std::string loop = head(1) + question + be16(std::uint16_t(0xC000 | firstAnswer)) + record;
        std::string big = head(3500) + question;
        for (int i = 0; i < 3500; ++i)
            big += be16(0xC00C) + record;
        return {loop, big};
    });
    uc::DnsDivertConfig cfg;
    cfg.divertConfig = "on";
    cfg.serverIp = "127.0.0.1";
    cfg.serverPort = dns.port;
    cfg.domains = {"example.com"};
    std::uint32_t state = 99;
    cfg.random = [&state] { return state = state * 1664525u + 1013904223u; };
    ASSERT_TRUE(session_->configureDnsDiversion(cfg));
    std::vector<std::string> out;
    for (std::uint16_t id = 1; id <= 3; ++id)
        EXPECT_EQ(session_->sendChannelNetPacket(
                      uc::CHANNEL_IP_PACKET, queryPacket(id, "h" + std::to_string(id) + ".example.com"), out),
                  0x40000);
    ASSERT_TRUE(collector_->waitFor(3));
    // The sound replies must find nothing left to answer: once every query's
    // socket is closed none of them can arrive any more.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return session_->dnsQuerySocketCount() == 0; }));
    auto got = collector_->got();
    ASSERT_EQ(got.size(), 3u);
    std::set<std::uint16_t> ids;
    for (auto& [ch, packet] : got) {
        EXPECT_EQ(ch, uc::CHANNEL_IP_PACKET);
        ASSERT_LE(packet.size(), 65535u);
        // IPv4 total length and UDP length tell the truth.
        EXPECT_EQ(std::size_t(std::uint8_t(packet[2]) << 8 | std::uint8_t(packet[3])), packet.size());
        const std::size_t ihl = std::size_t(packet[0] & 15) * 4;
        EXPECT_EQ(std::size_t(std::uint8_t(packet[ihl + 4]) << 8 | std::uint8_t(packet[ihl + 5])),
                  packet.size() - ihl);
        Tins::IP ip(reinterpret_cast<const std::uint8_t*>(packet.data()), std::uint32_t(packet.size()));
        auto reply = ip.rfind_pdu<Tins::RawPDU>().to<Tins::DNS>();
        ids.insert(reply.id());
        EXPECT_TRUE(reply.truncated());
        EXPECT_GT(reply.answers_count(), 100u);
        EXPECT_LT(reply.answers_count(), 3500u);
    }
    EXPECT_EQ(ids, (std::set<std::uint16_t>{1, 2, 3}));
    // Upstream, every query had an id and a source port of its own.
    const auto seen = dns.seen();
    ASSERT_EQ(seen.size(), 3u);
    std::set<std::uint16_t> ports, upstreamIds;
    for (auto [port, id] : seen) {
        ports.insert(port);
        upstreamIds.insert(id);
    }
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(upstreamIds.size(), 3u);
    for (std::uint16_t id : {1, 2, 3})
        EXPECT_EQ(upstreamIds.count(id), 0u);
    EXPECT_EQ(session_->dnsQuerySocketCount(), 0u);
}

}  // namespace
}  // namespace qor::testsrv
