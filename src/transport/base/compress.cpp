#include "transport/base/compress.h"

#include <lz4.h>

#include <climits>
#include <memory>

namespace qor {

void appendCompressedBody(std::string_view in, std::string& out) {
    const size_t at = out.size();
    // Too big for one LZ4 block: stored, so nothing is lost.
    if (in.size() >= kCompressThreshold && in.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        int bound = LZ4_compressBound(static_cast<int>(in.size()));
        out.resize(at + 1 + static_cast<size_t>(bound));
        out[at] = '\1';
        int n = LZ4_compress_default(in.data(), &out[at + 1], static_cast<int>(in.size()), bound);
        if (n > 0) {
            out.resize(at + 1 + static_cast<size_t>(n));
            return;
        }
        out.resize(at);
    }
    out.push_back('\0');
    out.append(in);
}

std::string compressBody(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 255 + 17);  // the LZ4 bound, flag included
    appendCompressedBody(in, out);
    return out;
}

std::string decompressBody(std::string_view in, size_t maxOut) {
    std::string out;
    decompressBodyInto(in, out, maxOut);
    return out;
}

void decompressBodyInto(std::string_view in, std::string& out, size_t maxOut) {
    if (in.empty()) {
        out.clear();
        return;
    }
    if (in[0] == '\0') {
        out.assign(in.substr(1));
        return;
    }
    if (in[0] != '\1') {
        out.assign(in);
        return;
    }

    std::string_view block = in.substr(1);
    if (block.size() > static_cast<size_t>(INT_MAX)) {
        out.assign(in);
        return;
    }
    // An LZ4 block expands at most ~255-fold, so this capacity holds any valid
    // block and one call settles it; a corrupt block fails at once.
    size_t cap = block.size() * 255 + 256;
    if (cap > maxOut) cap = maxOut;
    if (cap > static_cast<size_t>(INT_MAX)) cap = INT_MAX;

    // Small bodies (channel datagrams) reuse a per-thread buffer.
    constexpr size_t kReuseLimit = 1u << 20;
    thread_local std::unique_ptr<char[]> scratch;
    thread_local size_t scratchSize = 0;
    std::unique_ptr<char[]> big;
    char* buf;
    if (cap <= kReuseLimit) {
        if (scratchSize < cap) {
            scratch.reset(new char[kReuseLimit]);
            scratchSize = kReuseLimit;
        }
        buf = scratch.get();
    } else {
        big.reset(new char[cap]);
        buf = big.get();
    }
    int r = LZ4_decompress_safe(block.data(), buf, static_cast<int>(block.size()), static_cast<int>(cap));
    if (r < 0) {
        out.assign(in);
        return;
    }
    out.assign(buf, static_cast<size_t>(r));
}

}  // namespace qor
