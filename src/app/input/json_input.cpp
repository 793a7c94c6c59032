#include "app/input/json_input.h"

#include <memory>

namespace {

// jsoncpp's report spans lines; one line keeps the log readable.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace

namespace qor::app {

bool parseJsonInput(std::string_view text, Json::Value& out, std::string& why) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonInputDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            why = errors.empty() ? "not JSON" : oneLine(errors);
            return false;
        }
    } catch (const Json::Exception& e) {
        // The reader throws (instead of failing) when the nesting is too deep.
        why = oneLine(e.what());
        return false;
    }
    out = std::move(root);
    return true;
}

}  // namespace qor::app
