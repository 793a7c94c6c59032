// Hostile bytes into the pack reader: only PACKRETCODE values may leave it,
// and a map that reads must write back to bytes that read to the same map.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "transport/base/pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> m;
    try {
        qor::PackReader r(data, size);
        r.readMap(m);
    } catch (qor::PACKRETCODE) {
        return 0;
    }
    std::string out;
    qor::PackWriter(out).writeMap(m);
    std::map<std::string, std::string> again;
    qor::PackReader(std::string_view(out)).readMap(again);
    if (again != m) std::abort();
    try {
        qor::PackReader r(data, size);
        while (r.remaining() > 0)
            r.readValue();
    } catch (qor::PACKRETCODE) {}
    return 0;
}
