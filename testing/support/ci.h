#pragma once
// Whether the tests run under CI, and the one way a test meets a missing
// prerequisite (root, namespaces, TUN, nftables, Xvfb, a D-Bus daemon):
// outside CI it skips with the reason; under CI it fails, so a machine that
// lost a facility cannot turn the suite green by skipping.
//
// CI=true is the one switch: .ci/run sets it (as CI services do), and
// scripts/test.sh fails a stage that still reports a skipped test under it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qor::testing::support {

inline bool inCi() {
    const char* v = std::getenv("CI");
    return v && std::strcmp(v, "true") == 0;
}

}  // namespace qor::testing::support

// Ends the current test (or SetUp) when cond does not hold: a skip outside
// CI, a failure under it.
#define QOR_REQUIRE_PREREQ(cond, why)                                                                        \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            if (::qor::testing::support::inCi()) GTEST_FAIL() << "prerequisite missing under CI: " << (why); \
            GTEST_SKIP() << (why);                                                                           \
        }                                                                                                    \
    } while (0)
