// The root helper goes while connected: the tunnel ends the way it does when
// its device is deleted (the ended callback, from which the application takes
// the connect down and the window shows it ended), once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/tunproxy/road/tun_operation.h"
#include "platform/privhelper/channel.h"
#include "platform/privhelper/protocol.h"
#include "platform/privhelper/remote.h"
#include "testing/platformfakes/call_channel.h"
#include "testing/support/support.h"

namespace {

namespace ph = qor::platform::privhelper;
using qor::platformfakes::ScriptedChannel;

// Answers hello and exempt as a helper would.
void helperStarts(int sock) {
    for (int i = 0; i < 2; ++i) {
        ph::Received got = ph::receiveMessage(sock);
        if (got.status != ph::ReceiveStatus::Message) break;
        const auto request = ph::decodeMessage(got.bytes);
        const ph::Fields reply = request && request->front() == "hello"
                                     ? ph::okReply({"4321"})
                                     : ph::okReply({"mark", "", "", "0", "1909784659"});
        ph::sendMessage(sock, *ph::encodeMessage(reply));
    }
}

TEST(HelperLost, TheHelpersEndEndsTheTunnelOnce) {
    tunproxy::TunOperation tunnel;
    std::atomic<int> ended{0};
    tunnel.setEndedCallback([&] { ++ended; });

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    std::shared_ptr<ph::HelperChannel> channel = ph::HelperChannel::adopt(ph::OwnedFd(pair[0]));
    auto session = std::make_shared<ph::RemoteSession>(std::make_shared<ph::HelperCallChannel>(channel));
    channel->setLostCallback([weak = std::weak_ptr<ph::RemoteSession>(session)] {
        if (auto s = weak.lock()) s->lost();
    });
    std::thread helper(helperStarts, pair[1]);
    std::string why;
    const bool started = session->start("qortap0", why);
    helper.join();
    ASSERT_TRUE(started) << why;
    EXPECT_EQ(ended.load(), 0);
    ::close(pair[1]);  // the helper is killed
    ASSERT_TRUE(qor::testing::support::eventually([&] { return ended.load() > 0; }, std::chrono::seconds(10)))
        << "the tunnel did not hear that the helper is gone";

    // Calls after that find it gone too: the tunnel is not ended again.
    ph::RemoteResolver resolver(session);
    EXPECT_FALSE(resolver.revert("qortap0"));
    EXPECT_EQ(ended.load(), 1);
}

// A call that finds the helper gone (before any watcher said so) ends it as
// well; a helper gone before its start ends nothing (no tunnel stood on it).
TEST(HelperLost, ACallThatFindsTheHelperGoneEndsTheTunnel) {
    tunproxy::TunOperation tunnel;
    std::atomic<int> ended{0};
    tunnel.setEndedCallback([&] { ++ended; });
    auto fake = std::make_shared<ScriptedChannel>();
    fake->setScript([](const ph::Fields& r) {
        if (r[0] == "hello") return ScriptedChannel::ok({"4321"});
        if (r[0] == "exempt") return ScriptedChannel::ok({"mark", "", "", "0", "1909784659"});
        return ScriptedChannel::lost();
    });
    auto session = std::make_shared<ph::RemoteSession>(fake);
    std::string why;
    ASSERT_TRUE(session->start("qortap0", why)) << why;
    ph::RemoteLinkWriter links(session);
    EXPECT_NE(links.setLinkUp(7, true), 0);
    EXPECT_NE(links.setLinkUp(7, true), 0);
    EXPECT_EQ(ended.load(), 1);

    // A helper that ends before its start is through fails the start.
    auto gone = std::make_shared<ScriptedChannel>();
    gone->setScript([](const ph::Fields&) { return ScriptedChannel::lost(); });
    ph::RemoteSession neverStarted(gone);
    EXPECT_FALSE(neverStarted.start("qortap0", why));
    // Its watcher says so while the start is under way (the replies came).
    auto late = std::make_shared<ScriptedChannel>();
    ph::RemoteSession endsDuringStart(late);
    late->setScript([&](const ph::Fields& r) {
        if (r[0] == "hello") return ScriptedChannel::ok({"4321"});
        endsDuringStart.lost();
        return ScriptedChannel::ok({"mark", "", "", "0", "1909784659"});
    });
    EXPECT_FALSE(endsDuringStart.start("qortap0", why));
    EXPECT_EQ(ended.load(), 1);
}

// The helper says it is ending: the tunnel ends at once as the helper
// stopping (the window shows it), while the helper still answers the calls
// that take it down.
TEST(HelperLost, TheHelpersEndingEndsTheTunnelWhileItStillServes) {
    tunproxy::TunOperation tunnel;
    std::atomic<int> ended{0};
    std::atomic<bool> stopping{false};
    tunnel.setEndedCallback([&] {
        stopping = tunnel.endReason() == tunproxy::TunnelEndReason::helperStopped;
        ++ended;
    });

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ph::OwnedFd helperEnd(pair[1]);
    std::shared_ptr<ph::HelperChannel> channel = ph::HelperChannel::adopt(ph::OwnedFd(pair[0]));
    auto session = std::make_shared<ph::RemoteSession>(std::make_shared<ph::HelperCallChannel>(channel));
    channel->setLostCallback([weak = std::weak_ptr<ph::RemoteSession>(session)] {
        if (auto s = weak.lock()) s->lost();
    });
    channel->setEndingCallback([weak = std::weak_ptr<ph::RemoteSession>(session)] {
        if (auto s = weak.lock()) s->ending();
    });
    std::thread helper(helperStarts, helperEnd.get());
    std::string why;
    const bool started = session->start("qortap0", why);
    helper.join();
    ASSERT_TRUE(started) << why;
    // The seams through the helper, as the program sets them.
    ph::installRemote(session);
    struct Restore {
        ~Restore() { ph::installRemote(nullptr); }
    } restore;

    ASSERT_EQ(ph::sendMessage(helperEnd.get(), *ph::encodeMessage(ph::endingNotice())), 0);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return ended.load() > 0; }, std::chrono::seconds(10)))
        << "the tunnel did not hear that the helper ends";
    EXPECT_TRUE(stopping.load());
    EXPECT_FALSE(channel->lost());

    // A take-down call still gets its answer.
    std::thread answers([&] {
        ph::Received got = ph::receiveMessage(helperEnd.get());
        if (got.status == ph::ReceiveStatus::Message)
            ph::sendMessage(helperEnd.get(), *ph::encodeMessage(ph::okReply()));
    });
    ph::RemoteResolver resolver(session);
    EXPECT_TRUE(resolver.revert("qortap0"));
    answers.join();
    // The helper then closes: the tunnel is not ended again.
    helperEnd.reset();
    EXPECT_TRUE(qor::testing::support::eventually([&] { return channel->lost(); }, std::chrono::seconds(10)));
    EXPECT_EQ(ended.load(), 1);
    channel->close();
}

}  // namespace
