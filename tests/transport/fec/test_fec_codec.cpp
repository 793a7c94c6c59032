// The erasure codec against a field and a closed form written here, not
// taken from the code under test.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "transport/fec/fec_codec.h"

namespace qor::wqx {
namespace {

// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1, by shift and add.
uint8_t refMul(uint8_t a, uint8_t b) {
    // x is wider than a byte so that the carry shows as bit 8 after the shift; XOR with 0x11D
    // clears it and folds it back. For 2 * 0x80, x doubles seven times to 0x100, becomes 0x1D, and
    // bit 7 of b adds that to r.
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return uint8_t(r);
}
uint8_t refInv(uint8_t a) {
    // Plain search: a nonzero element has exactly one inverse, so the first hit is the answer.
    for (unsigned b = 1; b < 256; ++b)
        if (refMul(a, uint8_t(b)) == 1) return uint8_t(b);
    // Reached only for a = 0, which has no inverse.
    return 0;
}
// Lagrange basis over the points 0..k-1 evaluated at k+i: the coefficient
// of data block r in parity row i of a systematic Vandermonde code.
uint8_t lagrange(int k, int i, int r) {
    uint8_t num = 1, den = 1;
    // Subtraction in this field is XOR, so the two factors are the differences between points. For
    // k = 2, i = 0, r = 0 only j = 1 counts: num = 2 ^ 1 = 3, den = 0 ^ 1 = 1, coefficient 3. The
    // points must fit a byte, so k + i stays below 256.
    for (int j = 0; j < k; ++j) {
        if (j == r) continue;
        num = refMul(num, uint8_t((k + i) ^ j));
        den = refMul(den, uint8_t(r ^ j));
    }
    // den is never 0 because j == r was skipped, so refInv has an inverse to find.
    return refMul(num, refInv(den));
}

// Each pair adds up to 10 blocks, which keeps the walk over all erasure masks small.
const std::vector<std::pair<int, int>> kLadder = {{9, 1}, {8, 2}, {7, 3}, {6, 4}, {5, 5}};

TEST(FecTables, ExpLogInverseAndProducts) {
    const FecTables& t = fecTables();
    // Powers of 2: 128 doubles to 0x100, which reduces to 29, and 232 doubles to 0x1D0, which
    // reduces to 0xCD = 205.
    const uint8_t expected[13] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232, 205};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(t.exp[i], expected[i]) << i;
    for (int i = 0; i < 255; ++i) {
        // The powers repeat after 255 steps. With a second copy in the table, a sum of two logs
        // (at most 508) can index it without a modulo.
        EXPECT_EQ(t.exp[i + 255], t.exp[i]);
        EXPECT_EQ(t.log[t.exp[i]], i);
    }
    // Zero has no logarithm; 255 cannot be mistaken for a real one, since those run from 0 to 254.
    EXPECT_EQ(t.log[0], 255);
    for (int a = 1; a < 256; ++a)
        EXPECT_EQ(gfMul(uint8_t(a), t.inverse[a]), 1) << a;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(gfMul(uint8_t(a), uint8_t(b)), refMul(uint8_t(a), uint8_t(b)));
    // Row 0 of a Vandermonde matrix holds the powers of 0, so 0^0 has to be 1 and the higher
    // powers 0.
    EXPECT_EQ(gfExp(0, 0), 1);
    EXPECT_EQ(gfExp(0, 3), 0);
    EXPECT_EQ(gfExp(2, 8), 29);
    EXPECT_EQ(gfExp(3, 2), refMul(3, 3));
}

TEST(FecTables, RowOperationsSkipZeroAndCoverTails) {
    // Lengths on both sides of 16, so that full 16-byte stretches and leftover bytes are both
    // covered.
    for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(33)}) {
        std::vector<uint8_t> src(n), dst(n, 0x5A), mul(n);
        for (size_t i = 0; i < n; ++i)
            src[i] = uint8_t(i * 7 + 3);
        gfAddMul(dst.data(), src.data(), 0, n);
        EXPECT_EQ(dst, std::vector<uint8_t>(n, 0x5A));
        // A zero factor leaves the target as it was and does not clear it. A caller that wants
        // zeros must write them itself.
        gfMulRow(dst.data(), src.data(), 0, n);
        EXPECT_EQ(dst, std::vector<uint8_t>(n, 0x5A));
        // gfAddMul XORs the product into the 0x5A already there, while gfMulRow stores the bare
        // product.
        gfAddMul(dst.data(), src.data(), 0x8E, n);
        gfMulRow(mul.data(), src.data(), 0x8E, n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(dst[i], uint8_t(0x5A ^ refMul(0x8E, src[i]))) << n << " " << i;
            EXPECT_EQ(mul[i], refMul(0x8E, src[i]));
        }
    }
}

TEST(FecCodec, CreateRejectsInvalidPairs) {
    struct Case {
        int k, m;
        bool ok;
    };
    // Both counts must be at least 1 and their sum at most 255: 200 + 55 passes, 200 + 56 does
    // not.
    for (Case c : {Case{10, 0, false}, Case{200, 56, false}, Case{0, 5, false}, Case{-1, 3, false},
                   Case{200, 55, true}, Case{1, 1, true}, Case{254, 1, true}}) {
        // Neither of the two results, so the check below proves that create writes err on success
        // as well as on failure.
        int err = -7;
        auto codec = FecCodec::create(c.k, c.m, &err);
        EXPECT_EQ(bool(codec), c.ok) << c.k << "," << c.m;
        EXPECT_EQ(err, c.ok ? 0 : 1) << c.k << "," << c.m;
    }
}

TEST(FecCodec, MatrixIsIdentityOverLagrangeParity) {
    auto pairs = kLadder;
    // Uses all 255 blocks a code may have; the last parity row is evaluated at point 254.
    pairs.push_back({200, 55});
    for (auto [k, m] : pairs) {
        auto codec = FecCodec::create(k, m);
        ASSERT_TRUE(codec);
        // Stored row by row, k entries each. The identity on top means data blocks are sent
        // unchanged.
        for (int r = 0; r < k; ++r)
            for (int c = 0; c < k; ++c)
                ASSERT_EQ(codec->matrix[size_t(r * k + c)], r == c ? 1 : 0)
                    << k << "," << m << " " << r << "," << c;
        for (int i = 0; i < m; ++i)
            for (int r = 0; r < k; ++r)
                ASSERT_EQ(codec->parity[size_t(i * k + r)], lagrange(k, i, r))
                    << k << "," << m << " " << i << "," << r;
    }
}

TEST(FecCodec, KnownAnswers) {
    struct Case {
        int k, m;
        std::vector<uint8_t> data, parity;
    };
    for (const Case& c : {Case{7, 3, {1, 2, 3, 4, 5, 6, 7}, {0x00, 0x44, 0xfa}},
                          Case{5, 5, {0x10, 0x20, 0x30, 0x40, 0x50}, {0xfd, 0x4a, 0xa7, 0xec, 0x8f}}}) {
        auto codec = FecCodec::create(c.k, c.m);
        ASSERT_TRUE(codec);
        std::vector<uint8_t> blocks(c.data);
        blocks.resize(size_t(c.k + c.m), 0);
        std::vector<uint8_t*> ptrs;
        // Pointers are taken only after the resize, which may move the storage. Each block is a
        // single byte.
        for (auto& b : blocks)
            ptrs.push_back(&b);
        EXPECT_EQ(FecCodec::encode(codec.get(), ptrs.data(), c.k + c.m, 1), 0);
        EXPECT_EQ(std::vector<uint8_t>(blocks.begin() + c.k, blocks.end()), c.parity) << c.k << "," << c.m;
    }
}

// ptrs point into the group's own bytes, so a copied Group would still point into the one it was
// copied from.
struct Group {
    int k, m;
    size_t size;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t*> ptrs;
    // bytes is sized from the members k and m, which works because they are declared, and so
    // initialised, before it. Two groups of (3, 2) with size 4 give 40 zeroed bytes and 10
    // pointers.
    Group(int k_, int m_, size_t size_, int groups = 1)
        : k(k_), m(m_), size(size_), bytes(size_t((k + m) * groups) * size) {
        for (size_t i = 0; i < size_t((k + m) * groups); ++i)
            ptrs.push_back(bytes.data() + i * size);
    }
};

TEST(FecCodec, EveryErasurePatternUpToMIsRepaired) {
    std::mt19937 rng(11);
    for (auto [k, m] : kLadder) {
        auto codec = FecCodec::create(k, m);
        ASSERT_TRUE(codec);
        for (size_t size : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(1402)}) {
            Group g(k, m, size);
            for (int i = 0; i < k; ++i)
                for (size_t b = 0; b < size; ++b)
                    g.ptrs[size_t(i)][b] = uint8_t(rng());
            FecCodec::encode(codec.get(), g.ptrs.data(), k + m, size);
            // Taken after encode, so that it holds the parity too.
            const std::vector<uint8_t> original = g.bytes;
            const int n = k + m;
            // Bit i of mask stands for block i. Of the 1024 masks, those with more than m bits are
            // skipped: (9, 1) keeps 11 and (5, 5) keeps 638.
            for (unsigned mask = 0; mask < (1u << n); ++mask) {
                if (__builtin_popcount(mask) > m) continue;
                // Every mask starts from intact blocks, so one repair cannot help the next.
                std::vector<uint8_t> work = original;
                std::vector<uint8_t*> ptrs;
                std::vector<uint8_t> marks(size_t(n), 0);
                for (int i = 0; i < n; ++i) {
                    ptrs.push_back(work.data() + size_t(i) * size);
                    if (mask & (1u << i)) {
                        marks[size_t(i)] = 1;
                        // The lost bytes are wiped so that they cannot pass for a repair.
                        std::memset(ptrs.back(), 0, size);
                    }
                }
                ASSERT_EQ(FecCodec::reconstruct(codec.get(), ptrs.data(), marks.data(), n, size), 0);
                // Data blocks are back; lost parity blocks are not rebuilt.
                ASSERT_EQ(std::memcmp(work.data(), original.data(), size_t(k) * size), 0)
                    << k << "," << m << " size " << size << " mask " << mask;
                for (int j = k; j < n; ++j) {
                    if (mask & (1u << j)) {
                        ASSERT_EQ(work[size_t(j) * size], 0);
                    }
                }
            }
        }
    }
}

TEST(FecCodec, TooManyLossesLeaveTheGroupAsItWas) {
    auto codec = FecCodec::create(5, 2);
    ASSERT_TRUE(codec);
    Group g(5, 2, 16);
    for (size_t i = 0; i < g.bytes.size(); ++i)
        g.bytes[i] = uint8_t(i * 13 + 1);
    FecCodec::encode(codec.get(), g.ptrs.data(), 7, 16);
    // Three data blocks lost, one parity present: cannot be repaired.
    std::vector<uint8_t> marks = {1, 0, 1, 1, 0, 0, 1};
    // The filler makes a partial repair visible in the comparison with before.
    for (int i : {0, 2, 3})
        std::memset(g.ptrs[size_t(i)], 0xEE, 16);
    const auto before = g.bytes;
    EXPECT_EQ(FecCodec::reconstruct(codec.get(), g.ptrs.data(), marks.data(), 7, 16), -1);
    EXPECT_EQ(g.bytes, before);
    // No data block missing: nothing is touched, even with parity missing.
    std::vector<uint8_t> parityOnly = {0, 0, 0, 0, 0, 1, 1};
    // Blocks 0, 2 and 3 still hold filler but are marked present: the marks alone decide what is
    // lost, and contents are not checked.
    EXPECT_EQ(FecCodec::reconstruct(codec.get(), g.ptrs.data(), parityOnly.data(), 7, 16), 0);
    EXPECT_EQ(g.bytes, before);
}

TEST(FecCodec, SeveralGroupsUseTheDataThenParityLayout) {
    const int k = 3, m = 2, groups = 2;
    const size_t size = 4;
    auto codec = FecCodec::create(k, m);
    ASSERT_TRUE(codec);
    Group g(k, m, size, groups);
    for (size_t i = 0; i < size_t(k * groups) * size; ++i)
        g.bytes[i] = uint8_t(i + 1);
    // The count covers all groups: 10 blocks at 5 per group make two.
    FecCodec::encode(codec.get(), g.ptrs.data(), (k + m) * groups, size);
    // Parity block j of group 1 stands at 6 + 1*2 + j; check it by the closed form.
    for (int gi = 0; gi < groups; ++gi)
        for (int j = 0; j < m; ++j)
            for (size_t b = 0; b < size; ++b) {
                // Parity is the sum, by XOR, of the group's data bytes, each times its
                // coefficient.
                uint8_t expect = 0;
                for (int r = 0; r < k; ++r)
                    expect ^= refMul(lagrange(k, j, r), g.ptrs[size_t(gi * k + r)][b]);
                EXPECT_EQ(g.ptrs[size_t(k * groups + gi * m + j)][b], expect) << gi << " " << j;
            }
    const auto original = g.bytes;
    // Group 0 loses data 1; group 1 loses data 0 and 2 and parity 0 (too many).
    std::vector<uint8_t> marks(10, 0);
    // Data of group 0 is at 0..2 and of group 1 at 3..5, then parity at 6..7 and 8..9. Group 1
    // thus has two data blocks lost and only block 9 to repair them.
    marks[1] = 1;
    marks[3] = marks[5] = 1;
    marks[8] = 1;
    // Block 8 keeps its good bytes and is lost by its mark only; were the mark ignored, group 1
    // would be repaired and the last checks would fail.
    for (int i : {1, 3, 5})
        std::memset(g.ptrs[size_t(i)], 0, size);
    // -1 does not mean that nothing was rebuilt: group 0 is repaired although group 1 fails.
    EXPECT_EQ(FecCodec::reconstruct(codec.get(), g.ptrs.data(), marks.data(), 10, size), -1);
    EXPECT_EQ(std::memcmp(g.ptrs[1], original.data() + size, size), 0);
    // These bytes were 13 and 21 before the loss, so 0 shows that group 1 was left alone.
    EXPECT_EQ(g.ptrs[3][0], 0);
    EXPECT_EQ(g.ptrs[5][0], 0);
}

TEST(FecCodec, InvertMatrixFindsInverseOrReportsSingular) {
    // [[2, 3], [1, 1]]: inverse by hand is [[1, 3], [1, 2]] / (2*1 ^ 3*1 = 1).
    uint8_t a[4] = {2, 3, 1, 1};
    // The inverse replaces the matrix in place; 0 means success and 1 singular.
    EXPECT_EQ(invertMatrix(a, 2), 0);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 4), (std::vector<uint8_t>{1, 3, 1, 2}));
    // Two equal rows cancel out during elimination, leaving no pivot for the second column.
    uint8_t same[4] = {5, 7, 5, 7};
    EXPECT_EQ(invertMatrix(same, 2), 1);
    // Here the very first column already has no pivot.
    uint8_t zero[9] = {};
    EXPECT_EQ(invertMatrix(zero, 3), 1);
}

}  // namespace
}  // namespace qor::wqx
