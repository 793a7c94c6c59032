// A connect's lookups and pins on a worker thread while the window's thread
// cancels, disconnects or closes.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app_test_support.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"

using namespace qor::app;
using qor::appfakes::FakeServices;

namespace {

// The close saves the settings: into a folder of the test's own.
class ServerPins : public apptest::InstallDir {};

// Lookups and pins run on a worker while the window goes on; a cancel,
// disconnect or close on the window's thread while a pin is under way
// waits only for that pin, removes every pin made (that one too), and no
// pin follows.
TEST_F(ServerPins, ACancelWhileThePinsRunRemovesThemAllAndNoneFollows) {
    struct Case {
        const char* what;
        std::function<void(AppContext&)> cancel;
    };
    const Case cases[] = {
        {"cancel", [](AppContext& c) { c.cancelConnect(); }},
        {"disconnect", [](AppContext& c) { c.stopVpn(); }},
        {"close", [](AppContext& c) { c.onAppClose(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServices f;
        std::vector<std::string> entries;
        for (int n = 0; n < 3; ++n) {
            const std::string name = "p" + std::to_string(n) + ".example";
            f.names->emplace(name, std::vector<std::string>{"203.0.113." + std::to_string(10 * n + 1),
                                                            "203.0.113." + std::to_string(10 * n + 2)});
            entries.push_back("udp://" + name + ":443");
        }
        std::mutex m;
        std::condition_variable cv;
        int pins = 0;
        bool release = false;
        f.tunnel->beforePin = [&](const std::string&) {
            std::unique_lock lock(m);
            if (++pins != 3) return;
            cv.notify_all();
            cv.wait_for(lock, qor::testing::support::scaled(std::chrono::seconds(10)),
                        [&] { return release; });
        };
        auto context = std::make_shared<AppContext>(f.services());
        context->uid = 1001;
        context->token = "ctx-token";
        auto job = context->newServerJob();
        job->lookUp(entries);
        ASSERT_TRUE(context->beginVpn(job));
        std::thread worker([&] { job->pin(); });
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, qor::testing::support::scaled(std::chrono::seconds(10)),
                                    [&] { return pins == 3; }));
        }
        // The cancel comes while the third pin is under way: it waits for it.
        std::atomic<pid_t> cancelling{0};
        std::thread canceller([&] {
            cancelling = qor::testing::support::currentTid();
            c.cancel(*context);
        });
        ASSERT_TRUE(qor::testing::support::eventually([&] { return cancelling.load() != 0; }));
        EXPECT_TRUE(qor::testing::support::waitUntilBlockedIn(cancelling.load(), {SYS_futex}));
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        canceller.join();
        worker.join();
        EXPECT_EQ(pins, 3);
        EXPECT_TRUE(f.tunnel->gatewayPins().empty());
        EXPECT_FALSE(f.tunnel->isOpen());
        EXPECT_FALSE(context->tunnelUp());
        // The worker's hand-over after the pins finds the connect gone.
        EXPECT_FALSE(context->finishVpn(job));
        EXPECT_TRUE(f.access->connects().empty());
        EXPECT_TRUE(f.tunnel->gatewayPins().empty());
    }
}

}  // namespace
