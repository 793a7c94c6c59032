// Feeds arbitrary lines to the tokenizer: no crash, no read past the line, and
// every item it reports is a text of at most 256 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/tokenizer.h"
#include "tests/common/tunproxy/support_fuzz_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        tunproxy::fuzzing::logIntoOwnFolder();
        tunproxy::debug_level_set(0);
        return true;
    }();
    (void)init;
    if (size == 0) return 0;
    // First byte picks the item maximum; the rest is the line.
    const int max = 1 + data[0] % tunproxy::OPTION_MAX_PARAMETERS;
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    tunproxy::gc_scope gc;
    char* p[tunproxy::OPTION_MAX_PARAMETERS + 1] = {};
    const int n = tunproxy::split_parameter_line(line.c_str(), p, max, "fuzz", 0, 1, gc.get());
    if (n < 0 || n > max) std::abort();
    for (int i = 0; i < n; ++i)
        if (!p[i] || std::strlen(p[i]) > static_cast<size_t>(tunproxy::OPTION_PARAMETER_SIZE)) std::abort();
    if (p[max]) std::abort();
    return 0;
}
