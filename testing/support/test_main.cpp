// The main of every test executable: GoogleTest's, after the hang watchdog
// is armed (before the test starts any thread).
#include <gtest/gtest.h>

#include "testing/support/hang_watchdog.h"

int main(int argc, char** argv) {
    qor::testing::support::armHangWatchdog();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
