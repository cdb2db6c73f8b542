#pragma once
// dorvdb delete: removes the records with the given record numbers (their slots in the data
// file, as export --recno lists them), with their keys, full-text words and BLOB data. The
// table is opened exclusively; all numbers are checked before the first record is removed.

#include "tools/dorvdb/CommandSet.h"
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace dorv::tools {

struct DeleteCommandOptions {
  std::string Table;
  std::vector<int32_t> RecordNumbers;
};

int RunDeleteCommand(const DeleteCommandOptions& options, std::ostream& out);

// Adds `delete` to the shell.
TCommandRun AddDeleteCommand(CLI::App& shell);

}  // namespace dorv::tools
