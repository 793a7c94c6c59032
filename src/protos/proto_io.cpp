/*
 * Turns protobuf messages into bytes and back, and passes the protobuf runtime's log lines to the
 * platform log. Parsing runs in stages, size limit, then wire format, then required fields, and
 * the first one that fails decides the result and is logged. The functions keep no state between
 * calls except the once-flag of the schema set-up.
 */
#include "protos/proto_io.h"

#include <climits>
#include <mutex>

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include "platform/log/logsink.h"

namespace qor::proto {
namespace {

void protobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
    using platform::LogLevel;
    LogLevel ours = LogLevel::Error;
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            ours = LogLevel::Info;
            break;
        case google::protobuf::LOGLEVEL_WARNING:
            ours = LogLevel::Warning;
            break;
        // Errors and fatal messages both land here; for a fatal one the runtime itself still ends
        // the operation after this handler returns.
        default:
            ours = LogLevel::Error;
            break;
    }
    std::string text = "protobuf ";
    text += filename ? filename : "?";
    text += ':';
    text += std::to_string(line);
    text += ": ";
    text += message;
    platform::logLine(ours, text);
}

}  // namespace

void initSchema() {
    static std::once_flag once;
    std::call_once(once, [] {
        GOOGLE_PROTOBUF_VERIFY_VERSION;
        google::protobuf::SetLogHandler(&protobufLogHandler);
    });
}

std::string serializeMessage(const google::protobuf::MessageLite& msg) {
    return msg.SerializePartialAsString();
}

ParseResult parseMessage(std::string_view bytes, google::protobuf::MessageLite& out) {
    // Cleared ahead of the size check, so a refused input leaves an empty message rather than the
    // previous contents. Exactly 67108864 bytes still pass; one more is refused.
    out.Clear();
    if (bytes.size() > kMaxMessageBytes) {
        platform::logLine(platform::LogLevel::Warning, "refusing to parse " + out.GetTypeName() + ": " +
                                                           std::to_string(bytes.size()) +
                                                           " bytes is over the limit");
        return ParseResult::Malformed;
    }
    // The size fits an int: it is at most kMaxMessageBytes.
    if (!out.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        platform::logLine(platform::LogLevel::Warning,
                          "malformed " + out.GetTypeName() + " (" + std::to_string(bytes.size()) + " bytes)");
        return ParseResult::Malformed;
    }
    // The partial parse above doesn't look at required fields, so they are checked separately here
    // and the fields that arrived stay readable in out.
    if (!out.IsInitialized()) {
        platform::logLine(platform::LogLevel::Debug, out.GetTypeName() + " is missing required fields");
        return ParseResult::MissingRequired;
    }
    return ParseResult::Ok;
}

const char* toString(ParseResult r) {
    switch (r) {
        case ParseResult::Ok:
            return "Ok";
        case ParseResult::MissingRequired:
            return "MissingRequired";
        case ParseResult::Malformed:
            return "Malformed";
    }
    // Reached only by a value cast from outside the enum.
    return "?";
}

}  // namespace qor::proto
