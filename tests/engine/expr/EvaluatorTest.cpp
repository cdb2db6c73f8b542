// Evaluation of checked filters against records of a fake table: operators, NULL rules,
// functions and conversions, each case an expression and the value a user sees.

#include <gtest/gtest.h>

#include "tests/engine/expr/FakeTable.h"

namespace dorv::testing {
namespace {

// Expected is the text form of the result, so a NULL value is written as "NULL" and a boolean as
// "True" or "False".
struct TCase {
  const char* Expression;
  const char* Expected;
};

// Holds one filled record and one with nothing but NULL fields, so a test can run the same
// expression against both. GoogleTest builds a new fixture for each test, so a test may overwrite
// fields of rec without affecting the others.
class EvaluatorTest : public ::testing::Test {
 protected:
  EvaluatorTest() {
    table.Set(rec, "Name", "Smith");
    table.Set(rec, "Code", "abc");
    table.Set(rec, "A", "x");
    table.Set(rec, "B", "y");
    table.Set(rec, "Qty", "7");
    table.Set(rec, "Small", "-3");
    // 65535 has all of its low 16 bits set and would turn into -1 if it were read as a signed
    // 16-bit number.
    table.Set(rec, "W", "65535");
    // This value needs more than 32 bits, so a cut to 32 bits anywhere on the way shows up in the
    // results.
    table.Set(rec, "Big", "5000000000");
    table.Set(rec, "Price", "2.5");
    table.Set(rec, "Cash", "10");
    table.Set(rec, "Amount", "12.34");
    table.Set(rec, "Born", "2003-01-31");
    table.Set(rec, "At", "10:30");
    table.Set(rec, "Stamp", "2003-01-31 10:30");
    table.Set(rec, "Flag", "TRUE");
    table.Set(rec, "Notes", "red cars, red carts");
    empty = TFakeRecord{};  // every field NULL
  }

  // Evaluates each expression against r and compares the texts. A mismatch does not stop the loop,
  // and the message carries the expression, so one run shows all the failing cases of a table.
  void ExpectAll(const std::vector<TCase>& cases, const TFakeRecord& r) {
    for (const TCase& c : cases) EXPECT_EQ(EvalText(table, c.Expression, r), c.Expected) << c.Expression;
  }

  TFakeTable table;
  TFakeRecord rec;
  TFakeRecord empty;
};

TEST_F(EvaluatorTest, ComparisonsFollowTheNullRules) {
  // Text constants take the type of the column they are compared with: '10:30 AM' equals the time
  // 10:30, and '2003-01-31' equals the date. A date compared with a timestamp counts as midnight,
  // which is why Stamp is greater than Born. Numbers of different types compare by value, as in
  // Amount < Qty * 2, which is 12.34 < 14.
  ExpectAll({{"Name IS NULL", "False"},
             {"Name IS NOT NULL", "True"},
             {"Name = ''", "False"},
             {"Name <> NULL", "True"},
             {"Qty = 7", "True"},
             {"Qty <> 7", "False"},
             {"Qty > 6.5", "True"},
             {"Amount = 12.34", "True"},
             {"Amount < Qty * 2", "True"},
             {"Big > 4999999999", "True"},
             {"W = 65535", "True"},
             {"Small < 0", "True"},
             {"Born = '2003-01-31'", "True"},
             {"Born < '2003-02-01'", "True"},
             {"Stamp > Born", "True"},
             {"Stamp = '2003-01-31 10:30'", "True"},
             {"At = '10:30'", "True"},
             {"At = '10:30 AM'", "True"},
             {"At < '10:30 PM'", "True"},
             {"Flag = TRUE", "True"},
             {"Name > 'Sm'", "True"},
             {"Name = 'smith'", "False"},
             {"Name = \"\"", "False"},
             {"Name = #0", "False"},
             {"Name > NULL", "True"}},  // texts ignore the NULL flags for ordering
            rec);
  // Against a value, a NULL number gives False for =, < and >, but True for <>. A NULL text equals
  // the empty string, yet not #0. A NULL boolean used as a condition is False, so NOT Flag is
  // True.
  ExpectAll({{"Name IS NULL", "True"},
             {"Name = ''", "True"},
             {"Name = \"\"", "True"},
             {"Name = #0", "False"},
             {"Name IS NOT NULL", "False"},
             {"Qty = 7", "False"},
             {"Qty <> 7", "True"},
             {"Qty < 7", "False"},
             {"Qty > 7", "False"},
             {"Flag", "False"},
             {"NOT Flag", "True"},
             {"Born < '2003-01-01'", "False"}},
            empty);
}

TEST_F(EvaluatorTest, DivisionByZeroIsNullAndOnlyIsNullSelectsIt) {
  // Two integers divide to a fraction, so 7 / 2 is 3.5. A zero divisor gives NULL for integers,
  // floats and BCD numbers alike and raises no error. The NULL then follows the usual comparison
  // rules: = and < are False, and <> is True.
  ExpectAll({{"7 / 2", "3.5"},
             {"7 / 0", "NULL"},
             {"7.0 / 0", "NULL"},
             {"Amount / 0", "NULL"},
             {"7 / 0 = 1", "False"},
             {"7 / 0 <> 1", "True"},
             {"7 / 0 < 1", "False"},
             {"7 / 0 IS NULL", "True"},
             {"Qty + NULL", "NULL"}},
            rec);
}

TEST_F(EvaluatorTest, ArithmeticKeepsItsResultTypes) {
  // Dates count in days and times in milliseconds. Born + 1 is the next day, At + 1000 is one
  // second later, and 10:30 minus 10:00 is 1800000. Two timestamps also differ in milliseconds:
  // 24.5 hours are 88200000. Text concatenation treats NULL as an empty string, so Name + NULL
  // stays Smith. The sum of 9223372036854775807 and 7 no longer fits 64 bits, becomes a float and
  // prints with 15 digits.
  ExpectAll({{"Qty * 3 - 1", "20"},
             // Integer results widen instead of wrapping: 32 bits to 64, 64 bits to a float.
             {"2147483647 + 1", "2147483648"},
             {"2147483647 + Qty > 0", "True"},
             {"-2147483647 - 2147483647 * 3", "-8589934588"},
             {"2147483647 * 2147483647", "4611686014132420609"},
             {"Big + 1", "5000000001"},
             {"9223372036854775807 + Qty", "9.22337203685478E18"},
             {"-9223372036854775807 - Qty * 2 < 0", "True"},
             {"CAST(-2147483647 AS INTEGER) - 1", "-2147483648"},
             // The smallest value of a type has no negation or absolute value in it.
             {"-CAST(-2147483648 AS INTEGER)", "NULL"},
             {"ABS(CAST(-32768 AS SMALLINT))", "NULL"},
             {"ABS(CAST(-32767 AS SMALLINT))", "32767"},
             {"Price * 2", "5"},
             {"Amount + 1", "13.34"},
             {"Amount * 2", "24.68"},
             {"Amount / 4", "3.09"},  // 3.085 to two places, half away from zero
             {"Amount - Qty", "5.34"},
             {"-Amount", "-12.34"},
             {"-Qty", "-7"},
             {"Name + ' Jr'", "Smith Jr"},
             {"Name + NULL", "Smith"},
             {"Name + ' ' + Name + NULL + '!' + Code", "Smith Smith!abc"},
             {"Born + 1", "2003-02-01"},
             {"1 + Born", "2003-02-01"},
             {"Born - 31", "2002-12-31"},
             {"Born - CAST('2003-01-01' AS DATE)", "30"},
             {"Stamp + 1", "2003-02-01 10:30"},
             {"Stamp - Born", "0"},
             {"Stamp - At", "0"},
             {"At + 1000", "10:30:01"},
             {"At - CAST('10:00' AS TIME)", "1800000"},
             {"Stamp - CAST('2003-01-30 10:00' AS TIMESTAMP)", "88200000"}},
            rec);
  // A NULL text on the left still lets the other operand through, while a NULL date makes the
  // whole sum NULL.
  ExpectAll({{"Name + ' Jr'", " Jr"}, {"Born + 1", "NULL"}}, empty);
}

// A BCD product whose count of ten-thousandths leaves the 128-bit intermediate saturates like one
// that only leaves the 64-bit range, instead of overflowing.
TEST_F(EvaluatorTest, BcdProductsBeyondEveryRangeSaturate) {
  // The factors are about 9.2E18 and 1E14. With both counted in ten-thousandths their product is
  // about 9.2E40, beyond the signed 128-bit limit of about 1.7E38.
  TFakeRecord huge = rec;
  table.Set(huge, "Big", "9223372036854775807");
  table.Set(huge, "Amount", "99999999999999.99");
  // The product is 1E15 * 1E6 = 1E21, or 1E25 ten-thousandths. That is above the 64-bit limit of
  // about 9.2E18 but well inside 128 bits, so this record supplies the reference results for plain
  // 64-bit saturation.
  TFakeRecord large = rec;
  table.Set(large, "Big", "1000000000000000");
  table.Set(large, "Amount", "1000000.00");
  const std::string top = EvalText(table, "Big * Amount", large);
  const std::string bottom = EvalText(table, "-Big * Amount", large);
  // The two limits must differ, or the comparisons below would also pass if each product gave one
  // and the same text, such as NULL.
  EXPECT_NE(top, bottom);
  EXPECT_EQ(EvalText(table, "Big * Amount", huge), top);
  EXPECT_EQ(EvalText(table, "Amount * Big", huge), top);
  EXPECT_EQ(EvalText(table, "-Big * Amount", huge), bottom);
  // The sign is checked on its own because a wrapped product could come out with the wrong one,
  // and a NULL product would make both comparisons False.
  EXPECT_EQ(EvalText(table, "Big * Amount > 0", huge), "True");
  EXPECT_EQ(EvalText(table, "-Big * Amount < 0", huge), "True");
}

TEST_F(EvaluatorTest, BooleanOperatorsTreatNullAsFalse) {
  ExpectAll({{"Flag AND Qty = 7", "True"},
             {"Flag OR Qty = 1", "True"},
             {"NOT Flag", "False"},
             {"Qty = 1 OR Name = 'Smith'", "True"},
             {"Qty = 7 AND NOT (Name = 'Smith')", "False"}},
            rec);
  // AND, OR and NOT read a NULL Flag as False, but the value itself stays NULL until then:
  // COALESCE(Flag, TRUE) still sees the NULL and returns its second argument.
  ExpectAll({{"Flag OR Qty IS NULL", "True"},
             {"Flag AND Qty IS NULL", "False"},
             {"COALESCE(Flag, TRUE)", "True"},
             {"NOT COALESCE(Flag, FALSE)", "True"},
             {"IF(Qty IS NULL THEN TRUE ELSE FALSE) AND NOT Flag", "True"}},
            empty);
}

TEST_F(EvaluatorTest, QuotedColumnNamesAndConstants) {
  // "A" = "B" compares column A with the constant B.
  ExpectAll({{"\"A\" = \"B\"", "False"}, {"\"A\" = 'x'", "True"}, {"'Name' = 'Smith'", "True"}}, rec);
  // Column B still holds "y". The filter can turn True only if the right side is the text B
  // itself, so this second run tells a constant from a column that happens to differ.
  table.Set(rec, "A", "B");
  ExpectAll({{"\"A\" = \"B\"", "True"}}, rec);
}

TEST_F(EvaluatorTest, LikeMatchesTheWholeTextCaseSensitively) {
  // The underscore stands for exactly one character, so 'a_c' does not match ac, while % also
  // matches nothing, so 'a%c' does. For '%Xc' on aXbXc the first X is followed by b: the match has
  // to go on to the second X instead of failing at the first.
  const std::vector<std::pair<const char*, std::vector<TCase>>> byName = {
      {"abc", {{"Name LIKE 'a%'", "True"}, {"Name LIKE 'a_c'", "True"}, {"Name LIKE 'A%'", "False"},
               {"Name LIKE '%c'", "True"}, {"Name LIKE '%b%'", "True"}, {"Name LIKE 'ab'", "False"},
               {"Name NOT LIKE 'a%'", "False"}, {"Name LIKE '%'", "True"}}},
      {"ac", {{"Name LIKE 'a_c'", "False"}, {"Name LIKE 'a%c'", "True"}}},
      {"aXbXc", {{"Name LIKE 'a%b%c'", "True"}, {"Name LIKE '%X_X%'", "True"}, {"Name LIKE '%Xc'", "True"}}},
  };
  for (const auto& [name, cases] : byName) {
    table.Set(rec, "Name", name);
    ExpectAll(cases, rec);
  }
  // A NULL text matches no pattern, not even '%'. NOT LIKE is the plain negation of that and so is
  // True.
  ExpectAll({{"Name LIKE '%'", "False"}, {"Name NOT LIKE 'a%'", "True"}}, empty);
}

TEST_F(EvaluatorTest, InAndBetween) {
  // Both bounds of BETWEEN belong to the range, so 7 lies between 7 and 8. Text constants in a
  // list or as bounds are converted for a date column, as they are with the comparison operators.
  ExpectAll({{"Qty IN (1, 7, 9)", "True"},
             {"Qty IN (1, 2)", "False"},
             {"Qty NOT IN (1, 2)", "True"},
             {"Name IN ('Jones', 'Smith')", "True"},
             {"Born IN ('2003-01-30', '2003-01-31')", "True"},
             {"Qty BETWEEN 7 AND 8", "True"},
             {"Qty BETWEEN 1 AND 6", "False"},
             {"Qty NOT BETWEEN 1 AND 6", "True"},
             {"Born BETWEEN '2003-01-01' AND '2003-12-31'", "True"},
             {"Name BETWEEN 'A' AND 'T'", "True"}},
            rec);
  // A NULL in the list matches a NULL column, so IN gives True here. BETWEEN is False for a NULL
  // value, and NOT BETWEEN simply reverses that to True.
  ExpectAll({{"Qty IN (1, NULL)", "True"}, {"Qty BETWEEN 1 AND 9", "False"}, {"Qty NOT BETWEEN 1 AND 9", "True"}},
            empty);
}

TEST_F(EvaluatorTest, TextFunctions) {
  // Positions start at 1, and a start of 0 counts as 1 without shortening the length, so FROM 0
  // FOR 2 gives ab. An empty result comes out as NULL. REPLACE and OCCURS go from left to right
  // without overlaps: 'aaaaa' holds 'aa' twice, and replacing it by b gives bba. Inserted text is
  // not searched again, so replacing a by a comes to an end. POS and OCCURS return 0 for an empty
  // search text.
  ExpectAll({{"UPPER(Name)", "SMITH"},
             {"LOWER(Name)", "smith"},
             {"UPPER(Name) = 'SMITH'", "True"},
             {"LENGTH(Name)", "5"},
             {"SUBSTRING('abc' FROM 5)", "NULL"},
             {"SUBSTRING('abcdef' FROM 2 FOR 3)", "bcd"},
             {"SUBSTRING('abcdef' FROM 0 FOR 2)", "ab"},
             {"SUBSTRING('abcdef' FROM 5 FOR 10)", "ef"},
             {"SUBSTRING('abcdef' FROM 2 FOR -1)", "NULL"},
             {"SUBSTRING(Name FROM 2)", "mith"},
             {"REPLACE('a' WITH 'xy' IN 'banana')", "bxynxynxy"},
             {"REPLACE('aa' WITH 'b' IN 'aaaaa')", "bba"},
             {"REPLACE('a' WITH 'a' IN 'banana')", "banana"},
             {"REPLACE('x' WITH 'y' IN '')", "NULL"},
             {"REPLACE('abc' WITH '' IN 'abc')", "NULL"},
             {"POS('' IN 'abc')", "0"},
             {"POS('b' IN 'abcb')", "2"},
             {"POS('z' IN 'abc')", "0"},
             {"OCCURS('aa' IN 'aaaaa')", "2"},
             {"OCCURS('' IN 'aaaaa')", "0"},
             {"TRIM(BOTH '*' FROM '**a**')", "a"},
             {"TRIM(LEADING '*' FROM '**a**')", "a**"},
             {"TRIM(TRAILING '*' FROM '**a**')", "**a"},
             {"TRIM(BOTH '*' FROM '***')", "NULL"},
             {"UPPER(Notes)", "RED CARS, RED CARTS"}},
            rec);
  // Functions that return a part or a property of the text pass the NULL on. POS and OCCURS find
  // nothing in it and return 0, which can be compared like any other number.
  ExpectAll({{"UPPER(Name)", "NULL"}, {"LENGTH(Name)", "NULL"}, {"POS('a' IN Name)", "0"},
             {"OCCURS('a' IN Name)", "0"}, {"SUBSTRING(Name FROM 1)", "NULL"}},
            empty);
}

TEST_F(EvaluatorTest, ExtractUsesIsoWeeks) {
  // ISO week 1 is the week with the year's first Thursday, and weeks start on Monday. 2005-01-01
  // is a Saturday and still belongs to week 53 of 2004; 2008-12-29 is a Monday and already opens
  // week 1 of 2009. Days of the week therefore run from 1 for Monday to 7 for Sunday. A time
  // without a date reports the year 1899, and a date without a time reports hour 0.
  ExpectAll({{"EXTRACT(WEEK FROM '2004-01-01')", "1"},
             {"EXTRACT(WEEK FROM '2005-01-01')", "53"},
             {"EXTRACT(WEEK FROM '2008-12-29')", "1"},
             {"EXTRACT(DAYOFWEEK FROM '2004-01-04')", "7"},
             {"EXTRACT(DAYOFWEEK FROM '2004-01-05')", "1"},
             {"EXTRACT(DAYOFYEAR FROM '2004-12-31')", "366"},
             {"EXTRACT(YEAR FROM Born)", "2003"},
             {"EXTRACT(MONTH FROM Born)", "1"},
             {"EXTRACT(DAY FROM Stamp)", "31"},
             {"EXTRACT(HOUR FROM Stamp)", "10"},
             {"EXTRACT(MINUTE FROM At)", "30"},
             {"EXTRACT(SECOND FROM '10:30:15.250')", "15"},
             {"EXTRACT(YEAR FROM At)", "1899"},
             {"EXTRACT(HOUR FROM Born)", "0"},
             {"EXTRACT(HOUR FROM '2003-01-31 22:15')", "22"},
             {"EXTRACT(DAY FROM '2003-01-31 22:15')", "31"}},
            rec);
  ExpectAll({{"EXTRACT(YEAR FROM Born)", "NULL"}}, empty);
}

TEST_F(EvaluatorTest, NumericFunctions) {
  // Halves are rounded away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. Decimal values
  // follow the same rule, so 2.345 to two places is 2.35. Asking for more places than a value has
  // leaves it as it is, as with 12.34 to nine places.
  ExpectAll({{"ABS(Small)", "3"},
             {"ABS(-2.5)", "2.5"},
             {"ABS(-Amount)", "12.34"},
             {"ROUND(2.5)", "3"},
             {"ROUND(-2.5)", "-3"},
             {"ROUND(2.45 TO 1)", "2.5"},
             {"ROUND(-1.25 TO 1)", "-1.3"},
             {"ROUND(0.0 TO 3)", "0"},
             {"ROUND(Amount TO 1)", "12.3"},
             {"ROUND(CAST('2.345' AS DECIMAL(10, 4)) TO 2)", "2.35"},
             {"ROUND(CAST('-2.345' AS DECIMAL(10, 4)) TO 2)", "-2.35"},
             {"ROUND(Amount TO 9)", "12.34"}},
            rec);
  ExpectAll({{"ABS(Qty)", "NULL"}, {"ROUND(Price)", "NULL"}}, empty);
}

TEST_F(EvaluatorTest, ConditionalFunctionsEvaluateOnlyTheChosenArgument) {
  // IFNULL returns its THEN part when the first argument is NULL and its ELSE part otherwise.
  // COALESCE returns the first argument that is not NULL. In IF(Qty > 5 THEN 1 ELSE 7 / 0) the
  // division in the branch not taken has no effect on the result.
  ExpectAll({{"IF(Qty > 5 THEN 'many' ELSE 'few')", "many"},
             {"IF(Qty > 50, 'many', 'few')", "few"},
             {"IF(Qty > 5 THEN 'big' ELSE 1)", "5000000000"},  // 'big' names the column Big
             {"IF(Qty > 5 THEN 1 ELSE 7 / 0)", "1"},
             {"IF(Qty > 5 THEN Qty ELSE 2.5)", "7"},
             {"IFNULL(Name THEN 'none' ELSE Name)", "Smith"},
             {"COALESCE(NULL, Name, 'x')", "Smith"},
             {"COALESCE(NULL, Qty)", "7"},
             {"COALESCE(Qty, 1) = 7", "True"}},
            rec);
  // A NULL condition counts as False and selects the ELSE part. COALESCE without any non-NULL
  // argument is itself NULL.
  ExpectAll({{"IF(Flag THEN 'yes' ELSE 'no')", "no"},
             {"IFNULL(Name THEN 'none' ELSE Name)", "none"},
             {"COALESCE(Name, Code)", "NULL"},
             {"COALESCE(Name, Code, 'x')", "x"}},
            empty);
}

TEST_F(EvaluatorTest, CastConvertsOrGivesNull) {
  // Text that cannot be read as the target type gives NULL, and so does a number outside its
  // range: 70000 exceeds the SMALLINT limit of 32767. A cast to INTEGER cuts towards zero, -2.9 to
  // -2, whereas a cast to DECIMAL rounds, 1.23456 to 1.2346. CHAR(4) keeps the first four
  // characters. Times print their seconds part only when the seconds are not zero, so 10:30:00.250
  // appears as 10:30.
  ExpectAll({{"CAST(Born AS CHAR(20))", "2003-01-31"},
             {"CAST(Born AS CHAR(4))", "2003"},
             {"CAST(Stamp AS CHAR(30))", "2003-01-31 10:30"},
             {"CAST('10:30:15.250' AS TIME)", "10:30:15.250"},
             {"CAST('10:30:00.250' AS TIME)", "10:30"},
             {"CAST(Stamp AS DATE)", "2003-01-31"},
             {"CAST(Stamp AS TIME)", "10:30"},
             {"CAST(Born AS TIMESTAMP)", "2003-01-31 00:00"},
             {"CAST(Flag AS CHAR(10))", "True"},
             {"CAST(Flag AS SMALLINT)", "1"},
             {"CAST('true' AS BOOLEAN)", "True"},
             {"CAST('maybe' AS BOOLEAN) IS NULL", "True"},
             {"CAST('12' AS INTEGER) + 1", "13"},
             {"CAST('x12' AS INTEGER)", "NULL"},
             {"CAST('70000' AS SMALLINT)", "NULL"},
             {"CAST(-2.9 AS INTEGER)", "-2"},
             {"CAST(Price AS DECIMAL(10, 2))", "2.5"},
             {"CAST(1.23456 AS DECIMAL(10, 4))", "1.2346"},
             {"CAST(Qty AS FLOAT) / 2", "3.5"},
             {"CAST(0.1 + 0.2 AS CHAR(30))", "0.3"},
             {"CAST(Amount AS CHAR(10))", "12.34"},
             {"CAST('31/01/2003' AS DATE)", "NULL"},
             {"CAST(Qty AS BOOLEAN)", "True"},
             {"CAST(NULL AS INTEGER)", "NULL"}},
            rec);
}

TEST_F(EvaluatorTest, TextSearchPerRecord) {
  // Each word of the search must occur as a whole word in the text, in any order, and a trailing *
  // accepts any ending. '1.5' splits into the words 1 and 5, which is why it is found in "version
  // 1 of 5". A search without usable words, such as '' or 'the', matches everything. TEXTOCCURS
  // adds up the hits of all words: red twice, cars and carts make 4. The two long words agree only
  // in their first 61 characters, so their match shows that words are cut there or earlier.
  const std::vector<std::pair<const char*, std::vector<TCase>>> byText = {
      {"Red cars", {{"TEXTSEARCH('red car' IN Notes)", "False"}, {"TEXTSEARCH('red car*' IN Notes)", "True"},
                    {"TEXTSEARCH('red red' IN Notes)", "True"}, {"TEXTSEARCH('the' IN Notes)", "True"},
                    {"TEXTSEARCH('' IN Notes)", "True"}}},
      {"Red car and cars", {{"TEXTSEARCH('red car' IN Notes)", "True"}}},
      {"Don't stop", {{"TEXTSEARCH('don''t' IN Notes)", "True"}}},
      {"version 1 of 5", {{"TEXTSEARCH('1.5' IN Notes)", "True"}, {"TEXTSEARCH('1.6' IN Name)", "False"}}},
      {"red cars, red carts", {{"TEXTOCCURS('red car*' IN Notes)", "4"}, {"TEXTOCCURS('blue' IN Notes)", "0"}}},
      {"a123456789b123456789c123456789d123456789e123456789f123456789gXYZ",
       {{"TEXTSEARCH('a123456789b123456789c123456789d123456789e123456789f123456789g123456789' IN Notes)",
         "True"}}},
  };
  for (const auto& [text, cases] : byText) {
    table.Set(rec, "Notes", text);
    // One case searches Name instead of Notes, so both columns receive the text.
    table.Set(rec, "Name", text);
    ExpectAll(cases, rec);
  }
  // A NULL text contains no word, but a search that has no usable words left still matches it.
  ExpectAll({{"TEXTSEARCH('red' IN Notes)", "False"}, {"TEXTSEARCH('the' IN Notes)", "True"}}, empty);
}

TEST_F(EvaluatorTest, WithoutASourceOnlyFormerConstantsHaveValues) {
  TNodeTree tree = CheckedFilter(table, "'Name' + 'x'");
  // 'Name' names a column, so it is checked as one; with nothing to read it is its own text.
  TExpressionEvaluator noSource(nullptr, 0, 0);
  // The error names Name in all three filters, although Qty and Flag come before it in two of
  // them. Those columns raise no such error of their own.
  for (const char* text : {"Name = 'x'", "Qty = 1 AND Name = 'x'", "Flag OR Name = 'x'"}) {
    TNodeTree columnTree = CheckedFilter(table, text);
    try {
      noSource.IsTrue(*columnTree, nullptr);
      // FAIL() returns from the test at once, so a filter that wrongly succeeds also skips the
      // remaining ones.
      FAIL() << "expected an error for " << text;
    } catch (const EDorvEngineError& e) {
      EXPECT_EQ(e.ErrorCode, DORV_SQLPARSE);
      EXPECT_EQ(e.ErrorMessage, "Internal error: Column 'Name' specified illegally");
    }
  }
  // Evaluate hands over a token that the caller has to release after its value has been read.
  TExpToken* v = noSource.Evaluate(*tree, nullptr);
  EXPECT_EQ(ValueText(*v), "Namex");
  ReleaseToken(v);
  // A text search on a column that cannot be read gives False instead of the error above.
  TNodeTree search = CheckedFilter(table, "TEXTSEARCH('x' IN Notes)");
  EXPECT_FALSE(noSource.IsTrue(*search, nullptr));
}

TEST_F(EvaluatorTest, EvaluationLeavesTheTreeAndThePoolAsTheyWere) {
  TNodeTree tree = CheckedFilter(table, "UPPER(Name) = 'SMITH' AND Qty * 2 > 3 AND Born + 1 > '2003-01-01'");
  // The dump is a snapshot of the tree. Comparing it at the end shows whether evaluation has
  // overwritten nodes with converted or intermediate values.
  const std::string before = DumpNodeTree(tree.get());
  TExpressionEvaluator evaluator(&table, 0, 0);
  // All three conditions hold for rec, so the run has to go through each of them. The record
  // travels as raw bytes, and its address is what the evaluator passes on to the table.
  ASSERT_TRUE(evaluator.IsTrue(*tree, reinterpret_cast<const uint8_t*>(&rec)));
  // The count is taken after a first evaluation, which may itself add new nodes to the pool. From
  // then on each run must return as many nodes as it takes, and a leak of one node per run would
  // change the number.
  const size_t pooled = TExpTokenStack::Instance().Count();
  for (int i = 0; i < 100; ++i) evaluator.IsTrue(*tree, reinterpret_cast<const uint8_t*>(&rec));
  EXPECT_EQ(TExpTokenStack::Instance().Count(), pooled);
  EXPECT_EQ(DumpNodeTree(tree.get()), before);
}

TEST_F(EvaluatorTest, StringCompareNodesUseTheirCaseAndPrefixOptions) {
  // This local type hides the TCase of the namespace inside this test.
  struct TCase {
    const char* Expression;
    uint8_t CaseInsensitive;
    int32_t PartialLength;
    bool Expected;
    bool ExpectedForNullName;
  };
  // A partial length limits the comparison to that many leading characters, and 0 compares the
  // whole texts. 'Smx' with length 2 matches Smith because only Sm counts. The <> cases reverse
  // the result: 'smi' without regard to case equals the start of Smith and gives False. A NULL
  // name behaves like an empty text, so <> '' is False for it.
  const TCase cases[] = {
      {"Name = 'SMITH'", 1, 0, true, false}, {"Name = 'SMITH'", 0, 0, false, false},
      {"Name = 'SMI'", 1, 3, true, false},   {"Name = 'SMI'", 0, 3, false, false},
      {"Name = 'Smx'", 0, 2, true, false},   {"Name <> 'smi'", 1, 3, false, true},
      {"Name = 'Smi'", 0, 0, false, false},  {"Name <> ''", 1, 0, true, false},
  };
  TExpressionEvaluator evaluator(&table, 0, 0);
  for (const TCase& c : cases) {
    TNodeTree tree = CheckedFilter(table, c.Expression);
    // The checked comparison is turned into a string compare node by hand, and its options are set
    // on the same node. This works only while each expression above is a single comparison,
    // because the root of the tree is the node that gets changed.
    tree->Kind = tkStringCompare;
    tree->CaseInsensitive = c.CaseInsensitive;
    tree->PartialLength = c.PartialLength;
    EXPECT_EQ(evaluator.IsTrue(*tree, reinterpret_cast<const uint8_t*>(&rec)), c.Expected) << c.Expression;
    EXPECT_EQ(evaluator.IsTrue(*tree, reinterpret_cast<const uint8_t*>(&empty)), c.ExpectedForNullName)
        << c.Expression;
  }
}

TEST_F(EvaluatorTest, TextComparesByTheTableLanguage) {
  table.Set(rec, "Name", "\xE9t\xE9");  // été in Windows-1252
  EXPECT_EQ(EvalText(table, "Name > 'f'", rec, 0), "True");      // bytes: 0xE9 > 'f'
  EXPECT_EQ(EvalText(table, "Name > 'f'", rec, 1036), "False");  // French collation: é sorts with e
  // LIKE follows the collation as well: under the French one e matches é, while by bytes 0xE9
  // differs from 'e' and the pattern fails.
  EXPECT_EQ(EvalText(table, "Name LIKE 'ete'", rec, 1036), "True");
  EXPECT_EQ(EvalText(table, "Name LIKE 'ete'", rec, 0), "False");
}

}  // namespace
}  // namespace dorv::testing
