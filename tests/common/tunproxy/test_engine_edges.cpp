// The engine's typed edges keep the numbers callers, logs and traces know:
// open-error codes, read results, overlapped I/O states, device kinds and the flag words
// of the message log.
#include <gtest/gtest.h>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/road/tun_operation.h"

namespace tunproxy {
namespace {

// Two table-driven tests pin numeric constants against literals written out by hand, so
// renumbering an enum or changing a flag word fails here rather than in whatever reads the
// numbers. Each row holds a label, the live constant and the expected number, and one loop
// compares them. The tests share no state and can run in either order.
TEST(EngineEdges, EnumsKeepTheirNumbers) {
    struct Case {
        const char* what;
        // Held as plain int so that rows from different enum types fit one table; each row casts
        // explicitly.
        int value;
        int expected;
    };
    // Only listed enumerators are checked, so a new one needs its own row.
    const Case cases[] = {
        {"no adapter", static_cast<int>(TAP_OPEN_NO_ADAPTER), 16},
        {"all adapters in use", static_cast<int>(TAP_OPEN_ALL_IN_USE), 17},
        {"old driver", static_cast<int>(TAP_OPEN_OLD_DRIVER), 18},
        {"read: packet", static_cast<int>(tun_read::packet), 0},
        {"read: nothing", static_cast<int>(tun_read::nothing), 1},
        {"read: timeout", static_cast<int>(tun_read::timeout), 2},
        {"read: stopped", static_cast<int>(tun_read::stopped), 3},
        {"read: not IPv4", static_cast<int>(tun_read::not_ipv4), 4},
        {"I/O idle", static_cast<int>(io_state::idle), 0},
        {"I/O queued", static_cast<int>(io_state::queued), 1},
        {"I/O immediate return", static_cast<int>(io_state::immediate_return), 2},
        {"I/O cancelled", static_cast<int>(io_state::cancel), 3},
        {"device undefined", static_cast<int>(dev_kind::undef), 0},
        {"device null", static_cast<int>(dev_kind::null), 1},
        {"device tun", static_cast<int>(dev_kind::tun), 2},
        {"device tap", static_cast<int>(dev_kind::tap), 3},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every changed row, told apart by
    // its label.
    for (const auto& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.what;
}

TEST(EngineEdges, NamedFlagWordsKeepTheirBits) {
    struct Case {
        const char* what;
        unsigned value;
        unsigned expected;
    };
    // Whole words are compared, so a single differing bit fails: the two I/O trace rows differ
    // only by 0x100, as do the two I/O error rows.
    const Case cases[] = {
        {"I/O trace", LOG_IO_TRACE, 0x46000089u},
        {"I/O error trace", LOG_IO_ERROR_TRACE, 0x46000189u},
        {"debug trace", LOG_DEBUG_TRACE, 0x46000087u},
        {"I/O error", LOG_IO_ERROR, 0x1000021u},
        {"I/O error with system text", LOG_IO_SYSERR, 0x1000121u},
        {"route trace", LOG_ROUTE_TRACE, 0x45000086u},
        {"filter trace", LOG_SETUP_TRACE, 0x34000004u},
        {"plain info line", LOG_PLAIN_INFO, 0x1001u},
        {"plain warning line", LOG_PLAIN_WARNING, 0x1040u},
    };
    // A failure prints decimal values, so 0x1001 shows as 4097.
    for (const auto& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.what;
}

}  // namespace
}  // namespace tunproxy
