#include "tools/dorvdb/CountCommand.h"

#include "tools/dorvdb/TableCursor.h"

namespace dorv::tools {

int RunCountCommand(const CountCommandOptions& options, std::ostream& out) {
  TTableCursor tc(options.Table, false, true);
  if (options.Filter) tc.ApplyFilter(*options.Filter, options.CaseInsensitive, options.NoPartialCompare);
  out << tc.Cursor().RecordCount() << '\n';
  return 0;
}

}  // namespace dorv::tools
