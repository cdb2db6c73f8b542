#pragma once
// dorvdb count: prints the number of records of a table on one line, or, with --filter, the
// number of records the filter expression passes.

#include "tools/dorvdb/CommandSet.h"
#include <optional>
#include <ostream>
#include <string>

namespace dorv::tools {

struct CountCommandOptions {
  std::string Table;
  std::optional<std::string> Filter;
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;
  std::string Encoding = "utf-8";  // of the expression (and the output): utf-8 or windows-1252
  bool Replace = false;            // characters Windows-1252 lacks become '?'
};

int RunCountCommand(const CountCommandOptions& options, std::ostream& out);

// Adds `count` to the shell.
TCommandRun AddCountCommand(CLI::App& shell);

}  // namespace dorv::tools
