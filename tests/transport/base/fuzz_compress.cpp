// Hostile bodies into decompressBody: it must return promptly with either a
// body or the input unchanged; and whatever compressBody makes must come
// back intact.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/base/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string out = qor::decompressBody(in, 1u << 20);
    if (out.size() > (1u << 20) && out != in) std::abort();
    if (qor::decompressBody(qor::compressBody(in)) != in) std::abort();
    return 0;
}
