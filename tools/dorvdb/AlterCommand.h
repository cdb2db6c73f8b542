#pragma once
// `dorvdb alter TABLE --field ... [--index ...] [--text-index ...] [settings]`: brings a disk
// table to a new structure with the least work that reaches it (header-only update, index
// rebuild or full restructure) and prints which one ran.
//
// Either the field and index options give the whole new structure in the new order, as for
// `create` (a field whose name is an existing field's keeps that field's data;
// NAME=OLDNAME:TYPE[:SIZE][:OPTION...] renames an existing field; any other name is a new
// field), or the changes --add-field, --drop-field, --rename-field, --change-field, --add-index
// and --drop-index apply to the current structure. A whole structure that leaves out fields of a
// table with records is refused with their names unless the data loss is answered.
// Settings that are not given keep the table's current ones (stop words, character sets, BLOB
// block size, description, user version, last auto-increment value).
//
// Data-loss answers: `continue` leaves the record (or the value) out and goes on, `stop` stops
// and leaves the table unchanged, `ask` asks on a terminal and stops without one.

#include "tools/dorvdb/CommandSet.h"
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace dorv::tools {

struct AlterCommandOptions {
  std::string Table;  // folder plus table name
  std::vector<std::string> Fields;  // the whole new structure; empty: the changes below
  // Changes to the current structure (instead of Fields): NAME:TYPE[:SIZE][:OPTION...] specs,
  // field names, OLD=NEW renames and index specs or names.
  std::vector<std::string> AddFields;
  std::vector<std::string> DropFields;
  std::vector<std::string> RenameFields;
  std::vector<std::string> ChangeFields;
  std::vector<std::string> AddIndexes;
  std::vector<std::string> DropIndexes;
  std::vector<std::string> Indexes;
  std::string TextIndex;
  bool HaveStopWords = false;
  std::string StopWords;  // W,W,...; empty: no stop words
  std::string SpaceChars;    // empty: keep
  std::string IncludeChars;  // empty: keep
  uint32_t BlobBlockSize = 0;  // 0: keep
  bool HaveDescription = false;
  std::string Description;
  std::string UserVersion;  // MAJOR.MINOR; empty: keep
  int64_t LastAutoInc = -1;  // -1: keep
  bool NoBackup = false;
  std::string OnDataLoss = "ask";  // ask, continue or stop
};

// The terminal the command talks to: questions and the progress bar go to `err`, answers come
// from `in`; without a terminal there are neither questions nor a progress bar.
struct TAlterConsole {
  std::istream& in;
  std::ostream& err;
  bool terminal = false;
};

// Exit status 0 when the table was altered, 1 when a data-loss answer stopped it (the table is
// unchanged). Engine errors are raised, usage errors raise EUsageError.
int RunAlterCommand(const AlterCommandOptions& options, std::ostream& out, TAlterConsole console);

// Adds `alter` to the shell.
TCommandRun AddAlterCommand(CLI::App& shell);

}  // namespace dorv::tools
