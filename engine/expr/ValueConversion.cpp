/*
 * Reads and writes the value buffers of expression nodes and converts a value from one type to
 * another. ConvertValue picks a path from the source and target types, reads the source with the
 * typed readers or DecodeBcd, and stores through the Put functions or a plain byte copy. Decimals
 * pass through a 64-bit count of ten-thousandths, so 1.5 travels as 15000 and EncodeBcd rounds it
 * to the target's scale. Most readers ignore IsNull, so a caller that cares about NULL tests it
 * first. The writers replace ValueSize, which is also where ConvertValue finds the wanted size of
 * strings and bytes.
 */
#include "engine/expr/ValueConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/base/ByteOrder.h"
#include "engine/base/KeyEncoding.h"
#include "engine/base/TextFormats.h"

namespace dorv {

namespace {

// Indexed by kMaxBcdScale minus the scale: scale 2 gives 100, the number of ten-thousandths in one
// hundredth. Scales are clamped to 0..4 before they are used here.
constexpr int64_t kPow10[] = {1, 10, 100, 1000, 10000};

// Rounds a count of ten-thousandths half away from zero to `scale` places.
int64_t RoundToScale(int64_t v, int scale) {
  scale = std::clamp(scale, 0, kMaxBcdScale);
  const int64_t unit = kPow10[kMaxBcdScale - scale];
  if (unit == 1) return v;
  // The magnitude is taken in 128 bits because negating the smallest int64_t, or adding half a
  // unit near the limit, would overflow 64 bits. At scale 2, 12345 becomes (12345 + 50) / 100 *
  // 100 = 12300, and -12350 becomes -12400.
  const __int128 a = v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  __int128 r = (a + unit / 2) / unit * unit;
  if (r > std::numeric_limits<int64_t>::max()) r = r - unit;  // stays representable
  return v < 0 ? -static_cast<int64_t>(r) : static_cast<int64_t>(r);
}

// Range test to be made before PutInteger, which narrows without checking. LargeInt falls to the
// default because its range is that of v itself.
bool FitsType(uint8_t type, int64_t v) {
  switch (type) {
    case ExpType::SmallInt: return v >= INT16_MIN && v <= INT16_MAX;
    case ExpType::Word: return v >= 0 && v <= UINT16_MAX;
    case ExpType::Integer: return v >= INT32_MIN && v <= INT32_MAX;
    default: return true;
  }
}

// Answers 0 for types without a fixed size, such as strings, bytes and BLOBs. Callers have to
// handle that 0 before they use it as a buffer size.
int32_t FixedSize(uint8_t type) {
  switch (type) {
    case ExpType::Date:
    case ExpType::Time:
    case ExpType::Integer: return 4;
    case ExpType::Float:
    case ExpType::TimeStamp:
    case ExpType::LargeInt: return 8;
    case ExpType::Boolean:
    case ExpType::SmallInt:
    case ExpType::Word: return 2;
    case ExpType::Bcd: return kBcdValueSize;
    default: return 0;
  }
}

// Converts a text into a fixed-size type; false when it does not parse or does not fit.
bool ParseInto(std::string_view text, TExpToken& dst) {
  // The node is written only after the text has parsed, so a false answer leaves it untouched and
  // ConvertValue can turn it into NULL.
  switch (dst.DataType) {
    case ExpType::Date: {
      auto v = TryParseDateText(text);
      if (!v) return false;
      PutInt32(dst, *v);
      return true;
    }
    case ExpType::Time: {
      auto v = TryParseTimeText(text);
      if (!v) return false;
      PutInt32(dst, *v);
      return true;
    }
    case ExpType::TimeStamp: {
      auto v = TryParseTimestampText(text);
      if (!v) return false;
      PutTimestamp(dst, *v);
      return true;
    }
    case ExpType::Boolean: {
      auto v = TryParseBooleanText(text);
      if (!v) return false;
      PutBoolean(dst, *v);
      return true;
    }
    case ExpType::SmallInt:
    case ExpType::Word:
    case ExpType::Integer:
    case ExpType::LargeInt: {
      auto v = TryParseIntegerText(text);
      // A number outside the target's range is refused, not wrapped: 70000 does not go into a
      // SmallInt, nor -1 into a Word.
      if (!v || !FitsType(dst.DataType, *v)) return false;
      PutInteger(dst, *v);
      return true;
    }
    case ExpType::Float: {
      auto v = TryParseFloatText(text);
      if (!v) return false;
      PutFloat(dst, *v);
      return true;
    }
    case ExpType::Bcd: {
      auto v = TryParseDecimalText(text);
      if (!v) return false;
      PutBcd(dst, *v);
      return true;
    }
    default: return false;
  }
}

// Copies raw bytes into dst; strings get a NUL after at most size - 1 characters.
void PutBytes(TExpToken& dst, const uint8_t* p, size_t n, int32_t targetSize) {
  if (dst.DataType == ExpType::String) {
    size_t len = strnlen(reinterpret_cast<const char*>(p), n);
    // The target size counts the terminating NUL, so a size of 10 leaves room for 9 characters. A
    // size of 0 sets no limit.
    if (targetSize > 0) len = std::min<size_t>(len, static_cast<size_t>(targetSize - 1));
    PutText(dst, std::string_view(reinterpret_cast<const char*>(p), len));
    return;
  }
  // Bytes with a target size always fill it: 3 bytes into a size of 8 are followed by 5 zeros, and
  // a longer source is cut.
  if (targetSize > 0 && dst.DataType == ExpType::Bytes) {
    dst.SetValueSize(targetSize);
    std::memset(dst.Value.get(), 0, static_cast<size_t>(targetSize));
    if (n > 0) std::memcpy(dst.Value.get(), p, std::min<size_t>(n, static_cast<size_t>(targetSize)));
    return;
  }
  dst.SetValueSize(static_cast<int32_t>(n));
  if (n > 0) std::memcpy(dst.Value.get(), p, n);
}

}  // namespace

// ---- BCD ---------------------------------------------------------------------------------------

int64_t DecodeBcd(const uint8_t* bcd) {
  // The stored precision is limited to 64 digits so that the loop below stays within the 32 digit
  // bytes, whatever the record holds.
  const int precision = std::min<int>(bcd[kBcdPrecisionOffset], 2 * kBcdDigitBytes);
  const int places = std::min<int>(bcd[kBcdSignPlacesOffset] & kBcdPlacesMask, precision);
  const bool negative = (bcd[kBcdSignPlacesOffset] & kBcdNegativeBit) != 0;
  const __int128 cap = static_cast<__int128>(std::numeric_limits<int64_t>::max()) * 100000;
  __int128 v = 0;
  for (int d = 0; d < precision; ++d) {
    const uint8_t byte = bcd[kBcdDigitsOffset + d / 2];
    // Even positions are in the high nibble and odd ones in the low nibble. A nibble above 9 is
    // not a decimal digit and counts as 9.
    const int digit = std::min((d % 2 == 0) ? (byte >> 4) : (byte & 0x0F), 9);
    if (v < cap) v = v * 10 + digit;
  }
  if (places <= kMaxBcdScale) {
    // Fewer than four places are scaled up: 12.34 has the digits 1234 and two places, so two
    // multiplications by 10 give 123400.
    for (int k = places; k < kMaxBcdScale && v < cap; ++k) v *= 10;
  } else {
    __int128 div = 1;
    for (int k = kMaxBcdScale; k < places; ++k) div *= 10;
    v = (v + div / 2) / div;
  }
  const __int128 max = std::numeric_limits<int64_t>::max();
  // Both signs saturate at the same magnitude, so the result is never the smallest int64_t and the
  // negation cannot overflow.
  if (v > max) v = max;
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

void EncodeBcd(int64_t tenThousandths, int scale, uint8_t* bcd) {
  scale = std::clamp(scale, 0, kMaxBcdScale);
  // The record has to start as zeros because the digits are merged into their bytes with OR.
  std::memset(bcd, 0, kBcdValueSize);
  const int64_t rounded = RoundToScale(tenThousandths, scale);
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, which
  // has no positive counterpart.
  uint64_t units = rounded < 0 ? 0 - static_cast<uint64_t>(rounded) : static_cast<uint64_t>(rounded);
  units /= static_cast<uint64_t>(kPow10[kMaxBcdScale - scale]);
  // Digits are collected from the last to the first; a 64-bit magnitude needs at most 19. For
  // -12350 at scale 2 the units are 124, giving precision 3, sign and places 0x82, and digit bytes
  // 0x12 0x40. A count of 5 at scale 4 is padded to 00005.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>(units % 10);
    units /= 10;
  } while (units != 0);
  while (n < scale + 1) digits[n++] = 0;  // at least one whole digit
  bcd[kBcdPrecisionOffset] = static_cast<uint8_t>(n);
  // The sign comes from the rounded value, so -3 at scale 2 is stored as plain zero without the
  // negative bit.
  bcd[kBcdSignPlacesOffset] =
      static_cast<uint8_t>(scale | (rounded < 0 ? kBcdNegativeBit : 0));
  for (int d = 0; d < n; ++d) {
    const uint8_t digit = static_cast<uint8_t>(digits[n - 1 - d]);
    uint8_t& byte = bcd[kBcdDigitsOffset + d / 2];
    byte = static_cast<uint8_t>(d % 2 == 0 ? (byte | (digit << 4)) : (byte | digit));
  }
}

// ---- Reading and writing -----------------------------------------------------------------------

std::string_view TextOf(const TExpToken& n) {
  if (!n.Value || n.ValueCapacity == 0) return {};
  const char* p = reinterpret_cast<const char*>(n.Value.get());
  // The scan stops at the recorded size or the capacity, so a missing NUL does not lead it out of
  // the buffer. The view points into the node and lasts only until its value changes.
  const size_t limit = static_cast<size_t>(n.ValueSize > 0 ? std::min(n.ValueSize, n.ValueCapacity)
                                                           : n.ValueCapacity);
  return std::string_view(p, strnlen(p, limit));
}

// IsNull is left as it is, unlike in PutInteger and its siblings, so the caller clears it. The
// text must not lie in this node's own buffer, which FitValue may replace.
void PutText(TExpToken& n, std::string_view text) {
  FitValue(n, static_cast<int32_t>(text.size() + 1));
  if (!text.empty()) std::memcpy(n.Value.get(), text.data(), text.size());
  n.Value[text.size()] = 0;
}

void SetNullValue(TExpToken& n) {
  n.IsNull = 1;
  if (n.Value && n.ValueCapacity > 0) {
    // Zeroed bytes make the readers that ignore IsNull answer 0, and a zeroed BCD record decodes
    // to 0 as well.
    std::memset(n.Value.get(), 0, static_cast<size_t>(std::min(std::max(n.ValueSize, 1), n.ValueCapacity)));
  }
}

int64_t IntegerOf(const TExpToken& n) {
  if (!n.Value) return 0;
  const uint8_t* p = n.Value.get();
  switch (n.DataType) {
    case ExpType::SmallInt: return le::I16(p);
    case ExpType::Word: return le::U16(p);
    case ExpType::Boolean: return le::U16(p) != 0 ? 1 : 0;
    case ExpType::Integer:
    case ExpType::Date:
    case ExpType::Time: return le::I32(p);
    case ExpType::LargeInt: return le::I64(p);
    // The cast drops the fraction and is undefined for values outside the 64-bit range, so
    // ConvertValue checks a Float itself instead of coming here.
    case ExpType::Float: return static_cast<int64_t>(le::F64(p));
    case ExpType::Bcd: return DecodeBcd(p) / 10000;
    default: return 0;
  }
}

double FloatOf(const TExpToken& n) {
  if (!n.Value) return 0;
  switch (n.DataType) {
    case ExpType::Float:
    case ExpType::TimeStamp: return le::F64(n.Value.get());
    case ExpType::Bcd: return static_cast<double>(DecodeBcd(n.Value.get())) / 10000.0;
    default: return static_cast<double>(IntegerOf(n));
  }
}

int64_t TenThousandthsOfValue(const TExpToken& n) {
  if (!n.Value) return 0;
  if (n.DataType == ExpType::Bcd) return DecodeBcd(n.Value.get());
  if (n.DataType == ExpType::Float) return TenThousandthsOf(le::F64(n.Value.get()));
  // Multiplying as unsigned makes a product too large for 64 bits wrap instead of being undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(IntegerOf(n)) * 10000u);
}

bool BooleanOf(const TExpToken& n) {
  if (n.IsNull || !n.Value) return false;
  return le::U16(n.Value.get()) != 0;
}

int32_t Int32Of(const TExpToken& n) { return static_cast<int32_t>(IntegerOf(n)); }

double TimestampOf(const TExpToken& n) {
  if (!n.Value) return 0;
  if (n.DataType == ExpType::Date) return TimestampFrom(le::I32(n.Value.get()), 0);
  if (n.DataType == ExpType::Time) return TimestampFrom(kTimeOnlyDay, le::I32(n.Value.get()));
  // Other types are read as an 8-byte double without a check, so callers pass only date and time
  // types.
  return le::F64(n.Value.get());
}

void PutInteger(TExpToken& n, int64_t v) {
  // The node must have a fixed-size type, since the size reserved here follows from DataType. Date
  // and Time take the 4-byte default below.
  FitValue(n, FixedSize(n.DataType));
  uint8_t* p = n.Value.get();
  switch (n.DataType) {
    case ExpType::SmallInt: le::PutI16(p, static_cast<int16_t>(v)); break;
    case ExpType::Word: le::PutU16(p, static_cast<uint16_t>(v)); break;
    case ExpType::Boolean: le::PutU16(p, v != 0 ? 1 : 0); break;
    case ExpType::LargeInt: le::PutI64(p, v); break;
    case ExpType::Float: le::PutF64(p, static_cast<double>(v)); break;
    // A whole number becomes ten-thousandths first: 7 at scale 2 is passed as 70000 and stored as
    // 7.00.
    case ExpType::Bcd: EncodeBcd(static_cast<int64_t>(static_cast<uint64_t>(v) * 10000u), n.Scale, p); break;
    default: le::PutI32(p, static_cast<int32_t>(v)); break;
  }
  n.IsNull = 0;
}

void PutFloat(TExpToken& n, double v) {
  FitValue(n, 8);
  le::PutF64(n.Value.get(), v);
  n.IsNull = 0;
}

void PutBoolean(TExpToken& n, bool v) {
  FitValue(n, 2);
  le::PutU16(n.Value.get(), v ? 1 : 0);
  n.IsNull = 0;
}

void PutInt32(TExpToken& n, int32_t v) {
  FitValue(n, 4);
  le::PutI32(n.Value.get(), v);
  n.IsNull = 0;
}

void PutTimestamp(TExpToken& n, double v) { PutFloat(n, v); }

void PutBcd(TExpToken& n, int64_t tenThousandths) {
  FitValue(n, kBcdValueSize);
  EncodeBcd(tenThousandths, n.Scale, n.Value.get());
  n.IsNull = 0;
}

// Bytes have no text form here and give an empty string, which is why ConvertValue handles them
// itself.
std::string ValueText(const TExpToken& n) {
  switch (n.DataType) {
    case ExpType::String: return std::string(TextOf(n));
    case ExpType::Date: return FormatDateText(Int32Of(n));
    case ExpType::Time: return FormatTimeText(Int32Of(n));
    case ExpType::TimeStamp: return FormatTimestampText(FloatOf(n));
    case ExpType::Boolean: return FormatBooleanText(BooleanOf(n));
    case ExpType::SmallInt:
    case ExpType::Word:
    case ExpType::Integer:
    case ExpType::LargeInt: return std::to_string(IntegerOf(n));
    case ExpType::Float: return FormatFloatText(FloatOf(n));
    case ExpType::Bcd: return FormatDecimalText(TenThousandthsOfValue(n), n.Scale);
    case ExpType::Blob: return std::string(TextOf(n));
    default: return {};
  }
}

// ---- Conversion --------------------------------------------------------------------------------

bool ConvertValue(const TExpToken& src, TExpToken& dst) {
  // Saved first because every writer replaces ValueSize. A caller that reuses dst has to set the
  // size again, or the length of the previous result becomes the limit.
  const int32_t targetSize = dst.ValueSize;
  // Cleared up front because PutText and PutBytes do not do it. Since src.IsNull is read later,
  // src and dst must be different nodes.
  dst.IsNull = 0;
  // Sizes the buffer for the target type before zeroing it, so a fixed-size reader finds all its
  // bytes in a NULL result.
  const auto fail = [&] {
    dst.SetValueSize(std::max(FixedSize(dst.DataType), 1));
    SetNullValue(dst);
    return false;
  };
  if (src.IsNull || src.DataType == ExpType::None) return fail();
  const uint8_t from = src.DataType;
  const uint8_t to = dst.DataType;
  const uint8_t* sp = src.Value.get();

  // BLOBs are settled before the same-type branch, whose plain copy relies on a fixed size. A BLOB
  // converts only to BLOB, String or Bytes; even memo text holding a number gives NULL for a
  // numeric target.
  if (from == ExpType::Blob || to == ExpType::Blob) {
    size_t n = sp ? static_cast<size_t>(std::max(src.ValueSize, 0)) : 0;
    if (IsText(src)) n = TextOf(src).size() + 1;
    if (to == ExpType::Blob) {
      PutBytes(dst, sp, n, 0);
      return true;
    }
    if (to == ExpType::String || to == ExpType::Bytes) {
      PutBytes(dst, sp, n, targetSize);
      return true;
    }
    return fail();
  }
  if (from == to) {
    if (to == ExpType::String) {
      std::string_view text = TextOf(src);
      if (targetSize > 0) text = text.substr(0, static_cast<size_t>(targetSize - 1));
      PutText(dst, text);
      return true;
    }
    if (to == ExpType::Bytes) {
      PutBytes(dst, sp, static_cast<size_t>(src.ValueSize), targetSize > 0 ? targetSize : src.ValueSize);
      return true;
    }
    // Decoding and encoding again applies dst's scale, so 1.2345 into scale 2 gives 1.23. A byte
    // copy would keep the scale of the source.
    if (to == ExpType::Bcd) {
      PutBcd(dst, DecodeBcd(sp));
      return true;
    }
    if (sp == nullptr) return fail();
    dst.SetValueSize(FixedSize(to));
    std::memcpy(dst.Value.get(), sp, static_cast<size_t>(FixedSize(to)));
    return true;
  }
  if (to == ExpType::String) {
    std::string text = from == ExpType::Bytes
                           ? std::string(reinterpret_cast<const char*>(sp),
                                         strnlen(reinterpret_cast<const char*>(sp), static_cast<size_t>(src.ValueSize)))
                           : ValueText(src);
    // A text that is too long is cut, not refused: 12345 into a size of 4 becomes "123".
    if (targetSize > 0 && text.size() > static_cast<size_t>(targetSize - 1)) text.resize(static_cast<size_t>(targetSize - 1));
    PutText(dst, text);
    return true;
  }
  if (to == ExpType::Bytes) {
    const int32_t size = targetSize > 0 ? targetSize : (from == ExpType::String ? static_cast<int32_t>(TextOf(src).size()) : src.ValueSize);
    // An empty string with no target size ends here as NULL, because its length of 0 gives no
    // size.
    if (size <= 0) return fail();
    if (from == ExpType::String) {
      const std::string_view text = TextOf(src);
      PutBytes(dst, reinterpret_cast<const uint8_t*>(text.data()), text.size(), size);
    } else {
      PutBytes(dst, sp, static_cast<size_t>(src.ValueSize), size);
    }
    return true;
  }
  if (from == ExpType::String) return ParseInto(TextOf(src), dst) ? true : fail();
  if (from == ExpType::Bytes) {
    // Raw bytes are taken as the target's storage image when there are enough of them.
    const int32_t size = FixedSize(to);
    if (size == 0 || src.ValueSize < size) return fail();
    dst.SetValueSize(size);
    std::memcpy(dst.Value.get(), sp, static_cast<size_t>(size));
    // The copied word is brought to 0 or 1, so a raw 5 is stored as 1.
    if (to == ExpType::Boolean) PutBoolean(dst, le::U16(sp) != 0);
    return true;
  }

  if (IsNumericType(to) && (IsNumericType(from) || from == ExpType::Boolean)) {
    if (to == ExpType::Float) {
      PutFloat(dst, FloatOf(src));
      return true;
    }
    if (to == ExpType::Bcd) {
      PutBcd(dst, TenThousandthsOfValue(src));
      return true;
    }
    int64_t v;
    if (from == ExpType::Float) {
      const double d = std::trunc(FloatOf(src));
      // The bounds are -2^63, which still fits, and 2^63, which does not, hence the different
      // comparisons. NaN and infinity are refused too, as casting them would be undefined.
      if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return fail();
      v = static_cast<int64_t>(d);
    } else {
      v = IntegerOf(src);
    }
    // Runs after the fraction is dropped, so -0.9 goes into a Word as 0, while 40000 into a
    // SmallInt gives NULL.
    if (!FitsType(to, v)) return fail();
    PutInteger(dst, v);
    return true;
  }
  // BCD is tested on its ten-thousandths, so 0.5 (5000) is TRUE although its integer part is 0.
  // Float is not accepted and ends as NULL.
  if (to == ExpType::Boolean && (IsIntegerType(from) || from == ExpType::Bcd)) {
    PutBoolean(dst, from == ExpType::Bcd ? DecodeBcd(sp) != 0 : IntegerOf(src) != 0);
    return true;
  }
  if (to == ExpType::TimeStamp && (from == ExpType::Date || from == ExpType::Time)) {
    PutTimestamp(dst, TimestampOf(src));
    return true;
  }
  if (from == ExpType::TimeStamp && to == ExpType::Date) {
    PutInt32(dst, TimestampDay(FloatOf(src)));
    return true;
  }
  if (from == ExpType::TimeStamp && to == ExpType::Time) {
    PutInt32(dst, TimestampTime(FloatOf(src)));
    return true;
  }
  // Pairs not handled above, such as Date to Integer or Time to Date, give NULL.
  return fail();
}

}  // namespace dorv
