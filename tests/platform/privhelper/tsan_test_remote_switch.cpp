// The switch to the root helper's backends and back, watched from another
// thread: every set a reader gets is all the helper's or all the process's
// own, never some of each.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/backends/backends.h"
#include "platform/privhelper/remote.h"
#include "testing/platformfakes/call_channel.h"

namespace {

namespace ph = qor::platform::privhelper;
namespace be = qor::platform::backends;

int slotsSet(const be::Backends& b) {
    return (b.routeTable != nullptr) + (b.linkWriter != nullptr) + (b.filterEngine != nullptr) +
           (b.exemption != nullptr) + (b.resolver != nullptr) + static_cast<bool>(b.deviceOpener);
}

TEST(RemoteSwitch, AReaderSeesAllRemoteOrAllLocal) {
    auto channel = std::make_shared<qor::platformfakes::ScriptedChannel>();
    auto session = std::make_shared<ph::RemoteSession>(channel);
    constexpr int kSwitches = 2000;
    std::atomic<bool> done{false};
    int mixed = 0, remote = 0, local = 0;
    std::thread reader([&] {
        // Bounded: as many reads as it takes the writer to finish, at most
        // a fixed count beyond.
        for (int i = 0; i < 50 * kSwitches && !(done.load() && i > kSwitches); ++i) {
            const int n = slotsSet(*be::current());
            if (n == 6)
                ++remote;
            else if (n == 0)
                ++local;
            else
                ++mixed;
        }
    });
    for (int i = 0; i < kSwitches; ++i) {
        ph::installRemote(session);
        ph::installRemote(nullptr);
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0) << remote << " remote and " << local << " local sets seen";
    EXPECT_EQ(slotsSet(*be::current()), 0);
}

}  // namespace
