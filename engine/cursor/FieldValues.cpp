/*
 * Turns values into the bytes of a record image and back, builds the image of a new record from
 * the fields' default texts, and tests an image against required flags and limits. Defaults are
 * prepared once into a template image, and each new record copies that template and then fills the
 * defaults that depend on the clock. Default values go through the same store routine as ordinary
 * values, so the type rules for NULL, padding and letter case hold for both. The limit check
 * brings the stored value and the limit text into one comparable form before comparing them.
 */
#include "engine/cursor/FieldValues.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "engine/base/ByteOrder.h"
#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/base/TextFormats.h"
#include "engine/expr/ValueConversion.h"

namespace dorv {

namespace {

// The local date (day number) and time of day (milliseconds).
void LocalMoment(int32_t& day, int32_t& milliseconds) {
  using namespace std::chrono;
  // Date and time come from this single reading, so they cannot fall on different sides of
  // midnight.
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The C calendar structure has no milliseconds, so they are taken from the clock value itself;
  // the remainder is negative for moments before 1970, and the sum below then counts it as 0.
  const auto part = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  day = DayNumberFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // 13:05:07.250 gives ((13 * 60 + 5) * 60 + 7) * 1000 + 250 = 47107250.
  milliseconds = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
                 int32_t(part < 0 ? 0 : part);
}

// Ignores case on one side only: `a` is upper-cased byte by byte, so `b` must already be in upper
// case or it never matches.
bool SameText(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Strips spaces only; tabs and other white space stay. A text of nothing but spaces moves `from`
// up to `to` and gives an empty string.
std::string Trimmed(const std::string& s) {
  size_t from = 0, to = s.size();
  while (from < to && s[from] == ' ') ++from;
  while (to > from && s[to - 1] == ' ') --to;
  return s.substr(from, to - from);
}

// A field's value as a comparable quantity: integers, real numbers or text.
struct TComparable {
  // Tells which one of the members below holds the value; kNone means there is nothing to compare,
  // and CheckRecordImage then skips the test.
  enum Kind { kNone, kInteger, kReal, kText } kind = kNone;
  int64_t integer = 0;
  long double real = 0;
  std::string text;
};

// Reads the field in the form LimitComparable gives for the same type, so both sides of a
// comparison have the same kind. A new type needs a case in both functions, or its limits are not
// checked.
TComparable StoredComparable(const TFieldDesc& f, const uint8_t* image) {
  TComparable c;
  bool isNull = false;
  uint8_t v[64] = {};
  // Text is handled before the fixed buffer comes into play, because a string field can be longer
  // than 64 bytes. A NULL string compares as an empty text.
  if (f.Type() == field_type::kString) {
    std::string s;
    if (!FieldIsNull(f, image)) {
      const char* p = reinterpret_cast<const char*>(image + f.Offset() + 1);
      s.assign(p, strnlen(p, f.StorageSize()));
    }
    c.kind = TComparable::kText;
    c.text = s;
    return c;
  }
  // The copy below has no bound of its own, so a field wider than the buffer must leave here, as
  // kNone.
  if (FieldValueSize(f) > int(sizeof v)) return c;
  GetFieldValue(f, image, isNull, v);
  // A NULL value compares as zero: its storage bytes are zero.
  switch (f.Type()) {
    case field_type::kDate:
    case field_type::kTime:
    case field_type::kInteger:
      c.kind = TComparable::kInteger;
      c.integer = le::I32(v);
      break;
    case field_type::kSmallInt:
      c.kind = TComparable::kInteger;
      c.integer = le::I16(v);
      break;
    case field_type::kBoolean:
    case field_type::kWord:
      c.kind = TComparable::kInteger;
      c.integer = le::U16(v);
      break;
    case field_type::kUnsignedInt:
      c.kind = TComparable::kInteger;
      c.integer = le::U32(v);
      break;
    case field_type::kLargeInt:
      c.kind = TComparable::kInteger;
      c.integer = le::I64(v);
      break;
    case field_type::kTimestamp:
    case field_type::kFloat: {
      double d;
      std::memcpy(&d, v, 8);
      c.kind = TComparable::kReal;
      c.real = d;
      break;
    }
    case field_type::kBcd:
      c.kind = TComparable::kInteger;
      // The bytes of a NULL are not passed to the decoder; the value is set to 0 directly, in line
      // with the other numeric types.
      c.integer = isNull ? 0 : DecodeBcd(v);
      break;
    case field_type::kExtended: {
      long double d = 0;
      // The stored form has 10 bytes while a long double usually takes more; starting from 0
      // leaves the padding defined.
      if (sizeof(long double) >= 10) std::memcpy(&d, v, 10);
      c.kind = TComparable::kReal;
      c.real = d;
      break;
    }
    default:
      break;
  }
  return c;
}

// The limit text in the field's comparable form; kNone when it does not convert.
TComparable LimitComparable(const TFieldDesc& f, const std::string& text) {
  TComparable c;
  const std::string t = Trimmed(text);
  switch (f.Type()) {
    case field_type::kString:
      // A text limit keeps its leading and trailing spaces; the other types parse the trimmed
      // copy.
      c.kind = TComparable::kText;
      c.text = text;
      break;
    case field_type::kDate:
      if (auto d = TryParseDateText(t)) c = {TComparable::kInteger, *d, 0, {}};
      break;
    case field_type::kTime:
      if (auto d = TryParseTimeText(t)) c = {TComparable::kInteger, *d, 0, {}};
      break;
    case field_type::kTimestamp:
      if (auto d = TryParseTimestampText(t)) c = {TComparable::kReal, 0, *d, {}};
      break;
    case field_type::kBoolean:
      // Yields 1 or 0, the same two values SetFieldValue stores for a Boolean, so FALSE orders
      // below TRUE.
      if (auto b = TryParseBooleanText(t)) c = {TComparable::kInteger, *b ? 1 : 0, 0, {}};
      break;
    case field_type::kSmallInt:
    case field_type::kInteger:
    case field_type::kWord:
    case field_type::kUnsignedInt:
    case field_type::kLargeInt:
      if (auto i = TryParseIntegerText(t)) c = {TComparable::kInteger, *i, 0, {}};
      break;
    case field_type::kFloat:
    case field_type::kExtended:
      if (auto d = TryParseFloatText(t)) c = {TComparable::kReal, 0, *d, {}};
      break;
    case field_type::kBcd:
      if (auto d = TryParseDecimalText(t)) c = {TComparable::kInteger, *d, 0, {}};
      break;
    default:
      break;
  }
  return c;
}

// -1, 0, 1 as the value is below, equal to or above the limit.
int CompareWithLimit(const TComparable& value, const TComparable& limit,
                     const TFieldLocale& locale) {
  // The limit's kind selects the comparison. Callers drop kNone on either side first, since the 0
  // returned for it would read as equal.
  switch (limit.kind) {
    case TComparable::kText:
      return CompareByLanguage(locale.languageId, locale.sortId, value.text.c_str(), false, 0,
                               limit.text.c_str());
    case TComparable::kInteger:
      return value.integer < limit.integer ? -1 : (value.integer > limit.integer ? 1 : 0);
    case TComparable::kReal: {
      const long double v =
          value.kind == TComparable::kReal ? value.real : (long double)value.integer;
      return v < limit.real ? -1 : (v > limit.real ? 1 : 0);
    }
    default:
      return 0;
  }
}

}  // namespace

// Must agree with what GetFieldValue copies, since callers size their buffers by it. For a BLOB
// that is the first four storage bytes, not the whole stored part.
int FieldValueSize(const TFieldDesc& field) {
  if (field.IsAutoInc() || field.IsBlob()) return 4;
  return field.StorageSize();
}

// The flag is set before `value` is looked at, so a null `value` asks for the flag alone. With a
// buffer given, the bytes are copied for a NULL field too, and the caller has to test `isNull`
// before using them.
void GetFieldValue(const TFieldDesc& field, const uint8_t* image, bool& isNull, void* value) {
  isNull = FieldIsNull(field, image);
  if (!value) return;
  if (field.IsAutoInc()) {
    std::memcpy(value, image + record_image::kIdentity, 4);
    return;
  }
  std::memcpy(value, image + field.Offset() + 1, size_t(FieldValueSize(field)));
}

int32_t BlobReference(const TFieldDesc& field, const uint8_t* image) {
  return le::I32(image + field.Offset() + 1 + kBlobFirstBlockOffset);
}

int32_t BlobChangeNumber(const TFieldDesc& field, const uint8_t* image) {
  return le::I32(image + field.Offset() + 1 + kBlobValueNumberOffset);
}

// Writes both numbers even when `hasValue` is false, and does not look at the computed flag as
// SetFieldValue does.
void SetBlobField(const TFieldDesc& field, uint8_t* image, int32_t reference, int32_t changeNumber,
                  bool hasValue) {
  image[field.Offset()] = hasValue ? 1 : 0;
  le::PutI32(image + field.Offset() + 1 + kBlobFirstBlockOffset, reference);
  le::PutI32(image + field.Offset() + 1 + kBlobValueNumberOffset, changeNumber);
}

void SetFieldValue(const TFieldDesc& field, uint8_t* image, const void* value,
                   const TFieldLocale& locale, bool writeComputed, bool blobEmpty) {
  if (field.Computed() && !writeComputed) return;
  if (field.IsAutoInc()) {
    // A null value leaves the identity as it is, because this field has no NULL state.
    if (value) std::memcpy(image + record_image::kIdentity, value, 4);
    return;
  }
  uint8_t* at = image + field.Offset();
  const size_t size = field.StorageSize();
  if (!value) {
    at[0] = 0;
    // Zero bytes under a NULL are what lets StoredComparable read it as zero. For a BLOB only the
    // first four bytes are cleared and the rest of its storage keeps its contents.
    std::memset(at + 1, 0, field.IsBlob() ? 4 : size);
    return;
  }
  switch (field.Type()) {
    case field_type::kString: {
      const char* text = static_cast<const char*>(value);
      size_t n = strnlen(text, size);
      // Keeps at least one zero byte behind the text. With size 5, "ABC DEF" is cut to "ABC " and
      // the loop below then drops the space, so "ABC" is stored; trimming before the cut would
      // leave that space in.
      if (n >= size) n = size - 1;
      while (n > 0 && text[n - 1] == ' ') --n;
      // Clearing the whole area removes the tail of a longer earlier value. It happens before the
      // copy, so `value` must not point into this field's own bytes.
      std::memset(at + 1, 0, size);
      char* stored = reinterpret_cast<char*>(at + 1);
      std::memcpy(stored, text, n);
      if (field.CharCase() == TCharCase::kLower)
        ToLowerByLanguage(locale.languageId, locale.sortId, stored, n);
      else if (field.CharCase() == TCharCase::kUpper)
        ToUpperByLanguage(locale.languageId, locale.sortId, stored, n);
      // An empty or all-blank text is stored as NULL, so it also fails a required check.
      at[0] = n > 0 ? 1 : 0;
      break;
    }
    case field_type::kBoolean: {
      uint16_t v;
      std::memcpy(&v, value, 2);
      // Any nonzero input is stored as 1, which keeps stored Booleans comparable with the limits.
      le::PutU16(at + 1, v != 0 ? 1 : 0);
      at[0] = 1;
      break;
    }
    case field_type::kBlob: {
      const int32_t ref = le::I32(static_cast<const uint8_t*>(value));
      le::PutI32(at + 1 + kBlobFirstBlockOffset, ref);
      // A positive reference counts as a value and 0 as NULL; a negative one counts as a value
      // unless the caller says its buffer is empty. The change number is not touched here;
      // SetBlobField writes it.
      at[0] = ref > 0 ? 1 : (ref < 0 && !blobEmpty ? 1 : 0);
      break;
    }
    default:
      // The remaining types are copied as they stand, so `value` must already be in storage layout
      // and supply the field's full storage size.
      std::memcpy(at + 1, value, size);
      at[0] = 1;
      break;
  }
}

namespace {

// Has to accept the same words per type as the clock branches of StoreDefault. A word known only
// there would be stored during preparation with a clock that sets nothing, fixing day 0 and time 0
// in the template.
bool IsClockDefault(const TFieldDesc& f, const std::string& t) {
  switch (f.Type()) {
    case field_type::kDate:
      return SameText(t, "CURRENT_DATE");
    case field_type::kTime:
      return SameText(t, "CURRENT_TIME");
    case field_type::kTimestamp:
      return SameText(t, "CURRENT_TIMESTAMP") || SameText(t, "CURRENT_DATE") ||
             SameText(t, "CURRENT_TIME");
    default:
      return false;
  }
}

// Stores the field's default converted by type; the clock is read through `clock` only for a
// CURRENT_* default.
template <typename Clock>
void StoreDefault(const TFieldDesc& f, uint8_t* image, const TFieldLocale& locale, Clock&& clock) {
  const std::string text = f.DefaultValue();
  const std::string t = Trimmed(text);
  uint8_t v[64] = {};
  bool ok = true;
  int32_t today = 0, now = 0;
  switch (f.Type()) {
    case field_type::kString: {
      // The untrimmed text is used, so leading spaces of a string default survive; SetFieldValue
      // removes the trailing ones.
      std::string s = text;
      SetFieldValue(f, image, s.c_str(), locale);
      return;
    }
    case field_type::kDate: {
      std::optional<int32_t> d;
      if (SameText(t, "CURRENT_DATE")) {
        clock(today, now);
        d = today;
      } else {
        d = TryParseDateText(t);
      }
      // The assignment inside the condition is intended: it records whether there is a value and
      // guards the dereference.
      if ((ok = d.has_value())) le::PutI32(v, *d);
      break;
    }
    case field_type::kTime: {
      std::optional<int32_t> d;
      if (SameText(t, "CURRENT_TIME")) {
        clock(today, now);
        d = now;
      } else {
        d = TryParseTimeText(t);
      }
      if ((ok = d.has_value())) le::PutI32(v, *d);
      break;
    }
    case field_type::kTimestamp: {
      std::optional<double> d;
      if (SameText(t, "CURRENT_TIMESTAMP")) {
        clock(today, now);
        d = TimestampFrom(today, now);
      } else if (SameText(t, "CURRENT_DATE")) {
        clock(today, now);
        // The date alone becomes a timestamp at midnight, with 0 milliseconds.
        d = TimestampFrom(today, 0);
      } else if (SameText(t, "CURRENT_TIME")) {
        clock(today, now);
        d = TimestampFrom(0, now);
      } else {
        d = TryParseTimestampText(t);
      }
      if ((ok = d.has_value())) std::memcpy(v, &*d, 8);
      break;
    }
    case field_type::kBoolean: {
      const auto b = TryParseBooleanText(t);
      if ((ok = b.has_value())) le::PutU16(v, *b ? 1 : 0);
      break;
    }
    case field_type::kSmallInt:
    case field_type::kWord:
    case field_type::kInteger:
    case field_type::kUnsignedInt:
    case field_type::kLargeInt: {
      const auto i = TryParseIntegerText(t);
      if ((ok = i.has_value())) {
        const int64_t n = *i;
        if (f.Type() == field_type::kSmallInt)
          le::PutI16(v, int16_t(n));
        else if (f.Type() == field_type::kWord)
          le::PutU16(v, uint16_t(n));
        else if (f.Type() == field_type::kLargeInt)
          le::PutI64(v, n);
        else
          le::PutI32(v, int32_t(n));
      }
      break;
    }
    case field_type::kFloat: {
      const auto d = TryParseFloatText(t);
      if ((ok = d.has_value())) std::memcpy(v, &*d, 8);
      break;
    }
    case field_type::kBcd: {
      const auto d = TryParseDecimalText(t);
      if ((ok = d.has_value())) EncodeBcd(*d, f.Scale(), v);
      break;
    }
    default:
      ok = false;
      break;
  }
  // A default that did not convert writes nothing, and the field stays NULL because the image was
  // zeroed beforehand. Computed fields are left out too, since `writeComputed` keeps its default
  // of false.
  if (ok) SetFieldValue(f, image, v, locale);
}

}  // namespace

TRecordDefaults PrepareRecordDefaults(const std::vector<TFieldDesc>& fields, int recordSize,
                                      const TFieldLocale& locale) {
  TRecordDefaults d;
  d.image.assign(size_t(recordSize), 0);
  for (size_t i = 0; i < fields.size(); ++i) {
    const TFieldDesc& f = fields[i];
    const std::string text = f.DefaultValue();
    if (text.empty()) continue;
    // Set before the BLOB test, so `any` can be true while the image is all zeros and
    // `clockFields` is empty.
    d.any = true;
    if (f.IsBlob()) continue;
    if (IsClockDefault(f, Trimmed(text))) {
      // Only the position is kept, so InitRecordImage must be given the same field list in the
      // same order.
      d.clockFields.push_back(i);
      continue;
    }
    // The clock can do nothing here because fields that read it were set aside just above.
    StoreDefault(f, d.image.data(), locale, [](int32_t&, int32_t&) {});
  }
  return d;
}

void InitRecordImage(const TRecordDefaults& defaults, const std::vector<TFieldDesc>& fields,
                     uint8_t* image, int recordSize, const TFieldLocale& locale) {
  // A template of another size cannot be copied. The image is zeroed and, if there are defaults,
  // the other overload prepares them anew for this size; that template fits, so the call does not
  // come back to this branch.
  if (!defaults.any || defaults.image.size() != size_t(recordSize)) {
    std::memset(image, 0, size_t(recordSize));
    if (defaults.any) InitRecordImage(fields, image, recordSize, locale);
    return;
  }
  std::memcpy(image, defaults.image.data(), size_t(recordSize));
  if (defaults.clockFields.empty()) return;
  // One clock reading serves every CURRENT_* field of the record.
  int32_t today = 0, now = 0;
  // The closure below is passed to StoreDefault by reference, so this flag and the two values last
  // across all the fields: the first one reads the clock and the later ones reuse its result.
  bool clockRead = false;
  auto clock = [&](int32_t& d, int32_t& t) {
    if (!clockRead) LocalMoment(today, now);
    clockRead = true;
    d = today;
    t = now;
  };
  for (size_t i : defaults.clockFields) StoreDefault(fields[i], image, locale, clock);
}

void InitRecordImage(const std::vector<TFieldDesc>& fields, uint8_t* image, int recordSize,
                     const TFieldLocale& locale) {
  const TRecordDefaults d = PrepareRecordDefaults(fields, recordSize, locale);
  InitRecordImage(d, fields, image, recordSize, locale);
}

// Looks only at whether the settings exist. Limits on a BLOB, or limit texts that do not convert,
// also give true although CheckRecordImage passes over them.
bool HasRecordChecks(const std::vector<TFieldDesc>& fields) {
  for (const TFieldDesc& f : fields)
    if (f.Required() || !f.MinValue().empty() || !f.MaxValue().empty()) return true;
  return false;
}

uint16_t CheckRecordImage(const std::vector<TFieldDesc>& fields, const uint8_t* image,
                          const TFieldLocale& locale, size_t& failed) {
  for (size_t k = 0; k < fields.size(); ++k) {
    const TFieldDesc& f = fields[k];
    // Set before the tests so that each error return already names the field. It is reset to 0 on
    // success, which is also a valid position, so the return value has to be looked at first.
    failed = k;
    if (f.Required() && FieldIsNull(f, image)) return DORV_REQDERR;
    const std::string minText = f.MinValue(), maxText = f.MaxValue();
    if (minText.empty() && maxText.empty()) continue;
    // A BLOB can be required, but its content is not compared with limits, which is why this comes
    // after the required test.
    if (f.IsBlob()) continue;
    // A NULL in a field that is not required still meets the limits, as zero or empty text: with a
    // minimum of 1 a NULL integer counts as 0 and gives DORV_MINVALERR, while a maximum of 10 lets
    // it pass.
    const TComparable value = StoredComparable(f, image);
    if (value.kind == TComparable::kNone) continue;
    if (!minText.empty()) {
      const TComparable limit = LimitComparable(f, minText);
      // A limit that did not convert is ignored instead of failing the record. Both limits are
      // inclusive: a value equal to the minimum or maximum compares as 0 and passes.
      if (limit.kind != TComparable::kNone && CompareWithLimit(value, limit, locale) < 0)
        return DORV_MINVALERR;
    }
    if (!maxText.empty()) {
      const TComparable limit = LimitComparable(f, maxText);
      if (limit.kind != TComparable::kNone && CompareWithLimit(value, limit, locale) > 0)
        return DORV_MAXVALERR;
    }
  }
  failed = 0;
  return 0;
}

}  // namespace dorv
