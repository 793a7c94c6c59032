// Fault lines are the ground the end-to-end tables stand on: if a line drops
// or reorders differently from what its FaultSpec asks for, the e2e results mean
// nothing. These cases pin each fault on its own and the determinism.
#include <gtest/gtest.h>

#include <bitset>

#include "testing/faults/faults.h"

namespace qor::testsrv {
namespace {

using namespace std::chrono_literals;
const SteadyTime t0{};

std::vector<std::string> texts(const std::vector<Released>& rs) {
    std::vector<std::string> out;
    for (auto& r : rs)
        out.push_back(r.bytes);
    return out;
}

std::vector<std::string> feed(FaultLine& line, int n, SteadyTime now = t0) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        for (auto& r : line.push("d" + std::to_string(i), now))
            out.push_back(r.bytes);
    return out;
}

TEST(FaultLine, CleanLinePassesEverythingInOrder) {
    FaultLine line;
    EXPECT_EQ(feed(line, 3), (std::vector<std::string>{"d0", "d1", "d2"}));
    EXPECT_FALSE(line.nextDue());
}

TEST(FaultLine, DropFirstLosesExactlyThoseDatagrams) {
    FaultSpec spec;
    spec.dropFirst = 2;
    FaultLine line(spec);
    EXPECT_EQ(feed(line, 4), (std::vector<std::string>{"d2", "d3"}));
    EXPECT_EQ(line.stats().dropped, 2u);
    spec.dropFirst = 1;
    line.setSpec(spec);  // counts again from the new spec
    EXPECT_EQ(feed(line, 2), (std::vector<std::string>{"d1"}));
}

struct RateCase {
    const char* name;
    double FaultSpec::*field;
    double rate;
    std::uint64_t FaultStats::*counter;
    double expected;  // share of datagrams the counter should reach
    friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};

class FaultRates : public ::testing::TestWithParam<RateCase> {};

// Over 2,000 datagrams each rate lands within a few standard deviations.
TEST_P(FaultRates, RateIsHonoured) {
    const auto& c = GetParam();
    FaultSpec spec;
    spec.*(c.field) = c.rate;
    FaultLine line(spec, 42);
    const int n = 2000;
    feed(line, n);
    line.drain();
    double got = static_cast<double>(line.stats().*(c.counter)) / n;
    EXPECT_NEAR(got, c.expected, 0.05) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultRates,
    ::testing::Values(RateCase{"drop", &FaultSpec::dropRate, 0.3, &FaultStats::dropped, 0.3},
                      RateCase{"duplicate", &FaultSpec::duplicateRate, 0.2, &FaultStats::duplicated, 0.2},
                      RateCase{"corrupt", &FaultSpec::corruptRate, 0.1, &FaultStats::corrupted, 0.1},
                      RateCase{"alt", &FaultSpec::altSourceRate, 0.5, &FaultStats::altSourced, 0.5},
                      // The datagram behind a held one is never held itself,
                      // so a rate r holds r / (1 + r) of all datagrams.
                      RateCase{"reorder", &FaultSpec::reorderRate, 0.25, &FaultStats::reordered, 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultLine, SameSeedSameFaults) {
    FaultSpec spec;
    spec.dropRate = 0.3;
    spec.duplicateRate = 0.2;
    spec.reorderRate = 0.2;
    spec.corruptRate = 0.1;
    FaultLine a(spec, 7), b(spec, 7), c(spec, 8);
    auto ra = feed(a, 200), rb = feed(b, 200), rc = feed(c, 200);
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra, rc);
}

TEST(FaultLine, DuplicateSendsTwoEqualCopies) {
    FaultSpec spec;
    spec.duplicateRate = 1.0;
    FaultLine line(spec);
    EXPECT_EQ(texts(line.push("x", t0)), (std::vector<std::string>{"x", "x"}));
}

TEST(FaultLine, ReorderedDatagramFollowsTheNextOne) {
    FaultSpec spec;
    spec.reorderRate = 1.0;
    FaultLine line(spec);
    EXPECT_TRUE(line.push("a", t0).empty());
    // The next datagram is never held itself: it goes first, the held one after.
    EXPECT_EQ(texts(line.push("b", t0)), (std::vector<std::string>{"b", "a"}));
}

TEST(FaultLine, HeldDatagramIsNotLostOnAQuietLine) {
    FaultSpec spec;
    spec.reorderRate = 1.0;
    spec.reorderHold = 50ms;
    FaultLine line(spec);
    line.push("a", t0);
    ASSERT_TRUE(line.nextDue());
    EXPECT_EQ(*line.nextDue(), t0 + 50ms);
    EXPECT_TRUE(line.poll(t0 + 49ms).empty());
    EXPECT_EQ(texts(line.poll(t0 + 50ms)), (std::vector<std::string>{"a"}));
}

TEST(FaultLine, DelayHoldsUntilDueAndKeepsOrder) {
    FaultSpec spec;
    spec.delay = 20ms;
    FaultLine line(spec);
    EXPECT_TRUE(line.push("a", t0).empty());
    EXPECT_TRUE(line.push("b", t0 + 5ms).empty());
    EXPECT_EQ(texts(line.poll(t0 + 20ms)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(texts(line.poll(t0 + 30ms)), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(line.nextDue());
}

TEST(FaultLine, CorruptionFlipsExactlyOneBit) {
    FaultSpec spec;
    spec.corruptRate = 1.0;
    FaultLine line(spec, 3);
    const std::string original(64, '\x5a');
    for (int i = 0; i < 50; ++i) {
        auto out = line.push(original, t0);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].bytes.size(), original.size());
        int flipped = 0;
        for (std::size_t k = 0; k < original.size(); ++k)
            flipped += static_cast<int>(
                std::bitset<8>(static_cast<unsigned char>(out[0].bytes[k] ^ original[k])).count());
        EXPECT_EQ(flipped, 1);
    }
}

TEST(FaultLine, AltSourceIsMarked) {
    FaultSpec spec;
    spec.altSourceRate = 1.0;
    FaultLine line(spec);
    auto out = line.push("x", t0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].altSource);
}

}  // namespace
}  // namespace qor::testsrv
