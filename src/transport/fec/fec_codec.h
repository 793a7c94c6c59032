#pragma once
// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D,
// generator 2). From k data blocks of one size it makes m parity blocks; from
// any k of the k + m blocks of a group it rebuilds the missing data blocks.
// The encoding matrix is a (k + m) x k Vandermonde matrix times the inverse
// of its top k x k square, so its first k rows are the identity.
//
// Use:
//   auto c = FecCodec::create(7, 3);          // empty when (k, m) is no valid pair
//   FecCodec::encode(c.get(), blocks, 10, size);
//   FecCodec::reconstruct(c.get(), blocks, marks, 10, size);
// The field tables are process-wide, built once on first use, read-only after.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qor::wqx {

// The field tables (built on first use by create/encode/reconstruct or by
// fecInitTables, which is safe to call from any thread).
struct FecTables {
    uint8_t exp[510];
    int log[256];
    uint8_t inverse[256];
    uint8_t mul[256][256];
};
void fecInitTables();
const FecTables& fecTables();

uint8_t gfMul(uint8_t a, uint8_t b);
// a^n; 1 for n == 0 (a == 0 included), 0 for a == 0 otherwise.
uint8_t gfExp(uint8_t a, int n);
// dst[i] ^= c * src[i]; nothing when c is 0.
void gfAddMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
// dst[i] = c * src[i]; nothing when c is 0.
void gfMulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
// Gauss-Jordan inversion in place of a k x k row-major matrix; 0, or 1 when
// it is singular (the matrix is then left part-way).
int invertMatrix(uint8_t* matrix, int k);

struct FecCodecRecord {
    int dataShards = 0;
    int parityShards = 0;
    int shards = 0;
    std::vector<uint8_t> matrix;  // (k + m) x k, row-major
    std::vector<uint8_t> parity;  // rows k .. k + m - 1 of matrix
};
using FecCodecPtr = std::unique_ptr<FecCodecRecord>;

class FecCodec {
public:
    // Error numbers of create: 1 bad shard counts, 2 to 5 a failed
    // allocation of the Vandermonde matrix, its top square, the matrix and
    // the parity rows.
    static FecCodecPtr create(int k, int m, int* error = nullptr);
    static void release(FecCodecPtr record) { record.reset(); }

    // m parity blocks of one group from its k data blocks.
    static void encodeGroup(const FecCodecRecord* codec, const uint8_t* const* in, uint8_t* const* out,
                            size_t blockSize);
    // Layout of blocks: the k data blocks of every group, group after group,
    // then the m parity blocks of every group in the same order. Encodes
    // blockCount / (k + m) groups; returns 0.
    static int encode(const FecCodecRecord* codec, uint8_t* const* blocks, int blockCount, size_t blockSize);
    // Same layout; marks[i] != 0 for a missing block. Rebuilds the missing
    // data blocks of every group into their buffers. 0, or -1 when a group
    // had fewer present parity blocks than missing data blocks (that group is
    // left as it was). Missing parity blocks are not rebuilt.
    static int reconstruct(const FecCodecRecord* codec, uint8_t* const* blocks, const uint8_t* marks,
                           int blockCount, size_t blockSize);
    // Repair of one group: data holds the k data block pointers, parity the
    // chosen parity blocks with their parity numbers (0 .. m-1), missing the
    // missing data indices in ascending order. 0, or -1 when fewer than k
    // rows could be assembled.
    static int decode(const FecCodecRecord* codec, uint8_t* const* data, size_t blockSize,
                      const uint8_t* const* parity, const int* parityNumbers, int parityCount,
                      const int* missing, int missingCount);
};

}  // namespace qor::wqx
