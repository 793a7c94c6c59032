#pragma once
// Process-wide sink for diagnostic lines of code that sits below the tunnel
// engine's log (protobuf's own messages, platform layers). The engine's log
// installs itself here once it is up; until then lines go to stderr.
//
// The escape every way into the log goes through lives here, in the lowest
// layer that writes lines: what a line says often comes from outside (a
// reply, a file, an interface name, a helper's output), and a control byte
// in it would start a forged line or reach the terminal of whoever reads
// the log.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qor::platform {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Receives the text already escaped.
using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink; an empty function restores the stderr default.
void setLogSink(LogSink sink);
void logLine(LogLevel level, std::string_view text);

// Writes `text` into `out` (capacity `cap`, NUL-terminated, so at most
// cap - 1 bytes) with every control character as "\xNN": C0 (0x00-0x1f)
// but the tab (some of the engine's own texts hold one, and it neither
// starts a line nor drives a terminal), DEL, the C1 controls U+0080-U+009F
// (each of their two UTF-8 bytes), and every byte that is not part of a
// well-formed UTF-8 sequence (a raw 0x9b is CSI to an 8-bit terminal).
// Everything else, UTF-8 text included, is kept. With `keepLineFeeds` a
// '\n' is kept too (texts of several lines).
// A text that does not fit is cut before the escape or character that
// would not fit whole. Returns the length written. Escaping an escaped
// text changes nothing.
size_t escapeLogText(char* out, size_t cap, std::string_view text, bool keepLineFeeds = false);
std::string escapeLogText(std::string_view text, bool keepLineFeeds = false);

// The length of `text` without a UTF-8 sequence cut short at its end (the
// rest of a text that a bounded formatter cut inside a character).
size_t wholeUtf8Length(std::string_view text);

// What the log holds and has not yet written goes out. Set by the log (a
// plain function: the crash handler calls it from its signal handler once
// its record is written, so it may only make async-signal-safe calls and
// must not wait without a bound).
using LogCrashFlush = void (*)();
void setLogCrashFlush(LogCrashFlush flush);
void flushLogForCrash();

}  // namespace qor::platform
