#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/options/cached_time.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/fragment.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

using Bytes = std::vector<uint8_t>;

// One side of a link whose payload room (dynamic link MTU less the framing,
// the 4-byte fragment header included) is `room` bytes; the frame's full
// link MTU is the largest datagram the side handles.
struct Side {
    frame fr;
    fragment_state* f = nullptr;
    explicit Side(int room) {
        fr.link_mtu = 3400;
        fr.link_mtu_dynamic = room;
        fr.extra_buffer = 16;
        f = fragment_state_new(&fr);
        fr.link_mtu_dynamic += 4;
        fragment_frame_ready(f, &fr);
    }
    ~Side() { fragment_state_free(f); }
};

// A packet buffer with headroom for the header, as the caller's buffers have.
struct Packet {
    buffer b = buffer_alloc(4096);
    explicit Packet(const Bytes& bytes) {
        buf_init(&b, 64);
        buf_write(&b, bytes.data(), static_cast<int>(bytes.size()));
    }
    ~Packet() { buffer_free(&b); }
};

Bytes bytes_of(const buffer* b) {
    return Bytes(buffer_ptr(b), buffer_ptr(b) + BLEN(b));
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return v;
}

// Every packet that leaves for one datagram, header included.
std::vector<Bytes> send_all(Side& s, const Bytes& datagram) {
    std::vector<Bytes> out;
    Packet p(datagram);
    buffer b = p.b;
    frag_send(s.f, &b, &s.fr);
    if (BLEN(&b) == 0) return out;
    out.push_back(bytes_of(&b));
    for (int i = 0; i < 40 && fragment_ready_to_send(s.f, &b, &s.fr); ++i)
        out.push_back(bytes_of(&b));
    return out;
}

// Feeds one packet in; returns the delivered datagram, if any.
bool receive(Side& s, const Bytes& packet, Bytes* delivered) {
    Packet p(packet);
    buffer b = p.b;
    frag_receive(s.f, &b, &s.fr);
    if (BLEN(&b) == 0) return false;
    *delivered = bytes_of(&b);
    return true;
}

Bytes header(uint32_t flags, const Bytes& payload) {
    Bytes v(4 + payload.size());
    uint32_t net = htonl(flags);
    std::memcpy(v.data(), &net, 4);
    if (!payload.empty()) std::memcpy(v.data() + 4, payload.data(), payload.size());
    return v;
}

uint32_t flags_of(const Bytes& packet) {
    uint32_t net;
    std::memcpy(&net, packet.data(), 4);
    return ntohl(net);
}

class FragmentTest : public ::testing::Test {
protected:
    void SetUp() override { cached_time_reset(); }
    void TearDown() override { cached_time_reset(); }
    testing::LogDir dir_;
};

TEST_F(FragmentTest, WrapArithmetic) {
    EXPECT_EQ(wrap_add(24, 1, 25), 0);
    EXPECT_EQ(wrap_add(0, -1, 25), 24);
    EXPECT_EQ(wrap_add(255, 1, 256), 0);
    EXPECT_EQ(wrap_diff(0, 255, 256), 1);
    EXPECT_EQ(wrap_diff(255, 0, 256), -1);
    EXPECT_EQ(wrap_diff(10, 5, 256), 5);
    EXPECT_EQ(wrap_diff(128, 0, 256), 128);  // tie: d itself
    EXPECT_EQ(wrap_diff(0, 128, 256), -128);
    EXPECT_EXIT(wrap_add(25, 0, 25), ::testing::ExitedWithCode(1), "");
}

TEST_F(FragmentTest, OptimalSizeSpreadsTheRemainder) {
    // 1,100 bytes over a room of 1,000: 1000 - 900/2 + 3 = 553, rounded down to 552.
    EXPECT_EQ(optimal_fragment_size(1100, 1000), 552);
    // A remainder of at least 3/4 of the room is not spread.
    EXPECT_EQ(optimal_fragment_size(1750, 1000), 1000);
    // Even multiples need no spreading.
    EXPECT_EQ(optimal_fragment_size(2000, 1000), 1000);
    // Room 1,003 counts as 1,000: q = 2, r = 6; 1003 - 997/3 + 3 = 674, rounded down to 672.
    EXPECT_EQ(optimal_fragment_size(2006, 1003), 672);
    // Without a remainder the room rounded down to 4 is the size.
    EXPECT_EQ(optimal_fragment_size(3000, 1003), 1000);
}

TEST_F(FragmentTest, WholeDatagramAndTheTwoFragmentExample) {
    Side tx(1000), rx(1000);
    Bytes d = pattern(1000, 1);
    auto out = send_all(tx, d);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_of(out[0]), 0u);
    EXPECT_EQ(out[0].size(), 1004u);

    Bytes big = pattern(1100, 2);
    out = send_all(tx, big);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 4u + 552);
    EXPECT_EQ(out[1].size(), 4u + 548);
    const uint32_t seq = (flags_of(out[0]) >> 2) & 0xFF;
    EXPECT_EQ(flags_of(out[0]), 1u | (seq << 2));
    // Last fragment: type 2, fragment 1, size 552 / 4 = 138 at bit 15.
    EXPECT_EQ(flags_of(out[1]), 2u | (seq << 2) | (1u << 10) | (138u << 15));

    Bytes got;
    EXPECT_FALSE(receive(rx, out[1], &got));  // any order
    ASSERT_TRUE(receive(rx, out[0], &got));
    EXPECT_EQ(got, big);
}

TEST_F(FragmentTest, ThirtyThreeFragmentsAreRefused) {
    Side tx(100);
    // 3,200 bytes: 32 fragments of 100.
    EXPECT_EQ(send_all(tx, pattern(3200, 3)).size(), 32u);
    // 3,201 bytes: the spread size stays 100 (100 - 99/33 + 3 = 100), so 33 would be needed.
    EXPECT_TRUE(send_all(tx, pattern(3201, 3)).empty());
    EXPECT_NE(
        dir_.read().find("FRAG_OUT error, len=3201 frag_size=100 MAX_FRAGS=32: too many fragments would be "
                         "required to send datagram"),
        std::string::npos);
}

TEST_F(FragmentTest, RoundTripUnderShuffleDuplicationAndLoss) {
    const int room = 200;
    std::mt19937 rng(1234);
    for (int n = 1; n <= 3 * room; ++n) {
        Side tx(room), rx(room);
        Bytes d = pattern(static_cast<size_t>(n), static_cast<uint8_t>(n));
        auto out = send_all(tx, d);
        ASSERT_FALSE(out.empty()) << n;
        const int mode = n % 3;  // 0 shuffled, 1 shuffled with duplicates, 2 one fragment lost
        std::vector<Bytes> feed = out;
        if (mode == 1) {
            feed.push_back(out[rng() % out.size()]);
        }
        bool lost = false;
        if (mode == 2 && out.size() > 1) {
            feed.erase(feed.begin() + static_cast<long>(rng() % feed.size()));
            lost = true;
        }
        std::shuffle(feed.begin(), feed.end(), rng);
        int delivered = 0;
        for (const Bytes& p : feed) {
            Bytes got;
            if (receive(rx, p, &got)) {
                EXPECT_EQ(got, d) << "n=" << n;
                ++delivered;
            }
        }
        if (lost) {
            EXPECT_EQ(delivered, 0) << n;
        } else {
            EXPECT_GE(delivered, 1) << n;
        }
    }
}

TEST_F(FragmentTest, MalformedFragmentsAreDropped) {
    struct Row {
        const char* name;
        Bytes packet;
        const char* reason;
    } rows[] = {
        {"short", Bytes{0, 0, 0}, "flags not found in packet"},
        {"whole with bits 2-7", header(0x04, Bytes(10, 1)), "spurrious FRAG_WHOLE flags"},
        {"test type", header(3, Bytes(8, 1)), "FRAG_TEST not implemented"},
        {"size not a multiple of 4", header(1 | (5u << 2), Bytes(10, 1)), "bad fragment size"},
        {"empty middle fragment", header(1 | (6u << 2), Bytes{}), "FRAG_IN error"},
        {"last with size 0", header(2 | (7u << 2), Bytes(8, 1)), "FRAG_IN error"},
        {"last longer than its size", header(2 | (8u << 2) | (1u << 15), Bytes(8, 1)), "FRAG_IN error"},
    };
    for (const Row& r : rows) {
        Side rx(1000);
        Bytes got;
        EXPECT_FALSE(receive(rx, r.packet, &got)) << r.name;
        EXPECT_NE(dir_.read().find(r.reason), std::string::npos) << r.name;
    }
    // Bits above 7 in a whole header are accepted.
    Side rx(1000);
    Bytes got;
    ASSERT_TRUE(receive(rx, header(0x100, Bytes{9, 8, 7}), &got));
    EXPECT_EQ(got, (Bytes{9, 8, 7}));
}

TEST_F(FragmentTest, NoStaleBytesAfterOverlap) {
    Side rx(1000);
    Bytes got;
    const uint32_t seq = 9u << 2;
    // A complete datagram fills the slot with 'A': fragments 0..2 of 100, last 3 of 40.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_FALSE(receive(rx, header(1 | seq | (i << 10), Bytes(100, 'A')), &got));
    ASSERT_TRUE(receive(rx, header(2 | seq | (3u << 10) | (25u << 15), Bytes(40, 'A')), &got));
    EXPECT_EQ(got.size(), 340u);

    // Same sequence number again: a middle fragment 2, then a last fragment 0
    // below it; the last must be refused, not deliver 300 bytes of which
    // 290 are left over from the first datagram.
    EXPECT_FALSE(receive(rx, header(1 | seq | (2u << 10), Bytes(100, 'C')), &got));
    EXPECT_FALSE(receive(rx, header(2 | seq | (0u << 10) | (25u << 15), Bytes(10, 'B')), &got));
    EXPECT_NE(dir_.read().find("last fragment below a received fragment"), std::string::npos);

    // Fragments at or above a known last are refused, and the datagram's
    // length is the one the last fragment fixed.
    Side rx2(1000);
    const uint32_t seq2 = 10u << 2;
    EXPECT_FALSE(receive(rx2, header(2 | seq2 | (1u << 10) | (25u << 15), Bytes(30, 'L')), &got));
    EXPECT_FALSE(receive(rx2, header(1 | seq2 | (1u << 10), Bytes(100, 'X')), &got));
    EXPECT_FALSE(receive(rx2, header(1 | seq2 | (5u << 10), Bytes(100, 'X')), &got));
    EXPECT_FALSE(receive(rx2, header(2 | seq2 | (2u << 10) | (25u << 15), Bytes(30, 'X')), &got));
    ASSERT_TRUE(receive(rx2, header(1 | seq2, Bytes(100, 'F')), &got));
    Bytes want(100, 'F');
    want.insert(want.end(), 30, 'L');
    EXPECT_EQ(got, want);
}

TEST_F(FragmentTest, WindowAndExpiry) {
    cached_time_update(1000);
    Side rx(1000);
    Bytes got;
    auto part = [](uint32_t seq) { return header(1 | (seq << 2), Bytes(100, 'P')); };
    auto last = [](uint32_t seq) { return header(2 | (seq << 2) | (1u << 10) | (25u << 15), Bytes(4, 'Q')); };
    EXPECT_FALSE(receive(rx, part(0), &got));
    EXPECT_FALSE(receive(rx, part(24), &got));  // within the window: slot 0 kept
    ASSERT_TRUE(receive(rx, last(0), &got));
    EXPECT_EQ(got.size(), 104u);

    EXPECT_FALSE(receive(rx, part(30), &got));
    EXPECT_FALSE(receive(rx, part(55), &got));  // 25 ahead: the whole window is cleared
    EXPECT_FALSE(receive(rx, last(30), &got));  // 30 is now 25 behind: window cleared again

    Side rx2(1000);
    EXPECT_FALSE(receive(rx2, part(3), &got));
    cached_time_update(1009);
    frag_expire_slots(rx2.f);
    EXPECT_EQ(dir_.read().find("FRAG TTL expired"), std::string::npos);
    cached_time_update(1010);
    frag_expire_slots(rx2.f);
    // A fresh window starts at sequence 0 in slot 0, so sequence 3 sits in slot 3.
    EXPECT_NE(dir_.read().find("FRAG TTL expired i=3"), std::string::npos);
    EXPECT_FALSE(receive(rx2, last(3), &got));
}

}  // namespace
}  // namespace tunproxy
