#pragma once
// The small text forms the platform layers share: an IPv4 address as a
// dotted quad, bytes as hexadecimal digits and back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform::textform {

// The address (network order) as "a.b.c.d".
std::string dottedQuad(uint32_t netOrder);

// A hexadecimal digit's value (either case); -1 for any other character.
int hexDigitValue(char c);
// Bytes as lower-case hexadecimal digits, two per byte.
std::string hexOf(const uint8_t* bytes, size_t n);
// Hexadecimal digits (either case) as bytes; nullopt for an odd count or
// another character.
std::optional<std::vector<uint8_t>> bytesFromHex(std::string_view hex);

}  // namespace qor::platform::textform
