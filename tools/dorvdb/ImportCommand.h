#pragma once
// dorvdb import: appends the records of a CSV file (or standard input for "-") to a table. The
// header row names the fields (any order, any case; fields it leaves out stay NULL); an empty
// cell is NULL; dates, times, timestamps, booleans and numbers are in the engine's text formats,
// memo and BLOB cells their text, bytes fields hexadecimal. The table is opened exclusively. A
// row that fails stops the import with its line number and the engine's message; the rows before
// it stay in the table. Auto-increment cells are ignored (the engine numbers the new records)
// unless KeepAutoInc is set. On a terminal, standard error shows a progress bar.

#include <ostream>
#include <string>

namespace dorv::tools {

struct ImportCommandOptions {
  std::string Table;
  std::string File;  // "-" for standard input
  // Takes the auto-increment values from the file instead of numbering the records anew (a
  // record whose value exists already is a duplicate key).
  bool KeepAutoInc = false;
};

int RunImportCommand(const ImportCommandOptions& options, std::istream& standardInput, std::ostream& out,
                     std::ostream& err, bool progress);

}  // namespace dorv::tools
