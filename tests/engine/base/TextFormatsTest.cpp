/*
 * Tests the conversion between text and the values for dates, times, timestamps, booleans and
 * numbers. A date is a day number with 1 January of year 1 as day 1, a time is milliseconds since
 * midnight, a timestamp joins both, and a decimal is a 64-bit count of ten-thousandths. The
 * TryParse functions report bad text through a result that tests false, while the Parse functions
 * throw EConvertError with the text quoted. Limits get most of the attention, since a value there
 * has to convert exactly or be refused.
 */
#include "engine/base/TextFormats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorv {
namespace {

TEST(TextFormatsTest, DayNumbersAndCalendar) {
  EXPECT_EQ(DayNumberFromCivil(1, 1, 1), 1);
  EXPECT_EQ(DayNumberFromCivil(1899, 12, 30), kTimeOnlyDay);
  EXPECT_EQ(DayNumberFromCivil(1970, 1, 1), 719163);
  // Days 59 and 60 are 28 February and 1 March of year 1, 730119 and 730120 the turn to the year
  // 2000, and 3652059 is the last day of 9999.
  for (int32_t day : {1, 59, 60, 693594, 730119, 730120, 3652059}) {
    CivilDate c = CivilFromDayNumber(day);
    EXPECT_EQ(DayNumberFromCivil(c.Year, c.Month, c.Day), day);
  }
  EXPECT_EQ(IsoDayOfWeek(DayNumberFromCivil(2004, 1, 4)), 7);
  EXPECT_EQ(IsoDayOfWeek(DayNumberFromCivil(2026, 12, 21)), 1);
  // Week 1 is the one with the year's first Thursday. 1 January 2004 is a Thursday, so it is in
  // week 1; 1 January 2005 is a Saturday and still belongs to week 53 of 2004.
  EXPECT_EQ(IsoWeekNumber(DayNumberFromCivil(2004, 1, 1)), 1);
  EXPECT_EQ(IsoWeekNumber(DayNumberFromCivil(2005, 1, 1)), 53);
  EXPECT_EQ(IsoWeekNumber(DayNumberFromCivil(2008, 12, 29)), 1);  // belongs to week 1 of 2009
  EXPECT_EQ(IsoWeekNumber(DayNumberFromCivil(2026, 12, 22)), 52);
  EXPECT_EQ(DayOfYear(DayNumberFromCivil(2004, 12, 31)), 366);
  EXPECT_FALSE(IsValidCivilDate(2003, 2, 29));
  EXPECT_TRUE(IsValidCivilDate(2000, 2, 29));
  EXPECT_FALSE(IsValidCivilDate(1900, 2, 29));

  // Day numbers at the ends of the 32-bit range (wrapped date arithmetic) convert without overflow.
  for (int32_t day : {INT32_MIN, INT32_MIN + 1, INT32_MAX - 304, INT32_MAX}) {
    const CivilDate c = CivilFromDayNumber(day);
    EXPECT_EQ(DayNumberFromCivil(c.Year, c.Month, c.Day), day) << day;
    EXPECT_FALSE(FormatDateText(day).empty());
    EXPECT_GE(IsoWeekNumber(day), 1);
    EXPECT_GE(DayOfYear(day), 1);
  }
  EXPECT_EQ(CivilFromDayNumber(INT32_MAX).Year, 5'879'611);
}

TEST(TextFormatsTest, DateAndTimeTexts) {
  EXPECT_EQ(TryParseDateText(" 2003-01-31 "), DayNumberFromCivil(2003, 1, 31));
  for (const char* bad : {"31/01/2003", "2003-02-30", "2003-1", "2003--1", "a-b-c", "", "0-1-1"})
    EXPECT_FALSE(TryParseDateText(bad)) << bad;

  // Digits after the seconds are a count of milliseconds, not a fraction: "15.5" means 15 seconds
  // and 5 ms, giving 37815005. With AM or PM, hour 12 is midnight or noon, and the marker may come
  // first.
  struct {
    const char* text;
    int32_t ms;
  } times[] = {{"10:30", 37800000},      {"10:30:15", 37815000}, {"10:30:15.5", 37815005},
               {"12:00 AM", 0},          {"12:00 pm", 43200000}, {"1:05 PM", 47100000},
               {"am 11:59", 43140000},   {"23:59:59.999", 86399999}};
  for (auto& t : times) EXPECT_EQ(TryParseTimeText(t.text), t.ms) << t.text;
  // With AM or PM the hour must be 1 to 12, so both 13 and 0 are refused.
  for (const char* bad : {"24:00", "10", "10:60", "13:00 PM", "0:30 AM", "10:30:61", "1:2:3.1000"})
    EXPECT_FALSE(TryParseTimeText(bad)) << bad;

  EXPECT_EQ(TryParseTimestampText("2003-01-31 10:30"),
            TimestampFrom(DayNumberFromCivil(2003, 1, 31), 37800000));
  // A time alone is placed on kTimeOnlyDay, and a date alone gets midnight.
  EXPECT_EQ(TryParseTimestampText("10:30"), TimestampFrom(kTimeOnlyDay, 37800000));
  EXPECT_EQ(TryParseTimestampText("2003-01-31"), TimestampFrom(DayNumberFromCivil(2003, 1, 31), 0));

  EXPECT_EQ(FormatDateText(DayNumberFromCivil(33, 7, 4)), "0033-07-04");
  EXPECT_EQ(FormatTimeText(37800000), "10:30");
  EXPECT_EQ(FormatTimeText(37815000), "10:30:15");
  // The 5 ms are written without padding, which matches how the parser reads them.
  EXPECT_EQ(FormatTimeText(37815005), "10:30:15.5");
  EXPECT_EQ(FormatTimeText(37800005), "10:30");  // milliseconds only shown with seconds
  EXPECT_EQ(FormatTimestampText(TimestampFrom(DayNumberFromCivil(2003, 1, 31), 3723000)),
            "2003-01-31 01:02:03");
  // Values no timestamp has (a damaged field) still format, as day 0.
  for (double bad : std::initializer_list<double>{std::nan(""), INFINITY, -INFINITY, 1e300, -1e300}) {
    // Converting such a double straight to an integer is undefined in C++, so it has to be caught
    // before the conversion.
    EXPECT_EQ(TimestampDay(bad), 0) << bad;
    EXPECT_EQ(TimestampTime(bad), 0) << bad;
  }
}

TEST(TextFormatsTest, ErrorsCarryTheEngineTexts) {
  // Returns the text of the error f throws. If f throws nothing, "no error" makes the comparison
  // fail with a readable result.
  auto message = [](auto f) {
    try {
      f();
    } catch (const EConvertError& e) {
      return e.Message;
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { ParseDateText("31/01/2003"); }), "'31/01/2003' is not a valid date");
  EXPECT_EQ(message([] { ParseTimeText("x"); }), "'x' is not a valid time");
  EXPECT_EQ(message([] { ParseTimestampText("2003-01-31 x"); }),
            "'2003-01-31 x' is not a valid date and time");
  EXPECT_EQ(message([] { ParseBooleanText("yes"); }), "'yes' is not a valid boolean");
  EXPECT_TRUE(ParseBooleanText("tRuE"));
  EXPECT_FALSE(ParseBooleanText("FALSE"));
}

TEST(TextFormatsTest, Numbers) {
  EXPECT_EQ(TryParseIntegerText(" -42 "), -42);
  EXPECT_EQ(TryParseIntegerText("+7"), 7);
  EXPECT_EQ(TryParseIntegerText("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"9223372036854775808", "1.5", "", "+-1", "12a"})
    EXPECT_FALSE(TryParseIntegerText(bad)) << bad;
  EXPECT_EQ(TryParseFloatText("1.5"), 1.5);
  EXPECT_EQ(TryParseFloatText("-2e3"), -2000);
  // The C library's strtod would take inf, nan and 0x10, so they need to be refused explicitly.
  for (const char* bad : {"1,5", "inf", "nan", "0x10", ""}) EXPECT_FALSE(TryParseFloatText(bad)) << bad;
  EXPECT_EQ(TryParseDecimalText("12.3456"), 123456);
  // This is half of the smallest unit and rounds away from zero to -1.
  EXPECT_EQ(TryParseDecimalText("-0.00005"), -1);
  EXPECT_EQ(TryParseDecimalText(".5"), 5000);
  EXPECT_FALSE(TryParseDecimalText("1.2.3"));
  // The extremes of the count parse exactly; one step beyond is refused, not wrapped.
  EXPECT_EQ(TryParseDecimalText("922337203685477.5807"), INT64_MAX);
  EXPECT_EQ(TryParseDecimalText("-922337203685477.5808"), INT64_MIN);
  // The count is -9223372036854775807.5 and rounds to INT64_MIN, which fits. The same digits
  // without the sign round to one above INT64_MAX, so they are in the refused list.
  EXPECT_EQ(TryParseDecimalText("-922337203685477.58075"), INT64_MIN);
  for (const char* bad : {"922337203685477.5808", "-922337203685477.5809", "922337203685477.58075",
                          "-922337203685477.58085", "9999999999999999999"})
    EXPECT_FALSE(TryParseDecimalText(bad)) << bad;

  struct {
    double v;
    const char* text;
  } floats[] = {{3.5, "3.5"},       {0.1, "0.1"},          {1e20, "1E20"},   {1.5e-10, "1.5E-10"},
                {0.0001, "0.0001"}, {0.00001, "1E-5"},     {-0.0, "0"},      {123456789012345.0, "123456789012345"},
                {1.0 / 3, "0.333333333333333"}, {1e15, "1E15"}};
  // At most 15 significant digits are written. Exponents begin at 1E15 and below 0.0001, and
  // negative zero loses its sign.
  for (auto& f : floats) EXPECT_EQ(FormatFloatText(f.v), f.text) << f.v;

  EXPECT_EQ(FormatDecimalText(123456, 4), "12.3456");
  // The second argument limits the decimals: 12.3456 rounds to 12.35. Trailing zeros are dropped,
  // and -0.0049 rounds to "0" without a minus.
  EXPECT_EQ(FormatDecimalText(123456, 2), "12.35");
  EXPECT_EQ(FormatDecimalText(-150000, 2), "-15");
  EXPECT_EQ(FormatDecimalText(-49, 2), "0");
  // INT64_MIN has no positive counterpart in 64 bits, so the digits can't be had by simply
  // negating the value.
  EXPECT_EQ(FormatDecimalText(INT64_MIN, 4), "-922337203685477.5808");
}

}  // namespace
}  // namespace dorv
