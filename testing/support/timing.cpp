#include "testing/support/timing.h"

#include <cstdlib>
#include <string>

#ifndef QOR_BUILD_TIME_FACTOR
#error "the build sets QOR_BUILD_TIME_FACTOR (cmake/Qor.cmake)"
#endif

namespace qor::testing::support {

namespace {

// A whole number of at least 1; anything else (unset, empty, "abc", "0")
// counts as 1, so a typo cannot shrink a bound.
int environmentFactor() {
    const char* v = std::getenv("QOR_TIME_FACTOR");
    if (!v || !*v) return 1;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1) return 1;
    return n > 1000 ? 1000 : static_cast<int>(n);
}

}  // namespace

int timeFactor() {
    static const int factor = QOR_BUILD_TIME_FACTOR * environmentFactor();
    return factor;
}

}  // namespace qor::testing::support
