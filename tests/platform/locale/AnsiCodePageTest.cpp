#include <gtest/gtest.h>

#include "platform/locale/AnsiCodePage.h"

namespace dorv {
namespace {

TEST(AnsiCodePage, EveryByteConvertsBothWays) {
  for (int b = 0; b < 256; ++b) {
    unsigned char back = 0;
    ASSERT_TRUE(
        TAnsiCodePage::FromUtf16(TAnsiCodePage::ToUtf16(static_cast<unsigned char>(b)), back))
        << b;
    EXPECT_EQ(back, b);
  }
}

TEST(AnsiCodePage, MapsTheWindows1252Characters) {
  struct Case {
    unsigned char Byte;
    char16_t Unit;
  } cases[] = {{'A', u'A'},       {0x80, u'\u20AC'}, {0x8A, u'\u0160'}, {0x9F, u'\u0178'},
               {0xDF, u'\u00DF'}, {0xE9, u'\u00E9'}, {0x81, u'\u0081'}, {0x00, u'\0'}};
  for (const Case& c : cases) EXPECT_EQ(TAnsiCodePage::ToUtf16(c.Byte), c.Unit) << int(c.Byte);

  unsigned char b = 0;
  EXPECT_FALSE(TAnsiCodePage::FromUtf16(u'\u03A9', b));  // Greek capital omega
  EXPECT_EQ(TAnsiCodePage::FromUtf16(u"Caf\u00E9 \u03A9\u20AC", '?'), "Caf\xE9 ?\x80");
  EXPECT_EQ(TAnsiCodePage::ToUtf16("\xC4pfel"), u"\u00C4pfel");
}

TEST(AnsiCodePage, CaseMappingKeepsOneByte) {
  struct Case {
    unsigned char Small;
    unsigned char Capital;
  } pairs[] = {{'a', 'A'},   {'z', 'Z'},   {0xE9, 0xC9}, {0xE4, 0xC4}, {0xFE, 0xDE},
               {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}};
  for (const Case& c : pairs) {
    EXPECT_EQ(TAnsiCodePage::ToUpper(c.Small), c.Capital) << int(c.Small);
    EXPECT_EQ(TAnsiCodePage::ToLower(c.Capital), c.Small) << int(c.Capital);
  }
  // No single 8-bit capital: sharp s and the micro sign (capital is Greek) stay as they are.
  EXPECT_EQ(TAnsiCodePage::ToUpper(0xDF), 0xDF);
  EXPECT_EQ(TAnsiCodePage::ToUpper(0xB5), 0xB5);
  EXPECT_EQ(TAnsiCodePage::ToUpper(0xF7), 0xF7);  // division sign
  EXPECT_EQ(TAnsiCodePage::ToLower(0xD7), 0xD7);  // multiplication sign
  EXPECT_EQ(TAnsiCodePage::ToUpper('1'), '1');
}

TEST(AnsiCodePage, Utf8ConvertsBothWaysAndSubstitutesWhatItLacks) {
  // Every byte survives a round trip through UTF-8.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(TAnsiCodePage::FromUtf8(TAnsiCodePage::ToUtf8(all)), all);
  EXPECT_EQ(TAnsiCodePage::ToUtf8("Caf\xE9 \x80"), "Caf\xC3\xA9 \xE2\x82\xAC");
  // ASCII runs pass eight bytes at a time: a non-ASCII byte at every place of a long text
  // converts as it does alone.
  const std::string euro = TAnsiCodePage::ToUtf8("\x80");
  for (size_t at = 0; at < 40; ++at) {
    std::string text(40, 'x'), expected(40, 'x');
    text[at] = '\x80';
    expected.replace(at, 1, euro);
    EXPECT_EQ(TAnsiCodePage::ToUtf8(text), expected) << at;
    EXPECT_EQ(TAnsiCodePage::ToUtf8(text.substr(0, at)), expected.substr(0, at)) << at;
  }

  struct Case {
    const char* Utf8;
    const char* Ansi;
  } cases[] = {
      {"S\xC3\xA3o Paulo", "S\xE3o Paulo"},
      {"\xCE\xA9mega", "?mega"},          // Greek capital omega: not in the code page
      {"a\xF0\x9F\x98\x80z", "a?z"},      // a character beyond 16 bits
      {"a\xC3z", "a?z"},                  // truncated sequence
      {"a\xC0\xAFz", "a??z"},             // overlong form
      {"a\xED\xA0\x80z", "a?z"},          // encoded surrogate
      {"\xE2\x82", "?"},                  // sequence cut by the end of the text
  };
  for (const Case& c : cases) EXPECT_EQ(TAnsiCodePage::FromUtf8(c.Utf8), c.Ansi) << c.Utf8;
}

}  // namespace
}  // namespace dorv
