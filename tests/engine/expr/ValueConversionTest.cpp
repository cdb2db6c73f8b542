// The BCD record bytes and ConvertValue between types.

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/base/TextFormats.h"
#include "engine/cursor/Keys.h"
#include "engine/expr/ValueConversion.h"

namespace dorv {
namespace {

// Checks the byte layout of BCD records and the conversion of values between types. Whole numbers
// of ten-thousandths are the common form for BCD: EncodeBcd writes a record from one, and
// DecodeBcd and the key code's BcdToScaled read it back. For ConvertValue a target node is first
// given its type, size and scale, which steer the result, and the value is then written into it.
// This helper fills the first bytes of a record and leaves the others zero, as the encoder is
// expected to do.
std::array<uint8_t, kBcdValueSize> Bcd(std::initializer_list<uint8_t> head) {
  std::array<uint8_t, kBcdValueSize> b{};
  size_t i = 0;
  for (uint8_t v : head) b[i++] = v;
  return b;
}

// Byte 0 holds the number of digits and byte 1 the scale, with 0x80 added for negative values; the
// digits follow, two to a byte. At least one digit stands before the decimal point: -500 is -0.05,
// which at scale 2 is stored as the three digits 005 under 0x82. An odd count leaves the last low
// nibble zero.
TEST(BcdTest, EncodesDigitsHighNibbleFirst) {
  struct TCase {
    int64_t TenThousandths;
    int Scale;
    std::array<uint8_t, kBcdValueSize> Bytes;
  };
  const TCase cases[] = {
      {123400, 2, Bcd({4, 2, 0x12, 0x34})},
      {-500, 2, Bcd({3, 0x82, 0x00, 0x50})},
      {0, 0, Bcd({1, 0, 0x00})},
      {12345, 2, Bcd({3, 2, 0x12, 0x30})},  // 1.2345 rounds to 1.23
      {12350, 2, Bcd({3, 2, 0x12, 0x40})},  // 1.235 rounds half away from zero
      {70000, 0, Bcd({1, 0, 0x70})},
      {INT64_MAX, 4, Bcd({19, 4, 0x92, 0x23, 0x37, 0x20, 0x36, 0x85, 0x47, 0x75, 0x80, 0x70})},
  };
  for (const TCase& c : cases) {
    std::array<uint8_t, kBcdValueSize> out;
    // Filled with 0xFF so that a byte the encoder leaves unwritten, also in the unused tail, makes
    // the comparison fail.
    out.fill(0xFF);
    EncodeBcd(c.TenThousandths, c.Scale, out.data());
    EXPECT_EQ(out, c.Bytes) << c.TenThousandths;
  }
}

// Digits beyond the fourth decimal are rounded: 0.123456 is 1234.56 ten-thousandths and gives
// 1235. A number too large for 64 bits, like the 32 nines, stops at INT64_MAX instead of wrapping.
TEST(BcdTest, DecodesToTenThousandths) {
  EXPECT_EQ(DecodeBcd(Bcd({4, 2, 0x12, 0x34}).data()), 123400);
  EXPECT_EQ(DecodeBcd(Bcd({3, 0x82, 0x00, 0x50}).data()), -500);
  EXPECT_EQ(DecodeBcd(Bcd({6, 6, 0x12, 0x34, 0x56}).data()), 1235);  // 0.123456
  EXPECT_EQ(DecodeBcd(Bcd({32, 0, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
                           0x99, 0x99, 0x99, 0x99}).data()),
            INT64_MAX);
  // Scale 4 holds ten-thousandths exactly, so the round trip must give back the same number.
  for (int64_t v : {int64_t(0), int64_t(1), int64_t(-9999), int64_t(123456789012345)}) {
    std::array<uint8_t, kBcdValueSize> b;
    EncodeBcd(v, 4, b.data());
    EXPECT_EQ(DecodeBcd(b.data()), v);
  }
}

// The two readers are compared with each other and not with v, since small scales lose digits on
// encoding: -1 is -0.0001 and rounds to zero at scale 0. Were they to differ, keys would be
// ordered by other values than expressions compute.
TEST(BcdTest, KeysReadTheSameRecord) {
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(123400), int64_t(-987654321)}) {
    for (int scale = 0; scale <= 4; ++scale) {
      std::array<uint8_t, kBcdValueSize> b;
      EncodeBcd(v, scale, b.data());
      EXPECT_EQ(BcdToScaled(b.data()), DecodeBcd(b.data())) << v << " " << scale;
    }
  }
}

// Sets what ConvertValue reads from a node, but no value. The sub type comes last, after size and
// scale, unlike the order of the fields.
void Type(TExpToken& t, uint8_t type, int32_t size = 0, uint8_t scale = 0, uint8_t subType = 0) {
  t.DataType = type;
  t.SubType = subType;
  t.ValueSize = size;
  t.Scale = scale;
}

// Converts a text to `from`, then to `to`, and answers the result's text or "NULL".
std::string Via(std::string_view text, uint8_t from, uint8_t to, int32_t toSize = 0, uint8_t scale = 2) {
  TExpToken s;
  Type(s, ExpType::String);
  s.SetStringValue(text);
  TExpToken mid;
  // The scale applies to both steps, so 2.755 becomes 2.76 as Bcd with the default of 2.
  Type(mid, from, 0, scale);
  if (from == ExpType::String) {
    mid.SetStringValue(text);
  } else if (!ConvertValue(s, mid)) {
    // Kept apart from "NULL", so that a text failing in the first step cannot pass for an expected
    // NULL of the second.
    return "bad source";
  }
  TExpToken out;
  Type(out, to, toSize, scale);
  return ConvertValue(mid, out) ? ValueText(out) : "NULL";
}

TEST(ConvertValueTest, BetweenTypes) {
  struct TCase {
    const char* Text;
    uint8_t From;
    uint8_t To;
    int32_t ToSize;
    const char* Expected;
  };
  // Fractions are dropped towards zero for integers, so -2.75 gives -2, and numbers outside the
  // target's range give NULL: 70000 is above the 32767 of a SmallInt. Times are written without
  // seconds when these are zero. A string size of 4 leaves room for three characters, while size 0
  // sets no limit.
  const TCase cases[] = {
      {"2003-01-31", ExpType::Date, ExpType::String, 0, "2003-01-31"},
      {"0033-01-02", ExpType::Date, ExpType::String, 0, "0033-01-02"},
      {"10:30:15.25", ExpType::Time, ExpType::String, 0, "10:30:15.25"},
      {"10:30:00", ExpType::Time, ExpType::String, 0, "10:30"},
      {"12:05 AM", ExpType::Time, ExpType::String, 0, "00:05"},
      {"1:05 pm", ExpType::Time, ExpType::String, 0, "13:05"},
      {"2003-01-31 23:59:59", ExpType::TimeStamp, ExpType::String, 0, "2003-01-31 23:59:59"},
      {"2003-01-31 23:59:59", ExpType::TimeStamp, ExpType::Date, 0, "2003-01-31"},
      {"2003-01-31 23:59:59", ExpType::TimeStamp, ExpType::Time, 0, "23:59:59"},
      {"2003-01-31", ExpType::Date, ExpType::TimeStamp, 0, "2003-01-31 00:00"},
      {"2003-01-31", ExpType::Date, ExpType::Time, 0, "NULL"},
      {"true", ExpType::Boolean, ExpType::String, 0, "True"},
      {"FALSE", ExpType::Boolean, ExpType::Integer, 0, "0"},
      {"TRUE", ExpType::Boolean, ExpType::Float, 0, "1"},
      {"0", ExpType::SmallInt, ExpType::Boolean, 0, "False"},
      {"7", ExpType::Word, ExpType::Boolean, 0, "True"},
      {"-2.75", ExpType::Float, ExpType::Integer, 0, "-2"},
      {"2.75", ExpType::Float, ExpType::Bcd, 0, "2.75"},
      {"2.755", ExpType::Float, ExpType::Bcd, 0, "2.76"},
      {"1e30", ExpType::Float, ExpType::Integer, 0, "NULL"},
      {"70000", ExpType::Integer, ExpType::SmallInt, 0, "NULL"},
      {"-1", ExpType::Integer, ExpType::Word, 0, "NULL"},
      {"12.5", ExpType::Bcd, ExpType::Integer, 0, "12"},
      {"12.5", ExpType::Bcd, ExpType::Float, 0, "12.5"},
      {"0.1", ExpType::Float, ExpType::String, 0, "0.1"},
      {"123456789012345678", ExpType::LargeInt, ExpType::String, 0, "123456789012345678"},
      {"abcdef", ExpType::String, ExpType::String, 4, "abc"},
      {"abcdef", ExpType::String, ExpType::Integer, 0, "NULL"},
      {"2003-02-30", ExpType::String, ExpType::Date, 0, "NULL"},
      {"1.5", ExpType::String, ExpType::Bcd, 0, "1.5"},
      {"1,5", ExpType::String, ExpType::Bcd, 0, "NULL"},
      {"2003-01-31", ExpType::Date, ExpType::Integer, 0, "NULL"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Via(c.Text, c.From, c.To, c.ToSize), c.Expected) << c.Text << " " << int(c.From) << "->" << int(c.To);
  }
}

// Bytes use their full size for data, so size 4 takes "abcd", whereas a string of size 3 keeps two
// characters.
TEST(ConvertValueTest, BytesAndBlobsCopyTheirBytes) {
  TExpToken s;
  Type(s, ExpType::String);
  s.SetStringValue("abcdef");
  TExpToken bytes;
  Type(bytes, ExpType::Bytes, 4);
  ASSERT_TRUE(ConvertValue(s, bytes));
  EXPECT_EQ(bytes.ValueSize, 4);
  EXPECT_EQ(std::memcmp(bytes.Value.get(), "abcd", 4), 0);

  TExpToken memo;
  Type(memo, ExpType::Blob, 0, 0, ExpSubType::Memo);
  ASSERT_TRUE(ConvertValue(s, memo));
  EXPECT_EQ(TextOf(memo), "abcdef");
  TExpToken shortString;
  Type(shortString, ExpType::String, 3);
  ASSERT_TRUE(ConvertValue(memo, shortString));
  EXPECT_EQ(TextOf(shortString), "ab");

  // Any non-zero boolean image is TRUE and becomes 1 as a number.
  TExpToken flag;
  Type(flag, ExpType::Boolean);
  PutInt32(flag, 2);
  // Type and size are set again after PutInt32, so the node is a two-byte boolean whatever that
  // helper left in them.
  flag.DataType = ExpType::Boolean;
  flag.ValueSize = 2;
  TExpToken word;
  Type(word, ExpType::Word);
  ASSERT_TRUE(ConvertValue(flag, word));
  EXPECT_EQ(IntegerOf(word), 1);

  TExpToken i;
  Type(i, ExpType::Integer);
  PutInt32(i, 0x01020304);
  TExpToken raw;
  // With size 0 the target takes the size of the source, here the four bytes of the integer,
  // lowest byte first.
  Type(raw, ExpType::Bytes, 0);
  ASSERT_TRUE(ConvertValue(i, raw));
  ASSERT_EQ(raw.ValueSize, 4);
  EXPECT_EQ(raw.Value[0], 0x04);
  TExpToken back;
  Type(back, ExpType::Integer);
  ASSERT_TRUE(ConvertValue(raw, back));
  EXPECT_EQ(Int32Of(back), 0x01020304);
}

TEST(ConvertValueTest, NullStaysNull) {
  TExpToken n;
  Type(n, ExpType::Integer);
  // The node holds a 5 behind its NULL flag, which must not reach the result.
  PutInt32(n, 5);
  n.IsNull = 1;
  TExpToken out;
  Type(out, ExpType::String, 10);
  EXPECT_FALSE(ConvertValue(n, out));
  EXPECT_TRUE(out.IsNull);
  EXPECT_EQ(TextOf(out), "");
}

}  // namespace
}  // namespace dorv
