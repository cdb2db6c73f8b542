/*
 * Binds a column node to its table field, writing to the node after the lookup has succeeded and
 * not before.
 */
#include "engine/expr/ColumnResolver.h"

namespace dorv {

bool ResolveColumn(const TColumnResolver& columns, TExpToken& node) {
  TColumnInfo info;
  if (!columns.FindColumn(node.ColumnName, info)) return false;
  node.FieldNumber = info.FieldNumber;
  node.DataType = info.DataType;
  node.SubType = info.SubType;
  node.SetValueSize(info.ValueSize);
  node.Scale = info.Scale;
  return true;
}

}  // namespace dorv
