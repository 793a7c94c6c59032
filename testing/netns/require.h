#pragma once
// Prerequisites of root tests. Outside CI a test whose machine lacks what it
// needs (root, namespaces, TUN, nftables) skips with the reason; under CI
// (CI=true, or QOR_STRICT_ROOT_TESTS=1) the same test fails instead, so a
// machine that lost a facility cannot turn the suite green by skipping.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qor::testing::netns {

inline bool strictPrerequisites() {
    auto on = [](const char* name) {
        const char* v = std::getenv(name);
        return v && (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0);
    };
    return on("CI") || on("QOR_STRICT_ROOT_TESTS");
}

}  // namespace qor::testing::netns

// Ends the current test (or SetUp) when cond does not hold: a skip outside
// CI, a failure under it.
#define QOR_REQUIRE_PREREQ(cond, why)                                       \
    do {                                                                    \
        if (!(cond)) {                                                      \
            if (::qor::testing::netns::strictPrerequisites())               \
                GTEST_FAIL() << "prerequisite missing under CI: " << (why); \
            GTEST_SKIP() << (why);                                          \
        }                                                                   \
    } while (0)
