/*
 * Drops line breaks and blanks from a base64 text and leaves all other checks to the shared
 * decoder, whose refusal becomes nullopt.
 */
#include "app/input/base64_text.h"

#include "transport/base/settings.h"

namespace qor::app {

std::optional<std::string> decodeBase64Text(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') flat.push_back(c);
    std::string out;
    if (!qor::base64Decode(flat, out)) return std::nullopt;
    return out;
}

}  // namespace qor::app
