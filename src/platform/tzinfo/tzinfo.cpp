#include "platform/tzinfo/tzinfo.h"

#include <ctime>
#include <mutex>

namespace qor::platform::tzinfo {

int timezoneBiasMinutes() {
    // tzset rewrites the globals it sets; one reader at a time.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    tzset();
    return static_cast<int>(timezone / 60);  // seconds west of UTC, standard time
}

}  // namespace qor::platform::tzinfo
