#pragma once
// Process-wide sink for diagnostic lines of code that sits below the tunnel
// engine's log (protobuf's own messages, platform layers). The engine's log
// installs itself here once it is up; until then lines go to stderr.

#include <functional>
#include <string_view>

namespace qor::platform {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink; an empty function restores the stderr default.
void setLogSink(LogSink sink);
void logLine(LogLevel level, std::string_view text);

}  // namespace qor::platform
