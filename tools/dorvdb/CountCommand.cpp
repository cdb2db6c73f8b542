/*
 * Opens the table through a cursor, narrows it by the filter, converted from the chosen encoding,
 * when one is given, and prints the cursor's record count.
 */
#include "tools/dorvdb/CountCommand.h"

#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

int RunCountCommand(const CountCommandOptions& options, std::ostream& out) {
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  TTableCursor tc(options.Table, false, true);
  if (options.Filter) tc.ApplyFilter(encoding.In(*options.Filter), options.CaseInsensitive, options.NoPartialCompare);
  out << tc.Cursor().RecordCount() << '\n';
  return 0;
}

}  // namespace dorv::tools
