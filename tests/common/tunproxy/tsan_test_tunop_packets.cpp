// The tunnel object over a datagram socket pair standing in for the adapter,
// with recording route and filter backends: read and write results, the read
// thread, the connect/teardown call sequence and the failure paths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/road/dns_filter.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/kernel/kernel.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/packets/packets.h"
#include "testing/platformfakes/resolver.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"
#include "platform/tun/tun.h"
#include "support_logdir.h"
#include "testing/platformfakes/route_table.h"
#include "testing/platformfakes/filter_engine.h"

using namespace tunproxy;
namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kAdapterIndex = 42;

namespace pk = qor::testing::packets;

// How long a reader may take to end once stopped (a hang bound, scaled).
uint32_t readerBound() {
    return static_cast<uint32_t>(qor::testing::support::scaled(10s).count());
}

uint32_t net(const char* dotted) {
    return pk::ipv4Address(dotted);
}

// True when the TCP checksum of an IPv4 packet verifies.
bool tcpChecksumOk(const std::string& pkt) {
    return pk::transportChecksumOk(pk::bytesOf(pkt));
}

// 10.128.225.118:12345 -> dst:53, no UDP checksum.
std::string udpPacket(const char* dst, const std::string& payload) {
    return pk::textOf(pk::udp4Datagram("10.128.225.118", dst, 12345, 53, payload));
}

// 10.128.225.118:40000 -> 192.0.2.80:80, SYN with one MSS option.
std::string tcpSyn(uint16_t mss) {
    pk::Bytes p = pk::ipv4Packet(
        {.proto = 6, .src = "10.128.225.118", .dst = "192.0.2.80"},
        pk::tcpSegment({.srcPort = 40000,
                        .dstPort = 80,
                        .options = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}}));
    pk::setTransportChecksum(p);
    return pk::textOf(p);
}

uint16_t mssOf(const std::string& pkt) {
    auto* b = reinterpret_cast<const uint8_t*>(pkt.data());
    return static_cast<uint16_t>((b[42] << 8) | b[43]);
}

std::string ipv6Packet() {
    std::string p(48, '\0');
    p[0] = 0x60;
    p[5] = 8;
    p[6] = 17;
    p[7] = 64;
    return p;
}

// Packets the read thread delivered, for the plain-function callback.
std::mutex gSeenM;
std::vector<std::string> gSeen;
void collect(const std::string& packet) {
    std::lock_guard lock(gSeenM);
    gSeen.push_back(packet);
}
size_t seenCount() {
    std::lock_guard lock(gSeenM);
    return gSeen.size();
}

class TunOpTest : public ::testing::Test {
protected:
    void SetUp() override {
        routes = std::make_shared<qor::testing::RecordingRouteTable>();
        nl::setRouteTable(routes);
        filters = std::make_shared<qor::testing::RecordingFilterEngine>();
        df::setFilterEngine(filters);
        wfp_engine_close();
        qor::platform::resolvconf::reset();
        resolver = std::make_shared<qor::testing::RecordingResolver>();
        qor::platform::resolvconf::setBackend(resolver);
        {
            std::lock_guard lock(gSeenM);
            gSeen.clear();
        }
        TunOperation::instance().reset();
        op = TunOperation::instance();
        op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
        attach();
    }
    void TearDown() override {
        op->stop();
        EXPECT_TRUE(op->waitReadThread(readerBound()));
        op->close();
        op.reset();
        TunOperation::instance().reset();
        if (peer >= 0) ::close(peer);
        wfp_engine_close();
        nl::setRouteTable(nullptr);
        df::setFilterEngine(nullptr);
        debug_level_set(1);
    }

    void attach() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        if (peer >= 0) ::close(peer);
        peer = sv[1];
        ASSERT_TRUE(
            op->attachDevice(qor::platform::tun::Device::fromDescriptor(sv[0], "qortest0"), kAdapterIndex));
    }

    void toAdapter(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // The next datagram the engine wrote (waits up to 5 s, scaled; 0: only
    // what is there already); nullopt if none.
    std::optional<std::string> fromAdapter(int waitMs = 5000) {
        pollfd p{peer, POLLIN, 0};
        const auto bound = qor::testing::support::scaled(std::chrono::milliseconds(waitMs));
        if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
        std::string buf(70000, '\0');
        ssize_t n = recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    std::vector<qor::testing::RecordingRouteTable::Call> routeCalls(
        qor::testing::RecordingRouteTable::Call::Kind kind) const {
        std::vector<qor::testing::RecordingRouteTable::Call> out;
        for (auto& c : routes->calls())
            if (c.kind == kind) out.push_back(c);
        return out;
    }

    std::shared_ptr<qor::testing::RecordingRouteTable> routes;
    std::shared_ptr<qor::testing::RecordingFilterEngine> filters;
    std::shared_ptr<qor::testing::RecordingResolver> resolver;
    std::shared_ptr<TunOperation> op;
    int peer = -1;
    tunproxy::testing::LogDir log;
};

TEST_F(TunOpTest, ReadResults) {
    const std::string udp = udpPacket("192.0.2.1", "hello");
    const std::string syn1460 = tcpSyn(1460);
    const std::string syn1200 = tcpSyn(1200);
    struct Case {
        const char* what;
        std::string datagram;
        tun_read result;
        bool replaced;  // packet string replaced by what was read
        uint16_t mss;   // expected MSS of a SYN (0: not a SYN)
    };
    const Case cases[] = {
        {"IPv4 datagram", udp, tun_read::packet, true, 0},
        {"IPv6 is dropped", ipv6Packet(), tun_read::not_ipv4, false, 0},
        {"SYN with MSS 1460 is clamped to 1310", syn1460, tun_read::packet, true, 1310},
        {"SYN with MSS 1200 is left alone", syn1200, tun_read::packet, true, 1200},
        {"zero bytes deliver nothing", std::string(), tun_read::packet, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        toAdapter(c.datagram);
        std::string packet = "previous";
        std::string err = "stale";
        uint64_t before = op->bytesRead();
        EXPECT_EQ(op->readPacket(packet, err), c.result);
        EXPECT_EQ(err, "");
        if (!c.replaced) {
            EXPECT_EQ(packet, "previous");
            EXPECT_EQ(op->bytesRead(), before);
            continue;
        }
        ASSERT_EQ(packet.size(), c.datagram.size());
        EXPECT_EQ(op->bytesRead(), before + c.datagram.size());
        if (c.mss) {
            EXPECT_EQ(mssOf(packet), c.mss);
            EXPECT_TRUE(tcpChecksumOk(packet));
        } else {
            EXPECT_EQ(packet, c.datagram);
        }
    }

    // Two packets waiting: each call takes the next one, never the same again.
    toAdapter(udpPacket("192.0.2.1", "one"));
    toAdapter(udpPacket("192.0.2.1", "two"));
    std::string a, b, err;
    ASSERT_EQ(op->readPacket(a, err), tun_read::packet);
    ASSERT_EQ(op->readPacket(b, err), tun_read::packet);
    EXPECT_EQ(a.substr(28), "one");
    EXPECT_EQ(b.substr(28), "two");

    // Stopping: nothing is read and neither string is touched.
    op->stop();
    std::string packet = "keep", text = "keep";
    EXPECT_EQ(op->readPacket(packet, text), tun_read::nothing);
    EXPECT_EQ(packet, "keep");
    EXPECT_EQ(text, "keep");
}

TEST_F(TunOpTest, WriteResults) {
    const std::string udp = udpPacket("10.128.225.118", "reply");
    const std::string syn = tcpSyn(1460);
    struct Case {
        const char* what;
        std::string packet;
        const char* err;  // errText afterwards
        bool written;
        uint16_t mss;
    };
    const Case cases[] = {
        {"a packet reaches the adapter", udp, "keep", true, 0},
        {"empty packet", std::string(), "no data need to write to TUN device", false, 0},
        {"65536 bytes are refused quietly", std::string(65536, 'x'), "keep", false, 0},
        {"65535 bytes are the limit", udpPacket("10.128.225.118", std::string(65535 - 28, 'y')), "keep", true,
         0},
        {"SYN is clamped on the way in", syn, "keep", true, 1310},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err = "keep";
        uint64_t before = op->bytesWritten();
        EXPECT_FALSE(op->writePacket(c.packet, err));
        EXPECT_EQ(err, c.err);
        auto got = fromAdapter(c.written ? 5000 : 0);
        ASSERT_EQ(got.has_value(), c.written);
        if (!c.written) {
            EXPECT_EQ(op->bytesWritten(), before);
            continue;
        }
        EXPECT_EQ(op->bytesWritten(), before + c.packet.size());
        ASSERT_EQ(got->size(), c.packet.size());
        if (c.mss) {
            EXPECT_EQ(mssOf(*got), c.mss);
            EXPECT_TRUE(tcpChecksumOk(*got));
            EXPECT_EQ(mssOf(c.packet), 1460);  // the caller's bytes stay as they were
        } else {
            EXPECT_EQ(*got, c.packet);
        }
    }

    op->stop();
    std::string err = "keep";
    EXPECT_FALSE(op->writePacket(udp, err));
    EXPECT_EQ(err, "keep");
    EXPECT_FALSE(fromAdapter(0));
}

TEST_F(TunOpTest, StopEndsAWriteThatWaitsForTheDevice) {
    // The adapter's peer never reads: once its queue is full, a write waits
    // for the one before it. The wait's limit is far beyond the test's
    // bound, so only stop() can end it in time.
    tun_write_wait_limit_set(static_cast<uint32_t>(qor::testing::support::scaled(30s).count()));
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        writerTid = qor::testing::support::currentTid();
        const std::string packet = udpPacket("10.128.225.118", std::string(1000, 'w'));
        std::string err;
        for (int i = 0; i < 100000 && !op->stopping(); ++i)
            op->writePacket(packet, err);
        writerDone = true;
    });
    // The writer waits on the write's event, a condition variable.
    const bool waiting = qor::testing::support::eventually(
        [&] { return writerTid != 0 && qor::testing::support::waitsOnCondition(writerTid); });
    ASSERT_TRUE(waiting) << "the writer never came to wait for the device";

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        op->stop();
        stopped = true;
    });
    EXPECT_TRUE(qor::testing::support::eventually([&] { return stopped.load(); }, 10s))
        << "stop() waited for the writer";
    EXPECT_TRUE(qor::testing::support::eventually([&] { return writerDone.load(); }, 10s))
        << "the waiting write did not end at stop()";
    stopper.join();
    writer.join();
    tun_write_wait_limit_set(2000);
}

TEST_F(TunOpTest, ReadThreadDeliversPacketsAndSkipsEmptyReads) {
    op->startReadThread(collect);
    // Sent after the thread is waiting, so the queued path carries them.
    toAdapter(std::string());
    toAdapter(ipv6Packet());
    const std::string udp = udpPacket("192.0.2.7", "through the thread");
    toAdapter(udp);
    qor::testing::support::eventually([] { return seenCount() >= 1; }, 5s);
    ASSERT_EQ(seenCount(), 1u);
    {
        std::lock_guard lock(gSeenM);
        EXPECT_EQ(gSeen[0], udp);
    }
    // After a packet the reader reads again at once and finds the device
    // empty: it must go back to waiting, not miss what comes next. Then a
    // burst: every packet, in order.
    std::vector<std::string> later;
    for (int i = 0; i < 20; ++i) {
        later.push_back(udpPacket("192.0.2.7", "later " + std::to_string(i)));
        toAdapter(later.back());
    }
    qor::testing::support::eventually([] { return seenCount() >= 21; }, 5s);
    ASSERT_EQ(seenCount(), 21u);
    {
        std::lock_guard lock(gSeenM);
        EXPECT_EQ(std::vector<std::string>(gSeen.begin() + 1, gSeen.end()), later);
    }
    op->stop();
    EXPECT_TRUE(op->waitReadThread(readerBound()));
    EXPECT_EQ(seenCount(), 21u);
}

TEST_F(TunOpTest, StopRightAfterStartIsNeverLost) {
    // A stop that comes before the thread has run must still end it.
    for (int round = 0; round < 50; ++round) {
        op->startReadThread(collect);
        op->stop();
        ASSERT_TRUE(op->waitReadThread(readerBound())) << "round " << round;
    }
    // And a thread started after a stop runs (the flag is cleared at start).
    op->startReadThread(collect);
    EXPECT_FALSE(op->stopping());
    toAdapter(udpPacket("192.0.2.9", "x"));
    qor::testing::support::eventually([] { return seenCount() >= 1; }, 5s);
    EXPECT_EQ(seenCount(), 1u);
}

TEST_F(TunOpTest, ReadProcedureOnTheCallersOwnThread) {
    // A tunnel stopped before, then opened again: the procedure reads.
    op->stop();
    op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    attach();
    EXPECT_FALSE(op->stopping());
    qor::platform::kernel::Thread reader([] { EXPECT_EQ(TunOperation::readThread(collect), 0u); });
    toAdapter(udpPacket("192.0.2.3", "own thread"));
    qor::testing::support::eventually([] { return seenCount() >= 1; }, 5s);
    EXPECT_EQ(seenCount(), 1u);
    op->stop();
    EXPECT_TRUE(reader.join(readerBound()));
}

TEST_F(TunOpTest, PersistentReadErrorsBackOffAndStopStillEnds) {
    TunOperation::setReadBackoffLimit(50);
    debug_level_set(LOG_VERBOSITY_MAX);
    // A device whose every read fails at once: the write end of a pipe.
    op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ::close(fds[0]);
    ASSERT_TRUE(
        op->attachDevice(qor::platform::tun::Device::fromDescriptor(fds[1], "qortest1"), kAdapterIndex));
    op->startReadThread(collect);
    // The window starts once the reader runs (a slow start is no back-off),
    // and in it a spinning reader would fail thousands of times.
    ASSERT_TRUE(qor::testing::support::eventually(
        [&] { return log.read().find("TAP Read error") != std::string::npos; }, 5s));
    std::this_thread::sleep_for(300ms);
    op->stop();
    EXPECT_TRUE(op->waitReadThread(readerBound()));
    EXPECT_EQ(seenCount(), 0u);
    std::string text = log.read();
    size_t n = 0;
    for (size_t at = text.find("TAP Read error"); at != std::string::npos;
         at = text.find("TAP Read error", at + 1))
        ++n;
    EXPECT_GE(n, 1u);
    EXPECT_LT(n, 100u);
    TunOperation::setReadBackoffLimit(1000);
}

TEST_F(TunOpTest, ConnectAndTeardownCallSequence) {
    debug_level_set(LOG_VERBOSITY_MAX);
    EXPECT_TRUE(op->setupRoutes());
    // The recording table has no default route, so no gateway is known: the
    // access server's bypass route is refused instead of going to interface 0.
    unsigned gw = 1, gwIndex = 1;
    op->getDefaultGateway(gw, gwIndex);
    EXPECT_EQ(gw, 0u);
    EXPECT_EQ(op->addBypassRouteViaDefaultGateway("198.51.100.7"), 1168);

    auto creates = routeCalls(qor::testing::RecordingRouteTable::Call::Create);
    ASSERT_EQ(creates.size(), 3u);
    const struct {
        const char* dest;
        const char* mask;
        uint32_t hop;
        uint32_t index;
    } expected[] = {
        {"0.0.0.0", "128.0.0.0", net("10.128.225.117"), kAdapterIndex},
        {"128.0.0.0", "128.0.0.0", net("10.128.225.117"), kAdapterIndex},
        {"8.8.8.8", "255.255.255.255", net("10.128.225.117"), kAdapterIndex},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].dest);
        EXPECT_EQ(creates[i].row.dest, net(expected[i].dest));
        EXPECT_EQ(creates[i].row.mask, net(expected[i].mask));
        EXPECT_EQ(creates[i].row.nextHop, expected[i].hop);
        EXPECT_EQ(creates[i].row.ifIndex, expected[i].index);
        EXPECT_EQ(creates[i].row.metric1, 1u);
        EXPECT_EQ(creates[i].row.type, 4u);
    }
    // Filters for the tunnel adapter, then the resolver cache flush.
    auto live = filters->liveFilters();
    ASSERT_EQ(live.size(), 6u);
    EXPECT_EQ(live[5].conditions[1].luid, kAdapterIndex);
    EXPECT_EQ(resolver->count("flush"), 1u);
    EXPECT_NE(log.read().find("Blocking outside DNS"), std::string::npos);

    // Teardown in the application's order.
    op->startReadThread(collect);
    op->removeRoutes();
    EXPECT_FALSE(wfp_engine_open());
    EXPECT_TRUE(filters->liveFilters().empty());
    auto deletes = routeCalls(qor::testing::RecordingRouteTable::Call::Delete);
    ASSERT_EQ(deletes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        nl::ForwardRow row{};
        row.dest = net(expected[i].dest);
        row.mask = net(expected[i].mask);
        row.nextHop = expected[i].hop;
        row.ifIndex = kAdapterIndex;
        row.proto = 3;  // as added: network management, metric 1
        row.metric1 = 1;
        EXPECT_EQ(deletes[i].row, row);
    }
    EXPECT_EQ(op->deleteBypassRouteViaDefaultGateway("198.51.100.7"), 0);
    EXPECT_EQ(routeCalls(qor::testing::RecordingRouteTable::Call::Delete).size(), 3u);
    flushDnsCache();
    EXPECT_EQ(resolver->count("flush"), 2u);
    op->stop();
    EXPECT_TRUE(op->waitReadThread(readerBound()));
    op->close();
    EXPECT_FALSE(op->isOpen());
    // The adapter's descriptor is closed: the far end can no longer send.
    EXPECT_EQ(send(peer, "x", 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(routes->table.empty());
    std::string text = log.read();
    EXPECT_NE(text.find("Uninitializing WFP"), std::string::npos);
}

TEST_F(TunOpTest, SetupRoutesResultByStatus) {
    struct Case {
        const char* what;
        std::function<uint32_t(const nl::ForwardRow&)> answer;
        bool result;
    };
    const Case cases[] = {
        {"all added", [](const nl::ForwardRow&) { return 0u; }, true},
        // Once counted as done: the tunnel came up without its routes.
        {"access denied fails", [](const nl::ForwardRow&) { return 5u; }, false},
        // Another's route of the same place: kept as wanted, added once it goes.
        {"already there", [](const nl::ForwardRow&) { return 5010u; }, true},
        {"interface not yet known to the table",
         [](const nl::ForwardRow& r) { return r.dest == net("128.0.0.0") ? 1168u : 0u; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        routes = std::make_shared<qor::testing::RecordingRouteTable>();
        routes->onCreate = c.answer;
        nl::setRouteTable(routes);
        EXPECT_EQ(op->setupRoutes(), c.result);
        // All three are always tried.
        std::vector<uint32_t> dests;
        for (auto& call : routeCalls(qor::testing::RecordingRouteTable::Call::Create))
            if (dests.empty() || dests.back() != call.row.dest) dests.push_back(call.row.dest);
        EXPECT_EQ(dests, (std::vector<uint32_t>{net("0.0.0.0"), net("128.0.0.0"), net("8.8.8.8")}));
        op->removeRoutes();
    }
}

TEST_F(TunOpTest, BypassHostsMustBeNumeric) {
    debug_level_set(1);
    EXPECT_EQ(op->addBypassRoute("access.example.invalid", 0xFFFFFFFFu, 0x0A000001u, 3), -1);
    EXPECT_NE(op->deleteBypassRoute("access.example.invalid", 0xFFFFFFFFu, 0x0A000001u, 3), 0);
    // No name lookup, no route.
    EXPECT_TRUE(routeCalls(qor::testing::RecordingRouteTable::Call::Create).empty());
    EXPECT_TRUE(routeCalls(qor::testing::RecordingRouteTable::Call::Delete).empty());
    EXPECT_NE(log.read().find("set tun by pass route access.example.invalid error"), std::string::npos);

    EXPECT_EQ(op->addBypassRouteViaTun("203.0.113.5"), 0);
    auto creates = routeCalls(qor::testing::RecordingRouteTable::Call::Create);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].row.nextHop, net("10.128.225.117"));
    EXPECT_EQ(creates[0].row.ifIndex, kAdapterIndex);
    EXPECT_EQ(op->deleteBypassRouteViaTun("203.0.113.5"), 1);
    EXPECT_EQ(op->deleteBypassRouteViaTun("203.0.113.5"), 0);
}

TEST_F(TunOpTest, InitOnALiveTunnelTearsItDownFirst) {
    ASSERT_TRUE(op->setupRoutes());
    op->startReadThread(collect);
    ASSERT_EQ(filters->liveFilters().size(), 6u);

    op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    EXPECT_EQ(routeCalls(qor::testing::RecordingRouteTable::Call::Delete).size(), 3u);
    EXPECT_TRUE(routes->table.empty());
    EXPECT_TRUE(filters->liveFilters().empty());
    EXPECT_TRUE(op->waitReadThread(0));  // the old reader is gone
    EXPECT_FALSE(op->isOpen());          // a fresh record, not yet opened
    EXPECT_EQ(send(peer, "x", 1, MSG_DONTWAIT), -1);
    attach();
    EXPECT_TRUE(op->isOpen());
}

TEST_F(TunOpTest, FilterFailureTakesTheTunnelDownBeforeTheFatalStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [&] {
        filters->failFilterAddAt = 4;
        routes->onDelete = [](const nl::ForwardRow& r) {
            in_addr a{r.dest};
            std::fprintf(stderr, "route deleted %s\n", inet_ntoa(a));
            return 0u;
        };
        static log_output_callback cb;
        cb.func = [](void*, unsigned, const char* text) { std::fprintf(stderr, "log: %s\n", text); };
        log_output_callback_set(&cb);
        debug_level_set(LOG_VERBOSITY_MAX);
        op->setupRoutes();
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "route deleted 0\\.0\\.0\\.0.*route deleted 128\\.0\\.0\\.0.*route deleted 8\\.8\\.8\\.8.*"
                "CloseHandle on TAP-Windows adapter.*Blocking DNS failed!");
}

// What would leave outside the tunnel must be stopped before traffic goes
// into it: when the table that stops it cannot be put in, the tunnel ends
// (the application hears of it as of a lost adapter) instead of running
// without it.
TEST_F(TunOpTest, ALeakGuardThatCannotBePutInEndsTheTunnel) {
    struct GuardRefused : qor::testing::RecordingFilterEngine {
        df::Status leakGuardPut(const df::LeakGuard&) override { return df::kEngineFailure; }
    };
    struct Case {
        const char* what;
        std::shared_ptr<qor::testing::RecordingFilterEngine> engine;
        bool ends;
    };
    const Case cases[] = {
        {"the guard stands", std::make_shared<qor::testing::RecordingFilterEngine>(), false},
        {"the guard refused", std::make_shared<GuardRefused>(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        df::setFilterEngine(c.engine);
        auto ended = std::make_shared<std::atomic<int>>(0);
        op->setEndedCallback([ended] { ended->fetch_add(1); });
        op->startReadThread(collect);
        op->setupRoutes();
        if (c.ends) {
            EXPECT_TRUE(op->stopping());
            EXPECT_TRUE(op->waitReadThread(readerBound()));
            EXPECT_EQ(ended->load(), 1);
        } else {
            EXPECT_FALSE(op->stopping());
            op->stop();
            EXPECT_TRUE(op->waitReadThread(readerBound()));
            EXPECT_EQ(ended->load(), 0);
        }
        op->setEndedCallback({});
        op->removeRoutes();
    }
}

TEST_F(TunOpTest, PacketPredicatesAndHex) {
    EXPECT_TRUE(op->isIpPacket(udpPacket("192.0.2.1", "x")));
    EXPECT_FALSE(op->isIpPacket(ipv6Packet()));
    EXPECT_TRUE(op->isToTunRemote(udpPacket("10.128.225.117", "x")));
    EXPECT_FALSE(op->isToTunRemote(udpPacket("10.128.225.118", "x")));
    EXPECT_FALSE(op->isToTunRemote(std::string(19, '\x45')));
    EXPECT_EQ(bytesToHex(std::string("\x00\x0f\xa5\xff", 4)), "000FA5FF");
    EXPECT_EQ(bytesToHex(""), "");
}

}  // namespace
