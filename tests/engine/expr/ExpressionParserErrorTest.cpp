// Expression text -> the exact message of the raised engine error.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/expr/ExpressionParser.h"
#include "tests/engine/expr/ExpressionParserTestSupport.h"

namespace dorv {
namespace {

using testing::FilterDump;

// Checks the parser's failure side by comparing complete error texts, so a change of a single word
// or space in a message fails here. Most tests hand a table of texts to a helper that parses each
// with a newly configured filter parser and turns the raised exception into a string. The others
// drive a parser object directly, because they look at the exception's separate fields, change the
// flags or context, install a sub-select callback, or reuse one parser over several texts. The
// last test covers the entry point that also refuses text left over after the expression.
struct ErrorCase {
  const char* Text;
  const char* Message;
};

// FilterDump answers "error: " plus the message on failure and a tree dump on success, so putting
// the prefix in front of the expected message also catches a text that unexpectedly parses. The
// check does not stop at the first mismatch, and the expression is printed because the message
// alone may not tell which row failed.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(FilterDump(c.Text), std::string("error: ") + c.Message) << "expression: " << c.Text;
  }
}

// Looks at the exception itself, which the string helpers reduce to its message. The fields must
// hold the bare parts, while what() must hold the assembled text.
TEST(ExpressionParserError, RaisesTheFilterErrorWithTableAndMessage) {
  TExpressionParser parser;
  testing::ConfigureForFilter(parser);
  try {
    // The quote opened before abc is never closed, so the scanner runs to the end of the text and
    // reports what it collected, without the opening quote.
    parser.Parse("Name = 'abc", testing::kFilterFlags);
    // FAIL leaves the test function at once, so the reuse check at the end runs only when the
    // error was really raised.
    FAIL() << "no error raised";
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
    EXPECT_EQ(e.ErrorTableName, "T");
    // ConfigureForFilter sets the code, table and context but no database name, so that field must
    // stay empty.
    EXPECT_EQ(e.ErrorDatabaseName, "");
    EXPECT_EQ(e.ErrorMessage, "Missing single quote after 'abc' in filter expression");
    // The what() text puts the numeric code and the table in front of the same message that
    // ErrorMessage carries alone. Both are compared because callers may read either one.
    EXPECT_STREQ(e.what(),
                 "Dorv Engine Error # 10051 Filter error for the table 'T' - "
                 "Missing single quote after 'abc' in filter expression");
  }
  // The parser is usable again after an error.
  EXPECT_EQ(testing::ParseDump(parser, "x = 1", testing::kFilterFlags), R"(bin3"="(col"x", i32"1"))");
}

// The parser has no fixed idea of who calls it: code, database, table and the closing "in ..."
// phrase come from its public fields. The values here differ from those of ConfigureForFilter, so
// a hard-coded filter value would show.
TEST(ExpressionParserError, UsesTheOwnersCodeDatabaseAndContext) {
  TExpressionParser parser;
  parser.ErrorCode = DORV_SQLPARSE;
  parser.DatabaseName = "Memory";
  parser.TableName = "Book";
  parser.ContextName = "SQL statement";
  try {
    // Flags of 0 are enough, since a parenthesised column needs no optional feature. The text ends
    // where the closing parenthesis should be, and the end of the text is reported as an empty
    // found symbol ''.
    parser.Parse("(a", 0);
    FAIL() << "no error raised";
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_SQLPARSE);
    EXPECT_EQ(e.ErrorDatabaseName, "Memory");
    EXPECT_EQ(e.ErrorTableName, "Book");
    EXPECT_EQ(e.ErrorMessage, "Right parentheses expected, instead found '' in SQL statement");
  }
}

// An error message can quote input of any length, so its size has to be bounded. The cut applies
// to the finished message, which here loses the closing quote and the whole context phrase.
TEST(ExpressionParserError, MessagesAreCutTo255Characters) {
  // Four hundred nines are far above the largest double, about 1.8e308, so the constant is refused
  // as a number and its long text lands in the message.
  const std::string digits(400, '9');
  // The 7 characters removed are the "error: " prefix added by ParseDump; with them left in, the
  // size would come out as 262.
  const std::string message = FilterDump(digits + "e9").substr(7);
  EXPECT_EQ(message.size(), 255u);
  // "Constant '" takes 10 characters, which leaves room for 245 of the 400 nines.
  EXPECT_EQ(message, ("Constant '" + digits).substr(0, 255));
}

// Errors found while cutting the text into tokens. Unclosed quotes and brackets report the raw
// remainder, so 'O''Bri keeps its doubled quote in the message although a closed string would have
// it reduced to one.
TEST(ExpressionParserError, Scanner) {
  ExpectErrors({
      {"x = 'abc", "Missing single quote after 'abc' in filter expression"},
      {"x = 'O''Bri", "Missing single quote after 'O''Bri' in filter expression"},
      {"x = \"abc", "Missing double quote after 'abc' in filter expression"},
      {"[abc = 1", "Missing right bracket after 'abc = 1' in filter expression"},
      {"x = 1 /* note", "Missing ending comment slash and asterisk in filter expression"},
      {"x = 1 /*/", "Missing ending comment slash and asterisk in filter expression"},
      {"#256", "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"x = #", "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"#99999999999999999999",
       "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"1.2.3", "Constant '1.2.3' is not a valid number  in filter expression"},
      {"12E", "Constant '12E' is not a valid number  in filter expression"},
      {"1e999", "Constant '1e999' is not a valid number  in filter expression"},
      {"   ", "Unknown or unexpected symbol '' found in filter expression"},
      {"/* only */", "Unknown or unexpected symbol '' found in filter expression"},
      {"a | b",
       "Second concatenation symbol '|' expected after first concatentation symbol, instead found "
       "'b' in filter expression"},
  });
}

// Errors raised once tokens are valid but stand in the wrong place. The kFilterFlags used here
// switch on only the extended predicates, which is why the aggregates, parameters, sub-selects and
// * at the end of the table are refused.
TEST(ExpressionParserError, PrimariesAndOperators) {
  // An operand takes one sign, so the second minus of "- -5" is unexpected. An unknown name
  // becomes a function only through the parenthesis after it, with or without a space between. In
  // "t. 5" the space keeps the dot from starting a number, so it is a qualifier that needs a name.
  // Quoted text is reported without its quotes, and "count = 1" shows that an aggregate name is
  // reserved even without a parenthesis.
  ExpectErrors({
      {"- -5", "Unknown or unexpected symbol '-' found in filter expression"},
      {"x = ,", "Unknown or unexpected symbol ',' found in filter expression"},
      {"x = \xFF", "Unknown or unexpected symbol '\xFF' found in filter expression"},  // never a letter
      {"(a = 1", "Right parentheses expected, instead found '' in filter expression"},
      {"(a = 1]", "Right parentheses expected, instead found ']' in filter expression"},
      {"FOO(1)", "Unknown or unexpected function 'FOO' found in filter expression"},
      {"foo (1)", "Unknown or unexpected function 'foo' found in filter expression"},
      {"t. 5", "Unknown or unexpected symbol '5' found in filter expression"},
      {"x NOT 5", "Unknown or unexpected symbol '5' in filter expression"},
      {"x IS 5", "Unknown or unexpected symbol '5' found in filter expression"},
      {"x IS NOT 'a'", "Unknown or unexpected symbol 'a' found in filter expression"},
      {"x BETWEEN 1 OR 2", "Expected AND operator in BETWEEN operator, instead found 'OR' in filter expression"},
      {"x NOT BETWEEN 1", "Expected AND operator in NOT BETWEEN operator, instead found '' in filter expression"},
      {"x IN 1", "Expected left parentheses for IN operator, instead found '1' in filter expression"},
      {"x NOT IN 1", "Expected left parentheses for NOT IN operator, instead found '1' in filter expression"},
      {"x IN (1, 2", "Expected right parentheses after IN operator, instead found '' in filter expression"},
      {"x NOT IN (1 2)", "Expected right parentheses after NOT IN operator, instead found '2' in filter expression"},
      // SQL-only forms in a filter.
      {"SUM(x)", "Aggregate functions are not allowed in filter expression"},
      {"count = 1", "Aggregate functions are not allowed in filter expression"},
      {"x = ?", "Parameters are not allowed in filter expression"},
      {"x IN (SELECT y FROM t)", "Sub-select queries are not allowed in filter expression"},
      {"*", "* (all columns) symbol is not allowed in filter expression"},
      {"t.*", "* (all columns) symbol is not allowed in filter expression"},
  });
}

// Runs the predicates with flags of 0, where the filter tests pass pfExtendedPredicates. One
// parser serves the whole loop, so each round also depends on the previous error leaving nothing
// behind.
TEST(ExpressionParserError, ExtendedPredicatesNeedTheirFlag) {
  TExpressionParser parser;
  testing::ConfigureForFilter(parser);
  // One message covers the whole group, so the NOT forms and IS NOT NULL give the same text as the
  // plain ones.
  const std::string expected =
      "error: Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter "
      "expression";
  for (const char* text : {"x LIKE 'a'", "x NOT LIKE 'a'", "x BETWEEN 1 AND 2", "x IN (1)",
                           "x NOT IN (1)", "x IS NULL", "x IS NOT NULL"}) {
    EXPECT_EQ(testing::ParseDump(parser, text, 0), expected) << text;
  }
  // Comparisons need no flag, and neither do IF's own predicates.
  EXPECT_EQ(testing::ParseDump(parser, "IF(x IS NULL, 1, 2) = 1", 0),
            R"(bin3"="(fn64"IF"(bin3"IS NULL"(col"x", null"NULL"), i32"1", i32"2"), i32"1"))");
}

// Each function has its own fixed grammar, and the message names the keyword or parenthesis
// missing at that point. The function name is given in upper case however it was typed ("upper"
// gives UPPER), while the found token keeps its own spelling, as with 'Text'.
TEST(ExpressionParserError, FunctionArguments) {
  // UPPER(a = b) stops at the equals sign because the argument is a value, not a condition.
  // TEXTOCCURS takes a column after IN, so the + that follows is already out of place. A quoted
  // 'LEADING' is a string and does not count as the keyword. A bare "upper" is an error too, since
  // function names are not read as columns unless bracketed.
  ExpectErrors({
      {"TEXTSEARCH 'x' IN Text",
       "Left parentheses expected after TEXTSEARCH keyword, instead found 'x' in filter expression"},
      {"upper", "Left parentheses expected after UPPER keyword, instead found '' in filter expression"},
      {"UPPER(a = b)",
       "Right parentheses expected after UPPER function argument, instead found '=' in filter expression"},
      {"LOWER(a", "Right parentheses expected after LOWER function argument, instead found '' in filter expression"},
      {"LENGTH(a b)", "Right parentheses expected after LENGTH function argument, instead found 'b' in filter expression"},
      {"ABS(a b)", "Right parentheses expected after ABS function argument, instead found 'b' in filter expression"},
      {"SUBSTRING(s 1)",
       "FROM keyword expected after first SUBSTRING function argument, instead found '1' in filter expression"},
      {"SUBSTRING(s FROM 1 FOR 2",
       "Right parentheses expected after SUBSTRING function arguments, instead found '' in filter expression"},
      {"REPLACE(a b)", "WITH keyword expected after first REPLACE function argument, instead found 'b' in filter expression"},
      {"REPLACE(a WITH b c)",
       "IN keyword expected after second REPLACE function argument, instead found 'c' in filter expression"},
      {"REPLACE(a WITH b IN c", "Right parentheses expected after REPLACE function arguments, instead found '' in filter expression"},
      {"POS(a, b)", "IN keyword expected after first POS function argument, instead found ',' in filter expression"},
      {"POS(a IN b", "Right parentheses expected after POS function arguments, instead found '' in filter expression"},
      {"OCCURS(a b)", "IN keyword expected after first OCCURS function argument, instead found 'b' in filter expression"},
      {"TEXTSEARCH('x' Text)",
       "IN keyword expected after first TEXTSEARCH function argument, instead found 'Text' in filter expression"},
      {"TEXTSEARCH('x' IN Text",
       "Right parentheses expected after TEXTSEARCH function argument, instead found '' in filter expression"},
      {"TEXTOCCURS('x' Text)",
       "IN keyword expected after first TEXTOCCURS function argument, instead found 'Text' in filter expression"},
      {"TEXTOCCURS('x' IN Text + 1)",
       "Right parentheses expected after TEXTOCCURS function argument, instead found '+' in filter expression"},
      {"TRIM(s)",
       "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found 's' in filter expression"},
      {"TRIM('LEADING' 'x' FROM s)",
       "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found 'LEADING' in filter expression"},
      {"TRIM(BOTH '*' s)", "FROM keyword expected after second TRIM function argument, instead found 's' in filter expression"},
      {"TRIM(BOTH '*' FROM s", "Right parentheses expected after TRIM function arguments, instead found '' in filter expression"},
      {"EXTRACT(CENTURY FROM d)",
       "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after "
       "EXTRACT keyword, instead found 'CENTURY' in filter expression"},
      {"EXTRACT(YEAR d)", "FROM keyword expected after second EXTRACT function argument, instead found 'd' in filter expression"},
      {"EXTRACT(YEAR FROM d", "Right parentheses expected after EXTRACT function arguments, instead found '' in filter expression"},
      {"ROUND(x TO 2", "Right parentheses expected after ROUND function arguments, instead found '' in filter expression"},
      {"IF(a 1 ELSE 2)", "THEN keyword or comma expected after first IF function argument, instead found '1' in filter expression"},
      {"IF(a THEN 1 2)", "ELSE keyword or comma expected after second IF function argument, instead found '2' in filter expression"},
      {"IF(a, 1, 2", "Right parentheses expected after IF function arguments, instead found '' in filter expression"},
      {"IFNULL(a 1, 2)", "THEN keyword or comma expected after first IFNULL function argument, instead found '1' in filter expression"},
      {"IFNULL(a, 1 2)", "ELSE keyword or comma expected after second IFNULL function argument, instead found '2' in filter expression"},
      {"COALESCE(a, b", "Expected right parentheses after COALESCE expression arguments, instead found '' in filter expression"},
      {"LASTAUTOINC('T'", "Right parentheses expected after LASTAUTOINC function argument, instead found '' in filter expression"},
      {"IDENT_CURRENT('T' 'U')",
       "Right parentheses expected after IDENT_CURRENT function argument, instead found 'U' in filter expression"},
      {"CURRENT_DATE(1)",
       "Right parentheses expected after first CURRENT_DATE function parentheses, instead found '1' in filter expression"},
      {"current_time(",
       "Right parentheses expected after first CURRENT_TIME function parentheses, instead found '' in filter expression"},
      {"CURRENT_TIMESTAMP(x)",
       "Right parentheses expected after first CURRENT_TIMESTAMP function parentheses, instead found 'x' in filter expression"},
  });
}

// Arguments are checked per data type: INTEGER accepts none, CHAR and VARBINARY insist on a
// length, and BLOB given one argument must have a second.
TEST(ExpressionParserError, CastDataTypes) {
  // CAST(x AS INTEGER(4)) fails at the inner parenthesis because the type is already complete, so
  // the error speaks of CAST's own closing parenthesis. A quoted 'INTEGER' is a string, not a type
  // keyword. Type names are put in upper case in messages, as varbinary shows.
  ExpectErrors({
      {"CAST(x INTEGER)", "AS keyword expected after first CAST function argument, instead found 'INTEGER' in filter expression"},
      {"CAST(x AS INTEGER", "Right parentheses expected after CAST function arguments, instead found '' in filter expression"},
      {"CAST(x AS INTEGER(4))", "Right parentheses expected after CAST function arguments, instead found '(' in filter expression"},
      {"CAST(x AS STRING)", "SQL data type keyword expected, instead found 'STRING' in filter expression"},
      {"CAST(x AS 'INTEGER')", "SQL data type keyword expected, instead found 'INTEGER' in filter expression"},
      {"CAST(x AS CHAR)", "Left parentheses expected after CHAR data type, instead found ')' in filter expression"},
      {"CAST(x AS varbinary 4)", "Left parentheses expected after VARBINARY data type, instead found '4' in filter expression"},
      {"CAST(x AS VARCHAR(10 2))", "Right parentheses expected after VARCHAR data type arguments, instead found '2' in filter expression"},
      {"CAST(x AS DECIMAL(10 2))", "Comma expected after first DECIMAL argument, instead found '2' in filter expression"},
      {"CAST(x AS NUMERIC(10, 2 3))",
       "Right parentheses expected after NUMERIC data type arguments, instead found '3' in filter expression"},
      {"CAST(x AS FLOAT(10 2))", "Comma expected after first FLOAT argument, instead found '2' in filter expression"},
      {"CAST(x AS FLOAT(10, 2", "Right parentheses expected after FLOAT data type arguments, instead found '' in filter expression"},
      {"CAST(x AS BLOB(10))", "Comma expected after first BLOB argument, instead found ')' in filter expression"},
      {"CAST(x AS BLOB(1, 2 3))", "Right parentheses expected after BLOB data type arguments, instead found '3' in filter expression"},
  });
}

// Errors inside forms that are allowed only with the SQL flags, so they fail on their grammar and
// not on a missing permission.
TEST(ExpressionParserError, SqlOnlyForms) {
  TExpressionParser parser;
  parser.ErrorCode = DORV_SQLPARSE;
  parser.ContextName = "SQL statement";
  // The callback starts with SELECT as the current token and consumes exactly two tokens. For
  // "SELECT y z" this leaves z current where IN needs its closing parenthesis, which produces the
  // expected message. Had it read on to the parenthesis, no error would arise.
  parser.SubSelectParser = [](TExpressionParser& p) -> void* {
    p.NextToken();  // SELECT
    p.NextToken();  // one column name
    return nullptr;
  };
  const std::vector<ErrorCase> cases = {
      {"SUM x", "Left parentheses expected after aggregate function 'SUM', instead found 'x' in SQL statement"},
      {"count(x y)", "Right parentheses expected after aggregate COUNT function argument, instead found 'y' in SQL statement"},
      {"x IN (SELECT y z)", "Expected right parentheses for IN operator, instead found 'z' in SQL statement"},
      {"x NOT IN (SELECT y z)", "Expected right parentheses for NOT IN operator, instead found 'z' in SQL statement"},
  };
  // The parser is shared by all rows, since FilterDump would build one with the filter's context
  // and no callback.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(testing::ParseDump(parser, c.Text, testing::kSqlFlags), std::string("error: ") + c.Message)
        << c.Text;
  }
  // Without a statement to parse it, a sub-select is refused even with the flag.
  parser.SubSelectParser = nullptr;
  // The wording is the same as when the flag is missing, apart from the context phrase, so the
  // message alone does not tell which of the two conditions failed.
  EXPECT_EQ(testing::ParseDump(parser, "x IN (SELECT y)", testing::kSqlFlags),
            "error: Sub-select queries are not allowed in SQL statement");
}

// Nesting is capped so that a hostile text cannot exhaust the stack; a realistic depth parses.
TEST(ExpressionParserError, DeepNestingIsRefusedNotCrashed) {
  // The parentheses leave no nodes of their own: 200 pairs around a constant dump as the constant
  // alone.
  EXPECT_EQ(FilterDump(std::string(200, '(') + "1" + std::string(200, ')')), R"(i32"1")");
  // The closing parentheses are left out on purpose. The depth error must come on the way down,
  // before the parser could notice that any are missing.
  const std::string deep = std::string(100000, '(') + "1";
  EXPECT_EQ(FilterDump(deep), "error: Expression nested too deeply at '(' in filter expression");
  std::string functions;
  for (int i = 0; i < 1000; ++i) functions += "UPPER(";
  // Function calls count towards the depth as well, not just parentheses. The message names the
  // token at which the limit was met, here the function name.
  EXPECT_EQ(FilterDump(functions), "error: Expression nested too deeply at 'UPPER' in filter expression");
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// A filter is one expression and nothing more: what follows it is an error with its place.
TEST(ExpressionParserError, ParseWholeRefusesTextAfterTheExpression) {
  // ParseWhole differs from Parse in what it does with leftovers: Parse answers the tree of "a =
  // 1" for "a = 1 b = 2" and ignores the rest, while ParseWhole reports the first leftover token.
  // Lines and columns count from 1, so AMD, after 15 characters, is at column 16. The column of
  // 'x' is that of its opening quote, although the quote is not shown in the found text. Trailing
  // blanks and comments are no leftovers.
  const struct {
    const char* text;
    const char* message;  // empty: accepted
  } cases[] = {
      {"amount > 50000 AMD city = 'Paris'",
       "End of expression expected, instead found 'AMD' at line 1, column 16 in filter expression"},
      {"a = 1 b = 2", "End of expression expected, instead found 'b' at line 1, column 7 in filter expression"},
      {"a = 1\n  )", "End of expression expected, instead found ')' at line 2, column 3 in filter expression"},
      {"(a = 1) 'x'", "End of expression expected, instead found 'x' at line 1, column 9 in filter expression"},
      {"a = 1 /* note */  ", ""},
      {"a = 1 AND b = 2", ""},
  };
  for (const auto& c : cases) {
    TExpressionParser parser;
    testing::ConfigureForFilter(parser);
    try {
      // ParseWhole hands over a raw tree that the caller must release, which is done at once
      // because only acceptance matters here.
      FreeNodeTree(parser.ParseWhole(c.text, testing::kFilterFlags));
      // Reached only when the parse succeeds, so it fails for a row that expected a message. In
      // the opposite case, an error for a row with an empty message, the comparison in the handler
      // fails.
      EXPECT_STREQ(c.message, "") << c.text;
    } catch (const EDorvEngineError& e) {
      EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
      EXPECT_EQ(e.ErrorMessage, c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace dorv
