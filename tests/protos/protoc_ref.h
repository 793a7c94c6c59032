#pragma once
// Runs the protobuf compiler as an outside reference for our encodings and
// parse verdicts. Fixed argument vectors, no shell.

#include <string>
#include <vector>

#include "protos/proto_io.h"

namespace qor::proto::testing {

struct ProtocRun {
    int exitCode = -1;
    std::string out;  // stdout, bytes as written
    std::string err;  // stderr
};

// Runs protoc with `args`, feeding `input` on stdin.
ProtocRun runProtoc(const std::vector<std::string>& args, const std::string& input);

// protoc --encode=<type> of a text-format message; empty optional-like result
// with exitCode != 0 when protoc refuses the text.
ProtocRun protocEncode(const std::string& type, const std::string& text);

// protoc --decode=<type>: text form of `bytes`, and stderr's warnings.
ProtocRun protocDecode(const std::string& type, const std::string& bytes);

// protoc's verdict on `bytes` as a `type`, in our terms: a failed decode is
// Malformed, a decode that warns of missing required fields is
// MissingRequired, anything else Ok.
ParseResult protocVerdict(const std::string& type, const std::string& bytes);

// The schema file that declares the (fully qualified) `type`.
std::string schemaFileOf(const std::string& type);

}  // namespace qor::proto::testing
