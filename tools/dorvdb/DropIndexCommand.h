#pragma once
// `dorvdb drop-index TABLE NAME`: removes a secondary index and its pages from a table.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct DropIndexCommandOptions {
  std::string Table;  // folder plus table name
  std::string Index;  // secondary index name; empty names the primary index, which cannot go
};

// Returns the exit status (0); engine errors are raised, usage errors raise EUsageError.
int RunDropIndexCommand(const DropIndexCommandOptions& options, std::ostream& out);

// Adds `drop-index` to the shell.
TCommandRun AddDropIndexCommand(CLI::App& shell);

}  // namespace dorv::tools
