#pragma once
// `dorvdb insert TABLE FIELD=VALUE...`: adds one record by hand. Fields left out take their
// defaults; an empty VALUE is NULL. Values are in the text formats import takes (text in the
// --encoding given). The record goes in as one write unit under the table's journal: a failed
// check or a duplicate key leaves the table as it was.

#include <ostream>
#include <string>
#include <vector>

#include "tools/dorvdb/CommandSet.h"

namespace dorv::tools {

struct InsertCommandOptions {
  std::string Table;
  std::vector<std::string> Assignments;  // FIELD=VALUE
  std::string Encoding = "utf-8";
  bool Replace = false;
};

// Returns 0 with the record number of the new record printed; errors are raised.
int RunInsertCommand(const InsertCommandOptions& options, std::ostream& out);

// Adds `insert` to the shell.
TCommandRun AddInsertCommand(CLI::App& shell);

// `dorvdb update TABLE --filter EXPR --set FIELD=VALUE...`: changes the given fields of every
// record the filter passes, as one write unit under the journal; a failed check or a duplicate
// key leaves the table as it was.
struct UpdateCommandOptions {
  std::string Table;
  std::string Filter;
  std::vector<std::string> Sets;  // FIELD=VALUE
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;
  std::string Encoding = "utf-8";
  bool Replace = false;
};

int RunUpdateCommand(const UpdateCommandOptions& options, std::ostream& out);

// Adds `update` to the shell.
TCommandRun AddUpdateCommand(CLI::App& shell);

}  // namespace dorv::tools
