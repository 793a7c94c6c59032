/*
 * Sends messages both ways between two KCP endpoints over a simulated lossy line and checks that
 * what arrives is an unaltered, ordered prefix of what was sent. One seed per case drives both the
 * line and the message contents, so a failing case can be repeated. Up to 20% loss both endpoints
 * must stay alive; above that a dead one is accepted, and only the prefix check then applies.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "testing/kcppair/kcp_pair.h"

namespace {

using qor::testing::KcpPair;

struct LossCase {
    int lossPercent;
    uint64_t seed;
    bool fast;
};

std::vector<std::string> makeMessages(uint64_t seed, size_t n) {
    std::mt19937_64 g(seed);
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) {
        // The length is drawn before the bytes from the same generator, so adding or moving a draw
        // changes all later messages of that seed.
        std::string m(1 + g() % 4000, '\0');  // 1 to 3 pieces
        for (auto& c : m)
            c = static_cast<char>(g());
        v.push_back(std::move(m));
    }
    return v;
}

class KcpLossyPair : public ::testing::TestWithParam<LossCase> {};

// Both directions carry messages through a seeded lossy line (20 ms each
// way) in virtual time; what arrives must be exactly what was sent.
TEST_P(KcpLossyPair, DeliversExactlyOnceInOrder) {
    const LossCase lc = GetParam();
    KcpPair pair(KcpPair::Config{lc.lossPercent / 100.0, lc.seed, 20, 10, lc.fast, 9});
    const auto ab = makeMessages(lc.seed, 150);
    // Case seeds run from 1 to 9, so the offset gives the two directions different contents.
    const auto ba = makeMessages(lc.seed + 1000, 60);
    size_t nextAb = 0, nextBa = 0;
    const bool done = pair.runUntil(
        [&] {
            // A burst every step until everything is queued.
            for (int i = 0; i < 3 && nextAb < ab.size(); ++i)
                pair.sendAtoB(ab[nextAb++]);
            // With three messages a step one way and one the other, 150 are queued after 50 steps
            // and 60 after 60.
            if (nextBa < ba.size()) pair.sendBtoA(ba[nextBa++]);
            return pair.deliveredToB().size() >= ab.size() && pair.deliveredToA().size() >= ba.size();
        },
        600000);
    const auto checkPrefix = [](const std::vector<KcpPair::Delivery>& got,
                                const std::vector<std::string>& sent) {
        // Keeps sent[i] in range below. A failed ASSERT leaves only this lambda, so the rest of
        // the test still runs.
        ASSERT_LE(got.size(), sent.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i].message, sent[i]) << "message " << i;
    };
    RecordProperty("virtual_ms", std::to_string(pair.nowMs()));
    std::printf("loss %d%%: %zu/%zu and %zu/%zu delivered after %llu virtual ms\n", lc.lossPercent,
                pair.deliveredToB().size(), ab.size(), pair.deliveredToA().size(), ba.size(),
                static_cast<unsigned long long>(pair.nowMs()));
    checkPrefix(pair.deliveredToB(), ab);
    checkPrefix(pair.deliveredToA(), ba);
    if (lc.lossPercent <= 20) {
        EXPECT_FALSE(pair.a().state().dead);
        EXPECT_FALSE(pair.b().state().dead);
    }
    // Full delivery is required only while both ends live; a dead end explains a shortfall.
    if (!pair.a().state().dead && !pair.b().state().dead) {
        EXPECT_TRUE(done) << "virtual time ran out at " << pair.nowMs();
        EXPECT_EQ(pair.deliveredToB().size(), ab.size());
        EXPECT_EQ(pair.deliveredToA().size(), ba.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpLossyPair,
                         ::testing::Values(LossCase{0, 1, true}, LossCase{2, 2, true}, LossCase{5, 3, true},
                                           LossCase{10, 4, true}, LossCase{20, 5, true},
                                           LossCase{30, 6, true}, LossCase{10, 7, false},
                                           LossCase{20, 8, false}, LossCase{30, 9, false}),
                         [](const ::testing::TestParamInfo<LossCase>& i) {
                             // Test names must be unique, so two cases may share a loss percentage
                             // only if fast differs, as in loss10_fast and loss10_plain.
                             return "loss" + std::to_string(i.param.lossPercent) +
                                    (i.param.fast ? "_fast" : "_plain");
                         });

}  // namespace
