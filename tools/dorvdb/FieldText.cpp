#include "tools/dorvdb/FieldText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/ByteOrder.h"
#include "engine/base/Collation.h"
#include "engine/base/TextFormats.h"
#include "engine/cursor/FieldAccess.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataTable.h"

namespace dorv::tools {

namespace {

namespace ft = field_type;

const uint8_t* Storage(const TFieldDesc& f, const uint8_t* image) { return image + f.Offset() + kHasValueSize; }
uint8_t* Storage(const TFieldDesc& f, uint8_t* image) { return image + f.Offset() + kHasValueSize; }

// Copying with memcpy allows fields at odd offsets in the image, where a typed pointer could be
// misaligned.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // little-endian host, as the record
  return v;
}
template <typename T>
void Put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

[[noreturn]] void Invalid(std::string_view text, const char* what) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

int64_t IntegerIn(std::string_view text, int64_t lo, int64_t hi) {
  auto v = TryParseIntegerText(text);
  if (!v && !text.empty() && std::all_of(text.begin() + (text[0] == '-' || text[0] == '+' ? 1 : 0), text.end(),
                                         [](char c) { return c >= '0' && c <= '9'; }) &&
      text.size() > 1)
    v = text[0] == '-' ? INT64_MIN : INT64_MAX;  // digits beyond 64 bits: out of range, not malformed
  if (!v) Invalid(text, "integer");
  if (*v < lo || *v > hi)
    throw EConvertError("'" + std::string(text) + "' is out of range: the field holds " + std::to_string(lo) +
                        " to " + std::to_string(hi));
  return *v;
}

// Returns -1 for a character that is not a hexadecimal digit; callers test for it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

}  // namespace

// The high half of each byte comes first, so the bytes 0x0a 0xff give "0aff".
std::string HexText(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::optional<std::string> FieldText(TDataTable& table, const TFieldDesc& f, const uint8_t* image) {
  // Comes before the NULL test, because the identity lives in the record head and has no has-value
  // byte at the field's own offset.
  if (f.IsAutoInc()) return std::to_string(Load<int32_t>(image + record_image::kIdentity));
  if (FieldIsNull(f, image)) return std::nullopt;
  const uint8_t* s = Storage(f, image);
  switch (f.Type()) {
    case ft::kString: {
      const char* c = reinterpret_cast<const char*>(s);
      // strnlen stops at the terminator or at the end of the storage, so text that fills the field
      // is not read past its end.
      return std::string(c, strnlen(c, f.StorageSize()));
    }
    case ft::kBlob: {
      std::vector<uint8_t> bytes;
      ReadBlobValue(table, f, image, bytes);
      // A memo keeps its text NUL-terminated in some writers: the terminator is not text.
      if (f.SubType() == field_subtype::kMemo && !bytes.empty() && bytes.back() == 0) bytes.pop_back();
      return std::string(bytes.begin(), bytes.end());
    }
    case ft::kDate: return FormatDateText(Load<int32_t>(s));
    case ft::kTime: return FormatTimeText(Load<int32_t>(s));
    case ft::kTimestamp: return FormatTimestampText(Load<double>(s));
    case ft::kBoolean: return FormatBooleanText(Load<int16_t>(s) != 0);
    case ft::kSmallInt: return std::to_string(Load<int16_t>(s));
    case ft::kInteger: return std::to_string(Load<int32_t>(s));
    case ft::kWord: return std::to_string(Load<uint16_t>(s));
    case ft::kUnsignedInt: return std::to_string(Load<uint32_t>(s));
    case ft::kLargeInt: return std::to_string(Load<int64_t>(s));
    case ft::kFloat: {
      // The engine's text keeps 15 digits; a value that needs more (or a negative zero) is written
      // in the shortest form that reads back to the same bits, so export and import lose nothing.
      const double v = Load<double>(s);
      std::string text = FormatFloatText(v);
      if (std::isfinite(v)) {
        const std::optional<double> back = TryParseFloatText(text);
        // Compared as bytes, since == treats -0.0 and 0.0 as equal. The sum 0.1 + 0.2 becomes
        // "0.3" with 15 digits, reads back as different bits, and is written as
        // 0.30000000000000004 instead.
        if (!back || std::memcmp(&*back, &v, sizeof v) != 0) {
          char exact[32];
          const auto r = std::to_chars(exact, exact + sizeof exact, v);
          text.assign(exact, r.ptr);
        }
      }
      return text;
    }
    case ft::kBcd: return FormatDecimalText(DecodeBcd(s), f.Scale());
    case ft::kExtended: {
      // Only the 10 value bytes are copied, so the variable starts at zero to give its padding
      // bytes a defined content.
      long double v = 0;
      std::memcpy(&v, s, kExtendedSize);
      char text[64];
      // 21 significant digits are enough to restore the 64-bit mantissa of an 80-bit value
      // exactly.
      std::snprintf(text, sizeof text, "%.21Lg", v);
      return std::string(text);
    }
    default: return HexText(s, f.StorageSize());
  }
}

// Clears the storage as well as the has-value byte, so no remains of a default or an earlier value
// stay in the image.
void SetFieldNull(const TFieldDesc& f, uint8_t* image) {
  if (f.IsAutoInc()) return;
  image[f.Offset()] = 0;
  std::memset(Storage(f, image), 0, f.StorageSize());
}

void SetFieldText(const TFieldDesc& f, int16_t languageId, int16_t sortId, std::string_view text, uint8_t* image,
                  bool identity) {
  if (f.IsAutoInc()) {
    // Without the identity flag the text is ignored, not even checked.
    if (identity) Put(image + record_image::kIdentity, int32_t(IntegerIn(Trimmed(text), INT32_MIN, INT32_MAX)));
    return;
  }
  uint8_t* s = Storage(f, image);
  // Leading blanks belong to a string's value; for the other types blanks and tabs around the text
  // mean nothing.
  const std::string_view value = f.Type() == ft::kString ? text : Trimmed(text);
  // Bytes that the value does not fill stay zero, which also terminates strings. The old value is
  // gone even if the conversion below raises, so an image must not be used after an error.
  std::memset(s, 0, f.StorageSize());
  switch (f.Type()) {
    // The cut comes before the trimming, so blanks exposed by it go too: with a storage size of 6,
    // "abc  def" is cut to "abc  " and stored as "abc".
    case ft::kString: {
      // Room for the terminator: the storage size is the declared size + 1.
      std::string t(value.substr(0, f.StorageSize() > 0 ? f.StorageSize() - 1 : 0));
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (f.CharCase() == TCharCase::kLower) ToLowerByLanguage(uint16_t(languageId), uint16_t(sortId), t);
      if (f.CharCase() == TCharCase::kUpper) ToUpperByLanguage(uint16_t(languageId), uint16_t(sortId), t);
      std::memcpy(s, t.data(), t.size());
      // Text that is empty or all blanks ends up as NULL; the return keeps the line after the
      // switch from marking it as a value.
      image[f.Offset()] = t.empty() ? 0 : 1;
      return;
    }
    case ft::kDate: Put(s, ParseDateText(value)); break;
    case ft::kTime: Put(s, ParseTimeText(value)); break;
    case ft::kTimestamp: Put(s, ParseTimestampText(value)); break;
    case ft::kBoolean: Put<int16_t>(s, ParseBooleanText(value) ? 1 : 0); break;
    case ft::kSmallInt: Put(s, int16_t(IntegerIn(value, INT16_MIN, INT16_MAX))); break;
    case ft::kInteger: Put(s, int32_t(IntegerIn(value, INT32_MIN, INT32_MAX))); break;
    case ft::kWord: Put(s, uint16_t(IntegerIn(value, 0, UINT16_MAX))); break;
    case ft::kUnsignedInt: Put(s, uint32_t(IntegerIn(value, 0, UINT32_MAX))); break;
    case ft::kLargeInt: Put(s, IntegerIn(value, INT64_MIN, INT64_MAX)); break;
    case ft::kFloat: {
      auto v = TryParseFloatText(value);
      if (!v) Invalid(value, "floating-point value");
      Put(s, *v);
      break;
    }
    case ft::kBcd: {
      auto v = TryParseDecimalText(value);
      if (!v) Invalid(value, "decimal value");
      EncodeBcd(*v, f.Scale(), s);
      break;
    }
    case ft::kExtended: {
      std::string t(value);
      char* end = nullptr;
      long double v = std::strtold(t.c_str(), &end);
      // strtold stops at the first character it cannot use, so anything left over makes the text
      // invalid.
      if (t.empty() || *end != 0) Invalid(value, "floating-point value");
      std::memcpy(s, &v, kExtendedSize);
      break;
    }
    case ft::kBytes:
    case ft::kVarBytes: {
      // Two digits make one byte, so an odd count is refused, as is more than the storage holds.
      // Shorter input is accepted and leaves zeros behind it.
      if (value.size() % 2 != 0 || value.size() / 2 > f.StorageSize()) Invalid(value, "hexadecimal byte string");
      for (size_t i = 0; i < value.size(); i += 2) {
        const int hi = HexDigit(value[i]), lo = HexDigit(value[i + 1]);
        if (hi < 0 || lo < 0) Invalid(value, "hexadecimal byte string");
        // Digits i and i + 1 fill byte i / 2: "0aff" stores 0x0a in byte 0 and 0xff in byte 1.
        s[i / 2] = uint8_t(hi * 16 + lo);
      }
      break;
    }
    // BLOB fields end here too, as their contents do not live in the image.
    default: Invalid(value, "value for this field type");
  }
  // Reached only after a successful conversion, since the failures above raise.
  image[f.Offset()] = 1;
}

}  // namespace dorv::tools
