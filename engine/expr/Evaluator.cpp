/*
 * Evaluates an expression tree against one record. Evaluate dispatches on the node's kind, the
 * Eval methods evaluate their operands through it again, and each returns a value token that its
 * caller owns. Inside, tokens are held by TValue, which hands them back to spare_ for NewValue to
 * use again. The walk stack, the two text buffers and the prepared searches are shared by all
 * calls on one evaluator, so it must not be used by two threads at once. NULL is settled operator
 * by operator, not by one common rule.
 */
#include "engine/expr/Evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/base/KeyEncoding.h"
#include "engine/base/TextFormats.h"
#include "engine/expr/Functions.h"
#include "engine/expr/TextMatch.h"
#include "engine/expr/ValueConversion.h"

namespace dorv {

namespace {

// Prepared searches kept per evaluator; a filter has few TEXTSEARCH calls.
constexpr size_t kMaxPreparedSearches = 16;

// EvalBinary's left walk stops at these operators, because they evaluate their right operand first
// and may skip the left one.
bool IsLogical(const TExpToken& n) { return n.Kind == tkBinary && (n.Operator == opAnd || n.Operator == opOr); }

// A NaN on either side is neither less nor greater and so gives 0.
int Sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
template <typename T>
int Sign3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// a * b / 10000 rounded half away from zero. A product near the 128-bit limit is far beyond
// the 64-bit range the result is clamped to, so it saturates by its sign.
__int128 ScaledProduct(__int128 a, __int128 b) {
  using U = unsigned __int128;
  // Negated as unsigned, since the smallest 128-bit value has no positive counterpart in the
  // signed type.
  const U ua = a < 0 ? U(0) - U(a) : U(a);
  const U ub = b < 0 ? U(0) - U(b) : U(b);
  constexpr U kMax = ~U(0) >> 1;
  // Tested by division before multiplying, as signed overflow would be undefined. In normal range,
  // 1.5 * 2 is 15000 * 20000 / 10000 = 30000, which stands for 3.
  if (ua != 0 && ub > (kMax / 2) / ua) {  // half the range leaves room for the rounding
    const __int128 top = static_cast<__int128>(kMax);
    return (a < 0) != (b < 0) ? -top : top;
  }
  return DivRound(a * b, 10000);
}

// Brings integers to the four implied decimals of BCD values: integer 3 becomes 30000 and can be
// compared with or added to a decoded BCD.
__int128 ScaledOf(const TExpToken& n) {
  if (n.DataType == ExpType::Bcd) return DecodeBcd(n.Value.get());
  return static_cast<__int128>(IntegerOf(n)) * 10000;
}

// l + r, l - r or l * r of two integer values, exactly: 64-bit operands give at most 127 bits.
__int128 ExactIntegerResult(uint8_t op, const TExpToken& l, const TExpToken& r) {
  const __int128 a = IntegerOf(l);
  const __int128 b = IntegerOf(r);
  // Anything but add and subtract multiplies, so divisions must be kept away, as the Float case of
  // Arithmetic does.
  return op == opAdd ? a + b : (op == opSubtract ? a - b : a * b);
}

// Day and time-of-day parts of dates, times and timestamps.
int32_t DayPart(const TExpToken& n) {
  // A date already is a day number and passes through unchanged.
  return n.DataType == ExpType::TimeStamp ? TimestampDay(FloatOf(n)) : Int32Of(n);
}
int32_t TimePart(const TExpToken& n) {
  return n.DataType == ExpType::TimeStamp ? TimestampTime(FloatOf(n)) : Int32Of(n);
}

}  // namespace

// One cache entry, found by node address, settings address and search text. It is held by pointer
// in searches_, so its address and its Text stay put when that vector grows.
struct TExpressionEvaluator::TPreparedSearch {
  const TExpToken* Node;
  const TextIndexSettings* Settings;
  std::string Text;
  // Declared before Scan, which refers to it; members are destroyed in reverse order, so the scan
  // goes first.
  std::unique_ptr<TTextSearch> Search;
  std::unique_ptr<TTextScan> Scan;  // one pass of Search over a record's text
};

void TRecordSource::ScanColumnText(const uint8_t* record, const TExpToken& column, TTextScan& scan) {
  std::string text;
  ColumnText(record, column, text);
  // The scan is reused from record to record, so the previous record's state must be dropped
  // before feeding. Finish is left to the caller.
  scan.Restart();
  scan.Feed(text.data(), text.size());
}

// The source may be null: columns then fall back to the constant they were written as, or raise,
// and text searches find nothing.
TExpressionEvaluator::TExpressionEvaluator(TRecordSource* source, uint16_t sortId, uint16_t languageId)
    : source_(source), sortId_(sortId), languageId_(languageId) {}

// Held values must be gone by now, because their deleter pushes into spare_.
TExpressionEvaluator::~TExpressionEvaluator() {
  for (TExpToken* t : spare_) ReleaseToken(t);
}

void TExpressionEvaluator::TGiveBack::operator()(TExpToken* t) const { evaluator->GiveBack(t); }

TExpressionEvaluator::TValue TExpressionEvaluator::Hold(TExpToken* t) { return TValue(t, TGiveBack{this}); }

void TExpressionEvaluator::GiveBack(TExpToken* t) {
  // The cap bounds how many idle tokens one evaluator withholds from the general token supply.
  if (spare_.size() < kMaxSpareValues) {
    spare_.push_back(t);
  } else {
    ReleaseToken(t);
  }
}

// Copies the node's type and null flag but no value. A reused token still has the bytes of its
// previous use, so the caller must write a value or set NULL before the token is read.
TExpToken* TExpressionEvaluator::NewValue(const TExpToken& node) {
  TExpToken* t;
  if (spare_.empty()) {
    t = AcquireToken();
  } else {
    // A value node of this evaluator: only the fields evaluation uses need a fresh state.
    t = spare_.back();
    spare_.pop_back();
    // EvalColumn may have set these in an earlier use; a computed value must not appear to come
    // from a column.
    t->FieldNumber = 0;
    t->SourceTable = nullptr;
  }
  t->Kind = node.Kind;
  t->Operator = node.Operator;
  t->DataType = node.DataType;
  t->SubType = node.SubType;
  t->Scale = node.Scale;
  t->IsNull = node.IsNull;
  if (node.ValueSize > 0) {
    FitValue(*t, node.ValueSize);
  } else {
    t->ValueSize = 0;
  }
  return t;
}

bool TExpressionEvaluator::IsTrue(const TExpToken& node, const uint8_t* record) {
  TValue v = Hold(Evaluate(node, record));
  return BooleanOf(*v);
}

// The returned token belongs to the caller. Code in this class wraps it with Hold at once where
// other work follows, so that an exception raised by a later operand still gives it back.
TExpToken* TExpressionEvaluator::Evaluate(const TExpToken& node, const uint8_t* record) {
  switch (node.Kind) {
    case tkConstant: {
      TExpToken* t = NewValue(node);
      if (node.Value && node.ValueSize > 0) {
        // The smaller of size and capacity limits the copy, as a node may state a value size
        // larger than its buffer.
        std::memcpy(t->Value.get(), node.Value.get(), static_cast<size_t>(std::min(node.ValueSize, node.ValueCapacity)));
      }
      return t;
    }
    case tkColumn: return EvalColumn(node, record);
    case tkUnary: return EvalUnary(node, record);
    case tkBinary: return EvalBinary(node, record);
    case tkStringCompare: return EvalStringCompare(node, record);
    case tkPredicate: return EvalPredicate(node, record);
    case tkFunction: return EvalFunction(node, record);
    // A node of unknown kind evaluates to NULL instead of raising.
    default: {
      TExpToken* t = NewValue(node);
      SetNullValue(*t);
      return t;
    }
  }
}

TExpToken* TExpressionEvaluator::EvalColumn(const TExpToken& node, const uint8_t* record) {
  TValue t = Hold(NewValue(node));
  if (source_ != nullptr) {
    // The column's identity is filled in first, since ColumnValue receives nothing but the record
    // and this token.
    t->Kind = tkColumn;
    t->FieldNumber = node.FieldNumber;
    t->ColumnName = node.ColumnName;
    t->SourceTable = node.SourceTable;
    source_->ColumnValue(record, *t);
    return t.release();
  }
  // With no source, just a column that was written as a quoted constant has a value; other columns
  // raise.
  if (!node.WasStringConstant) {
    RaiseEngineError(DORV_SQLPARSE, {.message = "Internal error: Column '" + node.ColumnName +
                                                "' specified illegally"});
  }
  // Nothing to read from: the quoted constant it was written as.
  t->DataType = node.SavedDataType;
  t->SubType = node.SavedSubType;
  t->Scale = node.SavedScale;
  t->IsNull = 0;
  PutText(*t, node.Text);
  return t.release();
}

TExpToken* TExpressionEvaluator::EvalUnary(const TExpToken& node, const uint8_t* record) {
  TValue a = Hold(Evaluate(*node.Left, record));
  TValue out = Hold(NewValue(node));
  // Handled before the NULL test below, so NOT yields a boolean for a NULL operand too.
  if (node.Operator == opNot) {
    PutBoolean(*out, !BooleanOf(*a));
    return out.release();
  }
  if (a->IsNull) {
    SetNullValue(*out);
    return out.release();
  }
  if (node.Operator == opPlusSign) {
    ConvertValue(*a, *out);
    return out.release();
  }
  switch (a->DataType) {
    case ExpType::SmallInt:
    case ExpType::Integer:
    case ExpType::Date:
    case ExpType::Time:
    case ExpType::LargeInt: {
      // The smallest value of a type has no negation in it: NULL rather than itself again.
      const int64_t v = IntegerOf(*a);
      // For a SmallInt this is -32768: 32768 does not fit in 16 bits.
      if (v == SmallestOf(a->DataType)) {
        SetNullValue(*out);
      } else {
        PutInteger(*out, -v);
      }
      break;
    }
    case ExpType::Float:
    case ExpType::TimeStamp: PutFloat(*out, -FloatOf(*a)); break;
    // Negated in 128 bits, where even the smallest 64-bit value has an opposite; the clamp then
    // brings that one case back to the 64-bit maximum.
    case ExpType::Bcd: PutBcd(*out, Clamp64(-static_cast<__int128>(DecodeBcd(a->Value.get())))); break;
    default: SetNullValue(*out); break;
  }
  return out.release();
}

namespace {

// Keeps the evaluator's walk stack above its base for one walk; nested walks use the part above.
class TWalkFrame {
 public:
  // Remembers an index, not a pointer, because nested walks can make the vector reallocate.
  explicit TWalkFrame(std::vector<const TExpToken*>& walk) : walk_(walk), base_(walk.size()) {}
  // Runs on early exit and on exceptions as well, so no unvisited nodes are left behind for the
  // enclosing walk.
  ~TWalkFrame() { walk_.resize(base_); }
  TWalkFrame(const TWalkFrame&) = delete;
  TWalkFrame& operator=(const TWalkFrame&) = delete;
  size_t Base() const { return base_; }

 private:
  std::vector<const TExpToken*>& walk_;
  size_t base_;
};

}  // namespace

// AND and OR evaluate their right operand first and stop at the first value that decides; a chain of
// the same operator, whatever its shape, is walked with the evaluator's own stack in that order.
TExpToken* TExpressionEvaluator::EvalLogical(const TExpToken& node, const uint8_t* record) {
  const uint8_t op = node.Operator;
  const bool deciding = op == opOr;  // the value that ends the walk
  // The outcome when no operand decides: true for AND, false for OR.
  bool result = !deciding;
  {
    TWalkFrame frame(walk_);
    walk_.push_back(&node);
    while (walk_.size() > frame.Base()) {
      // The pointer is copied out before popping, as the nested Evaluate below may push onto this
      // same stack and move it.
      const TExpToken* n = walk_.back();
      walk_.pop_back();
      if (n->Kind == tkBinary && n->Operator == op) {
        // Left goes in first so that right comes out first. For (a AND b) AND c the order is c, b,
        // a. An OR inside an AND chain is not unfolded here but evaluated as one operand.
        walk_.push_back(n->Left);
        walk_.push_back(n->Right);
        continue;
      }
      TValue v = Hold(Evaluate(*n, record));
      if (BooleanOf(*v) == deciding) {
        // The operands still on the stack are skipped; the frame's destructor removes them.
        result = deciding;
        break;
      }
    }
  }
  TExpToken* out = NewValue(node);
  PutBoolean(*out, result);
  return out;
}

// Comparisons and arithmetic evaluate their left operand first. Long + chains lean left: the left
// spine is walked in a loop, bottom up, and only right operands are evaluated by recursion.
TExpToken* TExpressionEvaluator::EvalBinary(const TExpToken& node, const uint8_t* record) {
  if (IsLogical(node)) return EvalLogical(node, record);
  TWalkFrame frame(walk_);
  walk_.push_back(&node);
  while (walk_.back()->Left->Kind == tkBinary && !IsLogical(*walk_.back()->Left)) walk_.push_back(walk_.back()->Left);
  // For (a + b) * c - d the stack holds -, *, + and this evaluates a. The loop then goes from the
  // top down: a + b, times c, minus d.
  TValue value = Hold(Evaluate(*walk_.back()->Left, record));
  for (size_t i = walk_.size(); i-- > frame.Base();) {
    // Refers to the node itself, not to the stack slot, so it stays valid when evaluating the
    // right operand grows the stack.
    const TExpToken& n = *walk_[i];
    const uint8_t op = n.Operator;
    TValue r = Hold(Evaluate(*n.Right, record));
    if (op == opAdd && IsText(n)) {
      // A chain of concatenations grows one text in place instead of copying it at every step.
      AppendText(*value, *r, n);
      continue;
    }
    TValue out = Hold(NewValue(n));
    if (op >= opEqual && op <= opLessEqual) {
      PutBoolean(*out, CompareOp(op, *value, *r));
    } else {
      Arithmetic(*out, op, *value, *r);
    }
    // The assignment gives the former left value back, which is possible just now because the
    // operation above has read it.
    value = std::move(out);
  }
  return value.release();
}

TExpToken* TExpressionEvaluator::EvalStringCompare(const TExpToken& node, const uint8_t* record) {
  TValue l = Hold(Evaluate(*node.Left, record));
  TValue r = Hold(Evaluate(*node.Right, record));
  TExpToken* out = NewValue(node);
  bool equal;
  if (l->IsNull || r->IsNull) {
    // Two NULLs are equal here, and a NULL differs from a text, even an empty one.
    equal = l->IsNull && r->IsNull;
  } else {
    // Copied because CompareByLanguage takes NUL-terminated strings. A negative partial length
    // becomes 0, the value Compare passes too.
    text_.assign(TextOf(*l));
    scratch_.assign(TextOf(*r));
    equal = CompareByLanguage(languageId_, sortId_, text_.c_str(), node.CaseInsensitive != 0,
                              static_cast<size_t>(std::max(node.PartialLength, 0)), scratch_.c_str()) == 0;
  }
  PutBoolean(*out, node.Operator == opNotEqual ? !equal : equal);
  return out;
}

// Returns a negative number, 0 or a positive number. One text operand is enough for a text
// comparison. Otherwise the wider numeric type decides: float before BCD before integers, so
// integer 3 against BCD 2.5 compares 30000 with 25000.
int TExpressionEvaluator::Compare(const TExpToken& l, const TExpToken& r) {
  const uint8_t lt = l.DataType;
  const uint8_t rt = r.DataType;
  if (IsText(l) || IsText(r)) {
    const std::string_view a = TextOf(l);
    const std::string_view b = TextOf(r);
    if (languageId_ == 0) {
      const size_t n = std::min(a.size(), b.size());
      // Length 0 is kept away from memcmp, since an empty view may have a null pointer. When the
      // common part agrees the shorter text sorts first: "ab" before "abc".
      const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
      if (c != 0) return c < 0 ? -1 : 1;
      return Sign3(a.size(), b.size());
    }
    text_.assign(a);
    scratch_.assign(b);
    return CompareByLanguage(languageId_, sortId_, text_.c_str(), false, 0, scratch_.c_str());
  }
  if (IsNumericType(lt) && IsNumericType(rt)) {
    if (lt == ExpType::Float || rt == ExpType::Float) return Sign(FloatOf(l), FloatOf(r));
    if (lt == ExpType::Bcd || rt == ExpType::Bcd) return Sign3(ScaledOf(l), ScaledOf(r));
    return Sign3(IntegerOf(l), IntegerOf(r));
  }
  if (lt == ExpType::TimeStamp || rt == ExpType::TimeStamp) return Sign(TimestampOf(l), TimestampOf(r));
  if ((lt == ExpType::Date && rt == ExpType::Date) || (lt == ExpType::Time && rt == ExpType::Time)) {
    return Sign3(Int32Of(l), Int32Of(r));
  }
  if (lt == ExpType::Boolean && rt == ExpType::Boolean) return Sign3(int(BooleanOf(l)), int(BooleanOf(r)));
  if (lt == ExpType::Bytes && rt == ExpType::Bytes) {
    const size_t n = static_cast<size_t>(std::min(l.ValueSize, r.ValueSize));
    const int c = n == 0 ? 0 : CompareBytes(l.Value.get(), r.Value.get(), n);
    return c != 0 ? c : Sign3(l.ValueSize, r.ValueSize);
  }
  // Pairs without a rule above, such as a date against a time, count as equal.
  return 0;
}

bool TExpressionEvaluator::CompareOp(uint8_t op, const TExpToken& l, const TExpToken& r) {
  if (op == opEqual || op == opNotEqual) {
    bool equal;
    if (l.IsNull || r.IsNull) {
      // NULL = NULL is therefore true and NULL <> 5 is true; the result is a plain boolean, not an
      // unknown.
      equal = l.IsNull && r.IsNull;
    } else {
      equal = Compare(l, r) == 0;
    }
    return op == opEqual ? equal : !equal;
  }
  // With a left operand that is not a text, an ordering against a single NULL is false in both
  // directions.
  if (!IsText(l) && l.IsNull != r.IsNull) return false;
  // Two NULLs that are not texts compare by their stored bytes; a typeless NULL has none.
  const int c = (l.IsNull && r.DataType == ExpType::None) ? 0 : Compare(l, r);
  switch (op) {
    case opLess: return c < 0;
    case opLessEqual: return c <= 0;
    case opGreater: return c > 0;
    default: return c >= 0;
  }
}

// Takes the total without the closing NUL and must be called before the buffer is sized, so that
// an oversized result raises instead of being allocated.
void TExpressionEvaluator::CheckBuiltText(size_t length, const char* what) const {
  if (length <= kMaxBuiltTextBytes) return;
  RaiseEngineError(DORV_INVALIDFILTER,
                   {.table = source_ != nullptr ? source_->TableName() : std::string(),
                    .message = std::string("Result of ") + what + " longer than the largest text value (" +
                               std::to_string(kMaxBuiltTextBytes) + " characters) in filter expression"});
}

// Appends in place for EvalBinary's chains; a NULL on either side counts as an empty text. The
// first bytes of text must survive SetValueSize, as just the added part is copied.
void TExpressionEvaluator::AppendText(TExpToken& text, const TExpToken& more, const TExpToken& node) {
  const size_t have = text.IsNull ? 0 : TextOf(text).size();
  const std::string_view b = more.IsNull ? std::string_view() : TextOf(more);
  CheckBuiltText(have + b.size(), "text concatenation");
  // "ab" + "cd" needs 5 bytes with the NUL. From a capacity of 3 the buffer grows to max(5, 6) =
  // 6, while ValueSize ends as 5.
  const int32_t size = static_cast<int32_t>(have + b.size() + 1);
  // The buffer doubles, so that a long chain costs linear time; the value size is the text's.
  if (!text.Value || size > text.ValueCapacity) text.SetValueSize(std::max(size, 2 * text.ValueCapacity));
  char* p = reinterpret_cast<char*>(text.Value.get());
  if (!b.empty()) std::memcpy(p + have, b.data(), b.size());
  p[have + b.size()] = 0;
  text.ValueSize = size;
  text.IsNull = 0;
  // The token may have started as a column or constant; it now takes the identity of the
  // concatenation, so later steps and the caller see a computed value.
  text.Kind = node.Kind;
  text.Operator = node.Operator;
  text.DataType = node.DataType;
  text.SubType = node.SubType;
  text.Scale = node.Scale;
  text.FieldNumber = 0;
  text.SourceTable = nullptr;
}

// The type of out, set from the node by NewValue, selects the rule. Texts come before the NULL
// test, because a NULL is an empty text in a concatenation while it makes any other result NULL.
void TExpressionEvaluator::Arithmetic(TExpToken& out, uint8_t op, const TExpToken& l, const TExpToken& r) {
  const uint8_t type = out.DataType;
  if (IsText(out)) {
    const std::string_view a = l.IsNull ? std::string_view() : TextOf(l);
    const std::string_view b = r.IsNull ? std::string_view() : TextOf(r);
    CheckBuiltText(a.size() + b.size(), "text concatenation");
    out.SetValueSize(static_cast<int32_t>(a.size() + b.size() + 1));
    char* p = reinterpret_cast<char*>(out.Value.get());
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
    p[a.size() + b.size()] = 0;
    out.IsNull = 0;
    return;
  }
  if (l.IsNull || r.IsNull) {
    SetNullValue(out);
    return;
  }
  const uint8_t lt = l.DataType;
  const uint8_t rt = r.DataType;
  switch (type) {
    case ExpType::Date:
    case ExpType::Time: {
      // The date or time may stand on either side, so 5 + date works like date + 5.
      const bool leftIsValue = lt == type;
      const uint32_t v = static_cast<uint32_t>(Int32Of(leftIsValue ? l : r));
      const uint32_t n = static_cast<uint32_t>(Int32Of(leftIsValue ? r : l));
      // Calculated unsigned, where overflow wraps instead of being undefined.
      PutInt32(out, static_cast<int32_t>(op == opSubtract ? v - n : v + n));
      return;
    }
    case ExpType::TimeStamp: {
      const bool leftIsValue = lt == ExpType::TimeStamp;
      const double v = FloatOf(leftIsValue ? l : r);
      // The other operand is a number of days, converted to the milliseconds that timestamps are
      // counted in.
      const double n = static_cast<double>(Int32Of(leftIsValue ? r : l)) * kMillisecondsPerDay;
      PutTimestamp(out, op == opSubtract ? v - n : v + n);
      return;
    }
    case ExpType::Integer:
      // The difference of two date or time values. The right operand's type chooses the part: a
      // timestamp minus a date gives days, a timestamp minus a time compares the times of day.
      if (IsDateTimeType(lt) && IsDateTimeType(rt)) {
        const uint32_t a = static_cast<uint32_t>(rt == ExpType::Date ? DayPart(l) : TimePart(l));
        const uint32_t b = static_cast<uint32_t>(rt == ExpType::Date ? DayPart(r) : TimePart(r));
        PutInt32(out, static_cast<int32_t>(a - b));
        return;
      }
      [[fallthrough]];
    case ExpType::LargeInt: {
      // Exact, then stored in the result type; type checking picks a type that holds the result,
      // and a value it does not hold (possible only for trees built elsewhere) is NULL, not wrapped.
      const __int128 v = ExactIntegerResult(op, l, r);
      // The value fits when it survives the cast. 2147483648 as a 32-bit integer comes back as
      // -2147483648, so an Integer result is NULL.
      const bool fits = type == ExpType::Integer ? v == static_cast<int32_t>(v) : v == static_cast<int64_t>(v);
      if (!fits) {
        SetNullValue(out);
        return;
      }
      PutInteger(out, static_cast<int64_t>(v));
      return;
    }
    case ExpType::Float: {
      if (lt == ExpType::TimeStamp && rt == ExpType::TimeStamp) {
        PutFloat(out, FloatOf(l) - FloatOf(r));
        return;
      }
      // Converting the operands first would lose digits: 9007199254740993 - 9007199254740992 is 1
      // here, but both round to the same double and would give 0.
      if (op != opDivide && IsIntegerType(lt) && IsIntegerType(rt)) {
        // 64-bit integers: the exact result, rounded once.
        PutFloat(out, static_cast<double>(ExactIntegerResult(op, l, r)));
        return;
      }
      const double a = FloatOf(l);
      const double b = FloatOf(r);
      double v;
      switch (op) {
        case opAdd: v = a + b; break;
        case opSubtract: v = a - b; break;
        case opMultiply: v = a * b; break;
        default:
          // Division by zero gives NULL, in the BCD case below too.
          if (b == 0) {
            SetNullValue(out);
            return;
          }
          v = a / b;
          break;
      }
      PutFloat(out, v);
      return;
    }
    case ExpType::Bcd: {
      const __int128 a = ScaledOf(l);
      const __int128 b = ScaledOf(r);
      __int128 v;
      switch (op) {
        case opAdd: v = a + b; break;
        case opSubtract: v = a - b; break;
        case opMultiply: v = ScaledProduct(a, b); break;
        default:
          if (b == 0) {
            SetNullValue(out);
            return;
          }
          // Scaled up once more before dividing, to keep four decimals: 1 / 3 is 10000 * 10000 /
          // 30000 = 3333, or 0.3333.
          v = DivRound(a * 10000, b);
          break;
      }
      // Out-of-range BCD results stop at the 64-bit limits, unlike integer results, which become
      // NULL.
      PutBcd(out, Clamp64(v));
      return;
    }
    default: SetNullValue(out); return;
  }
}

// Matches the whole text, with % for any run and _ for one byte. On a mismatch it returns to the
// latest % and lets it take one more byte; earlier ones need no retry. For "abcbd" against "a%bd",
// the % first takes nothing, fails at "c", then grows to "bc", after which "bd" matches.
bool TExpressionEvaluator::Like(std::string_view t, std::string_view p) const {
  size_t ti = 0;
  size_t pi = 0;
  size_t starP = std::string_view::npos;
  size_t starT = 0;
  const auto same = [&](char a, char b) {
    if (languageId_ == 0) return a == b;
    return CompareCharsByLanguage(languageId_, sortId_, static_cast<unsigned char>(a),
                                  static_cast<unsigned char>(b)) == 0;
  };
  while (ti < t.size()) {
    // Tested before the comparison, so a % in the pattern acts as a wildcard even where the text
    // has a % too.
    if (pi < p.size() && p[pi] == '%') {
      starP = pi++;
      starT = ti;
    } else if (pi < p.size() && (p[pi] == '_' || same(p[pi], t[ti]))) {
      ++pi;
      ++ti;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  // Pattern left over after trailing % signs means no match; an empty pattern matches just the
  // empty text.
  return pi == p.size();
}

TExpToken* TExpressionEvaluator::EvalPredicate(const TExpToken& node, const uint8_t* record) {
  const uint8_t op = node.Operator;
  bool result = false;
  {
    TValue tested = Hold(Evaluate(*node.Args[0], record));
    switch (op) {
      case prLike:
      case prNotLike: {
        TValue pattern = Hold(Evaluate(*node.Args[1], record));
        // A NULL on either side is no match, so LIKE gives false and NOT LIKE gives true.
        const bool match = !tested->IsNull && !pattern->IsNull && Like(TextOf(*tested), TextOf(*pattern));
        result = op == prLike ? match : !match;
        break;
      }
      case prIn:
      case prNotIn: {
        bool found = false;
        for (size_t i = 1; i < node.Args.size() && !found; ++i) {
          TValue v = Hold(Evaluate(*node.Args[i], record));
          // Goes through CompareOp, so a NULL value is found in a list that contains NULL. Later
          // list entries are not evaluated after a hit.
          found = CompareOp(opEqual, *tested, *v);
        }
        result = op == prIn ? found : !found;
        break;
      }
      case prBetween:
      case prNotBetween: {
        bool inside;
        {
          TValue lower = Hold(Evaluate(*node.Args[1], record));
          inside = CompareOp(opGreaterEqual, *tested, *lower);
        }
        // The upper bound is evaluated just when the lower one holds.
        if (inside) {
          TValue upper = Hold(Evaluate(*node.Args[2], record));
          inside = CompareOp(opLessEqual, *tested, *upper);
        }
        result = op == prBetween ? inside : !inside;
        break;
      }
      case prNotInSelect: result = true; break;  // sub-selects belong to the SQL engine
      default: result = false; break;
    }
  }
  // The operands went back at the end of the block above, so this can reuse one of their tokens.
  TExpToken* out = NewValue(node);
  PutBoolean(*out, result);
  return out;
}

TExpToken* TExpressionEvaluator::EvalTextSearch(const TExpToken& node, const uint8_t* record) {
  TValue search = Hold(Evaluate(*node.Args[0], record));
  TValue out = Hold(NewValue(node));
  if (source_ == nullptr) {
    if (node.Operator == fnTextSearch) {
      PutBoolean(*out, false);
    } else {
      PutInt32(*out, 0);
    }
    return out.release();
  }
  const TextIndexSettings& settings = source_->TextSettings();
  // A NULL search becomes an empty text. The view points into the search token, so overwriting
  // text_ below does not disturb it.
  const std::string_view s = search->IsNull ? std::string_view() : TextOf(*search);
  if (node.Operator == fnTextOccurs) {
    source_->ColumnText(record, *node.Args[1], text_);
    PutInt32(*out, static_cast<int32_t>(CountTextMatches(settings, languageId_, sortId_, s.data(), s.size(),
                                                         text_.data(), text_.size())));
    return out.release();
  }
  TPreparedSearch* prepared = nullptr;
  for (auto& p : searches_) {
    // Settings are compared by address, the text by content, so a search text that varies by
    // record gets an entry for each value.
    if (p->Node == &node && p->Settings == &settings && p->Text == s) {
      prepared = p.get();
      break;
    }
  }
  if (prepared == nullptr) {
    // A full cache is emptied as a whole. No entry is in use at this point, since prepared is
    // still null.
    if (searches_.size() >= kMaxPreparedSearches) searches_.clear();
    auto p = std::make_unique<TPreparedSearch>();
    p->Node = &node;
    p->Settings = &settings;
    p->Text.assign(s);
    // Built over the entry's own copy of the text, because the token behind s is given back when
    // this call ends.
    p->Search = std::make_unique<TTextSearch>(settings, languageId_, sortId_, p->Text.data(), p->Text.size());
    p->Scan = std::make_unique<TTextScan>(*p->Search);
    prepared = p.get();
    searches_.push_back(std::move(p));
  }
  source_->ScanColumnText(record, *node.Args[1], *prepared->Scan);
  PutBoolean(*out, prepared->Scan->Finish());
  return out.release();
}

// The function's definition receives the evaluator itself and can so evaluate its own arguments. A
// code without a definition yields NULL.
TExpToken* TExpressionEvaluator::EvalFunction(const TExpToken& node, const uint8_t* record) {
  if (const TFunctionDef* f = FunctionOfCode(node.Operator)) return f->Evaluate(*this, node, record);
  TExpToken* out = NewValue(node);
  SetNullValue(*out);
  return out;
}

TExpToken* Evaluate(const TExpToken& node, const uint8_t* record, TRecordSource* source, uint16_t sortId,
                    uint16_t languageId) {
  // A one-time evaluation: spare tokens and prepared searches end with this call, so a loop over
  // many records should keep one evaluator. The result is not among the spares, outlives the
  // evaluator and belongs to the caller.
  TExpressionEvaluator evaluator(source, sortId, languageId);
  return evaluator.Evaluate(node, record);
}

}  // namespace dorv
