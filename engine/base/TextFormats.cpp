/*
 * Converts between text and the stored forms of dates, times, timestamps, booleans and numbers.
 * Each Try parser trims blanks, checks the whole text and returns nullopt on anything it cannot
 * read; the throwing parsers only wrap these. The timestamp functions are built from the date and
 * time ones, which rest on the 64-bit calendar arithmetic near the top. Nothing here keeps state
 * between calls, so the functions can be called in any order.
 */
#include "engine/base/TextFormats.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

namespace dorv {

namespace {

// Day number of 1 January 1970, the epoch of the civil-date arithmetic below.
constexpr int32_t kUnixEpochDay = 719'163;

// Strips only the space character, so a tab or line break stays and makes the parsers refuse the
// text. The result is a view into the caller's characters.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// An unsigned run of decimal digits, the whole of `s`.
std::optional<int64_t> Digits(std::string_view s, int maxDigits = 18) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop needs no overflow check.
  // A sign is not a digit and is refused.
  if (s.empty() || static_cast<int>(s.size()) > maxDigits) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

}  // namespace

bool IsValidCivilDate(int32_t year, int32_t month, int32_t day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Both directions work in 64 bits: day numbers near the ends of the 32-bit range (date arithmetic
// wraps there) and the years they give must not overflow on the way.
namespace {

// Counts in years that begin in March, so a leap day is the last day of its year and January and
// February belong to the year before. For 1 January 1970: y = 1969, era = 4, yoe = 369, doy = 306,
// doe = 135080, and 4 * 146097 + 135080 = 719468, which leaves kUnixEpochDay.
int64_t DayNumber64(int64_t year, int64_t m, int64_t d) {
  const int64_t y = year - (m <= 2);
  // Division truncates toward zero; subtracting 399 first makes it round down, so yoe stays in
  // 0..399 for negative years. Year -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * n + 2) / 5 is the number of days before month n counted from March = 0: 0, 31, 61, 92
  // and so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kUnixEpochDay;
}

int64_t IsoDayOfWeek64(int64_t dayNumber) {
  int64_t r = (dayNumber - 1) % 7;
  // The remainder of a negative number is negative or zero. Day 0 gives -1, then 6, and so 7, a
  // Sunday.
  if (r < 0) r += 7;
  return r + 1;
}

}  // namespace

// Does not check its arguments; TryParseDateText calls IsValidCivilDate first.
int32_t DayNumberFromCivil(int32_t year, int32_t month, int32_t day) {
  return static_cast<int32_t>(DayNumber64(year, month, day));
}

CivilDate CivilFromDayNumber(int32_t dayNumber) {
  // Shifts the count so that 0 is 1 March of year 0; day 1 becomes 306.
  const int64_t z = int64_t(dayNumber) - kUnixEpochDay + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of a 400-year era, doe =
  // 146096, this gives 145999 / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int32_t d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const int32_t m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they get one year
  // back.
  return {static_cast<int32_t>(yoe + era * 400 + (m <= 2)), m, d};
}

int32_t IsoDayOfWeek(int32_t dayNumber) {
  // Day 1 (1 January of year 1) is a Monday.
  return static_cast<int32_t>(IsoDayOfWeek64(dayNumber));
}

int32_t DayOfYear(int32_t dayNumber) {
  const CivilDate c = CivilFromDayNumber(dayNumber);
  return static_cast<int32_t>(dayNumber - DayNumber64(c.Year, 1, 1) + 1);
}

int32_t IsoWeekNumber(int32_t dayNumber) {
  // ISO week 1 is the week that holds 4 January, so its Monday is the last one on or before that
  // date.
  auto week1Monday = [](int64_t year) {
    const int64_t jan4 = DayNumber64(year, 1, 4);
    return jan4 - (IsoDayOfWeek64(jan4) - 1);
  };
  const int64_t year = CivilFromDayNumber(dayNumber).Year;
  int64_t start = week1Monday(year);
  if (dayNumber < start) {
    // The first days of January can belong to the last week of the year before: 1 January 2021 is
    // 368 days after Monday 30 December 2019, so it falls in week 53.
    start = week1Monday(year - 1);
  } else {
    // The last days of December can already be in week 1 of the next year, as 30 December 2019 is.
    const int64_t next = week1Monday(year + 1);
    if (dayNumber >= next) start = next;
  }
  return static_cast<int32_t>((dayNumber - start) / 7 + 1);
}

int32_t TimestampDay(double timestamp) {
  // A damaged or computed value may lie outside every day number: it counts as day 0.
  const double day = std::floor(timestamp / kMillisecondsPerDay);
  // The range is checked before the cast because converting a double that does not fit in the
  // integer type is undefined.
  if (!std::isfinite(day) || day < INT32_MIN || day > INT32_MAX) return 0;
  return static_cast<int32_t>(day);
}

// Rounding the day down keeps the time non-negative before the epoch: timestamp -1 is day -1 with
// time 86399999.
int32_t TimestampTime(double timestamp) {
  const double day = std::floor(timestamp / kMillisecondsPerDay);
  if (!std::isfinite(day) || day < INT32_MIN || day > INT32_MAX) return 0;
  const int64_t ms = std::llround(timestamp - day * kMillisecondsPerDay);
  // Rounding a fraction can reach a full day: 86399999.6 rounds to 86400000. The clamp keeps it at
  // the last millisecond, in the day TimestampDay reports.
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, kMillisecondsPerDay - 1));
}

// Parts need no leading zeros, so 2024-2-9 is accepted. A third hyphen lands in the day part and
// is refused there, as are blanks inside the text.
std::optional<int32_t> TryParseDateText(std::string_view text) {
  text = TrimBlanks(text);
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Nine digits at most, so the casts to 32 bits below cannot lose anything.
  auto y = Digits(text.substr(0, first), 9);
  auto m = Digits(text.substr(first + 1, second - first - 1), 9);
  auto d = Digits(text.substr(second + 1), 9);
  if (!y || !m || !d) return std::nullopt;
  if (!IsValidCivilDate(static_cast<int32_t>(*y), static_cast<int32_t>(*m), static_cast<int32_t>(*d)))
    return std::nullopt;
  return DayNumberFromCivil(static_cast<int32_t>(*y), static_cast<int32_t>(*m), static_cast<int32_t>(*d));
}

std::optional<int32_t> TryParseTimeText(std::string_view input) {
  std::string text(TrimBlanks(input));
  // An AM or PM anywhere makes it a 12-hour time.
  int half = 0;  // 0 none, 1 AM, 2 PM
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const char a = UpperAscii(text[i]), b = UpperAscii(text[i + 1]);
    if ((a == 'A' || a == 'P') && b == 'M') {
      if (half) return std::nullopt;
      half = a == 'A' ? 1 : 2;
      text.erase(i, 2);
      // Looks at the same index again after the erase. At index 0 the unsigned value wraps and the
      // loop's increment brings it back to 0.
      --i;
    }
  }
  // Taking the marker out of "1:30 PM" leaves a blank at the end, hence the second trim.
  std::string_view t = TrimBlanks(text);
  const size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto h = Digits(t.substr(0, c1), 4);
  std::string_view rest = t.substr(c1 + 1);
  std::optional<int64_t> mi, s = 0, ms = 0;
  const size_t c2 = rest.find(':');
  if (c2 == std::string_view::npos) {
    mi = Digits(rest, 4);
  } else {
    mi = Digits(rest.substr(0, c2), 4);
    std::string_view sec = rest.substr(c2 + 1);
    const size_t dot = sec.find('.');
    if (dot == std::string_view::npos) {
      s = Digits(sec, 4);
    } else {
      s = Digits(sec.substr(0, dot), 4);
      // The digits after the dot are a count of milliseconds, as FormatTimeText writes them, so .5
      // means 5 ms.
      ms = Digits(sec.substr(dot + 1), 4);
    }
  }
  if (!h || !mi || !s || !ms) return std::nullopt;
  int64_t hours = *h;
  if (half) {
    // With a marker the hour must be 1 to 12. 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13,
    // so "1:30 PM" gives 48600000.
    if (hours < 1 || hours > 12) return std::nullopt;
    if (half == 1 && hours == 12) hours = 0;
    if (half == 2 && hours < 12) hours += 12;
  }
  if (hours > 23 || *mi > 59 || *s > 59 || *ms > 999) return std::nullopt;
  return static_cast<int32_t>(((hours * 60 + *mi) * 60 + *s) * 1000 + *ms);
}

std::optional<double> TryParseTimestampText(std::string_view text) {
  text = TrimBlanks(text);
  // The first blank separates date from time, and what stands before it must be a date. Further
  // blanks are trimmed by the time parser.
  const size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    auto day = TryParseDateText(text.substr(0, blank));
    auto time = TryParseTimeText(text.substr(blank + 1));
    if (!day || !time) return std::nullopt;
    return TimestampFrom(*day, *time);
  }
  if (text.find(':') != std::string_view::npos) {
    auto time = TryParseTimeText(text);
    if (!time) return std::nullopt;
    return TimestampFrom(kTimeOnlyDay, *time);
  }
  auto day = TryParseDateText(text);
  if (!day) return std::nullopt;
  return TimestampFrom(*day, 0);
}

std::optional<bool> TryParseBooleanText(std::string_view text) {
  text = TrimBlanks(text);
  if (EqualsNoCase(text, "TRUE")) return true;
  if (EqualsNoCase(text, "FALSE")) return false;
  return std::nullopt;
}

std::optional<int64_t> TryParseIntegerText(std::string_view text) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed here. Without this check "+-5"
    // would be read as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Fails both on a value outside 64 bits and on characters left over after the number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> TryParseFloatText(std::string_view text) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)  // no inf, nan or hex forms
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> TryParseDecimalText(std::string_view text) {
  text = TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // One side of the dot may be empty, as in ".5" or "5.", but not both.
  if (whole.empty() && frac.empty()) return std::nullopt;
  // The magnitude is gathered unsigned and checked digit by digit, so that the most negative count
  // (the text FormatDecimalText writes for it) parses and one more digit is refused.
  const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  auto append = [&](char c) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    // Tests for overflow before multiplying, so v never passes the limit.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
    return true;
  };
  for (char c : whole)
    if (!append(c)) return std::nullopt;
  // Always appends four places, filling with zeros: "12.5" becomes 125000.
  for (int i = 0; i < 4; ++i)
    if (!append(i < static_cast<int>(frac.size()) ? frac[i] : '0')) return std::nullopt;
  for (size_t i = 4; i < frac.size(); ++i)
    if (frac[i] < '0' || frac[i] > '9') return std::nullopt;
  // The fifth place alone decides the rounding. It works on the magnitude, so "-1.23455" becomes
  // -12346.
  if (frac.size() > 4 && frac[4] >= '5') {
    if (v == limit) return std::nullopt;
    ++v;
  }
  // Negating in unsigned arithmetic also covers a magnitude of 2^63, which a signed negation could
  // not hold.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int32_t ParseDateText(std::string_view text) {
  if (auto v = TryParseDateText(text)) return *v;
  throw EConvertError("'" + std::string(text) + "' is not a valid date");
}

int32_t ParseTimeText(std::string_view text) {
  if (auto v = TryParseTimeText(text)) return *v;
  throw EConvertError("'" + std::string(text) + "' is not a valid time");
}

double ParseTimestampText(std::string_view text) {
  if (auto v = TryParseTimestampText(text)) return *v;
  throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
}

bool ParseBooleanText(std::string_view text) {
  if (auto v = TryParseBooleanText(text)) return *v;
  throw EConvertError("'" + std::string(text) + "' is not a valid boolean");
}

std::string FormatDateText(int32_t dayNumber) {
  const CivilDate c = CivilFromDayNumber(dayNumber);
  return Pad(c.Year, 4) + "-" + Pad(c.Month, 2) + "-" + Pad(c.Day, 2);
}

std::string FormatTimeText(int32_t milliseconds) {
  const int32_t ms = milliseconds % 1000;
  const int32_t s = milliseconds / 1000 % 60;
  const int32_t m = milliseconds / 60000 % 60;
  const int32_t h = milliseconds / 3600000;
  std::string text = Pad(h, 2) + ":" + Pad(m, 2);
  if (s != 0) {
    text += ":" + Pad(s, 2);
    if (ms != 0) text += "." + std::to_string(ms);
  }
  return text;
}

std::string FormatTimestampText(double timestamp) {
  return FormatDateText(TimestampDay(timestamp)) + " " + FormatTimeText(TimestampTime(timestamp));
}

std::string FormatBooleanText(bool value) { return value ? "True" : "False"; }

std::string FormatFloatText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Also catches negative zero, which would otherwise print as -0.
  if (value == 0) return "0";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text(buffer);
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  // 1.5e-05 becomes 1.5E-5, 1e+20 becomes 1E20.
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (exponent[0] == '-') sign = "-";
  size_t digits = exponent.find_first_not_of("+-0");
  return mantissa + "E" + sign + (digits == std::string::npos ? "0" : exponent.substr(digits));
}

std::string FormatDecimalText(int64_t tenThousandths, int scale) {
  if (scale < 0) scale = 0;
  if (scale > 4) scale = 4;
  const bool negative = tenThousandths < 0;
  // Work in unsigned so that the most negative count does not overflow.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(tenThousandths) : static_cast<uint64_t>(tenThousandths);
  static constexpr uint64_t kDrop[] = {10000, 1000, 100, 10, 1};
  const uint64_t unit = kDrop[scale];
  // With scale 2 the unit is 100: 12350 becomes 12400 and prints as 1.24, while 12345 becomes
  // 12300 and prints as 1.23.
  v = (v + unit / 2) / unit * unit;  // half away from zero at the scale
  std::string whole = std::to_string(v / 10000);
  // Padding keeps the zeros after the point: a remainder of 50 is "0050", so 10050 prints as
  // 1.005.
  std::string frac = Pad(static_cast<int64_t>(v % 10000), 4).substr(0, scale);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // A negative value that rounds to zero loses its sign: -4 at scale 2 prints as 0.
  std::string text = (negative && v != 0 ? "-" : "") + whole;
  if (!frac.empty()) text += "." + frac;
  return text;
}

// ---- Small text helpers ----------------------------------------------------------------------

std::string PadLeft(std::string_view text, size_t minLength, char fill) {
  std::string out;
  if (text.size() < minLength) out.assign(minLength - text.size(), fill);
  out.append(text);
  return out;
}

std::vector<std::string> SplitAtBlanks(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // After trailing blanks start is at the end of the text, and no empty word is added.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace dorv
