#pragma once
// The one way JSON from outside enters the application: back-end replies,
// the product catalogue and the remote configuration. jsoncpp throws on
// nesting past its stack limit; this reader bounds the nesting well below
// that and turns every reader error into a plain failure.

#include <json/json.h>

#include <string>
#include <string_view>

namespace qor::app {

// Deepest nesting of arrays and objects accepted (the documents we read
// nest three levels at most).
constexpr unsigned kJsonInputDepthLimit = 64;

// jsoncpp's default reader (comments allowed) over text. false, with a short
// reason in why and out untouched, when the text is not JSON or nests deeper
// than kJsonInputDepthLimit.
bool parseJsonInput(std::string_view text, Json::Value& out, std::string& why);

}  // namespace qor::app
