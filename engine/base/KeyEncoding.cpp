/*
 * Builds index keys by writing each value most significant byte first and adjusting the sign, so a
 * plain byte comparison ranks keys as the numbers rank. The signed integer encoders share one
 * scheme, floats need their own, and each decoder undoes the matching encoder. Callers supply
 * buffers of at least the matching size constant, since no length is checked.
 */
#include "engine/base/KeyEncoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace dorv {

// The missing-a test comes first, so that case gives 1 even for n of 0 or a reversed comparison.
int CompareBytes(const void* a, const void* b, size_t n, bool reversed) {
  if (a == nullptr) return 1;
  if (n == 0) return 0;
  int r = std::memcmp(a, b, n);  // memcmp compares as unsigned char
  int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
  return reversed ? -sign : sign;
}

// ---- Order-preserving encodings --------------------------------------------------------------

namespace {

void PutBigEndian(uint64_t v, size_t size, unsigned char* out) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(v >> (8 * (size - 1 - i)));
}

uint64_t GetBigEndian(const unsigned char* in, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | in[i];
  return v;
}

constexpr unsigned char kTopBit = 0x80;

}  // namespace

// Flipping the sign bit moves negatives below positives: -1 is FFFF and becomes 7F FF, while 0
// becomes 80 00 and 1 becomes 80 01.
void EncodeInt16Key(int16_t value, unsigned char* out) {
  PutBigEndian(static_cast<uint16_t>(value), kInt16KeySize, out);
  out[0] ^= kTopBit;
}

void EncodeInt32Key(int32_t value, unsigned char* out) {
  PutBigEndian(static_cast<uint32_t>(value), kInt32KeySize, out);
  out[0] ^= kTopBit;
}

void EncodeInt64Key(int64_t value, unsigned char* out) {
  PutBigEndian(static_cast<uint64_t>(value), kInt64KeySize, out);
  out[0] ^= kTopBit;
}

void EncodeWordKey(uint16_t value, unsigned char* out) {
  PutBigEndian(value, kWordKeySize, out);
}

void EncodeFloatKey(double value, unsigned char* out) {
  PutBigEndian(std::bit_cast<uint64_t>(value), kFloatKeySize, out);
  // A larger magnitude makes a negative double's raw bits larger, so inverting all of them
  // reverses that order and also clears the top bit: -1.0 starts BF F0 and becomes 40 0F, below
  // 1.0 at BF F0.
  if (value < 0) {
    for (size_t i = 0; i < kFloatKeySize; ++i) out[i] = static_cast<unsigned char>(~out[i]);
  } else {
    out[0] |= kTopBit;  // -0 already has it and so encodes like 0
  }
}

void EncodeBcdKey(int64_t tenThousandths, unsigned char* out) {
  EncodeInt64Key(tenThousandths, out);
}

int16_t DecodeInt16Key(const unsigned char* in) {
  return static_cast<int16_t>(GetBigEndian(in, kInt16KeySize) ^ (uint64_t{kTopBit} << 8));
}

int32_t DecodeInt32Key(const unsigned char* in) {
  return static_cast<int32_t>(GetBigEndian(in, kInt32KeySize) ^ (uint64_t{kTopBit} << 24));
}

int64_t DecodeInt64Key(const unsigned char* in) {
  return static_cast<int64_t>(GetBigEndian(in, kInt64KeySize) ^ (uint64_t{kTopBit} << 56));
}

uint16_t DecodeWordKey(const unsigned char* in) {
  return static_cast<uint16_t>(GetBigEndian(in, kWordKeySize));
}

double DecodeFloatKey(const unsigned char* in) {
  uint64_t v = GetBigEndian(in, kFloatKeySize);
  // A set top bit marks a value encoded as not negative. A key made from -0 therefore decodes to
  // +0.
  v = (in[0] & kTopBit) ? (v & ~(uint64_t{kTopBit} << 56)) : ~v;
  return std::bit_cast<double>(v);
}

int64_t TenThousandthsOf(double value) {
  return static_cast<int64_t>(std::llround(value * 10000.0));
}

// ---- Key helpers -----------------------------------------------------------------------------

size_t CommonPrefixLength(const unsigned char* a, const unsigned char* b, size_t n) {
  constexpr size_t kMaxPrefix = 254;
  size_t limit = std::min(n, kMaxPrefix);
  size_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// A key made up entirely of NULs gives length itself.
size_t TrailingNulCount(const unsigned char* key, size_t length) {
  size_t count = 0;
  while (count < length && key[length - 1 - count] == 0) ++count;
  return count;
}

}  // namespace dorv
