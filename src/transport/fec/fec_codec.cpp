/*
 * Does arithmetic on bytes as elements of a 256-element field through lookup tables, and builds,
 * applies and inverts the matrices that turn data blocks into parity and back. create makes a
 * codec record that encoding and repair take as const. encode and reconstruct split a flat array
 * of block pointers into groups and hand them to encodeGroup or decode; both of those end in
 * codeGroup, a product of a matrix and a column of blocks. The callers own the block buffers.
 */
#include "transport/fec/fec_codec.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "transport/base/settings.h"

namespace qor::wqx {
namespace {

FecTables g_tables;

// exp and log have to be complete before inverse and mul, which are computed from them.
void buildTables(FecTables& t) {
    // Coefficients of x^0 .. x^8 of the field polynomial.
    const char* poly = "101110001";
    uint8_t mask = 1;
    // x^8 equals the sum of the polynomial's lower terms, so exp[8] gathers one bit for each of
    // them: 1 + 4 + 8 + 16 = 0x1D.
    t.exp[8] = 0;
    for (int i = 0; i < 8; ++i, mask = uint8_t(mask << 1)) {
        t.exp[i] = mask;
        t.log[mask] = i;
        if (poly[i] == '1') t.exp[8] ^= mask;
    }
    t.log[t.exp[8]] = 8;
    // Each power is the previous one doubled; when the top bit falls out, 0x1D is added in its
    // place. exp[11] is 0xE8, so exp[12] is 0xD0 ^ 0x1D = 0xCD.
    for (int i = 9; i < 255; ++i) {
        uint8_t prev = t.exp[i - 1];
        t.exp[i] = (prev & 0x80) ? uint8_t(uint8_t(prev << 1) ^ t.exp[8]) : uint8_t(prev << 1);
        t.log[t.exp[i]] = i;
    }
    // Zero has no logarithm; this filler keeps the lookups below in range, and the results for
    // zero are set by hand.
    t.log[0] = 255;
    for (int i = 0; i < 255; ++i)
        t.exp[i + 255] = t.exp[i];
    t.inverse[0] = 0;
    t.inverse[1] = 1;
    // A number and its inverse have logs that add up to 255: 2 has log 1, so its inverse is
    // exp[254] = 0x8E.
    for (int a = 2; a < 256; ++a)
        t.inverse[a] = t.exp[255 - t.log[a]];
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            t.mul[a][b] = t.exp[(t.log[a] + t.log[b]) % 255];
    // Must follow the loop above, which gives b for 0 * b because (255 + log b) % 255 is log b
    // again.
    for (int i = 0; i < 256; ++i)
        t.mul[0][i] = t.mul[i][0] = 0;
}

// Output rows = R x inputs; outputs are overwritten.
void codeGroup(const uint8_t* rows, const uint8_t* const* in, int inCount, uint8_t* const* out, int outCount,
               size_t blockSize) {
    for (int r = 0; r < outCount; ++r) {
        // gfAddMul adds to what is there, so an output starts at zero and must not share memory
        // with an input.
        std::memset(out[r], 0, blockSize);
        const uint8_t* row = rows + size_t(r) * size_t(inCount);
        for (int c = 0; c < inCount; ++c)
            gfAddMul(out[r], in[c], row[c], blockSize);
    }
}

}  // namespace

void fecInitTables() {
    std::call_once(qor::fecTablesOnceFlag(), [] { buildTables(g_tables); });
}

const FecTables& fecTables() {
    fecInitTables();
    return g_tables;
}

uint8_t gfMul(uint8_t a, uint8_t b) {
    return fecTables().mul[a][b];
}

uint8_t gfExp(uint8_t a, int n) {
    // Tested before a == 0, so 0^0 is 1 and row 0 of the Vandermonde matrix in create is 1, 0, 0
    // and so on.
    if (n == 0) return 1;
    if (a == 0) return 0;
    const FecTables& t = fecTables();
    // 3 has log 25, so 3^2 is exp[50] = 5. n must not be negative, or the index could be too.
    return t.exp[(t.log[a] * n) % 255];
}

void gfAddMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
    if (c == 0) return;
    const uint8_t* row = fecTables().mul[c];
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t j = 0; j < 16; ++j)
            dst[i + j] ^= row[src[i + j]];
    for (; i < n; ++i)
        dst[i] ^= row[src[i]];
}

void gfMulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
    if (c == 0) return;
    const uint8_t* row = fecTables().mul[c];
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t j = 0; j < 16; ++j)
            dst[i + j] = row[src[i + j]];
    for (; i < n; ++i)
        dst[i] = row[src[i]];
}

int invertMatrix(uint8_t* a, int k) {
    if (k <= 0 || k > 256) return 1;
    const FecTables& t = fecTables();
    // Marks the columns that have served as pivot; after the swap below, the pivot row carries the
    // same number.
    int pivotUsed[256] = {};
    int rowOf[256], colOf[256];
    uint8_t idRow[256] = {};
    auto at = [&](int r, int c) -> uint8_t& { return a[size_t(r) * size_t(k) + size_t(c)]; };
    for (int col = 0; col < k; ++col) {
        int pr = -1, pc = -1;
        if (pivotUsed[col] != 1 && at(col, col) != 0) {
            pr = pc = col;
        } else {
            // The diagonal cell is zero or used up, so take the first nonzero cell in an unused
            // row and column. For the rows (0 1), (1 0) the first pass finds row 0, column 1.
            for (int r = 0; r < k && pr < 0; ++r) {
                if (pivotUsed[r] == 1) continue;
                for (int x = 0; x < k; ++x) {
                    if (pivotUsed[x] == 0) {
                        if (at(r, x) != 0) {
                            pr = r;
                            pc = x;
                            break;
                        }
                    } else if (pivotUsed[x] > 1) {
                        std::fprintf(stderr, "singular matrix\n");
                        return 1;
                    }
                }
            }
            if (pr < 0) {
                std::fprintf(stderr, "XXX pivot not found!\n");
                return 1;
            }
        }
        pivotUsed[pc] += 1;
        if (pr != pc)
            for (int x = 0; x < k; ++x)
                std::swap(at(pr, x), at(pc, x));
        rowOf[col] = pr;
        colOf[col] = pc;
        uint8_t* prow = &at(pc, 0);
        uint8_t pivot = prow[pc];
        if (pivot == 0) {
            std::fprintf(stderr, "singular matrix 2\n");
            return 1;
        }
        if (pivot != 1) {
            uint8_t inv = t.inverse[pivot];
            // The column of the pivot is no longer needed, so it stores the inverse's column
            // instead: the 1 placed here becomes inv when the row is scaled.
            prow[pc] = 1;
            for (int x = 0; x < k; ++x)
                prow[x] = t.mul[inv][prow[x]];
        }
        idRow[pc] = 1;
        // For a unit row the elimination would put every cell back as it was, so it is skipped. In
        // decode this is the case for surviving data blocks.
        if (std::memcmp(prow, idRow, size_t(k)) != 0) {
            for (int r = 0; r < k; ++r) {
                if (r == pc) continue;
                uint8_t* row = &at(r, 0);
                uint8_t c = row[pc];
                row[pc] = 0;
                if (c != 0) gfAddMul(row, prow, c, size_t(k));
            }
        }
        idRow[pc] = 0;
    }
    // Row swaps made on the way in become column swaps of the inverse, undone last to first.
    for (int col = k - 1; col >= 0; --col) {
        if (rowOf[col] < 0 || rowOf[col] >= k) {
            std::fprintf(stderr, "AARGH, indxr[col] %d\n", rowOf[col]);
            continue;
        }
        if (colOf[col] < 0 || colOf[col] >= k) {
            std::fprintf(stderr, "AARGH, indxc[col] %d\n", colOf[col]);
            continue;
        }
        if (rowOf[col] != colOf[col])
            for (int r = 0; r < k; ++r)
                std::swap(at(r, rowOf[col]), at(r, colOf[col]));
    }
    return 0;
}

FecCodecPtr FecCodec::create(int k, int m, int* error) {
    auto fail = [&](int e) {
        std::fprintf(stderr, "err=%d\n", e);
        if (error) *error = e;
        return FecCodecPtr();
    };
    if (error) *error = 0;
    if (k < 1 || m < 1 || k + m > 255) return fail(1);
    fecInitTables();
    auto rec = std::make_unique<FecCodecRecord>();
    rec->dataShards = k;
    rec->parityShards = m;
    rec->shards = k + m;
    const size_t rows = size_t(k + m), cols = size_t(k);
    std::vector<uint8_t> v, top;
    try {
        v.resize(rows * cols);
    } catch (const std::bad_alloc&) {
        return fail(2);
    }
    // Row r holds the powers of r: row 3 starts 1, 3, 5. The limit on k + m keeps the row numbers
    // distinct as bytes, so any k rows are independent and the top square can be inverted.
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c)
            v[r * cols + c] = gfExp(uint8_t(r), int(c));
    try {
        top.assign(v.begin(), v.begin() + std::ptrdiff_t(cols * cols));
    } catch (const std::bad_alloc&) {
        return fail(3);
    }
    invertMatrix(top.data(), k);
    try {
        rec->matrix.assign(rows * cols, 0);
    } catch (const std::bad_alloc&) {
        return fail(4);
    }
    // For k = 2, m = 1 the rows come out as (1 0), (0 1), (3 2): the parity block is 3 * d0 ^ 2 *
    // d1.
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) {
            uint8_t acc = 0;
            for (size_t j = 0; j < cols; ++j)
                acc ^= gfMul(v[r * cols + j], top[j * cols + c]);
            rec->matrix[r * cols + c] = acc;
        }
    try {
        rec->parity.assign(rec->matrix.begin() + std::ptrdiff_t(cols * cols), rec->matrix.end());
    } catch (const std::bad_alloc&) {
        return fail(5);
    }
    return rec;
}

void FecCodec::encodeGroup(const FecCodecRecord* codec, const uint8_t* const* in, uint8_t* const* out,
                           size_t blockSize) {
    if (!codec) return;
    codeGroup(codec->parity.data(), in, codec->dataShards, out, codec->parityShards, blockSize);
}

int FecCodec::encode(const FecCodecRecord* codec, uint8_t* const* blocks, int blockCount, size_t blockSize) {
    if (!codec) return -1;
    const int k = codec->dataShards, m = codec->parityShards;
    // Blocks beyond the last whole group are not touched. With (7, 3) and 20 blocks there are 2
    // groups: data at 0 to 13, parity at 14 to 16 and 17 to 19.
    const int groups = blockCount / (k + m);
    for (int g = 0; g < groups; ++g)
        encodeGroup(codec, blocks + g * k, blocks + groups * k + g * m, blockSize);
    return 0;
}

int FecCodec::decode(const FecCodecRecord* codec, uint8_t* const* data, size_t blockSize,
                     const uint8_t* const* parity, const int* parityNumbers, int parityCount,
                     const int* missing, int missingCount) {
    if (!codec) return -1;
    const int k = codec->dataShards;
    // k is at most 254 because m is at least 1. This array and coeff together take about 129,000
    // bytes of stack.
    uint8_t dec[254 * 254];
    const uint8_t* inputs[254];
    int rows = 0, mi = 0;
    // Row i of dec describes inputs[i], so both grow together. mi moves on at a match, which is
    // why missing must be ascending.
    for (int i = 0; i < k; ++i) {
        if (mi < missingCount && missing[mi] == i) {
            ++mi;
            continue;
        }
        std::memcpy(dec + size_t(rows) * size_t(k), &codec->matrix[size_t(i) * size_t(k)], size_t(k));
        inputs[rows++] = data[i];
    }
    // Parity rows fill the gaps until dec is square. The numbers must be distinct, since a
    // repeated row would make dec singular.
    for (int p = 0; p < parityCount && rows < k; ++p) {
        int n = parityNumbers[p];
        if (n < 0 || n >= codec->parityShards) continue;
        std::memcpy(dec + size_t(rows) * size_t(k), &codec->matrix[size_t(k + n) * size_t(k)], size_t(k));
        inputs[rows++] = parity[p];
    }
    if (rows < k) return -1;
    invertMatrix(dec, k);
    uint8_t coeff[254 * 254];
    uint8_t* outs[254];
    // Row i of the inverse tells how to mix the inputs into data block i, so the rows of the
    // missing blocks are enough.
    for (int t = 0; t < missingCount; ++t) {
        std::memcpy(coeff + size_t(t) * size_t(k), dec + size_t(missing[t]) * size_t(k), size_t(k));
        outs[t] = data[missing[t]];
    }
    codeGroup(coeff, inputs, k, outs, missingCount, blockSize);
    return 0;
}

int FecCodec::reconstruct(const FecCodecRecord* codec, uint8_t* const* blocks, const uint8_t* marks,
                          int blockCount, size_t blockSize) {
    if (!codec) return -1;
    const int k = codec->dataShards, m = codec->parityShards;
    const int groups = blockCount / (k + m);
    int result = 0;
    for (int g = 0; g < groups; ++g) {
        uint8_t* const* data = blocks + g * k;
        const uint8_t* dataMarks = marks + g * k;
        uint8_t* const* par = blocks + groups * k + g * m;
        const uint8_t* parMarks = marks + groups * k + g * m;
        int missing[254];
        int missingCount = 0;
        for (int i = 0; i < k; ++i)
            if (dataMarks[i]) missing[missingCount++] = i;
        if (missingCount == 0) continue;
        const uint8_t* chosen[254];
        int numbers[254];
        int chosenCount = 0;
        // Takes just as many parity blocks as data blocks are missing, so decode gets exactly k
        // rows.
        for (int j = 0; j < m && chosenCount < missingCount; ++j) {
            if (parMarks[j]) continue;
            chosen[chosenCount] = par[j];
            numbers[chosenCount++] = j;
        }
        if (chosenCount < missingCount) {
            // One hopeless group sets the result for the whole call, but the groups after it are
            // still repaired.
            result = -1;
            continue;
        }
        decode(codec, data, blockSize, chosen, numbers, chosenCount, missing, missingCount);
    }
    return result;
}

}  // namespace qor::wqx
