/*
 * Converts between the stored form of a dataset column and strings, numbers, dates and booleans. A
 * typed read asks the dataset for the native bytes through GetData and converts them; a typed
 * write checks the range or format, builds the native form and hands it to SetData. BLOB fields go
 * through a stream of the dataset instead. Fields keep no copy of the value, so what they return
 * depends on the dataset's active record, and they must be bound to a dataset before use. The date
 * helpers give date fields a common day number, and the factory and field list at the end create
 * fields and look them up.
 */
#include "platform/dataset/Fields.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/dataset/DataSet.h"
#include "platform/dataset/DatabaseError.h"

namespace dorv {

namespace {

// Text made only of blanks, tabs and line ends gives an empty string, which the callers treat as
// no value.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Succeeds only when the whole trimmed text is a decimal integer within 64 bits: "42 " gives 42,
// while "12x" and "1.5" fail. On failure `out` is left as it was.
bool ParseInt64(const std::string& text, int64_t& out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  // strtoll sets errno on overflow but does not reset it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

bool ParseDouble(const std::string& text, double& out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // strtod also accepts words such as "inf" and "nan"; the finite test keeps them out of the
  // fields.
  if (errno || *end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::string FloatText(double v) {
  char buf[64];
  // Fifteen significant digits hide binary rounding noise: 0.1 prints as "0.1", where seventeen
  // digits would show 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

// --- dates -----------------------------------------------------------------------------------------

int32_t DayNumberOf(int year, int month, int day) {
  // Days from 1 January of year 1 (day 1), proleptic Gregorian.
  const int y = month <= 2 ? year - 1 : year;
  // Years are counted from March, so a leap day falls at the end of its year. The subtraction of
  // 399 makes the division round down for negative years: y = -1 gives era -1 and year-of-era 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  // With March as month 0, (153 * mp + 2) / 5 is the number of days before the month: 0, 31, 61,
  // 92 and so on.
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysFromEpoch0 = int64_t(era) * 146097 + doe;  // days since 1 March of year 0
  // For 30 December 1899, era 4 and day-of-era 109,511 give 693,899 days; less 305 this is
  // 693,594, the value of kDateTimeBaseDay.
  return int32_t(daysFromEpoch0 - 305);  // 1 January of year 1 is day 1
}

void CivilOf(int32_t dayNumber, int& year, int& month, int& day) {
  // The inverse of DayNumberOf: adding 305 returns to the count from 1 March of year 0. The two
  // must change together, since TDateTimeField::SetAsString checks dates by a round trip through
  // both.
  const int64_t z = int64_t(dayNumber) + 305;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so the last day of a 4-, 100- or 400-year
  // cycle does not spill into the next year. Day-of-era 109,511 becomes 109,438, which gives
  // year-of-era 299.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = int(doy - (153 * mp + 2) / 5 + 1);
  month = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year back.
  year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

TDateTime DateTimeFromParts(int32_t dayNumber, int32_t milliseconds) {
  // The time is added as a positive fraction even before the base day: 29 December 1899 at 06:00
  // is -1 + 0.25 = -0.75.
  return double(dayNumber - kDateTimeBaseDay) + double(milliseconds) / kMillisecondsInDay;
}

void DateTimeToParts(TDateTime value, int32_t& dayNumber, int32_t& milliseconds) {
  // Rounding down rather than towards zero matches DateTimeFromParts: -0.75 splits into day -1 and
  // 0.25 of a day, so the milliseconds are not negative.
  const double days = std::floor(value);
  int64_t ms = std::llround((value - days) * kMillisecondsInDay);
  int64_t d = int64_t(days);
  // A time within half a millisecond of midnight rounds up to a full 86,400,000; it is carried
  // into the next day so that milliseconds stay below one day.
  if (ms >= kMillisecondsInDay) {
    ms -= kMillisecondsInDay;
    ++d;
  }
  dayNumber = int32_t(d + kDateTimeBaseDay);
  milliseconds = int32_t(ms);
}

// --- TField ----------------------------------------------------------------------------------------

TField::TField(TComponent* owner, TFieldType type) : TComponent(owner), dataType_(type) {}

TField::~TField() {
  // The dataset's list holds plain pointers, so a field takes itself out before it goes away.
  if (dataSet_) dataSet_->RemoveField(this);
}

void TField::SetDataSet(TDataSet* dataSet) {
  // Rebinding to the same dataset must stop here, or the field would be removed and then added
  // again. Otherwise each dataset is checked to be inactive before its field list is touched.
  if (dataSet == dataSet_) return;
  if (dataSet_) {
    dataSet_->CheckInactive();
    dataSet_->RemoveField(this);
  }
  if (dataSet) {
    dataSet->CheckInactive();
    // Lookup by name returns a single field, so a second one with the same name could not be
    // reached. The name must therefore be set before binding.
    if (dataSet->FindField(fieldName_)) DatabaseError("Duplicate field name '" + fieldName_ + "'");
    dataSet->AddField(this);
  }
  dataSet_ = dataSet;
}

int TField::DataSize() const {
  // These sizes must agree with the variables the typed fields pass to GetData and SetData; a
  // larger size here would overrun a local such as the int16_t of a smallint. String kinds count
  // the terminating NUL, so Size 10 needs 11 bytes.
  switch (dataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: return size_ + 1;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftLargeint: case ftFloat: case ftCurrency: case ftBCD: case ftDateTime: return 8;
    case ftBytes: case ftVarBytes: return size_;
    default: return 0;
  }
}

bool TField::IsBlob() const {
  switch (dataType_) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary: case ftOraBlob: case ftOraClob:
      return true;
    default:
      return false;
  }
}

bool TField::GetData(void* buffer) const {
  if (!dataSet_) DatabaseError("Field '" + fieldName_ + "' has no dataset");
  return dataSet_->GetFieldData(*this, buffer);
}

void TField::SetData(const void* buffer) {
  if (!dataSet_) DatabaseError("Field '" + fieldName_ + "' has no dataset");
  dataSet_->SetFieldData(*this, buffer);
}

bool TField::IsNull() const {
  // BLOB kinds have no native form, so the dataset is asked with a null buffer. An unbound BLOB
  // field counts as NULL, while other unbound fields raise in GetData.
  if (IsBlob()) {
    if (!dataSet_) return true;
    return !dataSet_->GetFieldData(*this, nullptr);
  }
  // The value is read only to learn whether there is one. At least one byte is allocated so that
  // the buffer pointer is not null for types of size 0.
  std::vector<uint8_t> data(size_t(std::max(DataSize(), 1)));
  return !GetData(data.data());
}

void TField::Changed() {
  if (OnChange) OnChange(*this);
}

void TField::Validate() {
  if (OnValidate) OnValidate(*this);
}

void TField::ConversionError(const std::string& typeName) const {
  DatabaseError("Field '" + fieldName_ + "' cannot be accessed as " + typeName);
}

void TField::ValueError(const std::string& value) const {
  DatabaseError("'" + value + "' is not a valid value for field '" + fieldName_ + "'");
}

// The base conversions all raise; a typed field overrides those that make sense for it. AsInteger
// on a bytes field, for example, ends up here.
std::string TField::AsString() const { ConversionError("a string"); }
void TField::SetAsString(const std::string&) { ConversionError("a string"); }
int32_t TField::AsInteger() const { ConversionError("an integer"); }
void TField::SetAsInteger(int32_t) { ConversionError("an integer"); }
int64_t TField::AsLargeInt() const { ConversionError("a large integer"); }
void TField::SetAsLargeInt(int64_t) { ConversionError("a large integer"); }
double TField::AsFloat() const { ConversionError("a float"); }
void TField::SetAsFloat(double) { ConversionError("a float"); }
TDateTime TField::AsDateTime() const { ConversionError("a date-time"); }
void TField::SetAsDateTime(TDateTime) { ConversionError("a date-time"); }
bool TField::AsBoolean() const { ConversionError("a boolean"); }
void TField::SetAsBoolean(bool) { ConversionError("a boolean"); }
// A null buffer is how SetData is told to store NULL. BLOB fields override this because they are
// written through a stream.
void TField::Clear() { SetData(nullptr); }

// --- strings ---------------------------------------------------------------------------------------

std::string TStringField::AsString() const {
  // The zero-filled buffer has a spare byte, and the text ends at the first NUL or after Size
  // characters, so a value that fills the field needs no terminator.
  std::vector<char> data(size_t(DataSize()) + 1, 0);
  if (!GetData(data.data())) return {};
  return std::string(data.data(), strnlen(data.data(), size_t(Size())));
}

void TStringField::SetAsString(const std::string& value) {
  // The text is cut to Size and padded with NULs to the full Size + 1 bytes: with Size 4, "Lisbon"
  // is stored as "Lisb" and a NUL. An empty string is passed as a buffer of NULs, not as NULL.
  std::string cut = value.substr(0, size_t(Size()));
  cut.resize(size_t(Size()) + 1, '\0');
  SetData(cut.data());
}

int32_t TStringField::AsInteger() const { return int32_t(AsLargeInt()); }

int64_t TStringField::AsLargeInt() const {
  const std::string s = AsString();
  int64_t v = 0;
  // NULL and empty text read as 0; other text that is not a whole number raises.
  if (s.empty()) return 0;
  if (!ParseInt64(s, v)) ValueError(s);
  return v;
}

double TStringField::AsFloat() const {
  const std::string s = AsString();
  double v = 0;
  if (s.empty()) return 0;
  if (!ParseDouble(s, v)) ValueError(s);
  return v;
}

void TStringField::SetAsFloat(double value) { SetAsString(FloatText(value)); }

bool TStringField::AsBoolean() const {
  const std::string s = Trim(AsString());
  if (s.empty()) return false;
  // Only the first character after trimming counts, in either case: "yes", "True" and "1" are
  // true, and other text is false without an error.
  const char c = char(std::toupper(static_cast<unsigned char>(s[0])));
  return c == 'T' || c == 'Y' || c == '1';
}

// --- integers --------------------------------------------------------------------------------------

int32_t TIntegerField::AsInteger() const {
  // Each case reads into a variable of the exact native width and sign, then widens it. A word of
  // 65,535 would come out as -1 if read as a smallint. NULL reads as 0.
  switch (DataType()) {
    case ftSmallint: {
      int16_t v = 0;
      return GetData(&v) ? v : 0;
    }
    case ftWord: {
      uint16_t v = 0;
      return GetData(&v) ? v : 0;
    }
    default: {
      int32_t v = 0;
      return GetData(&v) ? v : 0;
    }
  }
}

void TIntegerField::SetAsLargeInt(int64_t value) {
  // The range is checked while the value still has 64 bits; narrowed first, 4,294,967,297 would
  // pass as 1.
  const bool fits = DataType() == ftSmallint ? value >= INT16_MIN && value <= INT16_MAX
                    : DataType() == ftWord   ? value >= 0 && value <= UINT16_MAX
                                             : value >= INT32_MIN && value <= INT32_MAX;
  if (!fits) ValueError(std::to_string(value));
  SetAsInteger(int32_t(value));
}

void TIntegerField::SetAsInteger(int32_t value) {
  switch (DataType()) {
    case ftSmallint: {
      // Checked here as well because callers can reach this method without going through
      // SetAsLargeInt.
      if (value < INT16_MIN || value > INT16_MAX) ValueError(std::to_string(value));
      const int16_t v = int16_t(value);
      SetData(&v);
      break;
    }
    case ftWord: {
      if (value < 0 || value > UINT16_MAX) ValueError(std::to_string(value));
      const uint16_t v = uint16_t(value);
      SetData(&v);
      break;
    }
    default:
      SetData(&value);
  }
}

// AsInteger gives 0 for both NULL and a stored 0, so NULL is tested first to tell "" from "0".
std::string TIntegerField::AsString() const { return IsNull() ? std::string() : std::to_string(AsInteger()); }

void TIntegerField::SetAsString(const std::string& value) {
  // Blank text means NULL for number, boolean and date fields, unlike string fields, which store
  // it as text.
  if (Trim(value).empty()) return Clear();
  int64_t v = 0;
  if (!ParseInt64(value, v)) ValueError(value);
  SetAsLargeInt(v);
}

void TIntegerField::SetAsFloat(double value) {
  if (!std::isfinite(value)) ValueError(FloatText(value));
  // Halves round away from zero: 2.5 is stored as 3 and -2.5 as -3.
  SetAsLargeInt(std::llround(value));
}

int64_t TLargeintField::AsLargeInt() const {
  int64_t v = 0;
  return GetData(&v) ? v : 0;
}
void TLargeintField::SetAsLargeInt(int64_t value) { SetData(&value); }
std::string TLargeintField::AsString() const { return IsNull() ? std::string() : std::to_string(AsLargeInt()); }
void TLargeintField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) return Clear();
  int64_t v = 0;
  if (!ParseInt64(value, v)) ValueError(value);
  SetAsLargeInt(v);
}

// --- floats and BCD --------------------------------------------------------------------------------

double TFloatField::AsFloat() const {
  double v = 0;
  return GetData(&v) ? v : 0;
}
void TFloatField::SetAsFloat(double value) {
  // NaN and the infinities are refused on writing, so text and number input follow the same rule.
  if (!std::isfinite(value)) ValueError(FloatText(value));
  SetData(&value);
}
int32_t TFloatField::AsInteger() const { return int32_t(std::llround(AsFloat())); }
int64_t TFloatField::AsLargeInt() const { return std::llround(AsFloat()); }
std::string TFloatField::AsString() const { return IsNull() ? std::string() : FloatText(AsFloat()); }
void TFloatField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) return Clear();
  double v = 0;
  if (!ParseDouble(value, v)) ValueError(value);
  SetAsFloat(v);
}

int64_t TBCDField::AsLargeInt() const {
  int64_t v = 0;
  // Division drops the decimal places towards zero: a stored 19,999, which is 1.9999, reads as 1.
  // Float fields round instead and would give 2.
  return GetData(&v) ? v / 10'000 : 0;
}
void TBCDField::SetAsLargeInt(int64_t value) {
  // Tested before the multiplication, since signed overflow is undefined. The largest whole number
  // accepted is 922,337,203,685,477.
  if (value > INT64_MAX / 10'000 || value < INT64_MIN / 10'000) ValueError(std::to_string(value));
  const int64_t v = value * 10'000;
  SetData(&v);
}
double TBCDField::AsFloat() const {
  int64_t v = 0;
  return GetData(&v) ? double(v) / 10'000.0 : 0;
}
void TBCDField::SetAsFloat(double value) {
  // The limit keeps the scaled value at or below 9.2e18, inside the 64-bit range that llround can
  // return. Further places are rounded: 1.23456 is stored as 12,346.
  if (!std::isfinite(value) || std::fabs(value) > 9.2e14) ValueError(FloatText(value));
  const int64_t v = std::llround(value * 10'000.0);
  SetData(&v);
}
std::string TBCDField::AsString() const {
  int64_t v = 0;
  if (!GetData(&v)) return {};
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude has
  // no signed counterpart.
  const uint64_t a = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  std::string text = std::to_string(a / 10'000);
  uint64_t fraction = a % 10'000;
  if (fraction) {
    char digits[8];
    // The leading zeros must be kept before the trailing ones are dropped: a fraction of 50
    // becomes "0050", then ".005". A stored -12,500 gives "-1.25".
    std::snprintf(digits, sizeof digits, "%04u", unsigned(fraction));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  // The sign is added last because the whole part alone can lose it: -5,000 has whole part 0 but
  // must read "-0.5".
  return negative ? "-" + text : text;
}
void TBCDField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) return Clear();
  double v = 0;
  if (!ParseDouble(value, v)) ValueError(value);
  SetAsFloat(v);
}

// --- booleans --------------------------------------------------------------------------------------

bool TBooleanField::AsBoolean() const {
  uint16_t v = 0;
  // A nonzero word counts as true, although SetAsBoolean writes just 0 or 1. NULL reads as false.
  return GetData(&v) && v != 0;
}
void TBooleanField::SetAsBoolean(bool value) {
  const uint16_t v = value ? 1 : 0;
  SetData(&v);
}
std::string TBooleanField::AsString() const {
  if (IsNull()) return {};
  return AsBoolean() ? "True" : "False";
}
void TBooleanField::SetAsString(const std::string& value) {
  const std::string t = Trim(value);
  if (t.empty()) return Clear();
  // Only these words are accepted, in either case; "yes" or "1" raises, although a string field
  // reads them as true.
  if (strcasecmp(t.c_str(), "true") == 0 || strcasecmp(t.c_str(), "t") == 0) return SetAsBoolean(true);
  if (strcasecmp(t.c_str(), "false") == 0 || strcasecmp(t.c_str(), "f") == 0) return SetAsBoolean(false);
  ValueError(value);
}

// --- dates and times -------------------------------------------------------------------------------

TDateTime TDateTimeField::AsDateTime() const {
  // NULL gives 0 for each type, which is also midnight of 30 December 1899; callers that must tell
  // them apart use IsNull.
  switch (DataType()) {
    case ftDate: {
      int32_t d = 0;
      return GetData(&d) ? DateTimeFromParts(d, 0) : 0;
    }
    case ftTime: {
      int32_t ms = 0;
      return GetData(&ms) ? double(ms) / kMillisecondsInDay : 0;
    }
    default: {
      double stamp = 0;
      if (!GetData(&stamp)) return 0;
      // Undoes the packing in SetAsDateTime: the whole multiples of 86,400,000 are the day number
      // and the rest is the time of day.
      const double days = std::floor(stamp / kMillisecondsInDay);
      return DateTimeFromParts(int32_t(days), int32_t(stamp - days * kMillisecondsInDay));
    }
  }
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  if (!std::isfinite(value)) ValueError(FloatText(value));
  int32_t day = 0, ms = 0;
  DateTimeToParts(value, day, ms);
  // A date field keeps only the day and a time field only the milliseconds; the other part is
  // dropped without an error.
  switch (DataType()) {
    case ftDate:
      SetData(&day);
      break;
    case ftTime:
      SetData(&ms);
      break;
    default: {
      // The product is far beyond 32 bits, so it is computed as a double. Up to year 9999 it stays
      // near 3.2e14, where a double still holds whole milliseconds exactly.
      const double stamp = double(day) * kMillisecondsInDay + ms;
      SetData(&stamp);
    }
  }
}

std::string TDateTimeField::AsString() const {
  if (IsNull()) return {};
  int32_t day = 0, ms = 0;
  DateTimeToParts(AsDateTime(), day, ms);
  char date[32], time[32];
  int y = 0, m = 0, d = 0;
  CivilOf(day, y, m, d);
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m, d);
  // Milliseconds are shown only when there are some: 37,805,250 gives "10:30:05.250" and
  // 37,805,000 gives "10:30:05".
  if (ms % 1000)
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
  else
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60);
  if (DataType() == ftDate) return date;
  if (DataType() == ftTime) return time;
  return std::string(date) + " " + time;
}

void TDateTimeField::SetAsString(const std::string& value) {
  const std::string t = Trim(value);
  if (t.empty()) return Clear();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  bool hasDate = false, hasTime = false;
  int used = 0;
  std::string rest = t;
  // %n records how many characters were used and is not counted in the result, so 3 means a full
  // date was read. Otherwise the whole text is tried as a time.
  if (std::sscanf(rest.c_str(), "%d-%d-%d%n", &y, &mo, &d, &used) == 3) {
    hasDate = true;
    rest = Trim(rest.substr(size_t(used)));
  }
  if (!rest.empty()) {
    used = 0;
    const int n = std::sscanf(rest.c_str(), "%d:%d:%d%n", &h, &mi, &s, &used);
    if (n != 3) {
      // Seconds may be left out. The shorter pattern is scanned again from the start because %n
      // was not reached in the first attempt.
      if (std::sscanf(rest.c_str(), "%d:%d%n", &h, &mi, &used) != 2) ValueError(value);
      s = 0;
    }
    rest = rest.substr(size_t(used));
    if (!rest.empty() && rest[0] == '.') {
      used = 0;
      if (std::sscanf(rest.c_str(), ".%3d%n", &ms, &used) != 1) ValueError(value);
      rest = rest.substr(size_t(used));
    }
    // Anything left over makes the value invalid, so "10:30:xx" is refused after "10:30" has
    // matched.
    if (!Trim(rest).empty()) ValueError(value);
    hasTime = true;
  }
  const bool dateOk = !hasDate || (mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && y >= 1 && y <= 9999);
  const bool timeOk = !hasTime || (h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60);
  if (!dateOk || !timeOk) ValueError(value);
  if (hasDate) {
    int cy = 0, cm = 0, cd = 0;
    // The range test lets day 31 through for each month; the round trip finds days that do not
    // exist. 2023-02-30 comes back as 2 March and is refused.
    CivilOf(DayNumberOf(y, mo, d), cy, cm, cd);
    if (cy != y || cm != mo || cd != d) ValueError(value);
  }
  // A date field takes a date alone and a time field a time alone. A date-time field needs the
  // date, and a missing time means midnight.
  if (DataType() == ftDate && (!hasDate || hasTime)) ValueError(value);
  if (DataType() == ftTime && (hasDate || !hasTime)) ValueError(value);
  if (DataType() == ftDateTime && !hasDate) ValueError(value);
  // With the base day the whole part of the date-time is 0, so a time alone is just the fraction
  // of a day.
  const int32_t day = hasDate ? DayNumberOf(y, mo, d) : kDateTimeBaseDay;
  const int32_t millis = ((h * 60 + mi) * 60 + s) * 1000 + ms;
  SetAsDateTime(DateTimeFromParts(day, millis));
}

// --- bytes -----------------------------------------------------------------------------------------

std::string TBytesField::AsString() const {
  // The full DataSize bytes are returned, including zeros; no byte ends the value early as it does
  // in a string field.
  std::string data(size_t(DataSize()), '\0');
  if (!GetData(data.data())) return {};
  return data;
}

void TBytesField::SetAsString(const std::string& value) {
  // Longer input is cut and shorter input is filled with zero bytes, so with Size 4, "ab" reads
  // back as four bytes.
  std::string data = value.substr(0, size_t(DataSize()));
  data.resize(size_t(DataSize()), '\0');
  SetData(data.data());
}

// --- BLOBs -----------------------------------------------------------------------------------------

std::string TBlobField::AsString() const {
  TDataSet* ds = DataSet();
  if (!ds) DatabaseError("Field '" + FieldName() + "' has no dataset");
  // Without an active record buffer there is no value to open a stream on, so the result is empty
  // rather than an error.
  if (!ds->ActiveBuffer()) return {};
  std::unique_ptr<TStream> stream = ds->CreateBlobStream(const_cast<TBlobField&>(*this), TBlobStreamMode::bmRead);
  return stream->ReadRest();
}

void TBlobField::SetAsString(const std::string& value) {
  TDataSet* ds = DataSet();
  if (!ds) DatabaseError("Field '" + FieldName() + "' has no dataset");
  // The write stream replaces the old value as a whole; nothing is appended to it.
  std::unique_ptr<TStream> stream = ds->CreateBlobStream(*this, TBlobStreamMode::bmWrite);
  stream->WriteText(value);
}

void TBlobField::Clear() {
  TDataSet* ds = DataSet();
  if (!ds) DatabaseError("Field '" + FieldName() + "' has no dataset");
  // A write stream starts empty.
  ds->CreateBlobStream(*this, TBlobStreamMode::bmWrite);
}

// --- making fields ---------------------------------------------------------------------------------

std::unique_ptr<TField> MakeField(TComponent* owner, TFieldType type) {
  // The class chosen must handle the native form that DataSize gives for the type, so a new type
  // needs both places changed. Types without a class, such as ftVariant or ftTimeStamp, give null,
  // which the caller must check.
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return std::make_unique<TStringField>(owner, type);
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc:
      return std::make_unique<TIntegerField>(owner, type);
    case ftLargeint:
      return std::make_unique<TLargeintField>(owner);
    case ftFloat: case ftCurrency:
      return std::make_unique<TFloatField>(owner, type);
    case ftBCD:
      return std::make_unique<TBCDField>(owner);
    case ftBoolean:
      return std::make_unique<TBooleanField>(owner);
    case ftDate: case ftTime: case ftDateTime:
      return std::make_unique<TDateTimeField>(owner, type);
    case ftBytes: case ftVarBytes:
      return std::make_unique<TBytesField>(owner, type);
    case ftMemo: case ftFmtMemo: case ftOraClob:
      return std::make_unique<TMemoField>(owner, type);
    case ftBlob: case ftGraphic: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary: case ftOraBlob:
      return std::make_unique<TBlobField>(owner, type);
    default:
      return nullptr;
  }
}

// --- TFields ---------------------------------------------------------------------------------------

TField* TFields::FindField(const std::string& name) const {
  // Names are compared without regard to case, in list order, and the first match is returned. The
  // pointer does not pass ownership.
  for (TField* f : fields_)
    if (SameFieldName(f->FieldName(), name)) return f;
  return nullptr;
}

TField& TFields::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (!f) DatabaseError("Field '" + name + "' not found");
  return *f;
}

TField* TFields::FieldByNumber(int fieldNo) const {
  // Calculated fields are skipped because they have no position in the table, and their number
  // could match that of a data field.
  for (TField* f : fields_)
    if (!f->Calculated() && f->FieldNo() == fieldNo) return f;
  return nullptr;
}

}  // namespace dorv
