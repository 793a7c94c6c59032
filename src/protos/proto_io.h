#pragma once
// The one road by which messages are encoded and decoded.
//
// Encoding never checks required fields: a message that lacks one is sent
// with what it has (the runtime's checked serialisers would abort instead).
// Decoding tells apart a reply that is well-formed but lacks a required
// field (some readers go by the fields that did arrive) from one that is not
// a message at all, which nobody may act on.

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

namespace qor::proto {

// Largest input parseMessage accepts.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;

enum class ParseResult {
    Ok,               // well-formed and every required field present
    MissingRequired,  // well-formed, fields read are set, some required field absent
    Malformed,        // not a valid encoding (or too large); fields read so far stay set
};

// Idempotent; checks the runtime's version against the generated code and
// routes protobuf's own log lines to qor::platform::logLine. Call once early
// (the app's start-up, test main); safe to call again from any thread.
void initSchema();

std::string serializeMessage(const google::protobuf::MessageLite& msg);

// Clears `out`, then parses `bytes` into it.
ParseResult parseMessage(std::string_view bytes, google::protobuf::MessageLite& out);

const char* toString(ParseResult r);

}  // namespace qor::proto
