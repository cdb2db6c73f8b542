#pragma once
// dorvdb delete: removes the records with the given record numbers (their slots in the data
// file, as export --recno lists them), with their keys, full-text words and BLOB data. The
// table is opened exclusively; all numbers are checked before the first record is removed. For
// large deletes the numbers come from a file or standard input, one per line.

#include "tools/dorvdb/CommandSet.h"
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dorv::tools {

struct DeleteCommandOptions {
  std::string Table;
  std::vector<int32_t> RecordNumbers;
  std::string RecordNumberFile;  // "-" for standard input; empty: RecordNumbers
  // The records a filter expression passes, instead of record numbers.
  std::optional<std::string> Filter;
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;
  std::string Encoding = "utf-8";  // of the filter
  bool Replace = false;
};

// The record numbers of a --recno-file stream: one per line, blank lines and surrounding blanks
// allowed; anything else raises EUsageError naming the line.
std::vector<int32_t> ReadRecordNumbers(std::istream& in);

int RunDeleteCommand(const DeleteCommandOptions& options, std::ostream& out);

// Adds `delete` to the shell.
TCommandRun AddDeleteCommand(CLI::App& shell);

}  // namespace dorv::tools
