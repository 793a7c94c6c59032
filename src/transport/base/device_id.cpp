/*
 * Holds one function-local string, created on first use and shared by reference.
 */
#include "transport/base/client_info.h"

namespace qor {

std::string& deviceId() {
    static std::string id;
    return id;
}

}  // namespace qor
