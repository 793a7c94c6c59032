#include "testing/support/timing.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef QOR_BUILD_TIME_FACTOR
#error "the build sets QOR_BUILD_TIME_FACTOR (cmake/Qor.cmake)"
#endif

namespace qor::testing::support {

namespace {

constexpr int kMaxEnvironmentFactor = 1000;

// QOR_TIME_FACTOR as scripts/test.sh and the ctest TIMEOUT scripts read it:
// a whole number from 1 to 1000 written plainly (digits only, no leading
// zero). Unset counts as 1. Anything else ("0", "abc", "07", " 5", "1e3")
// is refused: it counts as 1 and says so, so that neither a typo nor a 0
// shrinks a bound unnoticed.
int environmentFactor() {
    const char* v = std::getenv("QOR_TIME_FACTOR");
    if (!v) return 1;
    const std::string text(v);
    bool plain = !text.empty() && text.size() <= 4 && text[0] >= '1' && text[0] <= '9';
    for (char c : text)
        plain = plain && c >= '0' && c <= '9';
    const int n = plain ? std::stoi(text) : 0;
    if (n >= 1 && n <= kMaxEnvironmentFactor) return n;
    std::fprintf(stderr, "QOR_TIME_FACTOR=\"%s\" refused (a whole number from 1 to %d): taken as 1\n", v,
                 kMaxEnvironmentFactor);
    return 1;
}

}  // namespace

int timeFactor() {
    static const int factor = QOR_BUILD_TIME_FACTOR * environmentFactor();
    return factor;
}

}  // namespace qor::testing::support
