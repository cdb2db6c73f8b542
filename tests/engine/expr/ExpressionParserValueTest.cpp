// Constants carry their values in the storage format of their type: these tests read the bytes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/TextFormats.h"
#include "engine/expr/ExpressionParser.h"
#include "tests/engine/expr/ExpressionParserTestSupport.h"

namespace dorv {
namespace {

// Writes ValueSize bytes as two hex digits each, so a string constant shows its closing zero: 'ab'
// gives 616200. A size of 0 gives an empty text, and Value is not read.
std::string Hex(const TExpToken& node) {
  std::string out;
  // Two digits and the terminator that snprintf adds.
  char buf[3];
  for (int32_t i = 0; i < node.ValueSize; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", node.Value[i]);
    out += buf;
  }
  return out;
}

// The parser is gone on return; the tree owns the nodes, so the tests can go on reading them.
TNodeTree ParseFilter(const std::string& text) {
  TExpressionParser parser;
  testing::ConfigureForFilter(parser);
  return TNodeTree(parser.Parse(text, testing::kFilterFlags));
}

struct ValueCase {
  const char* Text;
  uint8_t DataType;
  // Counts the closing zero of a string, so 'ab' has 3.
  int32_t ValueSize;
  bool IsNull;
  const char* Bytes;  // value bytes in hex
};

TEST(ExpressionParserValue, ConstantBytes) {
  // A whole number goes from Integer to LargeInt to Float as it outgrows 4 and then 8 signed
  // bytes. Bytes stand lowest first: 2147483648 is 0x80000000, hence 00000080 and four zero bytes.
  // An empty string is NULL yet has size 1, while #0 is a string holding a zero character and is
  // not NULL.
  const std::vector<ValueCase> cases = {
      {"3", ExpType::Integer, 4, false, "03000000"},
      {"2147483647", ExpType::Integer, 4, false, "ffffff7f"},
      {"2147483648", ExpType::LargeInt, 8, false, "0000008000000000"},
      {"9223372036854775807", ExpType::LargeInt, 8, false, "ffffffffffffff7f"},
      {"9223372036854775808", ExpType::Float, 8, false, "000000000000e043"},  // 2^63
      {"1.5", ExpType::Float, 8, false, "000000000000f83f"},
      {"1e-5", ExpType::Float, 8, false, "f168e388b5f8e43e"},
      {"TRUE", ExpType::Boolean, 2, false, "0100"},
      {"False", ExpType::Boolean, 2, false, "0000"},
      {"'ab'", ExpType::String, 3, false, "616200"},
      {"'O''B'", ExpType::String, 4, false, "4f274200"},
      {"''", ExpType::String, 1, true, "00"},
      {"\"\"", ExpType::String, 1, true, "00"},
      {"#65", ExpType::String, 2, false, "4100"},
      {"#255", ExpType::String, 2, false, "ff00"},
      {"#0", ExpType::String, 2, false, "0000"},
      {"NULL", ExpType::None, 0, true, ""},
  };
  for (const ValueCase& c : cases) {
    TNodeTree node = ParseFilter(c.Text);
    // A node of another kind ends the test here, since the checks below describe a constant.
    ASSERT_EQ(node->Kind, tkConstant) << c.Text;
    EXPECT_EQ(node->DataType, c.DataType) << c.Text;
    EXPECT_EQ(node->ValueSize, c.ValueSize) << c.Text;
    EXPECT_EQ(node->IsNull, c.IsNull ? 1 : 0) << c.Text;
    EXPECT_EQ(Hex(*node), c.Bytes) << c.Text;
  }
}

TEST(ExpressionParserValue, OperatorsGetTheirParseTimeTypes) {
  // AND binds tighter than OR, so NOT holds an OR with the inner AND on its left and IN on its
  // right. The outer AND has NOT on its left and the comparison on its right.
  TNodeTree tree = ParseFilter("NOT (a = 1 AND b LIKE 'x' OR c IN (1)) AND -2.5 < +d");
  EXPECT_EQ(tree->DataType, ExpType::Boolean);                     // AND
  EXPECT_EQ(tree->Left->DataType, ExpType::Boolean);               // NOT
  EXPECT_EQ(tree->Left->Left->DataType, ExpType::Boolean);         // OR
  EXPECT_EQ(tree->Left->Left->Right->DataType, ExpType::Boolean);  // IN
  // Borrowed from tree, which must stay alive while this is read.
  const TExpToken* less = tree->Right;
  EXPECT_EQ(less->DataType, ExpType::Boolean);
  // The minus stays a node of its own above 2.5 instead of being folded into the constant.
  EXPECT_EQ(less->Left->Kind, tkUnary);
  EXPECT_EQ(less->Left->DataType, ExpType::Float);  // a sign takes its operand's type
  EXPECT_EQ(less->Right->DataType, ExpType::None);  // a column is typed by type checking
}

TEST(ExpressionParserValue, NameReferences) {
  TNodeTree plain = ParseFilter("[Order Date]");
  EXPECT_EQ(plain->Kind, tkColumn);
  EXPECT_EQ(plain->ColumnName, "Order Date");
  EXPECT_EQ(plain->CorrelationName, "");

  // Before a dot even single quotes enclose a name rather than a string constant. Text joins both
  // parts without their quotes.
  TNodeTree qualified = ParseFilter("'Orders'.\"Total\"");
  EXPECT_EQ(qualified->Kind, tkColumn);
  EXPECT_EQ(qualified->Text, "Orders.Total");
  EXPECT_EQ(qualified->ColumnName, "Total");
  EXPECT_EQ(qualified->CorrelationName, "Orders");
}

TEST(ExpressionParserValue, CurrentMomentIsTakenAtParseTime) {
  // Read before parsing, so midnight may pass before the parser takes its own reading; the day
  // checks therefore allow a difference of 1.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0: March 2024 is held as 124 and 2.
  const int32_t today = DayNumberFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);

  TNodeTree date = ParseFilter("CURRENT_DATE");
  ASSERT_EQ(date->ValueSize, 4);
  int32_t day = 0;
  std::memcpy(&day, date->Value.get(), 4);
  EXPECT_LE(std::abs(day - today), 1);

  TNodeTree time = ParseFilter("CURRENT_TIME");
  ASSERT_EQ(time->ValueSize, 4);
  int32_t millis = -1;
  std::memcpy(&millis, time->Value.get(), 4);
  EXPECT_GE(millis, 0);
  // The range is half open: the count of a full day would already be the next midnight.
  EXPECT_LT(millis, kMillisecondsPerDay);

  TNodeTree stamp = ParseFilter("CURRENT_TIMESTAMP()");
  ASSERT_EQ(stamp->ValueSize, 8);
  double value = 0;
  std::memcpy(&value, stamp->Value.get(), 8);
  EXPECT_LE(std::abs(TimestampDay(value) - today), 1);
}

TEST(ExpressionParserValue, ParametersAreCollectedInOrder) {
  TExpressionParser parser;
  parser.ContextName = "SQL statement";
  TNodeTree tree(parser.Parse("a = ? AND b BETWEEN ? AND 3", testing::kSqlFlags));
  ASSERT_EQ(parser.Parameters.size(), 2u);
  // Compares addresses: Parameters points at nodes inside the tree, which owns them, so the tree
  // must outlive any use of the list.
  EXPECT_EQ(parser.Parameters[0], tree->Left->Right);
  EXPECT_EQ(parser.Parameters[1], tree->Right->Args[1]);
  EXPECT_EQ(parser.Parameters[0]->IsParameter, 1);
  // A failed parse forgets the nodes it discarded.
  EXPECT_THROW(parser.Parse("a = ? AND (", testing::kSqlFlags), EDorvEngineError);
  EXPECT_TRUE(parser.Parameters.empty());
}

TEST(ExpressionParserValue, ScannerStateAndTokenStrings) {
  TExpressionParser parser;
  EXPECT_EQ(parser.TextLength(), 0);
  // The length is passed because a plain literal would be cut at its NUL. The scanner stops there
  // all the same: the steps end after <, and what follows the NUL gives no token. TextLength is
  // one more than the length passed, 38 for 37.
  parser.SetText(std::string_view("[a b] 'it''s' \"x\" #7 12 1.5 <\0 ignored", 37));
  EXPECT_EQ(parser.TextLength(), 38);
  struct Step {
    // An operator of one character has that character as its class, as '<' below.
    uint8_t Class;
    // Quotes and brackets are stripped and a doubled quote becomes one, while #7 keeps its sign.
    const char* Token;
  };
  const std::vector<Step> steps = {{lcBracketName, "a b"}, {lcSingleQuoted, "it's"},
                                   {lcDoubleQuoted, "x"},  {lcCharCode, "#7"},
                                   {lcInteger, "12"},      {lcFloat, "1.5"},
                                   {'<', "<"},             {lcEnd, ""}};
  for (const Step& s : steps) {
    // SetText leaves the scanner before the first token, so NextToken must come before LexClass
    // and TokenString.
    parser.NextToken();
    EXPECT_EQ(parser.LexClass(), s.Class) << s.Token;
    EXPECT_EQ(parser.TokenString(), s.Token);
  }
  parser.SetText("and And");
  parser.NextToken();
  EXPECT_TRUE(parser.IsKeyword("AND"));
  // A new text replaces the old one, and the unread second word is dropped.
  parser.SetText("'AND'");
  parser.NextToken();
  EXPECT_FALSE(parser.IsKeyword("AND"));  // a quoted word is never a keyword
}

}  // namespace
}  // namespace dorv
