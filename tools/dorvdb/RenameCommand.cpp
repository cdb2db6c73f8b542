/*
 * Defines the rename subcommand and carries it out: the new name is checked first, then the table
 * is renamed under WaitForTable and the result reported.
 */
#include "tools/dorvdb/RenameCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "engine/storage/DataSession.h"
#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/TableWait.h"

namespace dorv::tools {

int RunRenameCommand(const RenameCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  // Trimming comes first, so a name of blanks is refused as empty. Names such as sub/orders or
  // c:orders are refused as well.
  const std::string newName = TrimText(options.NewName);
  // A folder in the new name would move the files out of the table's folder.
  if (newName.empty() || newName.find_first_of("/\\:") != std::string::npos)
    throw EUsageError("The new name '" + options.NewName + "' must be a table name without a folder");
  WaitForTable([&] { RenameTable(target.Target(), newName); });
  out << "Renamed table " << target.Path().table << " to " << newName << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddRenameCommand(CLI::App& shell) {
  auto o = std::make_shared<RenameCommandOptions>();
  CLI::App* c = shell.add_subcommand("rename", "Rename a table within its folder");
  AddTableArgument(c, o->Table);
  c->add_option("NEWNAME", o->NewName, "New table name, without a folder")->required();
  // The lambda shares ownership of the options, which must outlive this function because parsing
  // fills them later.
  return [o](const TCommandStreams& s) { return RunRenameCommand(*o, s.out); };
}

}  // namespace dorv::tools
