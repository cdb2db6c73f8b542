// Little-endian integer access for on-disk images.
//
// Every file of a table stores integers little-endian at fixed offsets; these helpers read and
// write them inside a byte buffer without alignment or aliasing assumptions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace dorv::le {

static_assert(std::endian::native == std::endian::little, "float images are copied as they are");

inline uint8_t U8(const uint8_t* p) { return p[0]; }
inline uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline int16_t I16(const uint8_t* p) { return int16_t(U16(p)); }
inline uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t I32(const uint8_t* p) { return int32_t(U32(p)); }
inline int64_t I64(const uint8_t* p) {
  return int64_t(uint64_t(U32(p)) | (uint64_t(U32(p + 4)) << 32));
}
inline double F64(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

inline void PutU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutI16(uint8_t* p, int16_t v) { PutU16(p, uint16_t(v)); }
// The host is little-endian (asserted above), so the value's bytes are copied as they are.
inline void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, uint32_t(v)); }
inline void PutI64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }
inline void PutF64(uint8_t* p, double v) { std::memcpy(p, &v, 8); }

// Big-endian forms, for order-preserving key encodings.
inline uint16_t U16BE(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t U32BE(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t U64BE(const uint8_t* p) { return (uint64_t(U32BE(p)) << 32) | U32BE(p + 4); }
inline void PutU16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutU32BE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutU64BE(uint8_t* p, uint64_t v) {
  PutU32BE(p, uint32_t(v >> 32));
  PutU32BE(p + 4, uint32_t(v));
}

// A length-prefixed string in a slot of 1 + maxLen bytes.
inline std::string ShortString(const uint8_t* p, size_t maxLen) {
  size_t n = p[0];
  if (n > maxLen) n = maxLen;
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}
// Stores at most maxLen characters; the rest of the slot is zeroed.
inline void PutShortString(uint8_t* p, size_t maxLen, const std::string& s) {
  size_t n = s.size() < maxLen ? s.size() : maxLen;
  std::memset(p, 0, maxLen + 1);
  p[0] = uint8_t(n);
  std::memcpy(p + 1, s.data(), n);
}

}  // namespace dorv::le
