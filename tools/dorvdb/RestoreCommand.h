#pragma once
// `dorvdb restore ARCHIVE TABLE`: recreates a table from an archive written by `dorvdb backup`.
// The whole archive is unpacked and checked into temporary files beside the new table first;
// only an intact archive is then copied into the table's files, so a damaged or truncated
// archive (15002) or any other failure leaves no half-restored table behind. An existing table
// of that name is never overwritten (13060).

#include <ostream>
#include <string>

namespace dorv::tools {

struct RestoreCommandOptions {
  std::string Archive;  // archive file to read
  std::string Table;    // folder plus name of the table to create, with or without .DAT
  bool ShowProgress = false;
};

// Returns 0 after printing a one-line summary on `out`; failures are raised.
int RunRestoreCommand(const RestoreCommandOptions& options, std::ostream& out, std::ostream& progress);

}  // namespace dorv::tools
