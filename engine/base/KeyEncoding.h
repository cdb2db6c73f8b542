#pragma once
// Order-preserving byte encodings that index keys are built from, the byte comparison that orders
// them, and a few small key helpers. Stateless; any thread may call them.

#include <cstddef>
#include <cstdint>

namespace dorv {

// ---- Comparison ------------------------------------------------------------------------------

// Compares the first n bytes of a and b as unsigned values: 0 when equal, else 1 when a's byte is
// the larger at the first difference and -1 when it is the smaller; both signs exchanged when
// `reversed` is set. A missing a compares as 1.
int CompareBytes(const void* a, const void* b, size_t n, bool reversed = false);

// ---- Order-preserving encodings --------------------------------------------------------------
// Each value is written big-endian so that the bytes, compared with CompareBytes, sort in the
// order of the values.

inline constexpr size_t kInt16KeySize = 2;  // 16-bit integer, top bit inverted
inline constexpr size_t kInt32KeySize = 4;  // 32-bit integer, date, time; top bit inverted
inline constexpr size_t kInt64KeySize = 8;  // 64-bit integer and BCD; top bit inverted
inline constexpr size_t kWordKeySize = 2;   // boolean, word, field number; unchanged
inline constexpr size_t kFloatKeySize = 8;  // float, timestamp

void EncodeInt16Key(int16_t value, unsigned char* out);
void EncodeInt32Key(int32_t value, unsigned char* out);
void EncodeInt64Key(int64_t value, unsigned char* out);
void EncodeWordKey(uint16_t value, unsigned char* out);
// Not negative (0 and -0 alike): the bytes with the top bit set; negative: every byte inverted.
void EncodeFloatKey(double value, unsigned char* out);
// A BCD value as its signed count of ten-thousandths, encoded as a 64-bit integer.
void EncodeBcdKey(int64_t tenThousandths, unsigned char* out);

int16_t DecodeInt16Key(const unsigned char* in);
int32_t DecodeInt32Key(const unsigned char* in);
int64_t DecodeInt64Key(const unsigned char* in);
uint16_t DecodeWordKey(const unsigned char* in);
double DecodeFloatKey(const unsigned char* in);

// A number as a count of ten-thousandths, rounded to the nearest (halves away from zero).
int64_t TenThousandthsOf(double value);

// ---- Key helpers -----------------------------------------------------------------------------

// Length of the common prefix of two keys over at most n bytes, and never 255 or more.
size_t CommonPrefixLength(const unsigned char* a, const unsigned char* b, size_t n);

// Number of NUL bytes that end a key of `length` bytes.
size_t TrailingNulCount(const unsigned char* key, size_t length);

}  // namespace dorv
