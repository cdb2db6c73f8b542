// TColumnResolver describes the columns an expression may name: a column name is looked up
// case-insensitively and answers the field's number, type, sub type, size and scale. The cursor
// implements it over its table; expression code only reads through it. Implementations must
// not change while a tree that was resolved against them is in use.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/expr/ExpToken.h"

namespace dorv {

struct TColumnInfo {
  uint16_t FieldNumber = 0;
  uint8_t DataType = ExpType::None;
  uint8_t SubType = ExpSubType::None;
  int32_t ValueSize = 0;  // strings: maximum length + 1
  uint8_t Scale = 0;
};

class TColumnResolver {
 public:
  virtual ~TColumnResolver() = default;
  // Fills info and answers true when the table has a column of that name (any case).
  virtual bool FindColumn(std::string_view name, TColumnInfo& info) const = 0;
};

// Looks the node's column name up and, when found, sets the node's field number, data type,
// sub type, value size and scale. Answers false, leaving the node unchanged, otherwise.
bool ResolveColumn(const TColumnResolver& columns, TExpToken& node);

}  // namespace dorv
