#pragma once
// Values of expression nodes: reading and writing them in their storage formats, the 34-byte BCD
// record, the type classes the checker and the evaluator agree on, and ConvertValue, which brings
// a value to another type (CAST, and the result of IF, IFNULL and COALESCE).
//
// Everything here works on one node at a time and holds no state; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/expr/ExpToken.h"

namespace dorv {

// ---- Type classes ------------------------------------------------------------------------------

inline bool IsIntegerType(uint8_t t) {
  return t == ExpType::SmallInt || t == ExpType::Integer || t == ExpType::Word || t == ExpType::LargeInt;
}
inline bool IsNumericType(uint8_t t) { return IsIntegerType(t) || t == ExpType::Float || t == ExpType::Bcd; }
inline bool IsDateTimeType(uint8_t t) {
  return t == ExpType::Date || t == ExpType::Time || t == ExpType::TimeStamp;
}
// String, or a BLOB holding memo text.
inline bool IsTextType(uint8_t t, uint8_t subType) {
  return t == ExpType::String || (t == ExpType::Blob && subType == ExpSubType::Memo);
}
inline bool IsText(const TExpToken& n) { return IsTextType(n.DataType, n.SubType); }
inline bool IsNullConstant(const TExpToken& n) {
  return n.Kind == tkConstant && n.IsNull && n.DataType == ExpType::None;
}

// ---- Integer arithmetic helpers ----------------------------------------------------------------

inline int64_t Clamp64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// a / b rounded half away from zero.
inline __int128 DivRound(__int128 a, __int128 b) {
  const bool negative = (a < 0) != (b < 0);
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  const __int128 q = (a + b / 2) / b;
  return negative ? -q : q;
}

// The smallest value of a signed integer type (dates and times are 32-bit); -1 for the others,
// which hold no negative value.
inline int64_t SmallestOf(uint8_t type) {
  switch (type) {
    case ExpType::SmallInt: return std::numeric_limits<int16_t>::min();
    case ExpType::Integer:
    case ExpType::Date:
    case ExpType::Time: return std::numeric_limits<int32_t>::min();
    case ExpType::LargeInt: return std::numeric_limits<int64_t>::min();
    default: return -1;
  }
}

// ---- BCD record --------------------------------------------------------------------------------
// Precision (1 byte: number of digits), sign and places (1 byte: bit 7 the sign, bits 0-5 the
// number of fraction digits), then 32 bytes holding up to 64 digits, two per byte, high nibble
// first, the first digit the most significant.
inline constexpr int32_t kBcdValueSize = 34;
inline constexpr size_t kBcdPrecisionOffset = 0;
inline constexpr size_t kBcdSignPlacesOffset = 1;
inline constexpr size_t kBcdDigitsOffset = 2;
inline constexpr size_t kBcdDigitBytes = 32;
inline constexpr uint8_t kBcdNegativeBit = 0x80;
inline constexpr uint8_t kBcdPlacesMask = 0x3F;
inline constexpr int kMaxBcdScale = 4;

// The BCD record as a count of ten-thousandths; digits beyond the fourth place round half away
// from zero, values beyond the 64-bit range saturate.
int64_t DecodeBcd(const uint8_t* bcd);
// Writes a count of ten-thousandths as a BCD record with `scale` places (0 to 4), rounding half
// away from zero to the scale.
void EncodeBcd(int64_t tenThousandths, int scale, uint8_t* bcd);

// ---- Reading and writing values ----------------------------------------------------------------

// Records the value size, growing the buffer only when it is too small (the common case costs a
// comparison).
inline void FitValue(TExpToken& n, int32_t size) {
  if (n.Value && size > 0 && size <= n.ValueCapacity) {
    n.ValueSize = size;
  } else {
    n.SetValueSize(size);
  }
}

// The characters of a text value up to its NUL (empty for a node without a buffer).
std::string_view TextOf(const TExpToken& n);
// Stores text as a NUL-terminated value; the value size becomes length + 1.
void PutText(TExpToken& n, std::string_view text);
// Marks the node NULL with zero value bytes.
void SetNullValue(TExpToken& n);

int64_t IntegerOf(const TExpToken& n);  // integer types, boolean
double FloatOf(const TExpToken& n);     // any numeric type
int64_t TenThousandthsOfValue(const TExpToken& n);  // integer types and BCD
bool BooleanOf(const TExpToken& n);     // FALSE when NULL
int32_t Int32Of(const TExpToken& n);    // date, time; integers as 32-bit values
double TimestampOf(const TExpToken& n); // timestamp; a date as its midnight

// Stores an integer in the node's integer type (wrapping), a double as float, a boolean as 0/1.
void PutInteger(TExpToken& n, int64_t v);
void PutFloat(TExpToken& n, double v);
void PutBoolean(TExpToken& n, bool v);
void PutInt32(TExpToken& n, int32_t v);
void PutTimestamp(TExpToken& n, double v);
void PutBcd(TExpToken& n, int64_t tenThousandths);  // with the node's scale

// The value as text, in the formats CAST uses.
std::string ValueText(const TExpToken& n);

// ---- Conversion --------------------------------------------------------------------------------

// Converts src's value into dst, whose DataType, SubType, ValueSize (the target size of strings
// and bytes; 0 = the size of the value) and Scale give the target. A NULL src gives a NULL dst;
// a value that does not convert gives NULL as well. Answers false when dst is NULL.
bool ConvertValue(const TExpToken& src, TExpToken& dst);

}  // namespace dorv
