#pragma once
// The application's base64 decoder: what the system decoder accepts, that is
// the standard alphabet with "=" padding, with line breaks (CR, LF) and
// blanks (space, tab) anywhere, as servers that wrap their base64 every 64
// or 76 characters send it.

#include <optional>
#include <string>
#include <string_view>

namespace qor::app {

// The bytes, or nullopt when the text without its line breaks and blanks is
// not strict base64.
std::optional<std::string> decodeBase64Text(std::string_view text);

}  // namespace qor::app
