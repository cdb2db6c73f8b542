#pragma once
// `dorvdb info TABLE`: opens a disk table read-only and shared and prints a readable summary of
// its fields (by the type names `create` takes), indexes and counters; with --json its header,
// field descriptors, index descriptors and file counters as one JSON object.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct InfoCommandOptions {
  std::string Table;  // folder plus table name, with or without .DAT
  bool Json = false;  // the whole header and descriptors as one JSON object
};

// Returns the exit status (0); engine errors are raised.
int RunInfoCommand(const InfoCommandOptions& options, std::ostream& out);

// Adds `info` to the shell.
TCommandRun AddInfoCommand(CLI::App& shell);

}  // namespace dorv::tools
