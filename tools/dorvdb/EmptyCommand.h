#pragma once
// `dorvdb empty TABLE`: empties a table's files; its full-text settings stay. The table must not be in use.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct EmptyCommandOptions {
  std::string Table;  // folder plus table name
};

// Returns the exit status (0); engine errors are raised.
int RunEmptyCommand(const EmptyCommandOptions& options, std::ostream& out);

// Adds `empty` to the shell.
TCommandRun AddEmptyCommand(CLI::App& shell);

}  // namespace dorv::tools
