// Value texts from outside (CAST, defaults, imports): each parser accepts or refuses any text, the
// plain form raises only the conversion error, and the text a formatter writes parses back to the
// value it was made from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "engine/base/TextFormats.h"

namespace {

using namespace dorv;

// Day numbers of 1 January 0001 and 31 December 9999, the dates a text can name.
constexpr int32_t kFirstDay = 1;
constexpr int32_t kLastDay = 3'652'059;

// The case being checked, printed when a check fails.
std::string gCase;

void Check(bool ok) {
  if (ok) return;
  std::fprintf(stderr, "text_formats_fuzz: round trip fails for %s\n", gCase.c_str());
  abort();
}

// The time a time text gives back: milliseconds are written only with seconds.
int32_t ShownTime(int32_t ms) { return ms / 1000 % 60 == 0 ? ms - ms % 1000 : ms; }

void DateRoundTrip(int32_t day) {
  gCase = "day " + std::to_string(day) + " as [" + FormatDateText(day) + "]";
  Check(TryParseDateText(FormatDateText(day)) == day);
}

void TimeRoundTrip(int32_t ms) {
  gCase = "time " + std::to_string(ms) + " as [" + FormatTimeText(ms) + "]";
  Check(TryParseTimeText(FormatTimeText(ms)) == ShownTime(ms));
}

void TimestampRoundTrip(int32_t day, int32_t ms) {
  const double ts = TimestampFrom(day, ms);
  gCase = "timestamp " + std::to_string(day) + "/" + std::to_string(ms) + " as [" + FormatTimestampText(ts) + "]";
  Check(TimestampDay(ts) == day && TimestampTime(ts) == ms);
  Check(TryParseTimestampText(FormatTimestampText(ts)) == TimestampFrom(day, ShownTime(ms)));
}

void FloatRoundTrip(double v) {
  const std::string text = FormatFloatText(v);
  char hex[64];
  std::snprintf(hex, sizeof hex, "%a", v);
  gCase = "float " + std::string(hex) + " as [" + text + "]";
  if (std::isnan(v) || std::isinf(v)) {
    Check(!TryParseFloatText(text));
    return;
  }
  auto back = TryParseFloatText(text);
  // 15 digits round the largest doubles up past the largest one: such a text names no double.
  if (!back && std::fabs(v) > 1.79769313486231e308) return;
  Check(back.has_value());
  // 15 significant digits: equal up to the last of them.
  Check(*back == v || std::fabs(*back - v) <= std::fabs(v) * 1e-14);
  Check(FormatFloatText(*back) == text);
}

void DecimalRoundTrip(int64_t v, int scale) {
  // Rounding to fewer places can carry a count within half a unit of the ends past them, and such
  // a text has no count to parse back to.
  constexpr int64_t kRoundingRoom = 10'000;
  if (scale < 4 && (v > INT64_MAX - kRoundingRoom || v < INT64_MIN + kRoundingRoom)) {
    FormatDecimalText(v, scale);
    return;
  }
  const std::string text = FormatDecimalText(v, scale);
  gCase = "decimal " + std::to_string(v) + " scale " + std::to_string(scale) + " as [" + text + "]";
  auto back = TryParseDecimalText(text);
  Check(back.has_value());
  if (scale >= 4) Check(*back == v);
  Check(FormatDecimalText(*back, scale) == text);
}

// The whole input as one text for every parser.
void ParseText(std::string_view text) {
  gCase = "text [" + std::string(text) + "]";
  if (auto day = TryParseDateText(text)) {
    Check(*day >= kFirstDay && *day <= kLastDay);
    DateRoundTrip(*day);
  }
  if (auto ms = TryParseTimeText(text)) {
    Check(*ms >= 0 && *ms < kMillisecondsPerDay);
    TimeRoundTrip(*ms);
  }
  if (auto ts = TryParseTimestampText(text)) {
    const int32_t day = TimestampDay(*ts);
    Check(day >= kFirstDay && day <= kLastDay);
    TimestampRoundTrip(day, TimestampTime(*ts));
  }
  if (auto b = TryParseBooleanText(text)) Check(TryParseBooleanText(FormatBooleanText(*b)) == *b);
  if (auto i = TryParseIntegerText(text)) Check(TryParseIntegerText(std::to_string(*i)) == *i);
  if (auto f = TryParseFloatText(text)) FloatRoundTrip(*f);
  if (auto d = TryParseDecimalText(text)) DecimalRoundTrip(*d, 4);

  // The raising forms agree with the Try forms.
  auto raises = [](auto parse) {
    try {
      parse();
    } catch (const EConvertError&) {
      return true;
    }
    return false;
  };
  Check(raises([&] { ParseDateText(text); }) == !TryParseDateText(text));
  Check(raises([&] { ParseTimeText(text); }) == !TryParseTimeText(text));
  Check(raises([&] { ParseTimestampText(text); }) == !TryParseTimestampText(text));
  Check(raises([&] { ParseBooleanText(text); }) == !TryParseBooleanText(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseText(std::string_view(reinterpret_cast<const char*>(data), size));

  // The same bytes as values for every formatter.
  FuzzedDataProvider in(data, size);
  const int32_t anyDay = in.ConsumeIntegral<int32_t>();
  FormatDateText(anyDay);  // any stored day number formats without fault
  DateRoundTrip(in.ConsumeIntegralInRange<int32_t>(kFirstDay, kLastDay));
  const int32_t ms = in.ConsumeIntegralInRange<int32_t>(0, kMillisecondsPerDay - 1);
  TimeRoundTrip(ms);
  FormatTimeText(in.ConsumeIntegral<int32_t>());
  TimestampRoundTrip(in.ConsumeIntegralInRange<int32_t>(kFirstDay, kLastDay), ms);
  const int64_t count = in.ConsumeIntegral<int64_t>();
  DecimalRoundTrip(count, in.ConsumeIntegralInRange<int>(-1, 5));
  double f = 0;
  const size_t n = std::min(sizeof f, in.remaining_bytes());
  in.ConsumeData(&f, n);
  FloatRoundTrip(f);
  Check(TryParseBooleanText(FormatBooleanText(in.ConsumeBool())).has_value());
  return 0;
}
