#pragma once
// `dorvdb drop TABLE`: deletes a table's files. The table must not be in use.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct DropCommandOptions {
  std::string Table;  // folder plus table name
};

// Returns the exit status (0); engine errors are raised.
int RunDropCommand(const DropCommandOptions& options, std::ostream& out);

// Adds `drop` to the shell.
TCommandRun AddDropCommand(CLI::App& shell);

}  // namespace dorv::tools
