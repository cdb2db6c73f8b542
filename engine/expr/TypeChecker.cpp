/*
 * Walks an expression tree depth first, gives each node its type, size and scale from its
 * operands, and raises an engine error at the first combination it can't accept. Children are
 * typed before their parent, because every rule reads the finished types below it. The walk also
 * edits the tree: a quoted string may become a column and later turn back into a constant, a
 * string compared with a date becomes a date constant, and a bare Boolean may be wrapped in a
 * comparison with TRUE. Nodes are therefore passed as references to the slot that holds them, and
 * a reference to a child must be taken after that child is checked.
 */
#include "engine/expr/TypeChecker.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/base/TextFormats.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/Functions.h"
#include "engine/expr/ValueConversion.h"
#include "platform/os/Check.h"

namespace dorv {

namespace {

// Counts characters or bytes without the extra byte a string's size carries, so the largest string
// cast gets a ValueSize of 251. The error text in CheckCast spells the number out and has to
// change with it.
constexpr int32_t kMaxCastLength = 250;

// A range test: it depends on the comparison operator codes lying together between opEqual and
// opLessEqual.
bool IsComparison(uint8_t op) { return op >= opEqual && op <= opLessEqual; }

// The classes of the compatibility table.
enum class TClass { Null, Text, OtherBlob, Boolean, Integer, FloatBcd, Date, Time, TimeStamp, Bytes, Other };

// Memo BLOBs fall in the same class as strings, so the two can be compared and concatenated; BLOBs
// of other subtypes form a class that no operator accepts on the left. An untyped node counts as
// NULL.
TClass ClassOf(const TExpToken& n) {
  switch (n.DataType) {
    case ExpType::None: return TClass::Null;
    case ExpType::String: return TClass::Text;
    case ExpType::Blob: return n.SubType == ExpSubType::Memo ? TClass::Text : TClass::OtherBlob;
    case ExpType::Boolean: return TClass::Boolean;
    case ExpType::SmallInt:
    case ExpType::Integer:
    case ExpType::Word:
    case ExpType::LargeInt: return TClass::Integer;
    case ExpType::Float:
    case ExpType::Bcd: return TClass::FloatBcd;
    case ExpType::Date: return TClass::Date;
    case ExpType::Time: return TClass::Time;
    case ExpType::TimeStamp: return TClass::TimeStamp;
    case ExpType::Bytes: return TClass::Bytes;
    default: return TClass::Other;
  }
}

bool IsNumericClass(TClass c) { return c == TClass::Integer || c == TClass::FloatBcd; }

// The operand compatibility table of binary operators.
bool Compatible(uint8_t op, const TExpToken& left, const TExpToken& right) {
  const TClass l = ClassOf(left);
  const TClass r = ClassOf(right);
  // The two NULL tests are not symmetrical, and their order matters. An untyped left operand is
  // refused for every operator, even against another NULL, while an untyped right operand is
  // accepted by any typed left one: 5 = NULL passes and NULL = 5 does not.
  if (l == TClass::Null) return false;
  if (r == TClass::Null) return true;
  if (op == opAnd || op == opOr) return l == TClass::Boolean && r == TClass::Boolean;
  const bool equality = op == opEqual || op == opNotEqual;
  const bool ordering = IsComparison(op) && !equality;
  switch (l) {
    case TClass::Text: return (IsComparison(op) || op == opAdd) && r == TClass::Text;
    case TClass::OtherBlob: return false;
    case TClass::Boolean: return equality && r == TClass::Boolean;
    case TClass::Integer:
      // A number may stand before a date for addition alone: 5 + date passes, 5 - date is refused.
      if (op == opAdd) {
        return IsNumericClass(r) || r == TClass::Date || r == TClass::Time || r == TClass::TimeStamp;
      }
      return IsNumericClass(r);
    case TClass::FloatBcd: return IsNumericClass(r);
    case TClass::Date:
      if (equality || ordering) return r == TClass::Date || r == TClass::TimeStamp;
      if (op == opAdd) return r == TClass::Integer;
      if (op == opSubtract) return r == TClass::Date || r == TClass::Integer;
      return false;
    case TClass::Time:
      if (equality || ordering) return r == TClass::Time;
      if (op == opAdd) return r == TClass::Integer;
      if (op == opSubtract) return r == TClass::Time || r == TClass::Integer;
      return false;
    case TClass::TimeStamp:
      if (equality || ordering) return r == TClass::Date || r == TClass::TimeStamp;
      if (op == opAdd) return r == TClass::Integer;
      if (op == opSubtract) {
        // Subtraction is the one operator that accepts a time beside a timestamp; comparing the
        // two is refused.
        return r == TClass::Date || r == TClass::Time || r == TClass::TimeStamp || r == TClass::Integer;
      }
      return false;
    case TClass::Bytes: return equality && r == TClass::Bytes;
    default: return false;
  }
}

// Result type of an arithmetic node whose operands passed the compatibility table.
void SetArithmeticType(TExpToken& node, const TExpToken& l, const TExpToken& r) {
  const uint8_t op = node.Operator;
  const uint8_t lt = l.DataType;
  const uint8_t rt = r.DataType;
  if (IsText(l)) {
    const bool memo = l.DataType == ExpType::Blob || r.DataType == ExpType::Blob;
    node.DataType = memo ? ExpType::Blob : ExpType::String;
    node.SubType = memo ? ExpSubType::Memo : ExpSubType::None;
    node.Scale = 0;
    // A string's size includes one extra byte, which must be counted once in the sum: sizes 4 and
    // 3 (three and two characters) give 4 + 3 - 1 = 6. An untyped NULL on the right may have size
    // 0; raising it to 1 makes it add nothing instead of taking a byte off the left size.
    node.ValueSize = l.ValueSize + std::max(r.ValueSize, 1) - 1;
    return;
  }
  if (IsDateTimeType(lt) || IsDateTimeType(rt)) {
    // A date or time on the right of a minus means a difference, not a shifted date. Two
    // timestamps give an 8-byte float; date - date, time - time and a timestamp less a date or
    // time give an integer.
    if (op == opSubtract && IsDateTimeType(rt)) {
      if (lt == ExpType::TimeStamp && rt == ExpType::TimeStamp) {
        SetFixedType(node, ExpType::Float);
      } else {
        SetFixedType(node, ExpType::Integer);
      }
      return;
    }
    if (rt == ExpType::None) {
      SetFixedType(node, lt);
      return;
    }
    // What remains is a shift by a number, and the result has the type of the date side, whichever
    // side that is: both date + 5 and 5 + date are dates.
    SetFixedType(node, IsDateTimeType(lt) ? lt : rt);
    return;
  }
  // Must come before the division and widening rules: with NULL on the right the left type is kept
  // whole, subtype and scale included, so integer / NULL stays an integer while integer / integer
  // becomes a float.
  if (rt == ExpType::None) {
    node.DataType = lt;
    node.SubType = l.SubType;
    node.ValueSize = l.ValueSize;
    node.Scale = l.Scale;
    return;
  }
  // The order of these tests is the precedence of the types: float wins over BCD, and BCD over the
  // rule that division gives a float, so BCD / integer stays BCD.
  if (lt == ExpType::Float || rt == ExpType::Float) {
    SetFixedType(node, ExpType::Float);
  } else if (lt == ExpType::Bcd || rt == ExpType::Bcd) {
    SetFixedType(node, ExpType::Bcd);
    // The larger scale wins and an operand that is not BCD counts as 0: scales 2 and 4 give 4,
    // scale 2 with an integer gives 2.
    node.Scale = std::max(lt == ExpType::Bcd ? l.Scale : uint8_t(0), rt == ExpType::Bcd ? r.Scale : uint8_t(0));
    return;
  } else if (op == opDivide) {
    SetFixedType(node, ExpType::Float);
  } else if (lt == ExpType::LargeInt || rt == ExpType::LargeInt) {
    // A 64-bit result could overflow: the result is a float, so that it widens instead of wrapping.
    SetFixedType(node, ExpType::Float);
  } else {
    // Sums, differences and products of integers of up to 32 bits always fit in 64 bits.
    SetFixedType(node, ExpType::LargeInt);
  }
  if (node.DataType == ExpType::Float) {
    const bool lm = l.SubType == ExpSubType::Money;
    const bool rm = r.SubType == ExpSubType::Money;
    // Money passes through a sum or product from either side, but through a difference or quotient
    // from the left alone: money / number is money, number / money is a plain float.
    if ((op == opAdd || op == opMultiply) ? (lm || rm) : lm) node.SubType = ExpSubType::Money;
  }
}

// The first column reference in the subtree, depth first: left, right, arguments. The walk keeps
// its own stack: an argument may be a long chain.
TExpToken* FirstColumn(TExpToken* root) {
  // The stack is last in, first out, so children are pushed in reverse: arguments from last to
  // first, then right, then left. Missing children are pushed too and dropped when popped.
  std::vector<TExpToken*> pending{root};
  while (!pending.empty()) {
    TExpToken* n = pending.back();
    pending.pop_back();
    if (n == nullptr) continue;
    if (n->Kind == tkColumn) return n;
    for (size_t i = n->Args.size(); i-- > 0;) pending.push_back(n->Args[i]);
    pending.push_back(n->Right);
    pending.push_back(n->Left);
  }
  return nullptr;
}

// A function counts when a column stands anywhere below it. Unary and binary nodes do not count,
// even if they contain columns.
bool IsColumnOperand(TExpToken* n) {
  return n->Kind == tkColumn || (n->Kind == tkFunction && FirstColumn(n) != nullptr);
}

// Turns a column that was a quoted constant back into that constant.
void RestoreConstant(TExpToken& n) {
  // Undoes CheckConstant. Text still holds the quoted string, since the lookup worked on a copy in
  // ColumnName. The saved type, size and scale are written last so that they have the final word
  // over whatever SetStringValue leaves there. Valid only for a node with WasStringConstant set,
  // as the saved fields are filled in for those.
  n.Kind = tkConstant;
  n.WasStringConstant = 0;
  n.FieldNumber = 0;
  n.ColumnName.clear();
  n.SetStringValue(n.Text);
  n.DataType = n.SavedDataType;
  n.SubType = n.SavedSubType;
  n.ValueSize = n.SavedValueSize;
  n.Scale = n.SavedScale;
}

// Comparisons, predicates and AND, OR and NOT nodes are left out because they are conditions
// already; a Boolean constant is left out too.
bool IsBooleanResultNode(const TExpToken& n) {
  if (n.DataType != ExpType::Boolean) return false;
  if (n.Kind == tkColumn) return true;
  if (n.Kind != tkFunction) return false;
  const TFunctionDef* f = FunctionOfCode(n.Operator);
  return f != nullptr && f->WrapsBoolean;
}

// The places where a condition is expected: the root of an expression (no parent) and the operands
// of NOT, AND and OR. A Boolean under a comparison is an ordinary value.
bool IsBooleanStructure(const TExpToken* parent) {
  if (parent == nullptr) return true;
  return (parent->Kind == tkUnary && parent->Operator == opNot) ||
         (parent->Kind == tkBinary && (parent->Operator == opAnd || parent->Operator == opOr));
}

std::string_view PredicateName(uint8_t op) {
  switch (op) {
    case prLike: return "LIKE";
    case prNotLike: return "NOT LIKE";
    case prIn: return "IN";
    case prNotIn: return "NOT IN";
    case prBetween: return "BETWEEN";
    case prNotBetween: return "NOT BETWEEN";
    default: return "IN";
  }
}

// One checker serves one tree walk. The type rules of functions reach back into it through the
// TFunctionCheck overrides. It keeps a reference to the options and the bare resolver pointer, so
// both must outlive it.
class TTypeChecker final : public TFunctionCheck {
 public:
  TTypeChecker(const TCheckOptions& options, const TColumnResolver* columns)
      : o_(options), columns_(columns) {}

  void Check(TExpToken* parent, TExpToken*& node, bool asColumns);

 private:
  [[noreturn]] void Fail(const std::string& message) const override {
    // The cut is a view into `message`, so the error has to be raised before the string goes away;
    // text beyond kMaxMessageLength is dropped.
    const std::string_view cut =
        std::string_view(message).substr(0, std::min(message.size(), kMaxMessageLength));
    RaiseEngineError(o_.ErrorCode,
                     {.database = o_.DatabaseName, .table = o_.TableName, .message = cut});
  }
  // Begins with the closing quote, so the caller's text must end inside an open one.
  std::string Tail() const { return "' in " + o_.ContextName; }
  const std::string& In() const override { return in_; }

  void CheckChild(TExpToken* parent, TExpToken*& child, bool asColumns) { Check(parent, child, asColumns); }
  void CheckConstant(TExpToken& node, bool asColumns);
  void CheckColumn(TExpToken& node);
  void CheckUnary(TExpToken& node, bool asColumns);
  void CheckBinaryChain(TExpToken* parent, TExpToken& top, bool asColumns);
  // A binary node whose left operand is checked already.
  void CheckBinary(TExpToken& node, bool asColumns);
  void CheckFunction(TExpToken& node, bool asColumns);
  void CheckPredicate(TExpToken& node, bool asColumns);
  void CheckCast(TExpToken& node) override;
  void CheckResultArguments(TExpToken& node, size_t first, std::string_view name) override;
  // Converts a string constant to the date, time or timestamp type of `other`.
  void ConvertDateConstant(TExpToken& constant, uint8_t type);
  bool TryConvertDateConstant(TExpToken& constant, uint8_t type) override;
  [[noreturn]] void Mismatch(const TExpToken& l, const TExpToken& r) const;

  const TCheckOptions& o_;
  const TColumnResolver* columns_;
  // Initialized from o_, so it must stay declared after it: members are initialized in the order
  // of declaration.
  const std::string in_ = " in " + o_.ContextName;
};

void TTypeChecker::Mismatch(const TExpToken& l, const TExpToken& r) const {
  Fail("Type mismatch between " + std::string(NodeKindWord(l)) + " '" + l.Text + "' and " +
       std::string(NodeKindWord(r)) + " '" + r.Text + "' in " + o_.ContextName);
}

bool TTypeChecker::TryConvertDateConstant(TExpToken& c, uint8_t type) {
  // A NULL has no text to parse and takes just the type.
  if (c.IsNull) {
    SetFixedType(c, type);
    return true;
  }
  const std::string text(TextOf(c));
  // Each branch parses before it writes, so a text that does not parse leaves the constant
  // untouched and the caller may try something else. Any type other than Date and Time is handled
  // as a timestamp, so the caller must pass one of these three.
  if (type == ExpType::Date) {
    auto v = TryParseDateText(text);
    if (!v) return false;
    SetFixedType(c, type);
    PutInt32(c, *v);
  } else if (type == ExpType::Time) {
    auto v = TryParseTimeText(text);
    if (!v) return false;
    SetFixedType(c, type);
    PutInt32(c, *v);
  } else {
    auto v = TryParseTimestampText(text);
    if (!v) return false;
    SetFixedType(c, type);
    PutTimestamp(c, *v);
  }
  return true;
}

void TTypeChecker::ConvertDateConstant(TExpToken& c, uint8_t type) {
  if (!TryConvertDateConstant(c, type)) {
    Fail("Date, time, or timestamp expression expected, instead found '" + c.Text + Tail());
  }
}

void TTypeChecker::Check(TExpToken* parent, TExpToken*& node, bool asColumns) {
  // Set before the dispatch and again on every check, so a subtree that has been moved under a new
  // parent gets its link corrected.
  node->Parent = parent;
  switch (node->Kind) {
    case tkConstant: CheckConstant(*node, asColumns); break;
    case tkColumn: CheckColumn(*node); break;
    case tkUnary: CheckUnary(*node, asColumns); break;
    case tkBinary: CheckBinaryChain(parent, *node, asColumns); break;
    case tkFunction: CheckFunction(*node, asColumns); break;
    case tkPredicate: CheckPredicate(*node, asColumns); break;
    default: break;
  }
  // Runs after the node is typed, since the test reads its DataType. With a Boolean column Active,
  // `Active AND x > 1` becomes `(Active = TRUE) AND x > 1`. Checking the tree again adds no second
  // wrapper, because the column's parent is then the `=` node, which is not a condition position.
  if (o_.WrapBooleans && IsBooleanResultNode(*node) && IsBooleanStructure(parent)) {
    TExpToken* wrap = AcquireToken();
    wrap->Kind = tkBinary;
    wrap->Operator = opEqual;
    wrap->Text.assign(1, '=');
    SetFixedType(*wrap, ExpType::Boolean);
    TExpToken* t = AcquireToken();
    t->Kind = tkConstant;
    t->Text.assign(std::string_view("TRUE"));
    SetFixedType(*t, ExpType::Boolean);
    PutBoolean(*t, true);
    wrap->Left = node;
    wrap->Right = t;
    wrap->Parent = parent;
    node->Parent = wrap;
    t->Parent = wrap;
    // Replaces the node in the slot its parent holds. The two new tokens are typed by hand above,
    // as they do not go through Check themselves.
    node = wrap;
  }
}

// Tries a quoted string as a column name where the caller allows it. Parameters, NULLs, the empty
// string and `*` remain constants.
void TTypeChecker::CheckConstant(TExpToken& n, bool asColumns) {
  if (!asColumns || n.DataType != ExpType::String || n.IsParameter || n.IsNull || n.Text.empty() ||
      n.Text == "*" || columns_ == nullptr) {
    return;
  }
  // Saved before the lookup, because ResolveColumn works on the node itself; RestoreConstant needs
  // these values if the column has to become a constant again.
  n.SavedDataType = n.DataType;
  n.SavedSubType = n.SubType;
  n.SavedValueSize = n.ValueSize;
  n.SavedScale = n.Scale;
  n.ColumnName = n.Text;
  if (!ResolveColumn(*columns_, n)) {
    // No such column: the node stays a constant, and its name and size are put back.
    n.ColumnName.clear();
    n.SetValueSize(n.SavedValueSize);
    return;
  }
  n.Kind = tkColumn;
  n.WasStringConstant = 1;
}

void TTypeChecker::CheckColumn(TExpToken& n) {
  if (columns_ != nullptr && ResolveColumn(*columns_, n)) return;
  // Reached when a tree is checked again and the name does not resolve this time: a column that
  // began as a quoted string falls back to that string, while one written as a column is an error.
  if (n.WasStringConstant) {
    RestoreConstant(n);
    return;
  }
  Fail("Invalid column name '" + n.ColumnName + "' or table correlation name '" + n.CorrelationName +
       "' specified in " + o_.ContextName);
}

void TTypeChecker::CheckUnary(TExpToken& n, bool asColumns) {
  CheckChild(&n, n.Left, asColumns);
  // Taken after the child is checked, since NOT over a Boolean column gets a new `= TRUE` node in
  // n.Left.
  const TExpToken& a = *n.Left;
  bool ok;
  if (n.Operator == opNot) {
    ok = a.DataType == ExpType::Boolean;
  } else {
    const uint8_t t = a.DataType;
    // Word is accepted under a plus but refused under a minus. An untyped NULL passes both signs,
    // though not NOT, which demands a Boolean.
    ok = t == ExpType::None || IsDateTimeType(t) || (IsNumericType(t) && t != ExpType::Word) ||
         (n.Operator == opPlusSign && t == ExpType::Word);
  }
  if (!ok) {
    Fail("Type mismatch between '" + n.Text + "' operator and '" + a.Text + "' in " + o_.ContextName);
  }
  if (n.Operator == opNot) {
    SetFixedType(n, ExpType::Boolean);
  } else {
    n.DataType = a.DataType;
    n.SubType = a.SubType;
    n.ValueSize = a.ValueSize;
    n.Scale = a.Scale;
  }
}

// Long AND, OR and + chains lean left: their left spine is walked in a loop, bottom up, so that
// only right operands (nested no deeper than the parser allows) are checked by recursion.
void TTypeChecker::CheckBinaryChain(TExpToken* parent, TExpToken& top, bool asColumns) {
  std::vector<TExpToken*> spine{&top};
  top.Parent = parent;
  // These nodes do not pass through Check, so their parent links are set here. Skipping it loses
  // nothing else: the Boolean wrapping applies to columns and functions, not to binary nodes.
  while (spine.back()->Left != nullptr && spine.back()->Left->Kind == tkBinary) {
    TExpToken* below = spine.back()->Left;
    below->Parent = spine.back();
    spine.push_back(below);
  }
  TExpToken& bottom = *spine.back();
  if (bottom.Left != nullptr) CheckChild(&bottom, bottom.Left, asColumns);
  // From the bottom up, so that each node finds its left operand typed. For `a AND b AND c` the
  // spine holds the whole chain and then `a AND b`; a is checked first, then b, then c.
  for (size_t i = spine.size(); i-- > 0;) CheckBinary(*spine[i], asColumns);
}

void TTypeChecker::CheckBinary(TExpToken& n, bool asColumns) {
  CheckChild(&n, n.Right, asColumns);
  const uint8_t op = n.Operator;

  // Settles a quoted string that happens to name a column. In `Name = 'City'`, with a column City
  // in the table, both sides look like columns here, and 'City' becomes a string again. If both
  // sides were quoted, the right one is turned back and the left stays a column.
  if ((IsComparison(op) || op == opAdd) && IsColumnOperand(n.Left) && IsColumnOperand(n.Right)) {
    TExpToken* l = FirstColumn(n.Left);
    TExpToken* r = FirstColumn(n.Right);
    TExpToken* back = r->WasStringConstant ? r : (l->WasStringConstant ? l : nullptr);
    if (back != nullptr) {
      RestoreConstant(*back);
      // The operand holding it is checked again with its new type.
      TExpToken*& operand = back == r ? n.Right : n.Left;
      // When the constant sits inside a function, that function was typed from the column and must
      // be typed anew; when it is the operand itself, RestoreConstant has already done the work.
      if (operand != back) CheckChild(&n, operand, false);
    }
  }

  // Taken after the step above, which may put another node in either slot.
  TExpToken& l = *n.Left;
  TExpToken& r = *n.Right;
  // Has to come before the compatibility test, which refuses text beside a date. The constant
  // takes the exact type of the other side, so beside a timestamp its text is parsed as a
  // timestamp, not as a date.
  if (IsStringConstant(l) && IsDateTimeType(r.DataType)) {
    ConvertDateConstant(l, r.DataType);
  } else if (IsStringConstant(r) && IsDateTimeType(l.DataType)) {
    ConvertDateConstant(r, l.DataType);
  }
  if (!Compatible(op, l, r)) Mismatch(l, r);
  if (IsComparison(op) || op == opAnd || op == opOr) {
    SetFixedType(n, ExpType::Boolean);
  } else {
    SetArithmeticType(n, l, r);
  }
}

void TTypeChecker::CheckResultArguments(TExpToken& n, size_t first, std::string_view name) {
  const TExpToken* firstValue = nullptr;
  const TExpToken* previous = nullptr;
  bool anyBlob = false;
  int32_t largest = 0;
  for (size_t i = first; i < n.Args.size(); ++i) {
    const TExpToken& a = *n.Args[i];
    if (a.DataType == ExpType::Blob) anyBlob = true;
    // NULL constants have no say in the type and are passed over, so the values on both sides of
    // one are compared with each other.
    if (IsNullConstant(a)) continue;
    // Each value is tested against the one before it, under the rules of `=`.
    if (previous != nullptr && !Compatible(opEqual, *previous, a)) {
      Fail("Type mismatch between " + std::string(name) + " expression arguments in " + o_.ContextName);
    }
    if (firstValue == nullptr) firstValue = &a;
    largest = std::max(largest, a.ValueSize);
    previous = &a;
  }
  if (firstValue == nullptr) {
    Fail("At least one of the " + std::string(name) + " expression arguments in " + o_.ContextName +
         " must be a non-NULL value");
  }
  n.DataType = firstValue->DataType;
  n.SubType = firstValue->SubType;
  n.Scale = firstValue->Scale;
  n.ValueSize = firstValue->ValueSize;
  // For strings the result needs room for the longest value: sizes 4 and 11 give 11.
  if (IsText(*firstValue)) n.ValueSize = anyBlob ? n.Args[first]->ValueSize : largest;
}

void TTypeChecker::CheckFunction(TExpToken& n, bool asColumns) {
  const TFunctionDef* f = FunctionOfCode(n.Operator);
  DORV_DCHECK(f == nullptr || (n.Args.size() >= f->MinArgs &&
                               (f->MaxArgs == kAnyArgCount || n.Args.size() <= f->MaxArgs)));
  for (size_t i = 0; i < n.Args.size(); ++i) {
    bool option = asColumns;
    if (f != nullptr) {
      // Arguments that are always values are checked with quoted constants kept as constants.
      const auto has = [i](uint32_t mask) { return i < 32 ? (mask >> i & 1) != 0 : mask == ~uint32_t{0}; };
      // Bit i of a mask stands for argument i, so mask 5 means arguments 0 and 2. Arguments from
      // 32 on have no bit (the shift would be undefined) and belong to a mask only when all its
      // bits are set. ValueArgs is asked first and wins if both masks name an argument; with
      // neither, the caller's setting is passed down.
      if (has(f->ValueArgs)) {
        option = false;
      } else if (has(f->ColumnArgs)) {
        option = true;
      }
    }
    CheckChild(&n, n.Args[i], option);
  }
  // Runs last, when all arguments have their types; the rule sets the type of the node. A code
  // without a definition has its arguments checked and keeps the type it came with.
  if (f != nullptr) f->TypeRule(*this, n);
}

void TTypeChecker::CheckCast(TExpToken& n) {
  const std::string in = " in " + o_.ContextName;
  const TExpToken& src = *n.Args[0];
  const uint8_t s = src.DataType;
  const uint8_t t = n.DataType;
  // On entry n.DataType already holds the target type. Untyped, string and bytes sources convert
  // to every target listed below; the switch adds the sources particular to each target.
  bool ok = s == ExpType::None || s == ExpType::String || s == ExpType::Bytes;
  switch (t) {
    case ExpType::Date: ok = ok || s == ExpType::Date || s == ExpType::TimeStamp; break;
    case ExpType::Time: ok = ok || s == ExpType::Time || s == ExpType::TimeStamp; break;
    case ExpType::TimeStamp: ok = ok || IsDateTimeType(s); break;
    // A Boolean can be made from integers and BCD, but not from a float.
    case ExpType::Boolean: ok = ok || s == ExpType::Boolean || IsIntegerType(s) || s == ExpType::Bcd; break;
    case ExpType::SmallInt:
    case ExpType::Word: ok = ok || s == ExpType::Boolean || IsNumericType(s); break;
    case ExpType::Integer:
    case ExpType::Float:
    case ExpType::Bcd:
    case ExpType::LargeInt: ok = ok || IsNumericType(s); break;
    case ExpType::String:
    case ExpType::Blob:
    case ExpType::Bytes: ok = true; break;
    default: ok = false; break;
  }
  if (!ok) {
    Fail("Type mismatch between " + std::string(NodeKindWord(src)) + " '" + src.Text + "' and AS argument" + in);
  }
  const uint8_t subType = n.SubType;
  // Also clears the scale. For strings, bytes and BLOBs it leaves ValueSize alone, so the branches
  // below have to set it.
  SetFixedType(n, t, subType);
  if (t == ExpType::String || t == ExpType::Bytes) {
    if (n.Args.size() > 1) {
      const TExpToken& len = *n.Args[1];
      if (!IsInt32Constant(len)) Fail("Length argument must be an integer" + in);
      const int64_t v = IntegerOf(len);
      if (v < 1 || v > kMaxCastLength) {
        Fail("Length argument must be an integer greater than 0 and less than or equal to 250" + in);
      }
      // A string gets one byte more than its length: length 10 gives size 11 for a string and 10
      // for bytes.
      n.ValueSize = static_cast<int32_t>(t == ExpType::String ? v + 1 : v);
    } else {
      n.ValueSize = src.ValueSize;
    }
  } else if (t == ExpType::Bcd) {
    n.Scale = 0;
    // The scale is the third argument; without it the BCD result has scale 0.
    if (n.Args.size() > 2) {
      const TExpToken& scale = *n.Args[2];
      if (!IsInt32Constant(scale)) Fail("Scale argument must be an integer" + in);
      const int64_t v = IntegerOf(scale);
      if (v < 0 || v > kMaxBcdScale) {
        Fail("Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the "
             "BCD data type " + o_.ContextName);
      }
      n.Scale = static_cast<uint8_t>(v);
    }
  } else if (t == ExpType::Blob) {
    n.ValueSize = src.ValueSize;
    if (n.Args.size() > 2) {
      if (!IsInt32Constant(*n.Args[1])) Fail("First BLOB type argument must be an integer" + in);
      if (!IsInt32Constant(*n.Args[2])) Fail("BLOB type argument must be an integer" + in);
      const int64_t v = IntegerOf(*n.Args[2]);
      if (v != 1 && v != 2 && v != 3 && v != 5 && v != 7) {
        Fail("BLOB type argument must be an integer with a value of 1,2,3,5, or 7" + in);
      }
      // The accepted numbers are shifted into the subtype codes: 1 becomes 22 and 7 becomes 28.
      n.SubType = static_cast<uint8_t>(v + 21);
    }
  }
}

void TTypeChecker::CheckPredicate(TExpToken& n, bool asColumns) {
  const uint8_t op = n.Operator;
  auto& args = n.Args;
  // Quoted strings may be taken for columns in the tested expression alone; patterns, list items
  // and bounds stay values.
  for (size_t i = 0; i < args.size(); ++i) CheckChild(&n, args[i], i == 0 ? asColumns : false);
  const std::string name(PredicateName(op));
  const TExpToken& tested = *args[0];
  const auto mismatch = [&](const TExpToken& a) {
    Fail("Type mismatch between " + name + " operator and expression '" + a.Text + "' in " + o_.ContextName);
  };
  switch (op) {
    case prLike:
    case prNotLike:
      // The tested operand must be a string or memo, so an untyped NULL is refused there but
      // allowed as the pattern.
      if (!IsText(tested)) mismatch(tested);
      if (args[1]->DataType != ExpType::String && args[1]->DataType != ExpType::None && !IsText(*args[1])) {
        mismatch(*args[1]);
      }
      break;
    case prIn:
    case prNotIn:
    case prBetween:
    case prNotBetween:
      // Each list item or bound is matched against the tested expression by the rules of `=`, not
      // against its neighbours. Quoted dates are converted first, as text beside a date would be
      // refused.
      for (size_t i = 1; i < args.size(); ++i) {
        TExpToken& v = *args[i];
        if (IsStringConstant(v) && IsDateTimeType(tested.DataType)) ConvertDateConstant(v, tested.DataType);
        if (!Compatible(opEqual, tested, v)) mismatch(v);
      }
      break;
    default: break;
  }
  SetFixedType(n, ExpType::Boolean);
}

}  // namespace

// The wording used in mismatch messages; unary, binary and predicate nodes all read as
// "expression".
std::string_view NodeKindWord(const TExpToken& node) {
  switch (node.Kind) {
    case tkColumn: return "column";
    case tkConstant: return "constant";
    case tkFunction: return "function";
    default: return "expression";
  }
}

// `node` may point to a different token afterwards, when the root itself was wrapped. An error is
// thrown out of the middle of the walk, leaving the part checked so far already changed. With no
// resolver, a node written as a column raises the column name error.
void CheckTypes(const TCheckOptions& options, const TColumnResolver* columns, TExpToken* parent,
                TExpToken*& node) {
  TTypeChecker checker(options, columns);
  checker.Check(parent, node, options.StringsAsColumns);
}

void SetFixedType(TExpToken& n, uint8_t type, uint8_t subType) {
  n.DataType = type;
  n.SubType = subType;
  n.Scale = 0;
  switch (type) {
    case ExpType::Boolean:
    case ExpType::SmallInt:
    case ExpType::Word: n.ValueSize = 2; break;
    case ExpType::Date:
    case ExpType::Time:
    case ExpType::Integer: n.ValueSize = 4; break;
    case ExpType::Float:
    case ExpType::TimeStamp:
    case ExpType::LargeInt: n.ValueSize = 8; break;
    case ExpType::Bcd: n.ValueSize = kBcdValueSize; break;
    // Strings, BLOBs, bytes and untyped nodes have no fixed size; ValueSize keeps its old value
    // and is the caller's to set.
    default: break;
  }
}

}  // namespace dorv
