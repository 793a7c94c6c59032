/*
 * Drives the fake listeners from five threads through their interface pointers and then reads back
 * what they recorded. The concrete fakes and the interface pointers share the same objects, so
 * calls made through one side are counted on the other. The main thread first waits for the
 * expected counts, then joins, and only then inspects the recorded calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "testing/fakes/fake_interfaces.h"

namespace qor {
namespace {

using namespace std::chrono_literals;

// The fakes are driven through the interfaces from other threads, as the
// transport drives the application's implementations.
TEST(Fakes, RecordFromManyThreadsAndWaitForCounts) {
    auto notify = std::make_shared<testing::FakeUdpAccessClientProtocol>();
    auto data = std::make_shared<testing::FakeAccessDataChannel>();
    auto rpc = std::make_shared<testing::FakeAsyncRpcCallback>();
    std::shared_ptr<IUdpAccessClientProtocol> n = notify;
    std::shared_ptr<IAccessDataChannelProtocol> d = data;
    std::shared_ptr<AsyncRpcCallbackBase> r = rpc;

    // A plain int is enough as long as the hook runs on the calling thread: one thread logs in,
    // and the value is read after the joins.
    int hooked = 0;
    notify->setOnLoginSuccess([&] { ++hooked; });
    EXPECT_FALSE(rpc->waitForResult(10ms));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([=] {
            for (int i = 0; i < 100; ++i)
                d->onData(1, std::string(1, static_cast<char>(i)));
            n->OnNotify("m", "b");
        });
    threads.emplace_back([=] {
        n->OnLogining();
        n->OnLoginFail(208, "msg", "1.2.3.4", "cn", "x");
        n->OnLoginSuccess("1.2.3.4", {"h:443"}, "cn", "");
        n->OnLoginLost();
        r->onFailure(-4);
    });
    // Four threads send 100 packets and one notification each, hence 400 and 4.
    EXPECT_TRUE(data->packets.waitForCount(400));
    EXPECT_TRUE(notify->notifies.waitForCount(4));
    EXPECT_TRUE(rpc->waitForResult());
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(data->packets.count(), 400u);
    EXPECT_EQ(data->packets.calls()[0].channelId, 1);
    ASSERT_EQ(notify->loginFails.count(), 1u);
    EXPECT_EQ(notify->loginFails.calls()[0].code, 208);
    EXPECT_EQ(notify->loginSuccesses.calls()[0].servers, std::vector<std::string>{"h:443"});
    EXPECT_EQ(notify->loginings.count(), 1u);
    EXPECT_EQ(notify->loginLosses.count(), 1u);
    EXPECT_EQ(hooked, 1);
    ASSERT_EQ(rpc->results.count(), 1u);
    EXPECT_FALSE(rpc->results.calls()[0].success);
    EXPECT_EQ(rpc->results.calls()[0].code, -4);
    // Only four notifications were made, so waiting for a fifth must time out.
    EXPECT_FALSE(notify->notifies.waitForCount(5, 10ms));
}

}  // namespace
}  // namespace qor
