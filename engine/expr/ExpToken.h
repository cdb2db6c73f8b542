// TExpToken is one node of a parsed expression tree and, during evaluation, one value.
// Nodes come from the process-wide TExpTokenStack pool so that evaluating a filter record by
// record does not allocate: a pooled node keeps its 256-byte value buffer and its argument list.
// A node owns its value buffer; a tree owns its left, right and argument nodes (FreeNodeTree).
// A single tree is used by one thread at a time; only the pool is shared, under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/FieldCodes.h"
#include "platform/os/Mutex.h"

namespace dorv {

class TDataCursor;

// Node kinds (`TokenKind`).
enum TTokenKind : uint8_t {
  tkNone = 0,
  tkUnary = 1,
  tkBinary = 2,
  tkStringCompare = 3,  // built by filter preparation only, never by the parser
  tkColumn = 4,
  tkConstant = 5,
  tkSubSelect = 6,
  tkFunction = 10,
  tkPredicate = 12,
};

// Operator codes of unary and binary nodes.
enum TExpOperator : uint8_t {
  opIsNull = 1,     // unary form produced only by the SQL engine
  opIsNotNull = 2,  // unary form produced only by the SQL engine
  opEqual = 3,
  opNotEqual = 4,
  opGreater = 5,
  opLess = 6,
  opGreaterEqual = 7,
  opLessEqual = 8,
  opNot = 9,
  opAnd = 10,
  opOr = 11,
  opNegate = 15,
  opPlusSign = 16,
  opAdd = 17,  // also `||`
  opSubtract = 18,
  opMultiply = 19,
  opDivide = 20,
};

// Aggregate codes (SQL only), function codes and predicate codes share the operator byte. A
// function's keyword, syntax, type rule and evaluator are its entry in Functions.cpp.
enum TExpFunction : uint8_t {
  agSum = 23,
  agRunSum = 24,
  agCount = 25,
  agMin = 26,
  agMax = 27,
  agAvg = 28,
  prLike = 32,
  prIn = 33,
  prInSelect = 34,
  fnUpper = 36,
  fnLower = 37,
  prBetween = 41,
  prNotBetween = 42,
  prNotLike = 43,
  prNotIn = 44,
  prNotInSelect = 45,
  fnSubstring = 46,
  fnReplace = 47,
  fnPos = 48,
  fnOccurs = 49,
  fnTrimLeading = 50,
  fnTrimTrailing = 51,
  fnTrimBoth = 52,
  fnLength = 53,
  fnCast = 54,
  fnExtractYear = 55,
  fnExtractMonth = 56,
  fnExtractWeek = 57,
  fnExtractDay = 58,
  fnExtractDayOfWeek = 59,
  fnExtractDayOfYear = 60,
  fnExtractHour = 61,
  fnExtractMinute = 62,
  fnExtractSecond = 63,
  fnIf = 64,
  fnCoalesce = 65,
  fnIfNull = 66,
  fnAbs = 67,
  fnRound = 68,
  fnTextSearch = 69,
  fnTextOccurs = 70,
  fnLastAutoInc = 71,
  fnIdentCurrent = 72,
};

// Data type codes of values: the table's field type and subtype codes.
namespace ExpType {
inline constexpr uint8_t None = field_type::kNone;  // the type of the NULL constant
inline constexpr uint8_t String = field_type::kString;
inline constexpr uint8_t Date = field_type::kDate;
inline constexpr uint8_t Blob = field_type::kBlob;
inline constexpr uint8_t Boolean = field_type::kBoolean;
inline constexpr uint8_t SmallInt = field_type::kSmallInt;
inline constexpr uint8_t Integer = field_type::kInteger;
inline constexpr uint8_t Float = field_type::kFloat;
inline constexpr uint8_t Bcd = field_type::kBcd;
inline constexpr uint8_t Bytes = field_type::kBytes;
inline constexpr uint8_t Time = field_type::kTime;
inline constexpr uint8_t TimeStamp = field_type::kTimestamp;
inline constexpr uint8_t Word = field_type::kWord;
inline constexpr uint8_t LargeInt = field_type::kLargeInt;
}  // namespace ExpType

namespace ExpSubType {
inline constexpr uint8_t None = field_subtype::kNone;
inline constexpr uint8_t Money = field_subtype::kCurrency;
inline constexpr uint8_t Memo = field_subtype::kMemo;
inline constexpr uint8_t Binary = field_subtype::kBinary;
inline constexpr uint8_t Graphic = field_subtype::kGraphic;
inline constexpr uint8_t AutoInc = field_subtype::kAutoInc;
}  // namespace ExpSubType

// Value sizes of the fixed-size types.
inline constexpr int32_t kBooleanValueSize = 2;
inline constexpr int32_t kDateValueSize = 4;
inline constexpr int32_t kTimeValueSize = 4;
inline constexpr int32_t kTimeStampValueSize = 8;
inline constexpr int32_t kIntegerValueSize = 4;
inline constexpr int32_t kLargeIntValueSize = 8;
inline constexpr int32_t kFloatValueSize = 8;

// Value buffers grow in steps of this many bytes; a fresh node holds one step.
inline constexpr int32_t kValueBlockSize = 256;

struct TExpToken {
  TExpToken();
  ~TExpToken() = default;
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  int32_t ValueCapacity = 0;  // bytes allocated in Value
  std::string Text;           // keyword/operator as written, column name, or constant text
  uint8_t Kind = tkNone;      // TTokenKind
  uint8_t Operator = 0;       // TExpOperator or TExpFunction
  uint8_t OptimisationLevel = 0;
  uint8_t Deferred = 0;
  int32_t EstimatedKeys = -1;  // -1 = not estimated
  int32_t EstimatedCost = -1;  // -1 = not estimated
  int32_t ConjunctionDepth = 0;
  std::string ColumnName;
  uint16_t FieldNumber = 0;
  std::string CorrelationName;
  TDataCursor* SourceTable = nullptr;  // cursor a column or text-search node reads from
  void* SubQuery = nullptr;            // query of an IN (SELECT ...) node, owned by the SQL statement
  std::unique_ptr<uint8_t[]> Value;    // ValueCapacity bytes, storage format of DataType
  uint8_t IsNull = 0;
  uint8_t IsParameter = 0;
  int32_t PartialLength = 0;  // leading characters compared; 0 = whole string
  uint8_t CaseInsensitive = 0;
  uint8_t DataType = ExpType::None;
  uint8_t SubType = ExpSubType::None;
  int32_t ValueSize = 0;  // strings: maximum length + 1
  uint8_t Scale = 0;
  uint8_t WasStringConstant = 0;
  uint8_t SavedDataType = 0;
  uint8_t SavedSubType = 0;
  int32_t SavedValueSize = 0;
  uint8_t SavedScale = 0;
  TExpToken* Parent = nullptr;
  TExpToken* Left = nullptr;
  TExpToken* Right = nullptr;
  std::vector<TExpToken*> Args;  // source order; owned by this node

  // Records the value size and grows the buffer to n rounded up to kValueBlockSize, keeping the
  // contents and zero-filling the added bytes. A larger buffer is kept when n shrinks; n = 0
  // releases the buffer.
  void SetValueSize(int32_t n);

  // Puts the node back into the state of a fresh node, reusing a 256-byte buffer if it has one.
  void Reset();

  // Stores a NUL-terminated string value and sets the value size to length + 1.
  void SetStringValue(std::string_view s);
};

// Pool of free nodes shared by all threads; holds at most kMaxPooled nodes.
class TExpTokenStack {
 public:
  static constexpr size_t kMaxPooled = 256;

  TExpTokenStack() = default;
  ~TExpTokenStack();
  TExpTokenStack(const TExpTokenStack&) = delete;
  TExpTokenStack& operator=(const TExpTokenStack&) = delete;

  // The process-wide pool.
  static TExpTokenStack& Instance();

  // Takes the most recently released node, reset, or a new node when the pool is empty.
  TExpToken* AcquireToken();
  // Pools the node, or frees it when the pool is full.
  void ReleaseToken(TExpToken* node);
  // Frees every pooled node (engine stop).
  void Clear();
  size_t Count() const;

 private:
  mutable os::TMutex lock_;
  std::vector<TExpToken*> free_ DORV_GUARDED_BY(lock_);  // owned
};

// Shorthands for the process-wide pool.
TExpToken* AcquireToken();
void ReleaseToken(TExpToken* node);

// Releases a node after releasing its left, right and argument nodes. Null is allowed.
void FreeNodeTree(TExpToken* node);

// Copies every attribute of src into dst: text, codes, names, references, the value bytes and
// the argument list (whose entries are shared, not copied).
void CopyToken(const TExpToken& src, TExpToken& dst);

// Owning handle of a whole tree.
struct TNodeTreeDeleter {
  void operator()(TExpToken* node) const { FreeNodeTree(node); }
};
using TNodeTree = std::unique_ptr<TExpToken, TNodeTreeDeleter>;

// One-line text form of a tree for diagnostics and tests, for example
// bin3"="(col"x", i32"3") for x = 3.
std::string DumpNodeTree(const TExpToken* node);

}  // namespace dorv
