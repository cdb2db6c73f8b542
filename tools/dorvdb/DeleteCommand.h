#pragma once
// dorvdb delete: removes the records with the given record numbers (their slots in the data
// file, as export --recno lists them), with their keys, full-text words and BLOB data. The
// table is opened exclusively; all numbers are checked before the first record is removed.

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

}  // namespace dorv::tools
