/*
 * Resolves the table path to a target, has the engine empty the table inside WaitForTable, and
 * prints the confirmation only once that call has returned, so an error raised on the way leaves
 * no line saying the table was emptied.
 */
#include "tools/dorvdb/EmptyCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

int RunEmptyCommand(const EmptyCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  WaitForTable([&] { EmptyTable(target.Target()); });
  out << "Emptied table " << target.Path().table << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddEmptyCommand(CLI::App& shell) {
  auto o = std::make_shared<EmptyCommandOptions>();
  CLI::App* c = shell.add_subcommand("empty", "Remove every record of a table");
  AddTableArgument(c, o->Table);
  return [o](const TCommandStreams& s) { return RunEmptyCommand(*o, s.out); };
}

}  // namespace dorv::tools
