// The function table: every keyword and every node code reaches one entry, and the codes a
// part word picks stay inside its entry, so parsing, checking and evaluating agree on a node.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/expr/Functions.h"

namespace dorv {
namespace {

TEST(FunctionTableTest, KeywordsAndCodesReachOneEntry) {
  const struct {
    const char* name;
    uint8_t first, last;
    bool aggregate;
  } cases[] = {
      {"UPPER", fnUpper, fnUpper, false},           {"LOWER", fnLower, fnLower, false},
      {"LENGTH", fnLength, fnLength, false},        {"SUBSTRING", fnSubstring, fnSubstring, false},
      {"REPLACE", fnReplace, fnReplace, false},     {"POS", fnPos, fnPos, false},
      {"OCCURS", fnOccurs, fnOccurs, false},        {"TRIM", fnTrimLeading, fnTrimBoth, false},
      {"CAST", fnCast, fnCast, false},              {"EXTRACT", fnExtractYear, fnExtractSecond, false},
      {"ABS", fnAbs, fnAbs, false},                 {"ROUND", fnRound, fnRound, false},
      {"IF", fnIf, fnIf, false},                    {"IFNULL", fnIfNull, fnIfNull, false},
      {"COALESCE", fnCoalesce, fnCoalesce, false},  {"TEXTSEARCH", fnTextSearch, fnTextSearch, false},
      {"TEXTOCCURS", fnTextOccurs, fnTextOccurs, false},
      {"LASTAUTOINC", fnLastAutoInc, fnLastAutoInc, false},
      {"IDENT_CURRENT", fnIdentCurrent, fnIdentCurrent, false},
      {"SUM", agSum, agSum, true},                  {"RUNSUM", agRunSum, agRunSum, true},
      {"COUNT", agCount, agCount, true},            {"MIN", agMin, agMin, true},
      {"MAX", agMax, agMax, true},                  {"AVG", agAvg, agAvg, true},
  };
  std::set<int> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TFunctionDef* f = FindFunction(c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Aggregate, c.aggregate);
    EXPECT_GE(f->Code, c.first);
    EXPECT_LE(f->Code, c.last);
    for (int code = c.first; code <= c.last; ++code) {
      EXPECT_EQ(FunctionOfCode(uint8_t(code)), f) << code;
      covered.insert(code);
    }
    for (const TFunctionPart& p : f->Parts) {
      EXPECT_EQ(FunctionOfCode(p.Code), f) << p.Word;
    }
    EXPECT_LE(f->MinArgs, f->MaxArgs);
    EXPECT_NE(f->TypeRule, nullptr);
    EXPECT_NE(f->Evaluate, nullptr);
  }
  // Operator and predicate codes share the byte and are no function's.
  for (int code = 0; code < 256; ++code) {
    if (!covered.count(code)) {
      EXPECT_EQ(FunctionOfCode(uint8_t(code)), nullptr) << code;
    }
  }
  EXPECT_EQ(FindFunction("upper"), nullptr);  // the parser looks up capitals
  EXPECT_EQ(FindFunction("LIKE"), nullptr);
}

}  // namespace
}  // namespace dorv
