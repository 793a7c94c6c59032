#pragma once
// Resources looked up by type and name ("LAYOUT" / "XML_MAINWND"); both
// compare without regard to ASCII case. Providers are asked in order.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::ui {

struct EmbeddedResource {
    const char* type;
    const char* name;
    const unsigned char* data;
    size_t size;
};

class ResourceProvider {
public:
    virtual ~ResourceProvider() = default;
    virtual std::optional<std::string_view> find(std::string_view type, std::string_view name) const = 0;
    // "type:name" of every resource, for inventories and tests.
    virtual std::vector<std::string> list() const = 0;
};

// Over a table generated into the executable at build time.
class EmbeddedProvider final : public ResourceProvider {
public:
    explicit EmbeddedProvider(std::span<const EmbeddedResource> table) : table_(table) {}
    std::optional<std::string_view> find(std::string_view type, std::string_view name) const override;
    std::vector<std::string> list() const override;

private:
    std::span<const EmbeddedResource> table_;
};

// Resources held in memory (run-time additions, tests).
class MemoryProvider final : public ResourceProvider {
public:
    void add(std::string type, std::string name, std::string data);
    std::optional<std::string_view> find(std::string_view type, std::string_view name) const override;
    std::vector<std::string> list() const override;

private:
    struct Item {
        std::string type, name, data;
    };
    std::vector<Item> items_;
};

// Over a tar archive (POSIX ustar) held in memory: the member "TYPE/NAME"
// is the resource NAME of type TYPE; folders, links and members named
// otherwise are passed over.
class TarProvider final : public ResourceProvider {
public:
    // nullopt and `error` set when the bytes are not a whole archive.
    static std::optional<TarProvider> parse(std::string bytes, std::string* error = nullptr);
    std::optional<std::string_view> find(std::string_view type, std::string_view name) const override;
    std::vector<std::string> list() const override;

private:
    struct Member {
        std::string type, name;
        size_t offset, size;
    };
    std::string bytes_;
    std::vector<Member> members_;
};

class ResourceStore {
public:
    void addProvider(std::shared_ptr<ResourceProvider> p) { providers_.push_back(std::move(p)); }
    std::optional<std::string_view> find(std::string_view type, std::string_view name) const;
    // "type:name".
    std::optional<std::string_view> find(std::string_view typeColonName) const;
    std::vector<std::string> list() const;

private:
    std::vector<std::shared_ptr<ResourceProvider>> providers_;
};

bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace qor::ui
