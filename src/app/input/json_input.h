#pragma once
// The one way JSON from outside enters the application: back-end replies,
// the product catalogue and the remote configuration. jsoncpp throws on
// nesting past its stack limit; this reader bounds the nesting well below
// that and turns every reader error into a plain failure.
//
// A jsoncpp tree costs about a hundred bytes per value, so a reply of
// small values costs fifty times its size as a tree. A document is
// therefore first scanned: the scan accepts exactly what the reader
// accepts, counts the values and finds members and elements by their text,
// without building anything. Only the parts a caller takes become trees.

#include <json/json.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::app {

// Deepest nesting of arrays and objects accepted (the documents we read
// nest three levels at most).
constexpr unsigned kJsonInputDepthLimit = 64;

// Most values parseJsonInput builds into a tree unless the caller says
// otherwise (a tree of this many small values is about 400 kB).
constexpr size_t kJsonInputValueLimit = 4096;

struct JsonScan {
    std::string_view root;  // the root value's text, without blanks or comments around it
    size_t values = 0;      // values in the document: the root, each element and each member's value
};

// Reads text as parseJsonInput's reader would, building nothing. false,
// with a short reason in why, where the reader would fail.
bool scanJsonInput(std::string_view text, JsonScan& out, std::string& why);

// The functions below take the text of one value out of a document that
// scanJsonInput accepted (JsonScan::root or a part of it found here).

// Calls fn with the text of each element of an array in order, until fn
// returns false; nothing when the text is not an array.
void forEachJsonElement(std::string_view array, const std::function<bool(std::string_view element)>& fn);

// The text of the value of each named member of an object, as the reader
// would give it (the last member of a name wins); nullopt for a name the
// object lacks, for every name when the text is not an object.
void findJsonMembers(std::string_view object, std::initializer_list<std::string_view> names,
                     std::optional<std::string_view>* values);

// The value of a member that a caller takes as a number, a boolean or a
// text: null when absent; an array or object comes back empty, of its
// type, unread whatever it holds.
Json::Value jsonScalar(const std::optional<std::string_view>& text);

// The text of a member as UTF-8 bytes, when it decodes to at most limit
// bytes. A text that cannot be that short is not read: an escape stands
// for at least one byte and takes at most six.
enum class JsonText { Ok, NotText, TooLong };
JsonText jsonText(const std::optional<std::string_view>& text, size_t limit, std::string& out);

// jsoncpp's default reader (comments allowed) over text. false, with a short
// reason in why and out untouched, when the text is not JSON, nests deeper
// than kJsonInputDepthLimit or holds more than valueLimit values (refused
// before anything is built).
bool parseJsonInput(std::string_view text, Json::Value& out, std::string& why,
                    size_t valueLimit = kJsonInputValueLimit);

}  // namespace qor::app
