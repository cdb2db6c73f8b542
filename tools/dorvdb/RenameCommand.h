#pragma once
// `dorvdb rename TABLE NEWNAME`: renames a table's files within its folder. NEWNAME is a table
// name without a folder; a table of that name must not exist.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct RenameCommandOptions {
  std::string Table;  // folder plus table name
  std::string NewName;
};

// Returns the exit status (0); engine errors are raised, usage errors raise EUsageError.
int RunRenameCommand(const RenameCommandOptions& options, std::ostream& out);

// Adds `rename` to the shell.
TCommandRun AddRenameCommand(CLI::App& shell);

}  // namespace dorv::tools
