#pragma once
// Tagged big-endian binary codec for the transport's fixed formats (packet
// headers and bodies, channel data, length prefixes, packed string maps).
// Readers throw a PACKRETCODE value; writers overwrite or extend a target
// string at their cursor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// Thrown by value.
enum PACKRETCODE {
    PACKRET_SHORT_BUFFER = 3,  // fewer bytes left than the read needs
    PACKRET_BAD_TYPE = 5,      // not a packed map, or values nested too deep
};

struct PackValue {
    int type = 0;
    int small = 0;
    std::vector<PackValue> children;
};

constexpr uint8_t kPackTypeMap = 10;
// The largest entry count a packed map can carry (u16).
constexpr size_t kPackMaxMapEntries = 65535;
// Nesting bound of readValue; real data nests at most two levels.
constexpr int kPackMaxDepth = 32;

class PackReader {
public:
    PackReader(const void* data, size_t size);
    explicit PackReader(std::string_view bytes) : PackReader(bytes.data(), bytes.size()) {}
    // The reader does not own its bytes: refuse a temporary string.
    explicit PackReader(std::string&&) = delete;
    explicit PackReader(const char* text) : PackReader(std::string_view(text)) {}

    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();
    std::string readString();       // u32 length, then the bytes
    std::string readShortString();  // u8 length, then the bytes
    std::string readBytes(size_t n);
    PackValue readValue();
    // Adds the entries of a packed map to `out` (later duplicates win). On a
    // throw the entries read before the failure stay in `out`.
    void readMap(std::map<std::string, std::string>& out);

    size_t pos() const { return pos_; }
    size_t size() const { return size_; }
    size_t remaining() const { return size_ - pos_; }

private:
    void need(size_t n) const;
    PackValue readValueAt(int depth);

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

class PackWriter {
public:
    explicit PackWriter(std::string& target) : target_(&target) {}

    void writeU8(uint8_t v);
    void writeU16(uint16_t v);
    void writeU32(uint32_t v);
    void writeU64(uint64_t v);
    bool writeBytes(const void* data, size_t n);
    bool writeBytes(std::string_view bytes) { return writeBytes(bytes.data(), bytes.size()); }
    // u32 length, then the bytes. Throws std::length_error above 4 GiB.
    void writeString(std::string_view s);
    // u8 length min(size, 32), then that many bytes.
    void writeShortString(std::string_view s);
    // Header 0A 40 40, u16 count, entries in key order. Throws
    // std::length_error (writing nothing) for more than 65,535 entries rather
    // than wrapping the count.
    void writeMap(const std::map<std::string, std::string>& map);

    size_t pos() const { return pos_; }
    // Moves the cursor; throws std::out_of_range beyond the target's end.
    void setPos(size_t pos);
    std::string& target() { return *target_; }

private:
    std::string* target_;
    size_t pos_ = 0;
};

}  // namespace qor
