#pragma once
// `dorvdb create-index TABLE NAME:FIELD[;FIELD...][:OPTIONS]`: adds a secondary index to a table
// and keys its records. Options as for `dorvdb create`, without `p`.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct CreateIndexCommandOptions {
  std::string Table;  // folder plus table name
  std::string Index;
};

// Returns the exit status (0); engine errors are raised, usage errors raise EUsageError.
int RunCreateIndexCommand(const CreateIndexCommandOptions& options, std::ostream& out);

// Adds `create-index` to the shell.
TCommandRun AddCreateIndexCommand(CLI::App& shell);

}  // namespace dorv::tools
