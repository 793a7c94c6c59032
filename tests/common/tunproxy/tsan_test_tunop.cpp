// The tunnel object's threads against each other: the read thread, writes
// from the receive thread, stop and close from the UI thread, route-list
// threads adding and removing routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/road/dns_filter.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/route.h"
#include "platform/tun/tun.h"
#include "testing/platformfakes/route_table.h"
#include "testing/platformfakes/filter_engine.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/packets/packets.h"
#include "testing/platformfakes/resolver.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

using namespace tunproxy;
namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
using namespace std::chrono_literals;

namespace {

// How long a reader may take to end once stopped (a hang bound, scaled).
uint32_t readerBound() {
    return static_cast<uint32_t>(qor::testing::support::scaled(10s).count());
}

// Atomic because the read thread adds to it while the test thread polls it.
std::atomic<int> gDelivered{0};
void count(const std::string&) {
    gDelivered.fetch_add(1);
}

std::string udpTo(uint32_t dst) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &dst, text, sizeof text);
    return qor::testing::packets::textOf(
        qor::testing::packets::udp4Datagram("0.0.0.0", text, 0, 0, std::string(4, '\0')));
}

// Puts recording backends in place of the process-wide route table, filter engine and resolver,
// and starts each test on a new TunOperation. bringUp() can run several times in a test; the far
// ends collect in peers and stay open until TearDown().
class TunOpThreads : public ::testing::Test {
protected:
    void SetUp() override {
        nl::setRouteTable(std::make_shared<qor::testing::RecordingRouteTable>());
        df::setFilterEngine(std::make_shared<qor::testing::RecordingFilterEngine>());
        // The machine's resolver stays out of it.
        qor::platform::resolvconf::setBackend(std::make_shared<qor::testing::RecordingResolver>());
        wfp_engine_close();
        gDelivered = 0;
        // Drops the shared instance so that the next call makes a new one; op then holds its own
        // reference for the test.
        TunOperation::instance().reset();
        op = TunOperation::instance();
    }
    void TearDown() override {
        op->stop();
        // The reader has to be gone before close() takes the record away. Tests that already
        // stopped the tunnel simply go through these calls again.
        op->waitReadThread(readerBound());
        op->close();
        op.reset();
        TunOperation::instance().reset();
        for (int fd : peers)
            ::close(fd);
        // The backends go last, as removing them earlier would take the recorders away while the
        // tunnel is still being closed.
        nl::setRouteTable(nullptr);
        df::setFilterEngine(nullptr);
        qor::platform::resolvconf::setBackend(nullptr);
    }
    // A fresh record with a socket-pair adapter; returns the far end.
    int bringUp() {
        // Has to come before attachDevice(): init() tears down a live tunnel and leaves a record
        // that is not yet open.
        op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
        int sv[2];
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns an int.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        EXPECT_TRUE(op->attachDevice(qor::platform::tun::Device::fromDescriptor(sv[0], "qortsan0"), 9));
        peers.push_back(sv[1]);
        return sv[1];
    }
    std::shared_ptr<TunOperation> op;
    std::vector<int> peers;
};

TEST_F(TunOpThreads, WritesRacingCloseNeverTouchAFreedRecord) {
    for (int round = 0; round < 20; ++round) {
        int peer = bringUp();
        op->startReadThread(count);
        std::atomic<bool> go{true};
        std::thread receiver([&] {
            const std::string p = udpTo(htonl(0x0A80E176));
            std::string err;
            // At most 2000 writes, with results ignored: once the tunnel stops, a write has
            // nothing to deliver.
            for (int i = 0; i < 2000 && go; ++i)
                op->writePacket(p, err);
        });
        std::thread sender([&] {
            const std::string p = udpTo(htonl(0xC0000201));
            char sink[2048];
            for (int i = 0; i < 20000 && go; ++i) {
                // Only the first 200 rounds send, and a full queue just drops the packet. The
                // remaining rounds keep draining until go is cleared.
                if (i < 200) send(peer, p.data(), p.size(), MSG_DONTWAIT);
                // Drain what the engine wrote, so its writes never wait.
                while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
                std::this_thread::yield();
            }
        });
        // Lets both threads get going, so the shutdown meets traffic instead of idle threads.
        std::this_thread::sleep_for(2ms);
        // The UI thread's shutdown, while packets still flow both ways.
        op->removeRoutes();
        op->stop();
        EXPECT_TRUE(op->waitReadThread(readerBound()));
        op->close();
        // Cleared only after close(), so that writePacket() can still arrive during and after it;
        // clearing it earlier would take away the race.
        go = false;
        receiver.join();
        sender.join();
        EXPECT_FALSE(op->isOpen());
    }
}

TEST_F(TunOpThreads, RouteListThreadsBesideSetupAndTeardown) {
    bringUp();
    op->startReadThread(count);
    std::vector<std::thread> lists;
    for (int t = 0; t < 3; ++t) {
        lists.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread has its own third octet (198.51.100.x to 198.51.102.x), so they
                // contend for the shared route list but never for the same host.
                std::string host = "198.51." + std::to_string(100 + t) + "." + std::to_string(i);
                unsigned gw = 0, index = 0;
                // The results are ignored here: the loop is about concurrent access, not about
                // which routes get in.
                op->getDefaultGateway(gw, index);
                op->addBypassRoute(host, 0xFFFFFFFFu, gw, index);
                op->addBypassRouteViaTun(host);
                op->deleteBypassRouteViaTun(host);
                op->deleteBypassRoute(host, 0xFFFFFFFFu, gw, index);
            }
        });
    }
    // Adds and removes the tunnel's own routes while the three threads change bypass routes in the
    // same table.
    for (int i = 0; i < 5; ++i) {
        op->setupRoutes();
        op->removeRoutes();
    }
    for (auto& t : lists)
        t.join();
    op->stop();
    EXPECT_TRUE(op->waitReadThread(readerBound()));
}

TEST_F(TunOpThreads, StopFromAnotherThreadWhileTheReaderWaits) {
    int peer = bringUp();
    op->startReadThread(count);
    const std::string p = udpTo(htonl(0xC0000202));
    ASSERT_EQ(send(peer, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    // The result is dropped because the check below reports a timeout. Waiting for the delivery
    // proves that the reader runs before it is stopped.
    qor::testing::support::eventually([] { return gDelivered.load() >= 1; }, 5s);
    EXPECT_EQ(gDelivered.load(), 1);
    std::thread ui([this] { op->stop(); });
    ui.join();
    // No further packet is sent, so the reader can end only because stop() reached it from the
    // other thread.
    EXPECT_TRUE(op->waitReadThread(readerBound()));
}

}  // namespace
