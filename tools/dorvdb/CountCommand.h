#pragma once
// dorvdb count: prints the number of records of a table on one line, or, with --filter, the
// number of records the filter expression passes.

#include <optional>
#include <ostream>
#include <string>

namespace dorv::tools {

struct CountCommandOptions {
  std::string Table;
  std::optional<std::string> Filter;
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;
};

int RunCountCommand(const CountCommandOptions& options, std::ostream& out);

}  // namespace dorv::tools
