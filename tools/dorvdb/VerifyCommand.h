#pragma once
// `dorvdb verify TABLE`: reads a disk table's three files past the engine's caches and checks
// everything they promise each other (engine/cursor/TableVerifier.h): records and free list, every
// index against the records, BLOB chains and free list, and that no page or block is owned twice
// or by nobody. The table is opened read-only and shared, under its read lock; a table the engine
// refuses to open is reported and its files are read as they are. `--quick` only runs the
// open-time checks of the headers and the index trees' shape.

#include "tools/dorvdb/CommandSet.h"
#include <cstddef>
#include <ostream>
#include <string>

namespace dorv::tools {

struct VerifyCommandOptions {
  std::string Table;          // folder plus table name, with or without .DAT
  bool Quick = false;         // the header and tree-shape checks only
  size_t ProblemLimit = 100;  // problems printed; the rest are counted
};

// Prints each problem ("FILE PLACE: TEXT") and a summary, or "ok"; returns 0 when the table
// passes, 1 otherwise. A bar on `progress` when given (a terminal). With `Quick`, a failed
// check is raised as its engine error.
int RunVerifyCommand(const VerifyCommandOptions& options, std::ostream& out, std::ostream* progress = nullptr);

// Adds `verify` to the shell.
TCommandRun AddVerifyCommand(CLI::App& shell);

}  // namespace dorv::tools
