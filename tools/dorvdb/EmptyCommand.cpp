/*
 * Empties the table inside WaitForTable and prints the success line only once that call has
 * returned without an error.
 */
#include "tools/dorvdb/EmptyCommand.h"

#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

int RunEmptyCommand(const EmptyCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  WaitForTable([&] { EmptyTable(target.Target()); });
  out << "Emptied table " << target.Path().table << '\n';
  return 0;
}

}  // namespace dorv::tools
