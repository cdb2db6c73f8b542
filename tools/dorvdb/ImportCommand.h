#pragma once
// dorvdb import: appends the records of a CSV file (or standard input for "-") to a table, all or
// nothing. The header row names the fields (any order, any case); every field but the
// auto-increment field must be named unless AllowMissing lets the left-out ones take their
// defaults. With NoHeader the columns are the table's fields in table order. An empty cell is
// NULL; dates, times, timestamps, booleans and numbers are in the engine's text formats, memo and
// BLOB cells their text, bytes fields hexadecimal. Text is converted from the file's encoding to
// the table's Windows-1252.
//
// The table is opened exclusively; a failing row (a bad cell, a value longer than its field, a
// duplicate key, a failed check) takes out again every record the import added and restores the
// auto-increment counter, so the table holds what it held before, and the message names the line, the field and the
// value. With SkipErrors the good rows are kept and each rejected line is written with its reason
// to the rejects file. Auto-increment cells are ignored (the engine numbers the new records)
// unless KeepAutoInc is set.

#include "tools/dorvdb/CommandSet.h"
#include <istream>
#include <ostream>
#include <string>

namespace dorv::tools {

// How progress is shown on standard error.
enum class TProgressMode {
  kNone,
  kBar,    // a bar redrawn in place (a terminal)
  kLines,  // at most one line per 10 % (a log file)
};

struct ImportCommandOptions {
  std::string Table;
  std::string File;  // "-" for standard input
  // Takes the auto-increment values from the file instead of numbering the records anew (a
  // record whose value exists already is a duplicate key).
  bool KeepAutoInc = false;
  char Delimiter = ',';
  bool NoHeader = false;
  bool AllowMissing = false;  // fields the header leaves out take their defaults
  bool Truncate = false;      // a string longer than its field is cut (and counted)
  std::string SkipErrors;     // rejects file; empty: the first error rolls everything back
  std::string Encoding = "utf-8";
  bool Replace = false;       // characters Windows-1252 lacks become '?'
  TProgressMode Progress = TProgressMode::kNone;
};

// Exit status 0 when the rows were imported; errors are raised (the table unchanged).
int RunImportCommand(const ImportCommandOptions& options, std::istream& standardInput, std::ostream& out,
                     std::ostream& err);

// "1 record", "2 records".
std::string CountText(int64_t n, const char* singular, const char* plural);

// Adds `import` to the shell.
TCommandRun AddImportCommand(CLI::App& shell);

}  // namespace dorv::tools
