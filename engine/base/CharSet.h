#pragma once
// A set of 8-bit characters, one bit per byte value: the word-separating and word-making
// characters of the full-text rules are kept and stored in this form (32 bytes).

#include <array>
#include <cstdint>

namespace dorv {

// A set of 256 byte values: bit c of byte c / 8, least significant bit first.
struct TCharSet {
  std::array<uint8_t, 32> Bits{};

  bool Contains(unsigned char c) const { return (Bits[c >> 3] >> (c & 7)) & 1; }
  void Add(unsigned char c) { Bits[c >> 3] |= static_cast<uint8_t>(1u << (c & 7)); }
  void Remove(unsigned char c) { Bits[c >> 3] &= static_cast<uint8_t>(~(1u << (c & 7))); }
  bool operator==(const TCharSet&) const = default;
};

}  // namespace dorv
