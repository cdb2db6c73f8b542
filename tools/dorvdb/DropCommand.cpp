/*
 * Deletes the table inside WaitForTable and prints the success line only once that call has
 * returned without an error.
 */
#include "tools/dorvdb/DropCommand.h"

#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

int RunDropCommand(const DropCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  WaitForTable([&] { DeleteTable(target.Target()); });
  out << "Deleted table " << target.Path().table << '\n';
  return 0;
}

}  // namespace dorv::tools
