/*
 * Looks up an index by name in the table's descriptions and has the engine drop it by number. The
 * handle used for the lookup goes out of scope before the target is made and the index dropped.
 */
#include "tools/dorvdb/DropIndexCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <stdexcept>

#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

int RunDropIndexCommand(const DropIndexCommandOptions& options, std::ostream& out) {
  const std::string name = TrimText(options.Index);
  // Stays -1 when no name matches, which keeps "not found" apart from 0, the primary index.
  int number = -1;
  if (name.empty()) {
    number = 0;  // the primary index: refused by the engine with its own message
  } else {
    TTableHandle table(SplitTablePath(options.Table), true, false);
    TDataTable& t = table.Table();
    // Secondary indexes count from 1, so the loop leaves out the primary index at 0.
    for (int i = 1; i <= t.IndexCount(); ++i)
      if (SameName(t.GetIndexDesc(i).Name(), name)) number = i;
  }
  TCommandTarget target(options.Table);
  // Raised only after the target exists, because the message takes the table's name from it.
  if (number < 0) throw std::runtime_error("The table " + target.Path().table + " has no index named '" + name + "'");
  WaitForTable([&] { DropIndex(target.Target(), number); });
  out << "Dropped index " << (name.empty() ? std::string("(primary)") : name) << " from table "
      << target.Path().table << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddDropIndexCommand(CLI::App& shell) {
  auto o = std::make_shared<DropIndexCommandOptions>();
  CLI::App* c = shell.add_subcommand("drop-index", "Remove a secondary index from a table");
  AddTableArgument(c, o->Table);
  c->add_option("NAME", o->Index, "Index name")->required();
  return [o](const TCommandStreams& s) { return RunDropIndexCommand(*o, s.out); };
}

}  // namespace dorv::tools
