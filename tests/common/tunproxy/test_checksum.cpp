#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/tunproxy/base/checksum.h"
#include "testing/packets/packets.h"

using namespace tunproxy;
namespace pk = qor::testing::packets;

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks of data with a checksum word at offset 10 (as in an IPv4 header),
// stored from a full RFC 1071 recomputation, then 1 to 4 other words changed.
struct Change {
    Bytes before;
    Bytes after;
};

std::vector<Change> changes() {
    std::mt19937 rng(1624);
    std::vector<Change> out;
    for (int n = 0; n < 500; ++n) {
        Bytes b(20);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        // Some blocks with all-ones or all-zero words, where the two zeros
        // of one's complement show up.
        if (n % 5 == 0)
            for (size_t i = 0; i < b.size(); i += 2)
                b[i] = b[i + 1] = (n % 10 == 0) ? 0xFF : 0x00;
        pk::put16(b, 10, 0);
        pk::put16(b, 10, pk::internetChecksum(b.data(), b.size()));
        Bytes a = b;
        const int words = 1 + static_cast<int>(rng() % 4);
        for (int w = 0; w < words; ++w) {
            size_t at = 2 * (rng() % 10);
            if (at == 10) at = 12;
            pk::put16(a, at, static_cast<uint16_t>(rng()));
        }
        out.push_back({b, a});
    }
    return out;
}

uint16_t fullChecksum(Bytes p) {
    pk::put16(p, 10, 0);
    return pk::internetChecksum(p.data(), p.size());
}

}  // namespace

TEST(InetChecksumAdjust, MatchesFullRecomputationInEitherByteOrder) {
    for (const Change& c : changes()) {
        // Words read big-endian.
        int32_t delta = 0;
        for (size_t i = 0; i < c.before.size(); i += 2)
            if (i != 10) delta += pk::get16(c.before, i) - pk::get16(c.after, i);
        const uint16_t expected = fullChecksum(c.after);
        EXPECT_EQ(inet_checksum_adjust(pk::get16(c.before, 10), delta), expected);

        // The same words as stored in memory on this host.
        int32_t raw_delta = 0;
        for (size_t i = 0; i < c.before.size(); i += 2) {
            if (i == 10) continue;
            uint16_t o, n;
            std::memcpy(&o, &c.before[i], 2);
            std::memcpy(&n, &c.after[i], 2);
            raw_delta += o - n;
        }
        uint16_t raw;
        std::memcpy(&raw, &c.before[10], 2);
        const uint16_t adjusted_raw = inet_checksum_adjust(raw, raw_delta);
        Bytes stored = c.after;
        std::memcpy(&stored[10], &adjusted_raw, 2);
        EXPECT_EQ(pk::get16(stored, 10), expected);
    }
}

// RFC 1624, section 4: header checksum 0xDD2F, a word changes from 0x5555 to
// 0x3285; the sum of the other words is 0xCD7A, so the new checksum is
// ~(0xCD7A + 0x3285) = 0x0000 (the older incremental form gave 0xFFFF).
TEST(InetChecksumAdjust, Rfc1624Example) {
    EXPECT_EQ(inet_checksum_adjust(0xDD2F, 0x5555 - 0x3285), 0x0000);
    // The same change undone, and a change with no net effect.
    EXPECT_EQ(inet_checksum_adjust(0x0000, 0x3285 - 0x5555), 0xDD2F);
    EXPECT_EQ(inet_checksum_adjust(0xDD2F, 0), 0xDD2F);
}
