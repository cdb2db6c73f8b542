#pragma once
// Type checking of a parsed expression tree. CheckTypes resolves column names against the
// table, turns quoted constants that name a column into column references, converts string
// constants compared with dates and times, checks every operator, function and predicate against
// its operands and gives every node its result type, sub type, size and scale. The tree changes in
// place; a checked tree can then be evaluated any number of times (Evaluator.h).
//
// The checker holds no state between calls; a tree is checked on the thread that owns it.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expr/ColumnResolver.h"
#include "engine/expr/ExpToken.h"

namespace dorv {

struct TCheckOptions {
  uint16_t ErrorCode = 0;     // raised for every fault (10051 for filters)
  std::string DatabaseName;   // carried by the raised error
  std::string TableName;      // carried by the raised error
  std::string ContextName;    // last words of every message ("filter expression")
  bool StringsAsColumns = false;  // quoted constants may name columns
  bool WrapBooleans = false;      // boolean leaves of the boolean structure become "= TRUE"
};

// Checks the subtree at `node` in place, raising the engine error of the options with the table
// and database names on the first fault. `node` may be replaced (a wrapped boolean); `parent` is
// the node that holds it, null for the root. `columns` answers the table's columns; without it
// every column name is unknown.
void CheckTypes(const TCheckOptions& options, const TColumnResolver* columns, TExpToken* parent,
                TExpToken*& node);

// Gives the node a fixed-size result type: type, subtype, the type's value size, scale 0.
void SetFixedType(TExpToken& node, uint8_t type, uint8_t subType = ExpSubType::None);

inline bool IsStringConstant(const TExpToken& n) { return n.Kind == tkConstant && n.DataType == ExpType::String; }
inline bool IsInt32Constant(const TExpToken& n) {
  return n.Kind == tkConstant && n.DataType == ExpType::Integer && !n.IsNull;
}

// The kind word of a node in type-mismatch messages: "expression", "column", "constant" or
// "function".
std::string_view NodeKindWord(const TExpToken& node);

}  // namespace dorv
