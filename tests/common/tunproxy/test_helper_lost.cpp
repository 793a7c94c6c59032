// The root helper goes while connected: the tunnel ends the way it does when
// its device is deleted (the ended callback, from which the application takes
// the connect down and the window shows it ended), once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "common/tunproxy/road/tun_operation.h"
#include "platform/privhelper/channel.h"
#include "platform/privhelper/remote.h"
#include "testing/platformfakes/call_channel.h"
#include "testing/support/support.h"

namespace {

namespace ph = qor::platform::privhelper;

TEST(HelperLost, TheHelpersEndEndsTheTunnelOnce) {
    tunproxy::TunOperation tunnel;
    std::atomic<int> ended{0};
    tunnel.setEndedCallback([&] { ++ended; });

    // The helper's end of the connection closes (the helper was killed).
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    std::shared_ptr<ph::HelperChannel> channel = ph::HelperChannel::adopt(ph::OwnedFd(pair[0]));
    auto session = std::make_shared<ph::RemoteSession>(std::make_shared<ph::HelperCallChannel>(channel));
    channel->setLostCallback([weak = std::weak_ptr<ph::RemoteSession>(session)] {
        if (auto s = weak.lock()) s->lost();
    });
    ::close(pair[1]);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return ended.load() > 0; }, std::chrono::seconds(10)))
        << "the tunnel did not hear that the helper is gone";

    // Calls after that find it gone too: the tunnel is not ended again.
    ph::RemoteResolver resolver(session);
    EXPECT_FALSE(resolver.revert("qortap0"));
    EXPECT_EQ(ended.load(), 1);
}

// A call that finds the helper gone (no watcher has said so yet) ends it
// as well.
TEST(HelperLost, ACallThatFindsTheHelperGoneEndsTheTunnel) {
    tunproxy::TunOperation tunnel;
    std::atomic<int> ended{0};
    tunnel.setEndedCallback([&] { ++ended; });
    auto fake = std::make_shared<qor::platformfakes::ScriptedChannel>();
    fake->setScript([](const ph::Fields&) { return qor::platformfakes::ScriptedChannel::lost(); });
    auto session = std::make_shared<ph::RemoteSession>(fake);
    ph::RemoteLinkWriter links(session);
    EXPECT_NE(links.setLinkUp(7, true), 0);
    EXPECT_NE(links.setLinkUp(7, true), 0);
    EXPECT_EQ(ended.load(), 1);
}

}  // namespace
