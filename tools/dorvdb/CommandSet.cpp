/*
 * Holds the list of commands that make up the shell, together with option helpers that commands
 * share so that the same argument reads alike everywhere. The command line code walks the list to
 * build its command tree, and the helpers bind options to variables owned by the calling command.
 */
#include "tools/dorvdb/CommandSet.h"

#include <CLI/CLI.hpp>

#include "tools/dorvdb/AlterCommand.h"
#include "tools/dorvdb/BackupCommand.h"
#include "tools/dorvdb/CountCommand.h"
#include "tools/dorvdb/CreateCommand.h"
#include "tools/dorvdb/CreateIndexCommand.h"
#include "tools/dorvdb/DeleteCommand.h"
#include "tools/dorvdb/DropCommand.h"
#include "tools/dorvdb/DropIndexCommand.h"
#include "tools/dorvdb/EmptyCommand.h"
#include "tools/dorvdb/ErrorCommand.h"
#include "tools/dorvdb/ExplainCommand.h"
#include "tools/dorvdb/ExportCommand.h"
#include "tools/dorvdb/ImportCommand.h"
#include "tools/dorvdb/InfoCommand.h"
#include "tools/dorvdb/InsertCommand.h"
#include "tools/dorvdb/RenameCommand.h"
#include "tools/dorvdb/RepairCommand.h"
#include "tools/dorvdb/RestoreCommand.h"
#include "tools/dorvdb/SchemaCommand.h"
#include "tools/dorvdb/ShellCommand.h"
#include "tools/dorvdb/VerifyCommand.h"

namespace dorv::tools {

const char* const kTableHelp = "Folder and table name";
const char* const kTableFileHelp = "Folder and table name, with or without .DAT";

// The command line code calls the adders in this order and pairs the function each returns with
// the subcommand added last, so an adder must add exactly one subcommand to the shell.
const std::vector<TCommandAdder>& ShellCommands() {
  static const std::vector<TCommandAdder> adders = {
      AddErrorCommand,       AddTablesCommand,    AddInfoCommand,   AddSchemaCommand,  AddVerifyCommand,
      AddRepairCommand,      AddOptimizeCommand,  AddBackupCommand, AddRestoreCommand, AddCreateCommand,
      AddAlterCommand,       AddEmptyCommand,     AddDropCommand,   AddRenameCommand,  AddCreateIndexCommand,
      AddDropIndexCommand,   AddShowCommand,      AddExportCommand,    AddCountCommand,  AddExplainCommand, AddImportCommand, AddInsertCommand, AddUpdateCommand,
      AddDeleteCommand, AddShellCommand,
  };
  return adders;
}

// Positional words are filled in the order they are added, so a command calls this before adding
// its later ones, as backup does before ARCHIVE.
void AddTableArgument(CLI::App* command, std::string& table, const char* help) {
  command->add_option("TABLE", table, help)->required();
}

// The second flag has a negative sense: giving it sets the variable to true, which turns partial
// comparison off.
void AddFilterFlags(CLI::App* command, bool& caseInsensitive, bool& noPartialCompare) {
  command->add_flag("--case-insensitive", caseInsensitive, "String comparisons ignore case");
  command->add_flag("--no-partial", noPartialCompare, "A trailing * is an ordinary character");
}

// The encoding word is stored as typed, with no check against the two names during parsing.
void AddEncodingOptions(CLI::App* command, std::string& encoding, bool& replace) {
  command->add_option("--encoding", encoding,
                      "utf-8 (default) or windows-1252: the text encoding outside the table");
  command->add_flag("--replace", replace,
                    "Characters Windows-1252 lacks become ? instead of an error");
}

}  // namespace dorv::tools
