#pragma once
// The session's one compressed-body format: a flag byte (0 stored, 1 LZ4),
// then the body as it is or as one LZ4 block without a size header.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor {

// Bodies shorter than this are stored, not compressed.
constexpr size_t kCompressThreshold = 256;
// The largest body decompressBody produces; a block that would need more is
// treated as invalid.
constexpr size_t kMaxDecompressedBody = 16u << 20;

std::string compressBody(std::string_view in);
// The same bytes appended to out (no intermediate copy).
void appendCompressedBody(std::string_view in, std::string& out);

// Empty in: empty. Flag 0: the rest. Flag 1: the decompressed block, or `in`
// unchanged when the block is invalid or larger than maxOut. Any other flag:
// `in` unchanged. Never loops: one bounded decompression attempt.
std::string decompressBody(std::string_view in, size_t maxOut = kMaxDecompressedBody);
// The same result written into out, whose capacity is reused: no allocation
// per call once out has grown to the size of the bodies it receives.
void decompressBodyInto(std::string_view in, std::string& out, size_t maxOut = kMaxDecompressedBody);

}  // namespace qor
