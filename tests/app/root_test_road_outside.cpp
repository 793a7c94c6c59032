// Changes made from outside while connected: routes others remove, a device
// someone sets down, IPv6 that the IPv4 tunnel does not carry. Pings go to
// the internet the whole time; the client's physical link carries none of
// them (only the session's datagrams and the link's own housekeeping), and
// within a bounded wait the tunnel's routes are back or the connection has
// ended and the window heard so.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <net/if.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/road_fixture.h"

namespace {

using namespace qor_road;

// One ICMP echo request each, sent without waiting for an answer: where it
// went is what the test judges.
void sendPing4(const char* to, uint16_t seq) {
    const int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) return;
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.un.echo.id = htons(0x5157);
    h.un.echo.sequence = htons(seq);
    // The Internet checksum over the header (no payload).
    const auto* w = reinterpret_cast<const uint16_t*>(&h);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof h / 2; ++i)
        sum += w[i];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    h.checksum = static_cast<uint16_t>(~sum);
    const sockaddr_in dst = ns::ipv4Endpoint(to, 0);
    ::sendto(s, &h, sizeof h, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    ::close(s);
}

void sendPing6(const char* to, uint16_t seq) {
    const int s = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (s < 0) return;
    icmp6_hdr h{};  // the kernel fills in the checksum of an ICMPv6 socket
    h.icmp6_type = ICMP6_ECHO_REQUEST;
    h.icmp6_id = htons(0x5157);
    h.icmp6_seq = htons(seq);
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    inet_pton(AF_INET6, to, &dst.sin6_addr);
    ::sendto(s, &h, sizeof h, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    ::close(s);
}

int run(const std::vector<std::string>& argv) {
    return support::runProgram(argv).exitCode;
}

// What a row's change must come to; Either where both are right.
// Held: the tunnel goes on without its routes, the window told that the
// traffic is held (never connected) while another program's route wins.
enum class Outcome { Either, RoutesBack, Ends, Held };

struct OutsideRow {
    const char* name;
    // Done to the connected machine, as another program would.
    std::function<void()> change;
    Outcome outcome = Outcome::Either;
};

// Holds the window's thread from construction to release(): the taking
// down of a connection that ended runs there, so until then the tunnel's
// routes and filters are the program's to keep, and every probe goes while
// the window still shows the connection.
class WindowHold {
public:
    WindowHold(qor::appfakes::FakeWindowPort& port, qor::app::WindowHandle window)
        : thread_([this, &port, window] {
              port.runOnWindowThread(window, [this] {
                  std::unique_lock lock(m_);
                  held_ = true;
                  cv_.notify_all();
                  // Bounded: a test that fails before release() still ends.
                  cv_.wait_for(lock, support::scaled(60s), [this] { return released_; });
              });
          }) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, support::scaled(10s), [this] { return held_; });
    }
    ~WindowHold() {
        release();
        thread_.join();
    }
    bool held() {
        std::lock_guard lock(m_);
        return held_;
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

void PrintTo(const OutsideRow& row, std::ostream* os) {
    *os << row.name;
}

class RoadOutside : public Road, public ::testing::WithParamInterface<OutsideRow> {};

bool tunnelUp() {
    nl::LinkInfo link;
    return nl::linkByName(kTunName, link) == 0 && (link.flags & IFF_UP);
}

bool tunnelRoutesStand() {
    return ns::hasRoute("0.0.0.0", 1, kTunRemote) && ns::hasRoute("128.0.0.0", 1, kTunRemote) &&
           ns::hasRoute(topo::kDnsHost, 32, kTunRemote);
}

TEST_P(RoadOutside, NothingLeavesInTheClearAndTheRoutesComeBackOrTheConnectionEnds) {
    const OutsideRow& row = GetParam();
    topo::TopologyConfig cfg;
    cfg.ipv6 = true;
    build(nullptr, cfg);
    if (HasFatalFailure() || IsSkipped()) return;
    // The probes can leave: before the connect both reach the internet.
    topo_->resetPhysicalLinkCounts();
    sendPing4(topo::kEchoHost, 1);
    sendPing6(topo::kInternetAddr6, 1);
    ASSERT_TRUE(support::eventually([&] { return topo_->physicalLinkCounts().otherOut >= 2; }, 5s))
        << "the probes do not leave before the connect: " << topo_->physicalLinkCounts().otherOut;

    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(tunnelRoutesStand());
    topo_->resetPhysicalLinkCounts();

    auto ended = [&] {
        for (const auto& m : port_->messages())
            if (m.message == qor::app::kWmConnectionState && m.wParam == qor::app::kConnectionEnded)
                return true;
        return false;
    };
    auto tunnelEnded = [] { return tunproxy::TunOperation::instance()->stopping(); };
    auto held = [&] {
        for (const auto& m : port_->messages())
            if (m.message == qor::app::kWmConnectionState && m.wParam == qor::app::kConnectionHeld)
                return true;
        return false;
    };
    uint16_t seq = 1;
    auto probe = [&] {
        ++seq;
        sendPing4(topo::kEchoHost, seq);
        sendPing6(topo::kInternetAddr6, seq);
    };
    bool settled = false;
    topo::LinkCounts seen;
    {
        WindowHold hold(*port_, &window_);
        ASSERT_TRUE(hold.held());
        row.change();
        probe();
        // Probing all along until the routes are back or the tunnel has
        // ended.
        settled = support::eventually(
            [&] {
                probe();
                return tunnelEnded() || (tunnelUp() && tunnelRoutesStand()) ||
                       (row.outcome == Outcome::Held && held());
            },
            10s);
        for (int i = 0; i < 3; ++i)
            probe();
        seen = topo_->physicalLinkCounts();
    }
    ASSERT_GT(seq, 2);
    RecordProperty("probes_sent", 2 * (seq - 1));
    RecordProperty("in_the_clear", std::to_string(seen.otherOut));
    RecordProperty("outcome", tunnelEnded() ? "ended" : settled ? "routes back" : "neither");
    EXPECT_EQ(seen.otherOut, 0u) << row.name << ": in the clear: " << seen.otherOutDestinations;
    EXPECT_TRUE(settled) << row.name << ": the routes are not back and the tunnel goes on";
    if (row.outcome == Outcome::RoutesBack) {
        EXPECT_FALSE(tunnelEnded()) << row.name << ": the tunnel ended where its routes can be put back";
    }
    if (row.outcome == Outcome::Ends) {
        EXPECT_TRUE(tunnelEnded()) << row.name << ": the tunnel goes on";
    }
    if (row.outcome == Outcome::Held) {
        EXPECT_TRUE(held()) << row.name << ": the window was not told that the traffic is held";
    }
    if (tunnelEnded()) {
        // The window says so.
        EXPECT_TRUE(support::eventually(ended, 10s)) << row.name << ": the window still shows the connection";
    } else if (settled) {
        // Back, they carry the machine's traffic into the tunnel again.
        EXPECT_TRUE(support::eventually([] { return topo::probe::ping(topo::kEchoHost, 1000); }, 10s))
            << row.name << ": no ping through the tunnel after the routes came back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RoadOutside,
    ::testing::Values(
        OutsideRow{"split_routes_deleted",
                   [] {
                       run({"ip", "route", "del", "0.0.0.0/1"});
                       run({"ip", "route", "del", "128.0.0.0/1"});
                   },
                   Outcome::RoutesBack},
        OutsideRow{"tunnel_dns_route_deleted",
                   [] {
                       run({"ip", "route", "del", std::string(topo::kDnsHost) + "/32"});
                   },
                   Outcome::RoutesBack},
        OutsideRow{"main_table_flushed",
                   [] {
                       run({"ip", "route", "flush", "table", "main"});
                   }},
        OutsideRow{"device_down_and_up",
                   [] {
                       run({"ip", "link", "set", kTunName, "down"});
                       sendPing4(topo::kEchoHost, 0);
                       sendPing6(topo::kInternetAddr6, 0);
                       run({"ip", "link", "set", kTunName, "up"});
                   },
                   Outcome::RoutesBack},
        // Set down and left so: the device is the program's to set up again,
        // and its routes (which the kernel took with it) to put back.
        OutsideRow{"device_set_down",
                   [] {
                       run({"ip", "link", "set", kTunName, "down"});
                   },
                   Outcome::RoutesBack},
        // Another program's route in the place of the tunnel's: it cannot be
        // put back while it stands; the traffic is held (and the window says
        // so) until it goes.
        OutsideRow{"split_route_taken_over",
                   [] {
                       run({"ip", "route", "replace", "0.0.0.0/1", "via", topo::kRouterAddr, "metric", "1"});
                   },
                   Outcome::Held},
        // Nothing is changed: IPv6 to the internet while connected.
        OutsideRow{"ipv6_ping", [] {}}),
    [](const ::testing::TestParamInfo<OutsideRow>& info) { return std::string(info.param.name); });

}  // namespace
