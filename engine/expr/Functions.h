#pragma once
// The functions of the expression language, one entry each: the keyword, the node codes, the
// arity and argument syntax, which arguments are always values, the type rule and the
// evaluator. The parser, the type checker and the evaluator look a function up here, by keyword
// or by code, and hold no list or switch of functions of their own; adding a function is one
// entry in Functions.cpp (and its code in ExpToken.h, which names the node bytes).
//
// The table is constant; it is read by any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/expr/ExpToken.h"

namespace dorv {

class TExpressionEvaluator;

// One step of a function's argument syntax, between its `(` and `)`.
enum class TSyntaxStepKind : uint8_t {
  kSum,              // an argument parsed as a sum (a comparison needs parentheses)
  kPrimary,          // an argument parsed as a primary
  kExpression,       // a whole expression, extended predicates allowed (IF's condition)
  kKeyword,          // Word is required ("<Word> keyword expected after <Ordinal> ...")
  kKeywordOrComma,   // Word or a comma is required
  kOptionalSum,      // Word, then a sum, or neither
  kOptionalPrimary,  // Word, then a primary, or neither
  kMoreSums,         // { , sum }
  kPart,             // one of the entry's part words, which picks the node's code
  kDataType,         // the target type of CAST and its arguments
};

struct TSyntaxStep {
  TSyntaxStepKind Kind;
  std::string_view Word = {};
  std::string_view Ordinal = {};  // "first", "second": the argument the keyword follows
};

// The words of the message for a missing closing parenthesis.
enum class TClosing : uint8_t {
  kArgument,   // "... function argument, instead found '"
  kArguments,  // "... function arguments, instead found '"
  kCoalesce,   // "Expected right parentheses after COALESCE expression arguments, ..."
};

// A word after the opening parenthesis that picks the node's code (TRIM LEADING, EXTRACT YEAR).
struct TFunctionPart {
  std::string_view Word;
  uint8_t Code;
};

// What a type rule may ask of the type checker.
class TFunctionCheck {
 public:
  // Raises the checker's engine error with `message` (cut to the longest message).
  [[noreturn]] virtual void Fail(const std::string& message) const = 0;
  // " in " + the context name: the end of every message.
  virtual const std::string& In() const = 0;
  // Converts a string constant (or a NULL) to a date, time or timestamp of `type`; false when
  // the text is not one.
  virtual bool TryConvertDateConstant(TExpToken& constant, uint8_t type) = 0;
  // IF, IFNULL, COALESCE: the type of the result arguments from `first` on.
  virtual void CheckResultArguments(TExpToken& node, size_t first, std::string_view name) = 0;
  // CAST: the source type against the target type and the target's arguments.
  virtual void CheckCast(TExpToken& node) = 0;

 protected:
  ~TFunctionCheck() = default;
};

using TFunctionTypeRule = void (*)(TFunctionCheck& check, TExpToken& node);
// The value of the function node for the record: a fresh value node (the caller releases it).
using TFunctionEvaluator = TExpToken* (*)(TExpressionEvaluator& evaluator, const TExpToken& node,
                                          const uint8_t* record);

inline constexpr uint8_t kAnyArgCount = 255;  // MaxArgs of a function without an upper limit

struct TFunctionDef {
  std::string_view Name;  // the keyword, in capitals as messages show it
  uint8_t Code;           // the node's code (a part word may pick another of Codes)
  uint8_t FirstCode;      // the codes Code stands for: FirstCode..LastCode
  uint8_t LastCode;
  uint8_t MinArgs;        // arity of a parsed node (CAST counts its type arguments)
  uint8_t MaxArgs;        // kAnyArgCount: no limit
  bool Aggregate;         // SQL only: NAME(sum), allowed with pfAggregates
  bool WrapsBoolean;      // a boolean result in a filter's boolean structure is compared with TRUE
  std::span<const TSyntaxStep> Syntax;
  TClosing Closing;
  std::span<const TFunctionPart> Parts;
  uint32_t ValueArgs;     // bit i: argument i is always a value (quoted constants stay constants)
  uint32_t ColumnArgs;    // bit i: argument i may always name a column by a quoted constant
  TFunctionTypeRule TypeRule;
  TFunctionEvaluator Evaluate;
};

// The function or aggregate with keyword `upperName` (in capitals), or null.
const TFunctionDef* FindFunction(std::string_view upperName);
// The entry of a function node's code, or null for a code that is no function's.
const TFunctionDef* FunctionOfCode(uint8_t code);

}  // namespace dorv
