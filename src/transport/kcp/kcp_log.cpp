/*
 * Formats printf-style text into a stack buffer and passes it to the callback.
 */
#include "transport/kcp/kcp_log.h"

#include <cstdio>

namespace qor::kcp {

void KcpLog::vprint(const char* fmt, va_list ap) const {
    if (!callback_) return;
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    callback_(buf);
}

}  // namespace qor::kcp
