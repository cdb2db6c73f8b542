#pragma once
// `dorvdb schema TABLE [NEWTABLE]`: prints the `dorvdb create` command that makes an empty table
// of the same structure (fields, indexes, full-text fields, BLOB block size, description), for
// TABLE itself or for NEWTABLE. `dorvdb tables [FOLDER]`: lists the tables of a folder with their
// record counts and the size of their files.

#include <ostream>
#include <string>

#include "tools/dorvdb/CommandSet.h"

namespace dorv::tools {

struct SchemaCommandOptions {
  std::string Table;
  std::string NewTable;  // the table the printed command creates; empty: Table
};

// Returns the exit status (0); engine errors are raised.
int RunSchemaCommand(const SchemaCommandOptions& options, std::ostream& out);

struct TablesCommandOptions {
  std::string Folder = ".";
};

// Returns 0, or 1 when a table could not be opened (its line says so); a missing folder raises.
int RunTablesCommand(const TablesCommandOptions& options, std::ostream& out, std::ostream& err);

// A word as a POSIX shell reads it back: bare when it holds only safe characters, else quoted.
std::string ShellQuoted(const std::string& word);

// Adds `schema` to the shell.
TCommandRun AddSchemaCommand(CLI::App& shell);
// Adds `tables` to the shell.
TCommandRun AddTablesCommand(CLI::App& shell);

}  // namespace dorv::tools
