/*
 * Finds named binary resources by type and name, ignoring ASCII case, in a compiled-in table, in
 * memory or in a tar archive. ResourceStore asks its providers in order and returns the first hit.
 * Results are views into storage the provider holds or refers to, not copies, so they must not
 * outlive that storage or a change to it.
 */
#include "ui/toolkit/resources.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qor::ui {

// Folds only A to Z, independent of the locale; other bytes, including those of multi-byte
// characters, have to match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> EmbeddedProvider::find(std::string_view type, std::string_view name) const {
    for (const auto& r : table_) {
        if (equalsNoCase(r.type, type) && equalsNoCase(r.name, name))
            return std::string_view(reinterpret_cast<const char*>(r.data), r.size);
    }
    return std::nullopt;
}

std::vector<std::string> EmbeddedProvider::list() const {
    std::vector<std::string> out;
    for (const auto& r : table_)
        out.push_back(std::string(r.type) + ":" + r.name);
    return out;
}

void MemoryProvider::add(std::string type, std::string name, std::string data) {
    for (auto& i : items_) {
        if (equalsNoCase(i.type, type) && equalsNoCase(i.name, name)) {
            // An existing entry keeps its original spelling and position and only its data
            // changes. Views of the old data that find() returned earlier must not be used after
            // this.
            i.data = std::move(data);
            return;
        }
    }
    items_.push_back(Item{std::move(type), std::move(name), std::move(data)});
}

std::optional<std::string_view> MemoryProvider::find(std::string_view type, std::string_view name) const {
    for (const auto& i : items_)
        if (equalsNoCase(i.type, type) && equalsNoCase(i.name, name)) return std::string_view(i.data);
    return std::nullopt;
}

std::vector<std::string> MemoryProvider::list() const {
    std::vector<std::string> out;
    for (const auto& i : items_)
        out.push_back(i.type + ":" + i.name);
    return out;
}

namespace {

constexpr size_t kBlock = 512;

// A NUL-terminated field of at most `size` bytes.
std::string field(const char* p, size_t size) {
    // A field filled to its last byte has no NUL, so the length is capped at the field size.
    return std::string(p, strnlen(p, size));
}

// An octal number field (blanks and NULs end it); nullopt when it is not one.
std::optional<uint64_t> octal(const char* p, size_t size) {
    uint64_t v = 0;
    size_t i = 0;
    while (i < size && p[i] == ' ')
        ++i;
    const size_t first = i;
    for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Above this limit, multiplying by 8 would overflow 64 bits.
        if (v > (UINT64_MAX >> 3)) return std::nullopt;
        v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    }
    if (i == first) return std::nullopt;
    // Whatever follows the digits must be blanks or NULs: "644" and a NUL give 420, while "64x" is
    // rejected.
    for (; i < size; ++i)
        if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
    return v;
}

}  // namespace

// Walks the archive header by header, each followed by its data padded to whole blocks, and fails
// on the first malformed one. An all-zero block has to end it, so empty input or an archive cut
// off after its last member is an error.
std::optional<TarProvider> TarProvider::parse(std::string bytes, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<TarProvider> {
        if (error) *error = why;
        return std::nullopt;
    };
    TarProvider t;
    size_t at = 0;
    while (true) {
        // The subtraction cannot wrap, since the check at the end of the loop keeps at within the
        // data.
        if (bytes.size() - at < kBlock) return fail("the archive ends inside a header");
        const char* h = bytes.data() + at;
        if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) break;  // end of the archive
        if (std::memcmp(h + 257, "ustar", 5) != 0) return fail("not a ustar archive");
        // The checksum: every header byte, its own field counted as blanks.
        const auto sum = octal(h + 148, 8);
        uint64_t mine = 0;
        for (size_t i = 0; i < kBlock; ++i)
            mine += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        if (!sum || *sum != mine) return fail("a header's checksum is wrong");
        const auto size = octal(h + 124, 12);
        if (!size) return fail("a member's size is not a number");
        at += kBlock;
        // Checked before the size is narrowed and rounded up below, so a huge value cannot
        // overflow there.
        if (*size > bytes.size() - at) return fail("a member runs past the end of the archive");
        const char kind = h[156];
        std::string name = field(h, 100);
        const std::string prefix = field(h + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
        while (name.rfind("./", 0) == 0)
            name.erase(0, 2);
        const size_t slash = name.find('/');
        // Only regular files exactly one directory deep become resources: "./img/a.png" gives type
        // "img" and name "a.png". Entries such as "a.png", "img/" or "x/y/z" are skipped, though
        // their headers still had to be valid.
        if ((kind == '0' || kind == '\0') && slash != std::string::npos && slash > 0 &&
            name.find('/', slash + 1) == std::string::npos && slash + 1 < name.size())
            t.members_.push_back(
                Member{name.substr(0, slash), name.substr(slash + 1), at, static_cast<size_t>(*size)});
        // Rounds up to whole blocks: 700 bytes advance by 1024, 512 by 512 and 0 by nothing.
        at += (static_cast<size_t>(*size) + kBlock - 1) / kBlock * kBlock;
        if (at > bytes.size()) return fail("a member runs past the end of the archive");
    }
    // Members hold offsets rather than pointers, so they stay right when the bytes move here and
    // when the provider itself is moved.
    t.bytes_ = std::move(bytes);
    return t;
}

std::optional<std::string_view> TarProvider::find(std::string_view type, std::string_view name) const {
    // A later member of the same name replaces an earlier one, as tar has it.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (equalsNoCase(it->type, type) && equalsNoCase(it->name, name))
            return std::string_view(bytes_).substr(it->offset, it->size);
    return std::nullopt;
}

// Lists members in archive order, including earlier ones that find() passes over in favour of a
// later duplicate.
std::vector<std::string> TarProvider::list() const {
    std::vector<std::string> out;
    for (const auto& m : members_)
        out.push_back(m.type + ":" + m.name);
    return out;
}

std::optional<std::string_view> ResourceStore::find(std::string_view type, std::string_view name) const {
    for (const auto& p : providers_)
        if (auto r = p->find(type, name)) return r;
    return std::nullopt;
}

std::optional<std::string_view> ResourceStore::find(std::string_view typeColonName) const {
    // Splits at the first colon, so "png:a:b" asks for type "png" and name "a:b". Text without a
    // colon finds nothing.
    size_t colon = typeColonName.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return find(typeColonName.substr(0, colon), typeColonName.substr(colon + 1));
}

// Joins the lists in provider order; a resource hidden by an earlier provider still appears, so
// names can repeat.
std::vector<std::string> ResourceStore::list() const {
    std::vector<std::string> out;
    for (const auto& p : providers_) {
        auto l = p->list();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

}  // namespace qor::ui
