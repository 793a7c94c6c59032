/*
 * Decodes and encodes big-endian fields at a moving cursor. Reads check the remaining length
 * before they touch a byte and throw when it is too small; writes go through putAt, which
 * overwrites or grows the target. Strings and maps are built from the fixed-width calls, so
 * readString and readMap take back what writeString and writeMap produce.
 */
#include "transport/base/pack.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace qor {

PackReader::PackReader(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(size) {
    // A null pointer counts as an empty buffer, so reading a byte from it throws instead of
    // dereferencing it.
    if (data_ == nullptr) size_ = 0;
}

// Relies on pos_ not exceeding size_, which holds because the cursor advances only after a
// successful check.
void PackReader::need(size_t n) const {
    // Written as a subtraction so a huge n cannot wrap.
    if (n > size_ - pos_) throw PACKRET_SHORT_BUFFER;
}

uint8_t PackReader::readU8() {
    need(1);
    return data_[pos_++];
}

uint16_t PackReader::readU16() {
    need(2);
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t PackReader::readU32() {
    need(4);
    const uint8_t* p = data_ + pos_;
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    pos_ += 4;
    return v;
}

uint64_t PackReader::readU64() {
    // Checks all 8 bytes up front: with 4 to 7 left, the first readU32 would otherwise move the
    // cursor before the second one threw.
    need(8);
    uint64_t hi = readU32();
    uint64_t lo = readU32();
    return (hi << 32) | lo;
}

std::string PackReader::readBytes(size_t n) {
    need(n);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
}

std::string PackReader::readString() {
    size_t start = pos_;
    uint32_t n = readU32();
    if (n > size_ - pos_) {
        pos_ = start;  // a failed field leaves the cursor before it
        throw PACKRET_SHORT_BUFFER;
    }
    return readBytes(n);
}

std::string PackReader::readShortString() {
    size_t start = pos_;
    uint8_t n = readU8();
    if (n > size_ - pos_) {
        pos_ = start;
        throw PACKRET_SHORT_BUFFER;
    }
    return readBytes(n);
}

PackValue PackReader::readValue() {
    return readValueAt(0);
}

PackValue PackReader::readValueAt(int depth) {
    // Hostile input could otherwise nest values until the stack runs out.
    if (depth >= kPackMaxDepth) throw PACKRET_BAD_TYPE;
    uint8_t tag = readU8();
    PackValue v;
    // Below 0x40 the whole byte is the type; from there on the high nibble is the type and the low
    // nibble a small value. 0x53 gives type 0x50, small 3 and one child to read.
    if (tag < 0x40) {
        v.type = tag;
    } else {
        v.type = tag & 0xF0;
        v.small = tag & 0x0F;
    }
    // The header 0A 40 40 reads as type 10 with two children of type 0x40, which have none
    // themselves; count and entries are left to readMap.
    int children = v.type == kPackTypeMap ? 2 : v.type == 0x50 ? 1 : 0;
    for (int i = 0; i < children; ++i)
        v.children.push_back(readValueAt(depth + 1));
    return v;
}

void PackReader::readMap(std::map<std::string, std::string>& out) {
    PackValue head = readValue();
    if (head.type != kPackTypeMap) throw PACKRET_BAD_TYPE;
    uint16_t count = readU16();
    for (uint32_t i = 0; i < count; ++i) {
        std::string key = readString();
        std::string value = readString();
        out[std::move(key)] = std::move(value);
    }
}

namespace {

void putAt(std::string& target, size_t pos, const void* data, size_t n) {
    // An empty view may carry a null pointer, which memcpy does not accept even for 0 bytes.
    if (n == 0) return;
    // Grows only for what passes the end: 4 bytes at position 4 of a 6-byte target replace two and
    // extend it to 8.
    if (pos + n > target.size()) target.resize(pos + n);
    std::memcpy(&target[pos], data, n);
}

}  // namespace

void PackWriter::writeU8(uint8_t v) {
    writeBytes(&v, 1);
}

void PackWriter::writeU16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    writeBytes(b, 2);
}

void PackWriter::writeU32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    writeBytes(b, 4);
}

void PackWriter::writeU64(uint64_t v) {
    writeU32(static_cast<uint32_t>(v >> 32));
    writeU32(static_cast<uint32_t>(v));
}

bool PackWriter::writeBytes(const void* data, size_t n) {
    putAt(*target_, pos_, data, n);
    pos_ += n;
    return true;
}

void PackWriter::writeString(std::string_view s) {
    if (s.size() > std::numeric_limits<uint32_t>::max())
        throw std::length_error("pack: string longer than 4 GiB");
    writeU32(static_cast<uint32_t>(s.size()));
    writeBytes(s.data(), s.size());
}

void PackWriter::writeShortString(std::string_view s) {
    // Longer text is cut without an error: 40 bytes go out as length 32 and the first 32 bytes.
    size_t n = s.size() < 32 ? s.size() : 32;
    writeU8(static_cast<uint8_t>(n));
    writeBytes(s.data(), n);
}

void PackWriter::writeMap(const std::map<std::string, std::string>& map) {
    if (map.size() > kPackMaxMapEntries) throw std::length_error("pack: map has more than 65535 entries");
    static const uint8_t head[3] = {0x0A, 0x40, 0x40};
    writeBytes(head, 3);
    writeU16(static_cast<uint16_t>(map.size()));
    for (const auto& [k, v] : map) {
        writeString(k);
        writeString(v);
    }
}

void PackWriter::setPos(size_t pos) {
    // The end itself is allowed, for appending; from further out, putAt would fill the gap with
    // zero bytes.
    if (pos > target_->size()) throw std::out_of_range("pack: cursor beyond the end of the target");
    pos_ = pos;
}

}  // namespace qor
