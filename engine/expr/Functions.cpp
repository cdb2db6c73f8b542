/*
 * Defines the built-in functions of the expression language as one compile-time table whose
 * entries join a syntax, a type rule and an evaluator. The type rule (Check...) works on the
 * function node first: it refuses wrong arguments and sets the node's result type. The evaluator
 * (Eval...) relies on those checks and computes the value for one record, fetching arguments
 * through a TFunctionCall and returning a pooled node. Functions are looked up by name with
 * FindFunction, or by the code in the node's Operator with FunctionOfCode. Evaluators that build
 * text share the evaluator's one scratch string, so they fetch their arguments before filling it.
 */
#include "engine/expr/Functions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "engine/base/Collation.h"
#include "engine/base/TextFormats.h"
#include "engine/expr/Evaluator.h"
#include "engine/expr/TypeChecker.h"
#include "engine/expr/ValueConversion.h"

namespace dorv {

// What an evaluator of the table sees of the evaluation in progress: the node, its arguments'
// values and the evaluator's scratch space. Values come from the evaluator's pool and go back
// when their holder ends.
class TFunctionCall {
 public:
  using TValue = TExpressionEvaluator::TValue;

  TFunctionCall(TExpressionEvaluator& evaluator, const TExpToken& node, const uint8_t* record)
      : e_(evaluator), node_(node), record_(record) {}

  uint8_t Code() const { return node_.Operator; }
  size_t ArgCount() const { return node_.Args.size(); }
  // Evaluates argument i anew on each call and not before, so an evaluator that never asks for an
  // argument never computes it; EvalChoice and EvalCoalesce depend on this. The index must be
  // below ArgCount().
  TValue Arg(size_t i) { return e_.Hold(e_.Evaluate(*node_.Args[i], record_)); }
  // The result node, typed as the function node and not NULL.
  TValue Result() {
    // The node starts as not NULL, so an evaluator that wants NULL has to say so, usually by
    // returning through Null().
    TValue out = e_.Hold(e_.NewValue(node_));
    out->IsNull = 0;
    return out;
  }
  // Gives up ownership of the result: out is empty afterwards, so callers return at once with the
  // pointer they get.
  TExpToken* Null(TValue& out) {
    SetNullValue(*out);
    return out.release();
  }
  // Text results are NULL when empty.
  TExpToken* Text(TValue& out, std::string_view text) {
    // This is why SUBSTRING past the end, or TRIM of a text made up of the trimmed character
    // alone, gives NULL and not an empty string.
    if (text.empty()) return Null(out);
    PutText(*out, text);
    return out.release();
  }
  // One string for the whole evaluator. A nested call such as REPLACE inside SUBSTRING uses it
  // too, so fill it after the last Arg() and put it into the result before anything else is
  // evaluated.
  std::string& Scratch() { return e_.scratch_; }
  uint16_t LanguageId() const { return e_.languageId_; }
  uint16_t SortId() const { return e_.sortId_; }
  void CheckBuiltText(size_t length, const char* what) const { e_.CheckBuiltText(length, what); }
  TExpToken* TextSearch() { return e_.EvalTextSearch(node_, record_); }

 private:
  TExpressionEvaluator& e_;
  const TExpToken& node_;
  const uint8_t* record_;
};

namespace {

using TValue = TFunctionCall::TValue;

// Argument masks in the table hold one bit per argument, bit 0 for Args[0]: 0b110 marks the second
// and third. COALESCE has no upper limit on arguments, so it sets all the bits.
constexpr uint32_t kAllArgs = ~uint32_t{0};

// Gives the function node the argument's complete type. Size and scale go along with the type
// codes because Result() creates the value from this node.
void CopyType(TExpToken& n, const TExpToken& a) {
  n.DataType = a.DataType;
  n.SubType = a.SubType;
  n.ValueSize = a.ValueSize;
  n.Scale = a.Scale;
}

// Turns an evaluator written against TFunctionCall into a plain function with the signature the
// table stores. F is a template argument, so each evaluator gets its own function and no state has
// to be passed along.
template <TExpToken* (*F)(TFunctionCall&)>
TExpToken* Evaluator(TExpressionEvaluator& e, const TExpToken& node, const uint8_t* record) {
  TFunctionCall call(e, node, record);
  return F(call);
}

// ---- UPPER(s), LOWER(s) --------------------------------------------------------------------

void CheckCase(TFunctionCheck& c, TExpToken& n) {
  // UPPER and LOWER share this rule, so the name in the message is looked up from the node's code.
  if (!IsText(*n.Args[0])) {
    c.Fail("Type mismatch between " + std::string(FunctionOfCode(n.Operator)->Name) +
           " function and function argument" + c.In());
  }
  CopyType(n, *n.Args[0]);
}

// Puts the text into the result first and then changes case inside the result's own buffer, which
// leaves the argument's value as it was. The length stays the same, so the argument's type also
// fits the result.
TExpToken* EvalCase(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  if (a->IsNull) return call.Null(out);
  const std::string_view text = TextOf(*a);
  PutText(*out, text);
  char* p = reinterpret_cast<char*>(out->Value.get());
  if (call.Code() == fnUpper) {
    ToUpperByLanguage(call.LanguageId(), call.SortId(), p, text.size());
  } else {
    ToLowerByLanguage(call.LanguageId(), call.SortId(), p, text.size());
  }
  return out.release();
}

// ---- LENGTH(s) -----------------------------------------------------------------------------

void CheckLength(TFunctionCheck& c, TExpToken& n) {
  if (!IsText(*n.Args[0])) c.Fail("Type mismatch between LENGTH function and function argument" + c.In());
  SetFixedType(n, ExpType::Integer);
}

TExpToken* EvalLength(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  if (a->IsNull) return call.Null(out);
  // Counts the bytes of the stored text.
  PutInt32(*out, static_cast<int32_t>(TextOf(*a).size()));
  return out.release();
}

// ---- SUBSTRING(s FROM start [FOR count]) ---------------------------------------------------

void CheckSubstring(TFunctionCheck& c, TExpToken& n) {
  const auto& args = n.Args;
  if (!IsText(*args[0])) c.Fail("Expression argument of SUBSTRING function must be a string or memo" + c.In());
  // Any integer: arithmetic on 32-bit integers gives 64-bit ones (POS(...) + 1, say).
  if (!IsIntegerType(args[1]->DataType)) {
    c.Fail("FROM argument of SUBSTRING function must be an integer value" + c.In());
  }
  if (args.size() > 2 && !IsIntegerType(args[2]->DataType)) {
    c.Fail("FOR argument of SUBSTRING function must be an integer value" + c.In());
  }
  // A part of a text is never longer than the text, so the source's type has room for any result.
  CopyType(n, *args[0]);
}

// Takes count characters from a position that starts at 1: 'ABCDE' FROM 2 FOR 3 gives p = 2, n = 3
// and substr(1, 3), which is 'BCD'. Without FOR, n is what remains from p to the end, here 5 - 2 +
// 1 = 4.
TExpToken* EvalSubstring(TFunctionCall& call) {
  TValue out = call.Result();
  TValue s = call.Arg(0);
  TValue from = call.Arg(1);
  if (s->IsNull || from->IsNull) return call.Null(out);
  const std::string_view text = TextOf(*s);
  // A start below 1 moves to 1 and does not shorten the count: FROM -1 FOR 3 gives the first three
  // characters.
  const int64_t p = std::max<int64_t>(IntegerOf(*from), 1);
  int64_t n = static_cast<int64_t>(text.size()) - p + 1;
  if (call.ArgCount() > 2) {
    TValue count = call.Arg(2);
    if (count->IsNull) return call.Null(out);
    n = IntegerOf(*count);
  }
  // A negative count must become 0 before the cast to size_t below, where it would turn into a
  // huge length and return the whole rest of the text.
  n = std::max<int64_t>(n, 0);
  // Has to come before substr, which throws when its start lies beyond the end of the text.
  if (p > static_cast<int64_t>(text.size())) return call.Null(out);
  std::string& scratch = call.Scratch();
  scratch.assign(text.substr(static_cast<size_t>(p - 1), static_cast<size_t>(n)));
  return call.Text(out, scratch);
}

// ---- REPLACE(find WITH replacement IN s) ---------------------------------------------------

void CheckReplace(TFunctionCheck& c, TExpToken& n) {
  // Arguments stand in the order they are written: search text, replacement, then the text to
  // change. The result's type therefore comes from args[2].
  const auto& args = n.Args;
  if (!IsText(*args[2])) c.Fail("IN argument of REPLACE function must be a string or memo" + c.In());
  if (args[0]->DataType != ExpType::String) {
    c.Fail("Type mismatch between REPLACE function and search string argument" + c.In());
  }
  if (args[1]->DataType != ExpType::String) {
    c.Fail("Type mismatch between REPLACE function and replacement string argument" + c.In());
  }
  CopyType(n, *args[2]);
}

// Replaces matches from left to right and goes on searching after each match, so inserted text is
// not searched again. A NULL source gives NULL, but a NULL search text or replacement counts as
// empty; a NULL replacement thus deletes the matches.
TExpToken* EvalReplace(TFunctionCall& call) {
  TValue out = call.Result();
  TValue f = call.Arg(0);
  TValue r = call.Arg(1);
  TValue s = call.Arg(2);
  if (s->IsNull) return call.Null(out);
  const std::string_view find = f->IsNull ? std::string_view() : TextOf(*f);
  const std::string_view with = r->IsNull ? std::string_view() : TextOf(*r);
  const std::string_view text = TextOf(*s);
  // An empty search text must not reach the loops below: it matches at every position with length
  // 0, so at would never move on.
  if (find.empty() || find == with) return call.Text(out, text);
  // Only a longer replacement can make the text grow. The matches are counted first so that the
  // final length is checked before any text is built: replacing ',' with '--' in 'a,b,c' gives 5 +
  // 2 * (2 - 1) = 7.
  if (with.size() > find.size()) {
    size_t hits = 0;
    for (size_t at = 0, hit; (hit = text.find(find, at)) != std::string_view::npos; at = hit + find.size()) ++hits;
    call.CheckBuiltText(text.size() + hits * (with.size() - find.size()), "REPLACE function");
  }
  std::string& scratch = call.Scratch();
  scratch.clear();
  size_t at = 0;
  for (size_t hit; (hit = text.find(find, at)) != std::string_view::npos; at = hit + find.size()) {
    scratch.append(text.substr(at, hit - at));
    scratch.append(with);
  }
  // Adds what follows the last match, which is the whole text when nothing matched.
  scratch.append(text.substr(at));
  return call.Text(out, scratch);
}

// ---- POS(find IN s), OCCURS(find IN s) -----------------------------------------------------

void CheckFind(TFunctionCheck& c, TExpToken& n) {
  const std::string name(FunctionOfCode(n.Operator)->Name);
  if (!IsText(*n.Args[1])) c.Fail("Type mismatch between " + name + " function and IN argument" + c.In());
  // The search text must be of type String itself, while the text searched passes the wider IsText
  // test.
  if (n.Args[0]->DataType != ExpType::String) {
    c.Fail("Type mismatch between " + name + " function and search string argument" + c.In());
  }
  SetFixedType(n, ExpType::Integer);
}

// Unlike most functions here it gives 0, not NULL, when either argument is NULL. For 'na' IN
// 'banana' the matches are at offsets 2 and 4, so POS gives 3 and OCCURS gives 2.
TExpToken* EvalFind(TFunctionCall& call) {
  TValue out = call.Result();
  TValue f = call.Arg(0);
  TValue s = call.Arg(1);
  const std::string_view find = f->IsNull ? std::string_view() : TextOf(*f);
  int32_t v = 0;
  // The test for an empty search text also keeps the OCCURS loop finite, since an empty match
  // would not advance at.
  if (!s->IsNull && !find.empty()) {
    const std::string_view text = TextOf(*s);
    if (call.Code() == fnPos) {
      const size_t hit = text.find(find);
      v = hit == std::string_view::npos ? 0 : static_cast<int32_t>(hit + 1);
    } else {
      // The search resumes behind each match, so overlapping matches are not counted: 'aa' occurs
      // once in 'aaa'.
      for (size_t at = 0, hit; (hit = text.find(find, at)) != std::string_view::npos; at = hit + find.size()) ++v;
    }
  }
  PutInt32(*out, v);
  return out.release();
}

// ---- TRIM(LEADING | TRAILING | BOTH c FROM s) ----------------------------------------------

void CheckTrim(TFunctionCheck& c, TExpToken& n) {
  const TExpToken& ch = *n.Args[0];
  if (!IsText(*n.Args[1])) c.Fail("FROM argument of TRIM function must be a string or memo" + c.In());
  // The order of the tests matters: the text is read only once the node is known to be a string
  // constant that is not NULL.
  if (!IsStringConstant(ch) || ch.IsNull || TextOf(ch).size() != 1) {
    c.Fail("Trim character argument of TRIM function must be a single character constant" + c.In());
  }
  CopyType(n, *n.Args[1]);
}

TExpToken* EvalTrim(TFunctionCall& call) {
  TValue out = call.Result();
  TValue c = call.Arg(0);
  TValue s = call.Arg(1);
  if (s->IsNull) return call.Null(out);
  std::string_view text = TextOf(*s);
  const std::string_view cs = TextOf(*c);
  if (!cs.empty()) {
    const char ch = cs[0];
    // Each side is skipped only for the code that names the opposite side, so fnTrimBoth passes
    // both tests and trims at both ends.
    if (call.Code() != fnTrimTrailing) {
      while (!text.empty() && text.front() == ch) text.remove_prefix(1);
    }
    if (call.Code() != fnTrimLeading) {
      while (!text.empty() && text.back() == ch) text.remove_suffix(1);
    }
  }
  std::string& scratch = call.Scratch();
  scratch.assign(text);
  return call.Text(out, scratch);
}

// ---- EXTRACT(part FROM x) ------------------------------------------------------------------

void CheckExtract(TFunctionCheck& c, TExpToken& n) {
  TExpToken& a = *n.Args[0];
  if (IsStringConstant(a) && !a.IsNull) {
    // Tries the constant as a date, then a time, then a timestamp, and stops at the first that
    // converts. Conversion retypes the argument node itself, so the type test below sees the new
    // type.
    if (!c.TryConvertDateConstant(a, ExpType::Date) && !c.TryConvertDateConstant(a, ExpType::Time) &&
        !c.TryConvertDateConstant(a, ExpType::TimeStamp)) {
      c.Fail("FROM argument of EXTRACT function must be a date, time, or timestamp" + c.In());
    }
  }
  if (!IsDateTimeType(a.DataType)) c.Fail("FROM argument of EXTRACT function must be a date, time, or timestamp" + c.In());
  SetFixedType(n, ExpType::Integer);
}

TExpToken* EvalExtract(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  if (a->IsNull) return call.Null(out);
  // Defaults for the half a value lacks: a Time takes its calendar parts from kTimeOnlyDay, and a
  // Date has hour, minute and second 0.
  int32_t day = kTimeOnlyDay;
  int32_t ms = 0;
  if (a->DataType == ExpType::Date) day = Int32Of(*a);
  if (a->DataType == ExpType::Time) ms = Int32Of(*a);
  if (a->DataType == ExpType::TimeStamp) {
    day = TimestampDay(FloatOf(*a));
    ms = TimestampTime(FloatOf(*a));
  }
  int32_t v = 0;
  switch (call.Code()) {
    case fnExtractYear: v = CivilFromDayNumber(day).Year; break;
    case fnExtractMonth: v = CivilFromDayNumber(day).Month; break;
    case fnExtractDay: v = CivilFromDayNumber(day).Day; break;
    case fnExtractWeek: v = IsoWeekNumber(day); break;
    case fnExtractDayOfWeek: v = IsoDayOfWeek(day); break;
    case fnExtractDayOfYear: v = DayOfYear(day); break;
    // ms counts from midnight. For 45,296,000 the parts are 45296000 / 3600000 = 12 hours, 754 %
    // 60 = 34 minutes and 45296 % 60 = 56 seconds.
    case fnExtractHour: v = ms / 3'600'000; break;
    case fnExtractMinute: v = ms / 60'000 % 60; break;
    // Seconds: the table sends only the EXTRACT codes here, and the others are handled above.
    default: v = ms / 1000 % 60; break;
  }
  PutInt32(*out, v);
  return out.release();
}

// ---- ABS(x) --------------------------------------------------------------------------------

void CheckAbs(TFunctionCheck& c, TExpToken& n) {
  if (!IsNumericType(n.Args[0]->DataType)) {
    c.Fail("Expression argument of ABS function must be an integer, floating-point, or BCD type" + c.In());
  }
  CopyType(n, *n.Args[0]);
}

TExpToken* EvalAbs(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  if (a->IsNull) return call.Null(out);
  switch (a->DataType) {
    case ExpType::Float: PutFloat(*out, std::fabs(FloatOf(*a))); break;
    case ExpType::Bcd: {
      const int64_t v = DecodeBcd(a->Value.get());
      // Negates in 128 bits because the smallest 64-bit value has no positive counterpart in 64
      // bits; Clamp64 then brings the result back into range.
      PutBcd(*out, v < 0 ? Clamp64(-static_cast<__int128>(v)) : v);
      break;
    }
    default: {
      const int64_t v = IntegerOf(*a);
      // For a 32-bit integer this is -2147483648, whose absolute value is one more than the type
      // can hold. For 64 bits the test also keeps -v from overflowing.
      if (v == SmallestOf(a->DataType)) return call.Null(out);  // no absolute value in the type
      PutInteger(*out, v < 0 ? -v : v);
      break;
    }
  }
  return out.release();
}

// ---- ROUND(x [TO places]) ------------------------------------------------------------------

void CheckRound(TFunctionCheck& c, TExpToken& n) {
  const auto& args = n.Args;
  if (args[0]->DataType != ExpType::Float && args[0]->DataType != ExpType::Bcd) {
    c.Fail("Expression argument of ROUND function must be a floating-point or BCD type" + c.In());
  }
  if (args.size() > 1) {
    // Requiring a constant lets the range be checked once, here; EvalRound uses the number without
    // testing it again.
    if (!IsInt32Constant(*args[1])) c.Fail("Decimal places argument of ROUND function must be an integer constant" + c.In());
    const int64_t d = IntegerOf(*args[1]);
    if (d < 0 || d > 32) {
      c.Fail("Decimal places argument of ROUND function must be an integer constant between 0 and 32" + c.In());
    }
  }
  CopyType(n, *args[0]);
}

TExpToken* EvalRound(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  if (a->IsNull) return call.Null(out);
  int64_t places = 0;
  if (call.ArgCount() > 1) {
    TValue d = call.Arg(1);
    places = IntegerOf(*d);
  }
  if (a->DataType == ExpType::Bcd) {
    // The decoded integer carries four decimals, so unit is the weight of the last digit kept.
    // With two places unit is 100, and 1.2367, held as 12367, becomes 124 * 100 = 12400, that is
    // 1.24. From four places on unit is 1 and nothing is rounded off.
    const int64_t unit = static_cast<int64_t>(std::pow(10, 4 - std::clamp<int64_t>(places, 0, 4)));
    PutBcd(*out, Clamp64(DivRound(DecodeBcd(a->Value.get()), unit) * unit));
  } else {
    const double x = FloatOf(*a);
    // Negative zero also compares equal to 0, so it comes out as plain zero.
    if (x == 0) {
      PutFloat(*out, 0);
    } else {
      const double f = std::pow(10.0, static_cast<double>(places));
      // Moves the wanted digits before the decimal point; adding half a unit away from zero and
      // truncating then rounds halves outwards. With 0 places, -2.5 becomes -3.0 and so -3.
      const double scaled = x * f;
      // Beyond 2^53 a double has no fraction left to round.
      PutFloat(*out, std::fabs(scaled) >= 9007199254740992.0 ? x : std::trunc(scaled + (x < 0 ? -0.5 : 0.5)) / f);
    }
  }
  return out.release();
}

// ---- IF(condition THEN a ELSE b), IFNULL(x THEN a ELSE b), COALESCE(a {, b}) ---------------

void CheckIf(TFunctionCheck& c, TExpToken& n) {
  if (n.Args[0]->DataType != ExpType::Boolean) {
    c.Fail("First expression argument of IF function must be a boolean type" + c.In());
  }
  // The 1 leaves out the condition, so only the two branches take part in choosing the result
  // type. COALESCE passes 0 because its first argument is already a possible result.
  c.CheckResultArguments(n, 1, "IF");
}

void CheckIfNull(TFunctionCheck& c, TExpToken& n) { c.CheckResultArguments(n, 1, "IFNULL"); }

void CheckCoalesce(TFunctionCheck& c, TExpToken& n) { c.CheckResultArguments(n, 0, "COALESCE"); }

// Serves IF and IFNULL, which differ only in the test on the first argument. Only the chosen
// branch is evaluated, so the other one costs nothing.
TExpToken* EvalChoice(TFunctionCall& call) {
  TValue out = call.Result();
  bool first;
  {
    // The inner block ends the test value's life, so it is back in the pool before the branch is
    // evaluated.
    TValue x = call.Arg(0);
    first = call.Code() == fnIf ? BooleanOf(*x) : x->IsNull != 0;
  }
  TValue v = call.Arg(first ? 1 : 2);
  // The branch may have another type than the one settled for the node, so its value is converted
  // and not handed on as it is.
  ConvertValue(*v, *out);
  return out.release();
}

// Stops at the first argument that is not NULL; those after it are not evaluated. The result is
// NULL when none is found.
TExpToken* EvalCoalesce(TFunctionCall& call) {
  TValue out = call.Result();
  for (size_t i = 0; i < call.ArgCount(); ++i) {
    TValue v = call.Arg(i);
    if (!v->IsNull) {
      ConvertValue(*v, *out);
      return out.release();
    }
  }
  return call.Null(out);
}

// ---- CAST(x AS type) -----------------------------------------------------------------------

void CheckCast(TFunctionCheck& c, TExpToken& n) { c.CheckCast(n); }

TExpToken* EvalCast(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  // There is no NULL test here: a NULL argument goes to ConvertValue like any other value.
  ConvertValue(*a, *out);
  return out.release();
}

// ---- TEXTSEARCH(search IN column), TEXTOCCURS(search IN column) ----------------------------

void CheckTextSearch(TFunctionCheck& c, TExpToken& n) {
  const std::string name(FunctionOfCode(n.Operator)->Name);
  const TExpToken& s = *n.Args[0];
  if (!IsText(s)) c.Fail("Type mismatch between " + name + " function and search text function argument" + c.In());
  if (s.Kind != tkConstant) c.Fail(name + " search text function argument must be a string constant" + c.In());
  const TExpToken& col = *n.Args[1];
  // The column has to be named directly, since the search works on the column node and not on a
  // computed text.
  if (col.Kind != tkColumn) c.Fail(name + " function column argument must be a valid column name" + c.In());
  if (!IsText(col)) c.Fail("Type mismatch between " + name + " function and column function argument" + c.In());
  SetFixedType(n, n.Operator == fnTextSearch ? ExpType::Boolean : ExpType::Integer);
}

// Hands over the whole node, with its constant, column and code, instead of argument values; the
// code still tells TEXTSEARCH from TEXTOCCURS.
TExpToken* EvalTextSearch(TFunctionCall& call) { return call.TextSearch(); }

// ---- LASTAUTOINC(table), IDENT_CURRENT(table) ----------------------------------------------

void CheckTableName(TFunctionCheck& c, TExpToken& n) {
  const std::string name(FunctionOfCode(n.Operator)->Name);
  if (n.Args[0]->DataType != ExpType::String) {
    c.Fail("Type mismatch between " + name + " function and table name function argument" + c.In());
  }
  if (n.Args[0]->Kind != tkConstant) c.Fail(name + " table name function argument must be a string constant" + c.In());
  SetFixedType(n, ExpType::Integer);
}

// Does not evaluate the table name; the result is 0, not NULL.
TExpToken* EvalLastAutoInc(TFunctionCall& call) {
  TValue out = call.Result();
  PutInt32(*out, 0);  // the last auto-increment value is an SQL feature
  return out.release();
}

// ---- Aggregates (SQL only): the argument's value for this record ---------------------------

void CheckCount(TFunctionCheck&, TExpToken& n) { SetFixedType(n, ExpType::Integer); }
void CheckAverage(TFunctionCheck&, TExpToken& n) { SetFixedType(n, ExpType::Float); }
// SUM, RUNSUM, MIN and MAX keep the type of their argument, unlike AVG, which is Float whatever it
// averages.
void CheckAggregate(TFunctionCheck&, TExpToken& n) { CopyType(n, *n.Args[0]); }

// A record adds 1 or 0 and never NULL, so records where the argument is NULL do not count.
TExpToken* EvalCount(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  PutInt32(*out, a->IsNull ? 0 : 1);
  return out.release();
}

TExpToken* EvalAggregate(TFunctionCall& call) {
  TValue out = call.Result();
  TValue a = call.Arg(0);
  // The conversion matters for AVG, where an integer argument has to become a Float.
  ConvertValue(*a, *out);
  return out.release();
}

// ---- Syntax --------------------------------------------------------------------------------

using K = TSyntaxStepKind;

constexpr TSyntaxStep kOneSum[] = {{K::kSum}};
constexpr TSyntaxStep kOnePrimary[] = {{K::kPrimary}};
// Steps run from left to right, and each operand becomes the next entry of Args, while keywords
// add none. The type rules and evaluators index Args by this order, so changing a syntax means
// changing them too. Without FOR there are two arguments, hence the size tests in CheckSubstring
// and EvalSubstring.
constexpr TSyntaxStep kSubstringSyntax[] = {
    {K::kSum}, {K::kKeyword, "FROM", "first"}, {K::kSum}, {K::kOptionalSum, "FOR"}};
constexpr TSyntaxStep kReplaceSyntax[] = {
    {K::kSum}, {K::kKeyword, "WITH", "first"}, {K::kSum}, {K::kKeyword, "IN", "second"}, {K::kSum}};
constexpr TSyntaxStep kFindSyntax[] = {{K::kSum}, {K::kKeyword, "IN", "first"}, {K::kSum}};
// The part word selects the function code and is not an argument, so Args[0] is the trim character
// and Args[1] the text.
constexpr TSyntaxStep kTrimSyntax[] = {
    {K::kPart}, {K::kPrimary}, {K::kKeyword, "FROM", "second"}, {K::kSum}};
constexpr TSyntaxStep kCastSyntax[] = {{K::kSum}, {K::kKeyword, "AS", "first"}, {K::kDataType}};
constexpr TSyntaxStep kExtractSyntax[] = {{K::kPart}, {K::kKeyword, "FROM", "second"}, {K::kSum}};
constexpr TSyntaxStep kRoundSyntax[] = {{K::kSum}, {K::kOptionalPrimary, "TO"}};
// The condition is a full expression, so it may contain comparisons, while the branches are sums.
// A comma may replace THEN and ELSE: IF(a > 1, b, c) reads like IF(a > 1 THEN b ELSE c).
constexpr TSyntaxStep kChoiceSyntax[] = {{K::kExpression},
                                         {K::kKeywordOrComma, "THEN", "first"},
                                         {K::kSum},
                                         {K::kKeywordOrComma, "ELSE", "second"},
                                         {K::kSum}};
constexpr TSyntaxStep kCoalesceSyntax[] = {{K::kSum}, {K::kMoreSums}};
constexpr TSyntaxStep kTextSearchSyntax[] = {{K::kSum}, {K::kKeyword, "IN", "first"}, {K::kPrimary}};

// Each code listed here must lie between FirstCode and LastCode of the function's table entry;
// otherwise FunctionOfCode would not lead back to that entry. The same holds for the EXTRACT
// parts.
constexpr TFunctionPart kTrimParts[] = {
    {"LEADING", fnTrimLeading}, {"TRAILING", fnTrimTrailing}, {"BOTH", fnTrimBoth}};
constexpr TFunctionPart kExtractParts[] = {
    {"YEAR", fnExtractYear},           {"MONTH", fnExtractMonth},
    {"WEEK", fnExtractWeek},           {"DAY", fnExtractDay},
    {"DAYOFWEEK", fnExtractDayOfWeek}, {"DAYOFYEAR", fnExtractDayOfYear},
    {"HOUR", fnExtractHour},           {"MINUTE", fnExtractMinute},
    {"SECOND", fnExtractSecond},
};

// ---- The table -----------------------------------------------------------------------------

// Name, code, codes, arity, aggregate, wraps boolean, syntax, closing, parts, value arguments,
// column arguments, type rule, evaluator.
constexpr TFunctionDef kFunctions[] = {
    {"UPPER", fnUpper, fnUpper, fnUpper, 1, 1, false, false, kOneSum, TClosing::kArgument, {}, 0, 0,
     CheckCase, Evaluator<EvalCase>},
    {"LOWER", fnLower, fnLower, fnLower, 1, 1, false, false, kOneSum, TClosing::kArgument, {}, 0, 0,
     CheckCase, Evaluator<EvalCase>},
    {"LENGTH", fnLength, fnLength, fnLength, 1, 1, false, false, kOneSum, TClosing::kArgument, {}, 0, 0,
     CheckLength, Evaluator<EvalLength>},
    {"SUBSTRING", fnSubstring, fnSubstring, fnSubstring, 2, 3, false, false, kSubstringSyntax,
     TClosing::kArguments, {}, 0b110, 0, CheckSubstring, Evaluator<EvalSubstring>},
    {"REPLACE", fnReplace, fnReplace, fnReplace, 3, 3, false, false, kReplaceSyntax, TClosing::kArguments,
     {}, 0b011, 0, CheckReplace, Evaluator<EvalReplace>},
    {"POS", fnPos, fnPos, fnPos, 2, 2, false, false, kFindSyntax, TClosing::kArguments, {}, 0b001, 0,
     CheckFind, Evaluator<EvalFind>},
    {"OCCURS", fnOccurs, fnOccurs, fnOccurs, 2, 2, false, false, kFindSyntax, TClosing::kArguments, {},
     0b001, 0, CheckFind, Evaluator<EvalFind>},
    {"TRIM", fnTrimBoth, fnTrimLeading, fnTrimBoth, 2, 2, false, false, kTrimSyntax, TClosing::kArguments,
     kTrimParts, 0b001, 0, CheckTrim, Evaluator<EvalTrim>},
    {"CAST", fnCast, fnCast, fnCast, 1, 3, false, true, kCastSyntax, TClosing::kArguments, {}, 0b110, 0,
     CheckCast, Evaluator<EvalCast>},
    {"EXTRACT", fnExtractYear, fnExtractYear, fnExtractSecond, 1, 1, false, false, kExtractSyntax,
     TClosing::kArguments, kExtractParts, 0, 0, CheckExtract, Evaluator<EvalExtract>},
    {"ABS", fnAbs, fnAbs, fnAbs, 1, 1, false, false, kOneSum, TClosing::kArgument, {}, 0, 0, CheckAbs,
     Evaluator<EvalAbs>},
    {"ROUND", fnRound, fnRound, fnRound, 1, 2, false, false, kRoundSyntax, TClosing::kArguments, {}, 0b10,
     0, CheckRound, Evaluator<EvalRound>},
    {"IF", fnIf, fnIf, fnIf, 3, 3, false, true, kChoiceSyntax, TClosing::kArguments, {}, 0, 0b110, CheckIf,
     Evaluator<EvalChoice>},
    {"IFNULL", fnIfNull, fnIfNull, fnIfNull, 3, 3, false, true, kChoiceSyntax, TClosing::kArguments, {}, 0,
     0b110, CheckIfNull, Evaluator<EvalChoice>},
    {"COALESCE", fnCoalesce, fnCoalesce, fnCoalesce, 1, kAnyArgCount, false, true, kCoalesceSyntax,
     TClosing::kCoalesce, {}, kAllArgs, 0, CheckCoalesce, Evaluator<EvalCoalesce>},
    {"TEXTSEARCH", fnTextSearch, fnTextSearch, fnTextSearch, 2, 2, false, true, kTextSearchSyntax,
     TClosing::kArgument, {}, 0b01, 0, CheckTextSearch, Evaluator<EvalTextSearch>},
    {"TEXTOCCURS", fnTextOccurs, fnTextOccurs, fnTextOccurs, 2, 2, false, false, kTextSearchSyntax,
     TClosing::kArgument, {}, 0b01, 0, CheckTextSearch, Evaluator<EvalTextSearch>},
    {"LASTAUTOINC", fnLastAutoInc, fnLastAutoInc, fnLastAutoInc, 1, 1, false, false, kOnePrimary,
     TClosing::kArgument, {}, 0b1, 0, CheckTableName, Evaluator<EvalLastAutoInc>},
    {"IDENT_CURRENT", fnIdentCurrent, fnIdentCurrent, fnIdentCurrent, 1, 1, false, false, kOnePrimary,
     TClosing::kArgument, {}, 0b1, 0, CheckTableName, Evaluator<EvalLastAutoInc>},
    {"SUM", agSum, agSum, agSum, 1, 1, true, false, kOneSum, TClosing::kArgument, {}, 0, 0, CheckAggregate,
     Evaluator<EvalAggregate>},
    {"RUNSUM", agRunSum, agRunSum, agRunSum, 1, 1, true, false, kOneSum, TClosing::kArgument, {}, 0, 0,
     CheckAggregate, Evaluator<EvalAggregate>},
    {"COUNT", agCount, agCount, agCount, 1, 1, true, false, kOneSum, TClosing::kArgument, {}, 0, 0,
     CheckCount, Evaluator<EvalCount>},
    {"MIN", agMin, agMin, agMin, 1, 1, true, false, kOneSum, TClosing::kArgument, {}, 0, 0, CheckAggregate,
     Evaluator<EvalAggregate>},
    {"MAX", agMax, agMax, agMax, 1, 1, true, false, kOneSum, TClosing::kArgument, {}, 0, 0, CheckAggregate,
     Evaluator<EvalAggregate>},
    {"AVG", agAvg, agAvg, agAvg, 1, 1, true, false, kOneSum, TClosing::kArgument, {}, 0, 0, CheckAverage,
     Evaluator<EvalAggregate>},
};

// Code -> entry, so that evaluation finds a function with one load.
constexpr std::array<const TFunctionDef*, 256> MakeCodeIndex() {
  // Starts with null pointers, so a code that belongs to no function gives nullptr.
  std::array<const TFunctionDef*, 256> index{};
  for (const TFunctionDef& f : kFunctions) {
    // Fills the entry's whole code range, so all the TRIM codes lead to one entry, as do those of
    // EXTRACT. The ranges must not overlap, or the later entry would win. The counter is an int so
    // that a range ending at 255 could not wrap round and loop for ever.
    for (int c = f.FirstCode; c <= f.LastCode; ++c) index[size_t(c)] = &f;
  }
  return index;
}

// Built at compile time, so it is ready even for code that runs during static initialisation.
constexpr std::array<const TFunctionDef*, 256> kByCode = MakeCodeIndex();

}  // namespace

// Compares names exactly, so the caller must pass the name in capitals. An unknown name gives
// nullptr.
const TFunctionDef* FindFunction(std::string_view upperName) {
  for (const TFunctionDef& f : kFunctions) {
    if (f.Name == upperName) return &f;
  }
  return nullptr;
}

// Any uint8_t is a valid index into the 256 entries, so no range test is needed, but the answer
// may be nullptr. The type rules above use it without a test because their node's code comes from
// the table.
const TFunctionDef* FunctionOfCode(uint8_t code) { return kByCode[code]; }

}  // namespace dorv
