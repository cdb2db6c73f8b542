// Expression text -> tree, for filters and for the SQL-only forms.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/expr/ExpressionParser.h"
#include "tests/engine/expr/ExpressionParserTestSupport.h"

namespace dorv {
namespace {

using testing::FilterDump;
using testing::kSqlFlags;

// One expression and the dump expected for it. A dump gives the node's kind and number, its text
// in quotes and its children in parentheses: bin3"="(col"x", i32"3") is a binary node numbered 3,
// written "=", over a column and a 32-bit integer. Renumbering the operators therefore changes the
// expected texts.
struct TreeCase {
  const char* Text;
  const char* Dump;
};

// Each text gets a fresh parser through FilterDump. An engine error raised by the parse comes back
// as "error: ..." and fails the comparison, and the remaining cases still run.
void ExpectTrees(const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    EXPECT_EQ(FilterDump(c.Text), c.Dump) << "expression: " << c.Text;
  }
}

// Operators of two characters are put together from two tokens. That is why blanks or a comment
// may stand between the halves, and why the dump shows "> =" even for x>=3.
TEST(ExpressionParserTree, ComparisonsAndTheirTwoTokenForms) {
  ExpectTrees({
      {"x = 3", R"(bin3"="(col"x", i32"3"))"},
      {"x <> 3", R"(bin4"< >"(col"x", i32"3"))"},
      {"x < > 3", R"(bin4"< >"(col"x", i32"3"))"},
      {"x<3", R"(bin6"<"(col"x", i32"3"))"},
      {"x <= 3", R"(bin8"< ="(col"x", i32"3"))"},
      {"x < /* c */ = 3", R"(bin8"< ="(col"x", i32"3"))"},
      {"x > 3", R"(bin5">"(col"x", i32"3"))"},
      {"x>=3", R"(bin7"> ="(col"x", i32"3"))"},
      // At most one comparison: the rest of the text is not looked at.
      {"a = 1 b = 2", R"(bin3"="(col"a", i32"1"))"},
      {"a = b = c", R"(bin3"="(col"a", col"b"))"},
      // `.` before a digit starts a number, so this is the column t followed by ignored text.
      {"t.5", R"(col"t")"},
  });
}

// The cases fix the binding from loose to tight: OR, AND, NOT, comparison, then + - and ||, then *
// and /, then the sign. Equal levels group from the left, so 8 / 4 / 2 is (8 / 4) / 2, which is 1
// and not 4.
TEST(ExpressionParserTree, PrecedenceAndAssociativity) {
  // || shares number 17 and its level with +, so only the text tells them apart. In 12-3 the minus
  // is an operator between two numbers, not the sign of the second; in a - -1 the second minus is
  // a sign. Keywords keep the spelling of the input, as "or" and "AND" show.
  ExpectTrees({
      {"a = 1 OR b = 2 AND c = 3",
       R"(bin11"OR"(bin3"="(col"a", i32"1"), bin10"AND"(bin3"="(col"b", i32"2"), bin3"="(col"c", i32"3"))))"},
      {"a or b or c", R"(bin11"or"(bin11"or"(col"a", col"b"), col"c"))"},
      {"a AND b and c", R"(bin10"and"(bin10"AND"(col"a", col"b"), col"c"))"},
      {"(a OR b) AND c", R"(bin10"AND"(bin11"OR"(col"a", col"b"), col"c"))"},
      {"NOT a = 1 AND b", R"(bin10"AND"(un9"NOT"(bin3"="(col"a", i32"1")), col"b"))"},
      {"1 + 2 * 3 - 4", R"(bin18"-"(bin17"+"(i32"1", bin19"*"(i32"2", i32"3")), i32"4"))"},
      {"8 / 4 / 2", R"(bin20"/"(bin20"/"(i32"8", i32"4"), i32"2"))"},
      {"a || b + c", R"(bin17"+"(bin17"||"(col"a", col"b"), col"c"))"},
      {"a | | b", R"(bin17"||"(col"a", col"b"))"},
      {"-x * 2", R"(bin19"*"(un15"-"(col"x"), i32"2"))"},
      {"+5", R"(un16"+"(i32"5"))"},
      {"a - -1", R"(bin18"-"(col"a", un15"-"(i32"1")))"},
      {"12-3", R"(bin18"-"(i32"12", i32"3"))"},
      {"x = (1 + 2) * 3", R"(bin3"="(col"x", bin19"*"(bin17"+"(i32"1", i32"2"), i32"3")))"},
  });
}

// IS NULL and IS NOT NULL become ordinary comparisons with a null constant, numbered 3 and 4 like
// = and <>. BETWEEN takes the first AND for itself: in x NOT BETWEEN 1 AND 5 AND y = 2 only the
// second one joins two conditions.
TEST(ExpressionParserTree, ExtendedPredicates) {
  // NOT within a predicate selects a number of its own, such as 33 for IN and 44 for NOT IN, while
  // a NOT in front wraps the finished predicate in a unary node. The operands of LIKE may be sums
  // or concatenations.
  ExpectTrees({
      {"Name IS NULL", R"(bin3"IS NULL"(col"Name", null"NULL"))"},
      {"Name is  not null", R"(bin4"is not null"(col"Name", null"null"))"},
      {"x BETWEEN 1 AND 5", R"(pred41"BETWEEN"(col"x", i32"1", i32"5"))"},
      {"x NOT BETWEEN 1 AND 5 AND y = 2",
       R"(bin10"AND"(pred42"NOT BETWEEN"(col"x", i32"1", i32"5"), bin3"="(col"y", i32"2")))"},
      {"Name LIKE 'a%'", R"(pred32"LIKE"(col"Name", str"a%"))"},
      {"Name not like 'a' || '%'", R"(pred43"not like"(col"Name", bin17"||"(str"a", str"%")))"},
      {"x IN (1, 2, 3)", R"(pred33"IN"(col"x", i32"1", i32"2", i32"3"))"},
      {"x NOT IN ('a')", R"(pred44"NOT IN"(col"x", str"a"))"},
      {"NOT x IN (1)", R"(un9"NOT"(pred33"IN"(col"x", i32"1")))"},
      {"NOT NOT n = 1", R"(un9"NOT"(un9"NOT"(bin3"="(col"n", i32"1"))))"},
      {"NOT NOT NOT n = 1 AND b", R"(bin10"AND"(un9"NOT"(un9"NOT"(un9"NOT"(bin3"="(col"n", i32"1")))), col"b"))"},
      {"a + 1 LIKE b", R"(pred32"LIKE"(bin17"+"(col"a", i32"1"), col"b"))"},
  });
}

// A whole number gets the first type that holds it: 2147483647 is i32, one more is i64, and
// 12345678901234567890 is beyond 64-bit signed range and becomes f64. A decimal point or an
// exponent gives f64 at once, also in "3." and ".5".
TEST(ExpressionParserTree, ConstantsAndNames) {
  // Double quotes enclose a string when they stand alone but a name before a dot, as in "t".[my
  // col]; brackets turn even the keyword IF into a name. Control characters such as \x01 count as
  // blanks. The literal "\x1F" "1" is split because a hex escape takes in every hex digit that
  // follows it, and would swallow the 1.
  ExpectTrees({
      {"'O''Brien'", R"(str"O'Brien")"},
      {R"("say ""hi""")", R"(str"say "hi"")"},
      {"'a \"b\"'", R"(str"a "b"")"},
      {"Name = ''", R"(bin3"="(col"Name", null:str""))"},
      {R"(Name = "")", R"(bin3"="(col"Name", null:str""))"},
      {"Name = #0", R"(bin3"="(col"Name", str"#0"))"},
      {"Code = #65", R"(bin3"="(col"Code", str"#65"))"},
      {"#0065", R"(str"#0065")"},
      {"TRUE", R"(bool"TRUE")"},
      {"false", R"(bool"false")"},
      {"NULL", R"(null"NULL")"},
      {"2147483647", R"(i32"2147483647")"},
      {"2147483648", R"(i64"2147483648")"},
      {"9223372036854775807", R"(i64"9223372036854775807")"},
      {"12345678901234567890", R"(f64"12345678901234567890")"},
      {"1e-5", R"(f64"1e-5")"},
      {"1.5E+3", R"(f64"1.5E+3")"},
      {".5", R"(f64".5")"},
      {"3.", R"(f64"3.")"},
      {"[Order Date] = 1", R"(bin3"="(col"Order Date", i32"1"))"},
      {"[IF] = 1", R"(bin3"="(col"IF", i32"1"))"},
      {"'IF' = 1", R"(bin3"="(str"IF", i32"1"))"},
      {"a$b@c!d_1", R"(col"a$b@c!d_1")"},
      {"\xE9t\xE9 = 1", "bin3\"=\"(col\"\xE9t\xE9\", i32\"1\")"},
      {"t.x = 1", R"(bin3"="(col"t.x", i32"1"))"},
      {R"("t".[my col])", R"(col"t.my col")"},
      {"x /* a */ = /* b *//* c */ 1 /* d */", R"(bin3"="(col"x", i32"1"))"},
      {"\t\r\nx\x01=\x1F" "1", R"(bin3"="(col"x", i32"1"))"},
      {"x = CURRENT_DATE", R"(bin3"="(col"x", date"CURRENT_DATE"))"},
      {"current_time()", R"(time"current_time")"},
      {"CURRENT_TIMESTAMP ( )", R"(ts"CURRENT_TIMESTAMP")"},
  });
}

// Children follow the order of the arguments in the text, without the words between them: REPLACE
// gives the text sought, the replacement and the source. LEADING, TRAILING and BOTH show only in
// the numbers 50, 51 and 52. An omitted FOR leaves SUBSTRING with two children.
TEST(ExpressionParserTree, StringFunctions) {
  ExpectTrees({
      {"UPPER(Name) = 'SMITH'", R"(bin3"="(fn36"UPPER"(col"Name"), str"SMITH"))"},
      {"lower(a || b)", R"(fn37"lower"(bin17"||"(col"a", col"b")))"},
      {"LENGTH(s) > 2", R"(bin5">"(fn53"LENGTH"(col"s"), i32"2"))"},
      {"SUBSTRING(s FROM 2 FOR 3)", R"(fn46"SUBSTRING"(col"s", i32"2", i32"3"))"},
      {"substring(s from 2)", R"(fn46"substring"(col"s", i32"2"))"},
      {"REPLACE('a' WITH 'b' IN s)", R"(fn47"REPLACE"(str"a", str"b", col"s"))"},
      {"POS('a' IN s)", R"(fn48"POS"(str"a", col"s"))"},
      {"OCCURS('a' in s)", R"(fn49"OCCURS"(str"a", col"s"))"},
      {"TRIM(LEADING '*' FROM s)", R"(fn50"TRIM"(str"*", col"s"))"},
      {"TRIM(TRAILING ' ' FROM s)", R"(fn51"TRIM"(str" ", col"s"))"},
      {"trim(both #42 from s || 'x')", R"(fn52"trim"(str"#42", bin17"||"(col"s", str"x")))"},
      {"TEXTSEARCH('red car*' IN text)", R"(fn69"TEXTSEARCH"(str"red car*", col"text"))"},
      {"textsearch('x' in Text)", R"(fn69"textsearch"(str"x", col"Text"))"},
      {"TEXTOCCURS('x' IN [Body]) > 2", R"(bin5">"(fn70"TEXTOCCURS"(str"x", col"Body"), i32"2"))"},
  });
}

// The part named in EXTRACT is neither a child nor in the node's text; only the numbers 55 to 63
// distinguish YEAR from SECOND. IF takes THEN and ELSE or commas with the same result, and ROUND
// without TO has a single child.
TEST(ExpressionParserTree, OtherFunctions) {
  ExpectTrees({
      {"EXTRACT(YEAR FROM d)", R"(fn55"EXTRACT"(col"d"))"},
      {"extract(month from d)", R"(fn56"extract"(col"d"))"},
      {"EXTRACT(WEEK FROM d)", R"(fn57"EXTRACT"(col"d"))"},
      {"EXTRACT(DAY FROM d)", R"(fn58"EXTRACT"(col"d"))"},
      {"EXTRACT(DAYOFWEEK FROM d)", R"(fn59"EXTRACT"(col"d"))"},
      {"EXTRACT(DAYOFYEAR FROM d)", R"(fn60"EXTRACT"(col"d"))"},
      {"EXTRACT(HOUR FROM d)", R"(fn61"EXTRACT"(col"d"))"},
      {"EXTRACT(MINUTE FROM d)", R"(fn62"EXTRACT"(col"d"))"},
      {"EXTRACT(SECOND FROM d + 1)", R"(fn63"EXTRACT"(bin17"+"(col"d", i32"1")))"},
      {"ABS(-x)", R"(fn67"ABS"(un15"-"(col"x")))"},
      {"ROUND(x TO 2)", R"(fn68"ROUND"(col"x", i32"2"))"},
      {"ROUND(x)", R"(fn68"ROUND"(col"x"))"},
      {"IF(a = 1 THEN 'y' ELSE 'n')", R"(fn64"IF"(bin3"="(col"a", i32"1"), str"y", str"n"))"},
      {"IF(a LIKE 'x%' OR b, 1, 2)",
       R"(fn64"IF"(bin11"OR"(pred32"LIKE"(col"a", str"x%"), col"b"), i32"1", i32"2"))"},
      {"IFNULL(a THEN 0 ELSE a)", R"(fn66"IFNULL"(col"a", i32"0", col"a"))"},
      {"COALESCE(a, b, 0)", R"(fn65"COALESCE"(col"a", col"b", i32"0"))"},
      {"COALESCE(a)", R"(fn65"COALESCE"(col"a"))"},
      {"LASTAUTOINC('T')", R"(fn71"LASTAUTOINC"(str"T"))"},
      {"IDENT_CURRENT('T')", R"(fn72"IDENT_CURRENT"(str"T"))"},
  });
}

// The target type follows the arrow, and synonyms such as CHAR and VARCHAR give the same one.
// Length and scale come as further children after the value, so NUMERIC(10, 2) has three. Some
// types add a number after a slash: AUTOINC is i32 like INTEGER and differs only by its /29.
TEST(ExpressionParserTree, CastDataTypes) {
  ExpectTrees({
      {"CAST(x AS SMALLINT)", R"(fn54"CAST"->i16(col"x"))"},
      {"CAST(x AS WORD)", R"(fn54"CAST"->word(col"x"))"},
      {"CAST(x AS INTEGER)", R"(fn54"CAST"->i32(col"x"))"},
      {"cast(x as int)", R"(fn54"cast"->i32(col"x"))"},
      {"CAST(x AS LARGEINT)", R"(fn54"CAST"->i64(col"x"))"},
      {"CAST(x AS AUTOINC)", R"(fn54"CAST"->i32/29(col"x"))"},
      {"CAST(x AS DECIMAL)", R"(fn54"CAST"->bcd(col"x"))"},
      {"CAST(x AS DECIMAL(10))", R"(fn54"CAST"->bcd(col"x", i32"10"))"},
      {"CAST(x AS NUMERIC(10, 2))", R"(fn54"CAST"->bcd(col"x", i32"10", i32"2"))"},
      {"CAST(x AS FLOAT)", R"(fn54"CAST"->f64(col"x"))"},
      {"CAST(x AS FLOAT(8, 2))", R"(fn54"CAST"->f64(col"x", i32"8", i32"2"))"},
      {"CAST(x AS MONEY)", R"(fn54"CAST"->f64/21(col"x"))"},
      {"CAST(x AS CHARACTER(5))", R"(fn54"CAST"->str(col"x", i32"5"))"},
      {"CAST(x AS CHAR(5))", R"(fn54"CAST"->str(col"x", i32"5"))"},
      {"CAST(x AS varchar(5))", R"(fn54"CAST"->str(col"x", i32"5"))"},
      {"CAST(x AS BYTES(4))", R"(fn54"CAST"->bytes(col"x", i32"4"))"},
      {"CAST(x AS VARBYTES(4))", R"(fn54"CAST"->bytes(col"x", i32"4"))"},
      {"CAST(x AS BINARY(4))", R"(fn54"CAST"->bytes(col"x", i32"4"))"},
      {"CAST(x AS VARBINARY(4))", R"(fn54"CAST"->bytes(col"x", i32"4"))"},
      {"CAST(x AS DATE)", R"(fn54"CAST"->date(col"x"))"},
      {"CAST(x AS TIME)", R"(fn54"CAST"->time(col"x"))"},
      {"CAST(x AS TIMESTAMP)", R"(fn54"CAST"->ts(col"x"))"},
      {"CAST(x AS BOOLEAN)", R"(fn54"CAST"->bool(col"x"))"},
      {"CAST(x AS BOOL)", R"(fn54"CAST"->bool(col"x"))"},
      {"CAST(x AS BIT)", R"(fn54"CAST"->bool(col"x"))"},
      {"CAST(x AS BLOB)", R"(fn54"CAST"->blob/23(col"x"))"},
      {"CAST(x AS BLOB(100, 2))", R"(fn54"CAST"->blob(col"x", i32"100", i32"2"))"},
      {"CAST(x AS LONGVARBINARY)", R"(fn54"CAST"->blob/23(col"x"))"},
      {"CAST(x AS LONGVARCHAR)", R"(fn54"CAST"->blob/22(col"x"))"},
      {"CAST(x AS MEMO)", R"(fn54"CAST"->blob/22(col"x"))"},
      {"CAST(x AS GRAPHIC)", R"(fn54"CAST"->blob/26(col"x"))"},
      {"CAST(a + 1 AS CHAR(3)) = 'x'", R"(bin3"="(fn54"CAST"->str(bin17"+"(col"a", i32"1"), i32"3"), str"x"))"},
  });
}

// The SQL engine's forms, switched on by their flags; a stand-in sub-select parser consumes
// tokens up to the closing parenthesis.
TEST(ExpressionParserTree, SqlOnlyForms) {
  // These forms need other flags and a callback, so the test sets up its own parser in place of
  // FilterDump. The same parser serves all cases, which also shows that one parse leaves nothing
  // behind that disturbs the next.
  TExpressionParser parser;
  parser.ErrorCode = DORV_SQLPARSE;
  parser.ContextName = "SQL statement";
  int subSelects = 0;
  // The callback stops in front of the closing parenthesis and leaves it to the parser. The test
  // for lcEnd ends the loop when no parenthesis comes.
  parser.SubSelectParser = [&](TExpressionParser& p) -> void* {
    while (!p.IsSymbol(')') && p.LexClass() != lcEnd) p.NextToken();
    // Only the address is used, as a pointer to hand back for the sub-select; the integer itself
    // stays 0.
    return &subSelects;
  };
  // IN over a sub-select has numbers of its own, 34 and 45, where a list of values has 33 and 44.
  const std::vector<TreeCase> cases = {
      {"COUNT(*)", R"(fn25"COUNT"(col"*"))"},
      {"sum(x + 1)", R"(fn23"sum"(bin17"+"(col"x", i32"1")))"},
      {"RUNSUM(x)", R"(fn24"RUNSUM"(col"x"))"},
      {"MIN(x) < MAX(x)", R"(bin6"<"(fn26"MIN"(col"x"), fn27"MAX"(col"x")))"},
      {"AVG(x)", R"(fn28"AVG"(col"x"))"},
      {"t.*", R"(col"t.*")"},
      {"x = ?", R"(bin3"="(col"x", param"?"))"},
      {"x IN (SELECT y FROM z)", R"(pred34"IN"(col"x", sub"SELECT"))"},
      {"x not in (select y)", R"(pred45"not in"(col"x", sub"select"))"},
  };
  for (const TreeCase& c : cases) {
    EXPECT_EQ(testing::ParseDump(parser, c.Text, kSqlFlags), c.Dump) << c.Text;
  }
}

}  // namespace
}  // namespace dorv
