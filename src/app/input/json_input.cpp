#include "app/input/json_input.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "transport/base/string_util.h"

namespace {

// jsoncpp's report spans lines; one line keeps the log readable.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

enum class Tok {
    ObjectBegin,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    String,
    Number,
    True,
    False,
    Null,
    ArraySeparator,
    MemberSeparator,
    Comment,
    EndOfStream,
    Error,
};

struct Token {
    Tok type;
    const char* start;
    const char* end;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool hexDigit(char c, unsigned& value) {
    if (c >= '0' && c <= '9') {
        value = value * 16 + static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        value = value * 16 + static_cast<unsigned>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// Walks a document the way jsoncpp's reader does with the settings of
// parseJsonInput (comments and trailing commas allowed, a byte-order mark
// skipped, anything after the root value ignored, a NUL byte read as the
// end), so that it fails exactly where the reader fails; it only keeps
// positions. Its steps follow the reader's so that the two stay alike; the
// input tests compare their verdicts on many documents.
class Scanner {
public:
    using MemberHook = std::function<bool(const Token& name, std::string_view value)>;
    using ElementHook = std::function<bool(std::string_view element)>;

    explicit Scanner(std::string_view text)
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    void skipBom() {
        if (end_ - cur_ >= 3 && std::memcmp(cur_, "\xEF\xBB\xBF", 3) == 0) cur_ += 3;
    }

    // One value at depth (the root's is 0), its text in *span. The hooks see
    // the members or elements of this value only; one returning false stops
    // the walk (the value then counts as read).
    bool readValue(unsigned depth, std::string_view* span, const MemberHook* members = nullptr,
                   const ElementHook* elements = nullptr) {
        // The reader holds the root and one slot per level open.
        if (depth + 1 > qor::app::kJsonInputDepthLimit)
            return fail("nested deeper than " + std::to_string(qor::app::kJsonInputDepthLimit) + " levels",
                        cur_);
        ++values_;
        const Token t = readTokenSkippingComments();
        bool ok = true;
        switch (t.type) {
            case Tok::ObjectBegin:
                ok = readObject(depth, members);
                break;
            case Tok::ArrayBegin:
                ok = readArray(depth, elements);
                break;
            case Tok::Number:
                ok = checkNumber(t);
                break;
            case Tok::String:
                ok = checkString(t);
                break;
            case Tok::True:
            case Tok::False:
            case Tok::Null:
                break;
            default:
                return fail("a value expected", t.start);
        }
        if (ok && span) *span = std::string_view(t.start, static_cast<size_t>(cur_ - t.start));
        return ok;
    }

    size_t values() const { return values_; }
    const std::string& why() const { return why_; }

private:
    bool fail(const std::string& what, const char* at) {
        if (why_.empty()) why_ = what + " at byte " + std::to_string(at - begin_);
        return false;
    }

    char next() { return cur_ == end_ ? '\0' : *cur_++; }

    void skipSpaces() {
        while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\r' || *cur_ == '\n'))
            ++cur_;
    }

    bool match(const char* rest, size_t n) {
        if (static_cast<size_t>(end_ - cur_) < n || std::memcmp(cur_, rest, n) != 0) return false;
        cur_ += n;
        return true;
    }

    Token readToken() {
        skipSpaces();
        Token t{Tok::Error, cur_, cur_};
        bool ok = true;
        switch (next()) {
            case '{':
                t.type = Tok::ObjectBegin;
                break;
            case '}':
                t.type = Tok::ObjectEnd;
                break;
            case '[':
                t.type = Tok::ArrayBegin;
                break;
            case ']':
                t.type = Tok::ArrayEnd;
                break;
            case '"':
                t.type = Tok::String;
                ok = readString();
                break;
            case '/':
                t.type = Tok::Comment;
                ok = readComment();
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                t.type = Tok::Number;
                readNumber(false);
                break;
            case '-':
            case '+':
                // A sign before "I" would be an infinity, which is not allowed.
                t.type = Tok::Number;
                ok = readNumber(true);
                break;
            case 't':
                t.type = Tok::True;
                ok = match("rue", 3);
                break;
            case 'f':
                t.type = Tok::False;
                ok = match("alse", 4);
                break;
            case 'n':
                t.type = Tok::Null;
                ok = match("ull", 3);
                break;
            case ',':
                t.type = Tok::ArraySeparator;
                break;
            case ':':
                t.type = Tok::MemberSeparator;
                break;
            case '\0':
                t.type = Tok::EndOfStream;
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) t.type = Tok::Error;
        t.end = cur_;
        return t;
    }

    Token readTokenSkippingComments() {
        Token t = readToken();
        while (t.type == Tok::Comment)
            t = readToken();
        return t;
    }

    bool readString() {
        char c = '\0';
        while (cur_ != end_) {
            c = next();
            if (c == '\\')
                next();
            else if (c == '"')
                break;
        }
        return c == '"';
    }

    bool readComment() {
        const char c = next();
        if (c == '*') {
            while (cur_ + 1 < end_) {
                const char d = next();
                if (d == '*' && *cur_ == '/') break;
            }
            return next() == '/';
        }
        if (c != '/') return false;
        while (cur_ != end_) {
            const char d = next();
            if (d == '\n') break;
            if (d == '\r') {
                if (cur_ != end_ && *cur_ == '\n') ++cur_;
                break;
            }
        }
        return true;
    }

    bool readNumber(bool checkInf) {
        const char* p = cur_;
        if (checkInf && p != end_ && *p == 'I') {
            cur_ = ++p;
            return false;
        }
        char c = '0';  // the sign or digit already read
        const auto step = [&] {
            cur_ = p;
            c = p < end_ ? *p++ : '\0';
        };
        while (isDigit(c))
            step();
        if (c == '.') {
            step();
            while (isDigit(c))
                step();
        }
        if (c == 'e' || c == 'E') {
            step();
            if (c == '+' || c == '-') step();
            while (isDigit(c))
                step();
        }
        return true;
    }

    // The reader takes a lone "-" as 0 and anything else through the
    // standard stream, which reads it with strtod in the "C" locale and
    // fails unless all of it is read into a finite number.
    bool checkNumber(const Token& t) {
        const size_t n = static_cast<size_t>(t.end - t.start);
        if (n == 1 && *t.start == '-') return true;
        // Without an exponent, fewer than 309 digits cannot overflow: such a
        // number reads whole once it has a digit.
        if (n < 300) {
            bool digit = false, exponent = false;
            for (const char* q = t.start; q < t.end; ++q) {
                digit = digit || isDigit(*q);
                exponent = exponent || *q == 'e' || *q == 'E';
            }
            if (!exponent) return digit || fail("not a number", t.start);
        }
        static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        char small[64];
        std::string large;
        char* text = small;
        if (n < sizeof small) {
            std::memcpy(small, t.start, n);
            small[n] = '\0';
        } else {
            large.assign(t.start, n);
            text = large.data();
        }
        char* stop = nullptr;
        const double v = ::strtod_l(text, &stop, cLocale);
        if (stop != text + n || std::isinf(v)) return fail("not a number", t.start);
        return true;
    }

    bool hex4(const char*& p, const char* end, unsigned& value) {
        if (end - p < 4) return fail("four hexadecimal digits expected", p);
        value = 0;
        for (int i = 0; i < 4; ++i)
            if (!hexDigit(*p++, value)) return fail("a hexadecimal digit expected", p);
        return true;
    }

    // The escapes the reader decodes; a high surrogate must be followed by
    // a second "\u" escape (of any value).
    bool checkString(const Token& t) {
        const char* p = t.start + 1;
        const char* end = t.end - 1;
        while (p != end) {
            if (*p++ != '\\') continue;
            if (p == end) return fail("an empty escape", p);
            switch (*p++) {
                case '"':
                case '/':
                case '\\':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u': {
                    unsigned unit = 0;
                    if (!hex4(p, end, unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (end - p < 6) return fail("the second half of a surrogate pair expected", p);
                        if (p[0] != '\\' || p[1] != 'u') return fail("a \\u escape expected", p);
                        p += 2;
                        if (!hex4(p, end, unit)) return false;
                    }
                    break;
                }
                default:
                    return fail("a bad escape", p);
            }
        }
        return true;
    }

    bool readObject(unsigned depth, const MemberHook* members) {
        for (;;) {
            const Token name = readTokenSkippingComments();
            if (name.type == Tok::ObjectEnd) return true;  // empty, or after a trailing comma
            if (name.type != Tok::String) return fail("'}' or a member name expected", name.start);
            if (!checkString(name)) return false;
            // No comment between a name and its colon.
            const Token colon = readToken();
            if (colon.type != Tok::MemberSeparator)
                return fail("':' expected after a member name", colon.start);
            std::string_view value;
            if (!readValue(depth + 1, &value)) return false;
            if (members && !(*members)(name, value)) return true;
            Token comma = readToken();
            if (comma.type != Tok::ObjectEnd && comma.type != Tok::ArraySeparator &&
                comma.type != Tok::Comment)
                return fail("',' or '}' expected in an object", comma.start);
            // After a comment the reader takes the next token, whatever it
            // is, as the separator.
            while (comma.type == Tok::Comment)
                comma = readToken();
            if (comma.type == Tok::ObjectEnd) return true;
        }
    }

    bool readArray(unsigned depth, const ElementHook* elements) {
        for (;;) {
            // Only blanks (no comment) between a comma or "[" and the "]".
            skipSpaces();
            if (cur_ != end_ && *cur_ == ']') {
                ++cur_;
                return true;
            }
            std::string_view element;
            if (!readValue(depth + 1, &element)) return false;
            if (elements && !(*elements)(element)) return true;
            const Token t = readTokenSkippingComments();
            if (t.type == Tok::ArrayEnd) return true;
            if (t.type != Tok::ArraySeparator) return fail("',' or ']' expected in an array", t.start);
        }
    }

    const char* begin_;
    const char* cur_;
    const char* end_;
    size_t values_ = 0;
    std::string why_;
};

unsigned hex4At(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i)
        hexDigit(p[i], v);
    return v;
}

// Whether a member name's token ("..." as written, already scanned) reads
// as name. Decoded here rather than by the library: a reply may hold
// millions of names.
bool nameIs(const Token& token, std::string_view name) {
    const std::string_view raw(token.start + 1, static_cast<size_t>(token.end - token.start - 2));
    if (raw.find('\\') == std::string_view::npos) return raw == name;
    // An escape stands for at least one byte and takes at most six.
    if (raw.size() > 6 * name.size()) return false;
    std::string decoded;
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            decoded += raw[i++];
            continue;
        }
        const char e = raw[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                decoded += '\b';
                break;
            case 'f':
                decoded += '\f';
                break;
            case 'n':
                decoded += '\n';
                break;
            case 'r':
                decoded += '\r';
                break;
            case 't':
                decoded += '\t';
                break;
            case 'u': {
                unsigned cp = hex4At(raw.data() + i);
                i += 4;
                // The second escape of a pair is taken whatever its value.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp & 0x3FF) << 10) + (hex4At(raw.data() + i + 2) & 0x3FF);
                    i += 6;
                }
                qor::appendUtf8(decoded, cp);
                break;
            }
            default:  // '"', '/' and '\\' stand for themselves
                decoded += e;
                break;
        }
    }
    return decoded == name;
}

}  // namespace

namespace qor::app {

bool scanJsonInput(std::string_view text, JsonScan& out, std::string& why) {
    Scanner s(text);
    s.skipBom();
    std::string_view root;
    if (!s.readValue(0, &root)) {
        why = s.why();
        return false;
    }
    out.root = root;
    out.values = s.values();
    return true;
}

void forEachJsonElement(std::string_view array, const std::function<bool(std::string_view element)>& fn) {
    Scanner s(array);
    const Scanner::ElementHook hook = fn;
    s.readValue(0, nullptr, nullptr, &hook);
}

void findJsonMembers(std::string_view object, std::initializer_list<std::string_view> names,
                     std::optional<std::string_view>* values) {
    for (size_t i = 0; i < names.size(); ++i)
        values[i].reset();
    Scanner s(object);
    const Scanner::MemberHook hook = [&](const Token& name, std::string_view value) {
        size_t i = 0;
        for (std::string_view wanted : names) {
            if (nameIs(name, wanted)) values[i] = value;
            ++i;
        }
        return true;
    };
    s.readValue(0, nullptr, &hook);
}

Json::Value jsonScalar(const std::optional<std::string_view>& text) {
    if (!text || text->empty()) return Json::Value();
    if (text->front() == '[') return Json::Value(Json::arrayValue);
    if (text->front() == '{') return Json::Value(Json::objectValue);
    Json::Value v;
    std::string why;
    parseJsonInput(*text, v, why, 1);
    return v;
}

JsonText jsonText(const std::optional<std::string_view>& text, size_t limit, std::string& out) {
    if (!text || text->empty() || text->front() != '"') return JsonText::NotText;
    if (text->size() - 2 > 6 * limit) return JsonText::TooLong;
    Json::Value v;
    std::string why;
    if (!parseJsonInput(*text, v, why, 1) || !v.isString()) return JsonText::NotText;
    std::string got = v.asString();
    if (got.size() > limit) return JsonText::TooLong;
    out = std::move(got);
    return JsonText::Ok;
}

bool parseJsonInput(std::string_view text, Json::Value& out, std::string& why, size_t valueLimit) {
    // The scan costs nothing per value; the tree would cost a hundred bytes
    // or so for each.
    JsonScan scan;
    if (!scanJsonInput(text, scan, why)) return false;
    if (scan.values > valueLimit) {
        why = std::to_string(scan.values) + " values, more than " + std::to_string(valueLimit);
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonInputDepthLimit;
    // Comments are allowed but never read: not kept.
    builder["collectComments"] = false;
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
