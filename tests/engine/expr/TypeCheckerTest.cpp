// Type checking of filters: the messages of every rule, result types, quoted constants as
// columns, date constants and the wrapping of boolean leaves.

#include <gtest/gtest.h>

#include "engine/base/TextFormats.h"
#include "tests/engine/expr/FakeTable.h"

namespace dorv::testing {
namespace {

// Feeds filter texts through the parser and the type checker, with the columns of a fake table,
// and checks what comes out. Texts with a type fault are compared by message, accepted ones by the
// checked tree: its node kinds, types, sizes and parent links. The tests build their own table and
// share no state. CheckMessage turns the outcome into a text, while CheckedFilter hands back the
// tree or lets the engine error through. Where an option has to differ, the parser and CheckTypes
// are called directly, in that order.
struct TMessageCase {
  const char* Expression;
  // The whole message is compared, so a change of wording or punctuation in the checker has to be
  // repeated here.
  const char* Message;
};

// Operands are named by what they are: a column by its name, a constant by its text, a function by
// its name and any other expression by its operator. So 'Qty + 1' is reported as expression '+'.
// The side written first is named first.
TEST(TypeCheckerTest, MessagesOfEveryRule) {
  TFakeTable table;
  // Some rows depend on an earlier step of the checker. In 'Qty AND Flag' the right side is
  // reported as expression '=', because the bare Flag has by then become Flag = TRUE. 'NULL =
  // Name' is refused although 'Name = NULL' passes in AcceptedForms, so the side of the NULL
  // matters. The limits are tried just outside their range: 251 and 0 for a length of 1 to 250, 33
  // for decimal places of 0 to 32, and 5 for a scale of 0 to 4.
  const std::vector<TMessageCase> cases = {
      {"Nope = 1", "Invalid column name 'Nope' or table correlation name '' specified in filter expression"},
      {"NULL = Name", "Type mismatch between constant 'NULL' and column 'Name' in filter expression"},
      {"Name = 1", "Type mismatch between column 'Name' and constant '1' in filter expression"},
      {"Qty + 1 = 'zz'", "Type mismatch between expression '+' and constant 'zz' in filter expression"},
      {"UPPER(Name) = 1", "Type mismatch between function 'UPPER' and constant '1' in filter expression"},
      {"Flag > TRUE", "Type mismatch between column 'Flag' and constant 'TRUE' in filter expression"},
      {"Born * 2 = 1", "Type mismatch between column 'Born' and constant '2' in filter expression"},
      {"Born - Stamp = 1", "Type mismatch between column 'Born' and column 'Stamp' in filter expression"},
      {"Pic = 'x'", "Type mismatch between column 'Pic' and constant 'x' in filter expression"},
      {"Raw < Raw", "Type mismatch between column 'Raw' and column 'Raw' in filter expression"},
      {"Qty AND Flag", "Type mismatch between column 'Qty' and expression '=' in filter expression"},
      {"Born = '31/01/2003'",
       "Date, time, or timestamp expression expected, instead found '31/01/2003' in filter expression"},
      {"NOT Qty", "Type mismatch between 'NOT' operator and 'Qty' in filter expression"},
      {"-Name = 'a'", "Type mismatch between '-' operator and 'Name' in filter expression"},
      {"-W = 1", "Type mismatch between '-' operator and 'W' in filter expression"},
      {"UPPER(Qty) = 'A'", "Type mismatch between UPPER function and function argument in filter expression"},
      {"LOWER(Pic) = 'A'", "Type mismatch between LOWER function and function argument in filter expression"},
      {"LENGTH(Qty) = 1", "Type mismatch between LENGTH function and function argument in filter expression"},
      {"SUBSTRING(Qty FROM 1) = 'a'",
       "Expression argument of SUBSTRING function must be a string or memo in filter expression"},
      {"SUBSTRING(Name FROM 'a') = 'a'",
       "FROM argument of SUBSTRING function must be an integer value in filter expression"},
      {"SUBSTRING(Name FROM 1 FOR 2.5) = 'a'",
       "FOR argument of SUBSTRING function must be an integer value in filter expression"},
      {"REPLACE('a' WITH 'b' IN Qty) = 'a'",
       "IN argument of REPLACE function must be a string or memo in filter expression"},
      {"REPLACE(1 WITH 'b' IN Name) = 'a'",
       "Type mismatch between REPLACE function and search string argument in filter expression"},
      {"REPLACE('a' WITH 2 IN Name) = 'a'",
       "Type mismatch between REPLACE function and replacement string argument in filter expression"},
      {"POS('a' IN Qty) = 1", "Type mismatch between POS function and IN argument in filter expression"},
      {"OCCURS(1 IN Name) = 1", "Type mismatch between OCCURS function and search string argument in filter expression"},
      {"TRIM(BOTH '*' FROM Qty) = 'a'", "FROM argument of TRIM function must be a string or memo in filter expression"},
      {"TRIM(BOTH '**' FROM Name) = 'a'",
       "Trim character argument of TRIM function must be a single character constant in filter expression"},
      {"TRIM(BOTH Code FROM Name) = 'a'",
       "Trim character argument of TRIM function must be a single character constant in filter expression"},
      {"EXTRACT(YEAR FROM Qty) = 1",
       "FROM argument of EXTRACT function must be a date, time, or timestamp in filter expression"},
      {"EXTRACT(YEAR FROM 'soon') = 1",
       "FROM argument of EXTRACT function must be a date, time, or timestamp in filter expression"},
      {"ABS(Name) = 1",
       "Expression argument of ABS function must be an integer, floating-point, or BCD type in filter expression"},
      {"ROUND(Qty) = 1", "Expression argument of ROUND function must be a floating-point or BCD type in filter expression"},
      {"ROUND(Price TO Qty) = 1",
       "Decimal places argument of ROUND function must be an integer constant in filter expression"},
      {"ROUND(Price TO 33) = 1",
       "Decimal places argument of ROUND function must be an integer constant between 0 and 32 in filter expression"},
      {"IF(Qty THEN 1 ELSE 2) = 1", "First expression argument of IF function must be a boolean type in filter expression"},
      {"IF(Flag THEN NULL ELSE NULL) = 1",
       "At least one of the IF expression arguments in filter expression must be a non-NULL value"},
      {"IF(Flag THEN 1 ELSE 'a') = 1", "Type mismatch between IF expression arguments in filter expression"},
      {"IFNULL(Qty THEN Born ELSE 1) = 1", "Type mismatch between IFNULL expression arguments in filter expression"},
      {"COALESCE(NULL, NULL) = 1",
       "At least one of the COALESCE expression arguments in filter expression must be a non-NULL value"},
      {"COALESCE(Qty, NULL, 'a') = 1", "Type mismatch between COALESCE expression arguments in filter expression"},
      {"CAST(Born AS INTEGER) = 1", "Type mismatch between column 'Born' and AS argument in filter expression"},
      {"CAST(Price AS BOOLEAN)", "Type mismatch between column 'Price' and AS argument in filter expression"},
      {"CAST(Qty AS DATE) = Born", "Type mismatch between column 'Qty' and AS argument in filter expression"},
      {"CAST(Name AS CHAR(Qty)) = 'a'", "Length argument must be an integer in filter expression"},
      {"CAST(Name AS CHAR(251)) = 'a'",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
      {"CAST(Name AS BYTES(0)) = Raw",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
      {"CAST(Name AS DECIMAL(10, 'a')) = 1", "Scale argument must be an integer in filter expression"},
      {"CAST(Name AS DECIMAL(10, 5)) = 1",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD data "
       "type filter expression"},
      {"CAST(Name AS BLOB('a', 1)) = 'a'", "First BLOB type argument must be an integer in filter expression"},
      {"CAST(Name AS BLOB(1, 'a')) = 'a'", "BLOB type argument must be an integer in filter expression"},
      {"CAST(Name AS BLOB(1, 4)) = 'a'",
       "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in filter expression"},
      {"TEXTSEARCH(1 IN Notes)",
       "Type mismatch between TEXTSEARCH function and search text function argument in filter expression"},
      {"TEXTSEARCH(Name IN Notes)", "TEXTSEARCH search text function argument must be a string constant in filter expression"},
      {"TEXTSEARCH('a' IN 'zz')", "TEXTSEARCH function column argument must be a valid column name in filter expression"},
      {"TEXTSEARCH('a' IN Qty)",
       "Type mismatch between TEXTSEARCH function and column function argument in filter expression"},
      {"TEXTOCCURS('a' IN Pic) = 1",
       "Type mismatch between TEXTOCCURS function and column function argument in filter expression"},
      {"TEXTSEARCH('a' IN Nope)", "Invalid column name 'Nope' or table correlation name '' specified in filter expression"},
      {"LASTAUTOINC(1) = 1", "Type mismatch between LASTAUTOINC function and table name function argument in filter expression"},
      {"IDENT_CURRENT(Name) = 1", "IDENT_CURRENT table name function argument must be a string constant in filter expression"},
      {"Qty LIKE 'a%'", "Type mismatch between LIKE operator and expression 'Qty' in filter expression"},
      {"Name NOT LIKE 1", "Type mismatch between NOT LIKE operator and expression '1' in filter expression"},
      {"Qty IN (1, 'a')", "Type mismatch between IN operator and expression 'a' in filter expression"},
      {"Qty NOT IN (Name)", "Type mismatch between NOT IN operator and expression 'Name' in filter expression"},
      {"Born IN ('2003-01-01', 'x')",
       "Date, time, or timestamp expression expected, instead found 'x' in filter expression"},
      {"Qty BETWEEN 1 AND 'z'", "Type mismatch between BETWEEN operator and expression 'z' in filter expression"},
      {"Qty NOT BETWEEN 'a' AND 2", "Type mismatch between NOT BETWEEN operator and expression 'a' in filter expression"},
  };
  // EXPECT_EQ lets the loop go on after a failure, and the expression is printed to show which row
  // failed.
  for (const TMessageCase& c : cases) EXPECT_EQ(CheckMessage(table, c.Expression), c.Message) << c.Expression;
}

// The counterpart of the messages above, with forms close to refused ones. EXTRACT takes a quoted
// text that reads as a time, such as '10:30', where 'soon' is an error. TRIM takes 'A' although
// the fake table has a column of that name: had it become a column, it would be refused like Code
// is. A NULL operand is fine beside AND, and in IF or COALESCE as long as one argument has a
// value.
TEST(TypeCheckerTest, AcceptedForms) {
  TFakeTable table;
  for (const char* text : {
           "Name = NULL", "Name = ''", "Qty = Price", "Amount > Big", "Born = Stamp", "Stamp < '2003-01-01'",
           "At > '10:00 PM'", "Qty + Born = Born", "W + 1 = 2", "+W = 1", "-Born = Born", "Notes = Name",
           "Notes + Name = 'a'", "Raw = Raw", "Pic = NULL", "Flag", "NOT Flag", "Flag AND NULL",
           "IF(Flag THEN NULL ELSE 1) = 1", "COALESCE(Name, Notes) = 'a'", "CAST(NULL AS DATE) = Born",
           "CAST(Name AS BLOB(10, 1)) = 'zz'", "CAST(Name AS BLOB(10, 2)) = NULL", "CAST(Born AS CHAR(10)) = 'a'", "CAST(Flag AS WORD) = 1",
           "EXTRACT(HOUR FROM '10:30') = 10", "EXTRACT(HOUR FROM '2003-01-01 10:30') = 10",
           "TEXTSEARCH('a' IN \"Notes\")", "textsearch('x' in Name)", "LASTAUTOINC('T') = 0", "Name LIKE NULL",
           "TRIM(BOTH 'A' FROM Name) = 'x'"}) {
    // CheckMessage answers "ok" when nothing was thrown, so a failure here shows the unexpected
    // message itself.
    EXPECT_EQ(CheckMessage(table, text), "ok") << text;
  }
}

// CheckMessage leaves out the prefix with the error number and the table, so the complete text and
// the separate fields of the exception are checked here once.
TEST(TypeCheckerTest, FilterErrorCarriesTheTableAndTheCode) {
  TFakeTable table;
  try {
    CheckedFilter(table, "Born = '31/01/2003'");
    // Without this line a checker that accepts the text would skip the catch block and the test
    // would pass with nothing checked.
    FAIL() << "expected an error";
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
    EXPECT_EQ(e.ErrorTableName, "T");
    EXPECT_STREQ(e.what(),
                 "Dorv Engine Error # 10051 Filter error for the table 'T' - Date, time, or timestamp expression "
                 "expected, instead found '31/01/2003' in filter expression");
  }
}

// The opening "Invalid column name '" takes 21 characters, which leaves 234 of the 300 letters.
// The closing quote and the rest of the sentence are lost to the cut.
TEST(TypeCheckerTest, LongMessagesAreCutTo255Characters) {
  TFakeTable table;
  const std::string name(300, 'n');
  // The brackets delimit the name in the filter text and are not part of the name in the message.
  const std::string message = CheckMessage(table, "[" + name + "] = 1");
  EXPECT_EQ(message.size(), 255u);
  EXPECT_EQ(message, ("Invalid column name '" + name).substr(0, 255));
}

// The checked root carries the result type of the whole expression, so bare values are used here
// instead of conditions.
TEST(TypeCheckerTest, ResultTypesAndSizes) {
  TFakeTable table;
  struct TTypeCase {
    const char* Expression;
    uint8_t Type;
    uint8_t SubType;
    // For strings this is one more than the number of characters. CHAR(5) gives 6, and Name + Code
    // gives 20 + 10 + 1 = 31 from sizes 21 and 11.
    int32_t Size;
    // In these rows it differs from 0 just for Bcd results. A product takes the larger scale of
    // its operands, so 2 and 3 give 3, and ROUND(Amount TO 1) keeps the 2 of its argument.
    uint8_t Scale;
  };
  // Widening goes step by step: Qty * Qty is already 64 bits wide, so subtracting W makes it a
  // float, while a sign or ABS keeps the type of its operand. Money survives a multiplication from
  // either side and a division by a number, but 2 - Cash is a plain float. Two dates differ by an
  // integer and two timestamps by a float. IF over Code and Name gets the larger size 21, whereas
  // COALESCE gets 11, the size of its first argument.
  const std::vector<TTypeCase> cases = {
      {"Name + Code", ExpType::String, 0, 31, 0},
      {"Name + Notes", ExpType::Blob, ExpSubType::Memo, 21, 0},
      // Integer results widen so that they never wrap: up to 32 bits give 64, 64 bits a float.
      {"Qty + Small", ExpType::LargeInt, 0, 8, 0},
      {"Qty * Qty - W", ExpType::Float, 0, 8, 0},
      {"Qty * Big", ExpType::Float, 0, 8, 0},
      {"-Qty", ExpType::Integer, 0, 4, 0},
      {"ABS(Small)", ExpType::SmallInt, 0, 2, 0},
      {"SUBSTRING(Name FROM POS('m' IN Name) + 1 FOR Big)", ExpType::String, 0, 21, 0},
      {"Qty / 2", ExpType::Float, 0, 8, 0},
      {"Qty + Price", ExpType::Float, 0, 8, 0},
      {"Amount * Qty", ExpType::Bcd, 0, 34, 2},
      {"Amount * CAST(1 AS DECIMAL(5, 3))", ExpType::Bcd, 0, 34, 3},
      {"Amount + Price", ExpType::Float, 0, 8, 0},
      {"Cash * 2", ExpType::Float, ExpSubType::Money, 8, 0},
      {"2 * Cash", ExpType::Float, ExpSubType::Money, 8, 0},
      {"2 - Cash", ExpType::Float, 0, 8, 0},
      {"Cash / 2", ExpType::Float, ExpSubType::Money, 8, 0},
      {"Born + 1", ExpType::Date, 0, 4, 0},
      {"1 + At", ExpType::Time, 0, 4, 0},
      {"Stamp - 1", ExpType::TimeStamp, 0, 8, 0},
      {"Born - Born", ExpType::Integer, 0, 4, 0},
      {"Stamp - At", ExpType::Integer, 0, 4, 0},
      {"Stamp - Stamp", ExpType::Float, 0, 8, 0},
      {"-Amount", ExpType::Bcd, 0, 34, 2},
      {"UPPER(Name)", ExpType::String, 0, 21, 0},
      {"SUBSTRING(Notes FROM 2)", ExpType::Blob, ExpSubType::Memo, 0, 0},
      {"LENGTH(Name)", ExpType::Integer, 0, 4, 0},
      {"IF(Flag THEN Code ELSE Name)", ExpType::String, 0, 21, 0},
      {"IF(Flag THEN NULL ELSE Qty)", ExpType::Integer, 0, 4, 0},
      {"COALESCE(Code, Notes, Name)", ExpType::String, 0, 11, 0},
      {"CAST(Qty AS CHAR(5))", ExpType::String, 0, 6, 0},
      {"CAST(Name AS MONEY)", ExpType::Float, ExpSubType::Money, 8, 0},
      {"CAST(Name AS DECIMAL(10, 3))", ExpType::Bcd, 0, 34, 3},
      {"CAST(Name AS BLOB(10, 2))", ExpType::Blob, 23, 21, 0},
      {"ROUND(Amount TO 1)", ExpType::Bcd, 0, 34, 2},
      {"EXTRACT(WEEK FROM Born)", ExpType::Integer, 0, 4, 0},
      {"TEXTOCCURS('a' IN Notes)", ExpType::Integer, 0, 4, 0},
  };
  for (const TTypeCase& c : cases) {
    // The tree is owned by this variable and is released at the end of each round.
    TNodeTree tree = CheckedFilter(table, c.Expression);
    EXPECT_EQ(tree->DataType, c.Type) << c.Expression;
    EXPECT_EQ(tree->SubType, c.SubType) << c.Expression;
    EXPECT_EQ(tree->ValueSize, c.Size) << c.Expression;
    EXPECT_EQ(tree->Scale, c.Scale) << c.Expression;
  }
}

// With StringsAsColumns set, a quoted text that names a column is read as that column. These cases
// fix where that reading is taken back or not made, since a comparison of two quoted texts would
// otherwise silently compare two columns.
TEST(TypeCheckerTest, QuotedConstantsNamingColumns) {
  TFakeTable table;
  // Both quoted texts name columns: the right one turns back into its constant.
  TNodeTree tree = CheckedFilter(table, "\"A\" = \"B\"");
  // The first 11 characters of the dump reach just far enough to show the operator and that its
  // left operand is a column.
  EXPECT_EQ(DumpNodeTree(tree.get()).substr(0, 11), "bin3\"=\"(col");
  EXPECT_EQ(tree->Left->Kind, tkColumn);
  // The flag keeps the origin of the node visible after it has become a column.
  EXPECT_EQ(tree->Left->WasStringConstant, 1);
  EXPECT_EQ(tree->Right->Kind, tkConstant);
  EXPECT_EQ(tree->Right->DataType, ExpType::String);
  // The constant gets back the quoted text itself, not a value or size belonging to the column.
  EXPECT_EQ(TextOf(*tree->Right), "B");
  // In a function on the right, the first column found there turns back.
  tree = CheckedFilter(table, "\"A\" = UPPER(\"B\")");
  EXPECT_EQ(tree->Right->Args[0]->Kind, tkConstant);
  // The size of UPPER has to follow its argument when that turns back: one character and one more
  // byte, no longer the size of column B.
  EXPECT_EQ(tree->Right->ValueSize, 2);
  // Values that are always values stay constants: the pattern of LIKE and the IN list.
  tree = CheckedFilter(table, "Name LIKE 'A'");
  EXPECT_EQ(tree->Args[1]->Kind, tkConstant);
  tree = CheckedFilter(table, "Name IN ('A', 'B')");
  EXPECT_EQ(tree->Args[1]->Kind, tkConstant);
  tree = CheckedFilter(table, "Name = '*'");
  EXPECT_EQ(tree->Right->Kind, tkConstant);
  // Without the option every quoted text is a constant.
  TExpressionParser parser;
  // Parser and checker are called by hand so that the options can be changed between the two.
  TExpToken* root = parser.Parse("\"A\" = 'x'", pfExtendedPredicates);
  TCheckOptions options = FilterOptions();
  options.StringsAsColumns = false;
  CheckTypes(options, &table, nullptr, root);
  EXPECT_EQ(root->Left->Kind, tkConstant);
  // Parse returned a plain pointer, so the test has to free the tree. The check before it is an
  // EXPECT and not an ASSERT, which would return early and skip this call.
  FreeNodeTree(root);
}

// A quoted text compared with a date or time column takes over the type of that column, whichever
// side it stands on. The conversion is done during checking, so the tree already holds the binary
// value.
TEST(TypeCheckerTest, DateConstantsAreConverted) {
  TFakeTable table;
  TNodeTree tree = CheckedFilter(table, "Born = '2003-01-31'");
  EXPECT_EQ(tree->Right->DataType, ExpType::Date);
  // A date is held as a 32-bit day number, the same one that DayNumberFromCivil computes.
  EXPECT_EQ(Int32Of(*tree->Right), DayNumberFromCivil(2003, 1, 31));
  tree = CheckedFilter(table, "'10:30' < At");
  EXPECT_EQ(tree->Left->DataType, ExpType::Time);
  // Times count milliseconds from midnight: 10 * 3,600,000 + 30 * 60,000 = 37,800,000.
  EXPECT_EQ(Int32Of(*tree->Left), 37'800'000);
  tree = CheckedFilter(table, "Born = ''");
  EXPECT_EQ(tree->Right->DataType, ExpType::Date);
  EXPECT_TRUE(tree->Right->IsNull);
}

// A boolean operand that is not itself a comparison becomes a comparison with TRUE, so later
// stages find a comparison at such leaves. NOT stays outside of the new node, and a comparison
// that was written out is not wrapped a second time.
TEST(TypeCheckerTest, BooleanLeavesAreWrapped) {
  TFakeTable table;
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Flag", "bin3\"=\"(col\"Flag\", bool\"TRUE\")"},
      {"NOT Flag", "un9\"NOT\"(bin3\"=\"(col\"Flag\", bool\"TRUE\"))"},
      {"Flag = FALSE", "bin3\"=\"(col\"Flag\", bool\"FALSE\")"},
  };
  for (const auto& [text, dump] : cases) {
    TNodeTree tree = CheckedFilter(table, text);
    // The whole dump is compared, so an extra or missing wrapper shows up at whatever depth it
    // sits.
    EXPECT_EQ(DumpNodeTree(tree.get()), dump) << text;
  }
  // Functions with a boolean result are wrapped like columns. The new comparison goes between OR
  // and TEXTSEARCH, so two parent links have to change: the comparison points to OR and the
  // function to the comparison. Code that walks upwards would otherwise skip the new node.
  TNodeTree tree = CheckedFilter(table, "Qty = 1 OR TEXTSEARCH('a' IN Notes)");
  EXPECT_EQ(tree->Right->Kind, tkBinary);
  EXPECT_EQ(tree->Right->Left->Operator, fnTextSearch);
  EXPECT_EQ(tree->Right->Parent, tree.get());
  EXPECT_EQ(tree->Right->Left->Parent, tree->Right);
  // Inside IF the condition is not a leaf of the filter's boolean structure.
  tree = CheckedFilter(table, "IF(Flag THEN 1 ELSE 2) = 1");
  // The condition of IF is a function argument, so it remains the bare column Flag.
  EXPECT_EQ(tree->Left->Args[0]->Kind, tkColumn);
}

}  // namespace
}  // namespace dorv::testing
