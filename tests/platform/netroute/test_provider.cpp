/*
 * Drives the process-wide address provider and the buffer-filling call built on it, with fixed
 * providers in place of the kernel's answer. The provider outlives a test, so each test puts the
 * Linux one back by setting null. The last test swaps providers while threads read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/netroute/netroute.h"

namespace qor::platform::netroute {
namespace {

// Restores the process-wide provider however a test ends.
struct ProviderScope {
    explicit ProviderScope(std::shared_ptr<ILocalAddressProvider> p) {
        setLocalAddressProvider(std::move(p));
    }
    ~ProviderScope() { setLocalAddressProvider(nullptr); }
};

TEST(DefaultRouteLocalAddress, CompatBufferRules) {
    auto fixed = std::make_shared<FixedLocalAddressProvider>();
    ProviderScope scope(fixed);
    struct Case {
        const char* name;
        std::optional<DefaultRouteLocal> value;
        size_t len;
        std::string want;  // the whole buffer afterwards
    };
    // Sixteen known bytes, so a stray write anywhere in the buffer shows up in the comparison.
    const std::string before = std::string("keep") + std::string(12, '#');
    const Case cases[] = {
        {"nothing found: untouched", std::nullopt, 16, before},
        {"written with its zero", DefaultRouteLocal{"192.168.1.20", "eth0"}, 16,
         std::string("192.168.1.20") + '\0' + "###"},
        {"longest text in 16 bytes", DefaultRouteLocal{"255.255.255.255", "eth0"}, 16,
         std::string("255.255.255.255") + '\0'},
        {"exact fit", DefaultRouteLocal{"10.0.0.7", "wlan0"}, 9,
         std::string("10.0.0.7") + '\0' + before.substr(9)},
        {"too small: untouched", DefaultRouteLocal{"192.168.1.20", "eth0"}, 12, before},
        {"empty address: untouched", DefaultRouteLocal{"", "eth0"}, 16, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixed->set(c.value);
        std::string buf = before;
        default_route_local_address(buf.data(), c.len);
        EXPECT_EQ(buf, c.want);
    }
    default_route_local_address(nullptr, 16);  // no crash
    // One call per row: the null buffer is turned away before the provider is asked.
    EXPECT_EQ(fixed->calls(), 6);
}

TEST(DefaultRouteLocalAddress, ProcessWideProviderSetAndRestore) {
    auto fixed = std::make_shared<FixedLocalAddressProvider>(DefaultRouteLocal{"10.0.0.7", "wlan0"});
    setLocalAddressProvider(fixed);
    EXPECT_EQ(localAddressProvider(), fixed);
    EXPECT_EQ(defaultRouteLocal(), (DefaultRouteLocal{"10.0.0.7", "wlan0"}));
    setLocalAddressProvider(nullptr);
    EXPECT_NE(dynamic_cast<LinuxLocalAddressProvider*>(localAddressProvider().get()), nullptr);
}

// Sessions on several threads ask while a test swaps providers.
TEST(DefaultRouteLocalAddress, ConcurrentReadersAndSwaps) {
    auto a = std::make_shared<FixedLocalAddressProvider>(DefaultRouteLocal{"10.0.0.1", "a0"});
    auto b = std::make_shared<FixedLocalAddressProvider>(DefaultRouteLocal{"10.0.0.2", "b0"});
    ProviderScope scope(a);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                char buf[16] = {};
                default_route_local_address(buf, sizeof buf);
                std::string s = buf;
                // An empty text would mean that a reader caught the swap half done.
                if (s != "10.0.0.1" && s != "10.0.0.2") ADD_FAILURE() << s;
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        setLocalAddressProvider(i % 2 ? a : b);
    // The threads must end before the counts are read and before scope restores the provider.
    for (auto& r : readers)
        r.join();
    // 4 threads times 2000 reads: each read asks exactly one provider, whichever is set at that
    // moment.
    EXPECT_EQ(a->calls() + b->calls(), 8000);
}

}  // namespace
}  // namespace qor::platform::netroute
