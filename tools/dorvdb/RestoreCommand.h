#pragma once
// `dorvdb restore ARCHIVE TABLE`: recreates a table from an archive written by `dorvdb backup`.
// The whole archive is unpacked and checked into temporary files beside the new table first;
// only an intact archive is then copied into the table's files, so a damaged or truncated
// archive (15002) or any other failure leaves no half-restored table behind. An existing table
// of that name is refused (13060) unless Overwrite is set; then it is replaced, and kept as it
// was when the restore fails.

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct RestoreCommandOptions {
  std::string Archive;  // archive file to read
  std::string Table;    // folder plus name of the table to create, with or without .DAT
  bool ShowProgress = false;
  bool Overwrite = false;  // --force: replace an existing table that nobody has open
};

// Returns 0 after printing a one-line summary on `out`; failures are raised.
int RunRestoreCommand(const RestoreCommandOptions& options, std::ostream& out, std::ostream& progress);

// Adds `restore` to the shell.
TCommandRun AddRestoreCommand(CLI::App& shell);

}  // namespace dorv::tools
