#pragma once
// dorvdb explain: prepares a filter expression on a table as a cursor would and prints the
// prepared tree, one node per line, indented two spaces per level, operands below their node:
//
//   <kind> '<text>' level <0-2> keys <estimate|-> cost <estimate|-> [index <name>]
//
// kind is unary, binary, string-compare, column, constant, sub-select, function or predicate;
// level 2 is served wholly by indexes, 1 partly, 0 record by record; keys and cost are the
// analysis's estimates ('-' when it made none); index names the index that serves a level-2
// condition ("primary" for the primary index, "Sys Text" for full-text searches).

#include "tools/dorvdb/CommandSet.h"
#include <ostream>
#include <string>

namespace dorv::tools {

struct ExplainCommandOptions {
  std::string Table;
  std::string Expression;
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;
  std::string Encoding = "utf-8";  // of the expression (and the output): utf-8 or windows-1252
  bool Replace = false;            // characters Windows-1252 lacks become '?'
};

int RunExplainCommand(const ExplainCommandOptions& options, std::ostream& out);

// Adds `explain` to the shell.
TCommandRun AddExplainCommand(CLI::App& shell);

}  // namespace dorv::tools
