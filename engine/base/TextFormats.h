#pragma once
// Text forms of values: dates, times, timestamps, booleans and numbers as the engine reads and
// writes them in expressions, CAST, field defaults and limits, import and export. One place for
// these rules so that every user agrees on them.
//
// Stored forms: a date is a signed 32-bit day number with day 1 = 1 January of year 1 (proleptic
// Gregorian); a time is signed 32-bit milliseconds since midnight; a timestamp is a double holding
// day number * milliseconds per day + milliseconds since midnight.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/EngineError.h"

namespace dorv {

// A text that does not convert ("'x' is not a valid date", ...).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr int32_t kMillisecondsPerDay = 86'400'000;
// Day number of 30 December 1899, the date of a value that has only a time of day.
inline constexpr int32_t kTimeOnlyDay = 693'594;

struct CivilDate {
  int32_t Year;
  int32_t Month;
  int32_t Day;
};

bool IsValidCivilDate(int32_t year, int32_t month, int32_t day);
int32_t DayNumberFromCivil(int32_t year, int32_t month, int32_t day);
CivilDate CivilFromDayNumber(int32_t dayNumber);
// 1 = Monday ... 7 = Sunday.
int32_t IsoDayOfWeek(int32_t dayNumber);
int32_t DayOfYear(int32_t dayNumber);
int32_t IsoWeekNumber(int32_t dayNumber);

inline double TimestampFrom(int32_t dayNumber, int32_t milliseconds) {
  return static_cast<double>(dayNumber) * kMillisecondsPerDay + milliseconds;
}
int32_t TimestampDay(double timestamp);
int32_t TimestampTime(double timestamp);

// Parsing. The Try forms answer nullopt; the plain forms raise EConvertError with the engine's text.
std::optional<int32_t> TryParseDateText(std::string_view text);
std::optional<int32_t> TryParseTimeText(std::string_view text);
std::optional<double> TryParseTimestampText(std::string_view text);
std::optional<bool> TryParseBooleanText(std::string_view text);
std::optional<int64_t> TryParseIntegerText(std::string_view text);
std::optional<double> TryParseFloatText(std::string_view text);
// A decimal text with '.' as separator as a count of ten-thousandths (rounded half away from zero
// beyond four places).
std::optional<int64_t> TryParseDecimalText(std::string_view text);

int32_t ParseDateText(std::string_view text);
int32_t ParseTimeText(std::string_view text);
double ParseTimestampText(std::string_view text);
bool ParseBooleanText(std::string_view text);

// Formatting.
std::string FormatDateText(int32_t dayNumber);
std::string FormatTimeText(int32_t milliseconds);
std::string FormatTimestampText(double timestamp);
std::string FormatBooleanText(bool value);
// General format, up to 15 significant digits, '.' as separator.
std::string FormatFloatText(double value);
// A count of ten-thousandths as a decimal text with the given scale (0 to 4).
std::string FormatDecimalText(int64_t tenThousandths, int scale);

// ---- Small text helpers ----------------------------------------------------------------------

// The text filled on the left with `fill` up to `minLength` characters.
std::string PadLeft(std::string_view text, size_t minLength, char fill);

// The words of a text split at blanks; a run of blanks is one separator and gives no empty word.
std::vector<std::string> SplitAtBlanks(std::string_view text);

}  // namespace dorv
