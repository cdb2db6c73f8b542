/*
 * Resolves the table path to a target, has the engine delete the table inside WaitForTable, and
 * prints the confirmation last, so that an error raised by the delete leaves no line claiming the
 * table is gone.
 */
#include "tools/dorvdb/DropCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

int RunDropCommand(const DropCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  WaitForTable([&] { DeleteTable(target.Target()); });
  out << "Deleted table " << target.Path().table << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddDropCommand(CLI::App& shell) {
  auto o = std::make_shared<DropCommandOptions>();
  CLI::App* c = shell.add_subcommand("drop", "Delete a table's files");
  AddTableArgument(c, o->Table);
  return [o](const TCommandStreams& s) { return RunDropCommand(*o, s.out); };
}

}  // namespace dorv::tools
