#pragma once
// `dorvdb backup TABLE ARCHIVE`: copies a disk table's data, index and BLOB files into one
// compressed archive (docs/archive-format.md). The files are taken consistently: the table is
// opened exclusively, or shared while its read lock keeps writers out; the lock is held only
// for the plain file copies, and compression runs after it is released. The archive appears
// under its name only when it is complete.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct BackupCommandOptions {
  std::string Table;    // folder plus table name, with or without .DAT
  std::string Archive;  // archive file to write
  bool Exclusive = false;
  bool Overwrite = false;     // replace an existing archive file
  bool ShowProgress = false;  // copy progress on `progress`
};

// Returns 0 after printing a one-line summary on `out`; failures are raised.
int RunBackupCommand(const BackupCommandOptions& options, std::ostream& out, std::ostream& progress);

// Adds `backup` to the shell.
TCommandRun AddBackupCommand(CLI::App& shell);

}  // namespace dorv::tools
