#pragma once
// `dorvdb alter TABLE --field ... [--index ...] [--text-index ...] [settings]`: brings a disk
// table to a new structure with the least work that reaches it (header-only update, index
// rebuild or full restructure) and prints which one ran.
//
// The field, index and text-index options give the whole new structure in the new order, as for
// `create`. A field whose name is an existing field's keeps that field's data;
// NAME=OLDNAME:TYPE[:SIZE][:OPTION...] renames an existing field; any other name is a new field.
// Settings that are not given keep the table's current ones (stop words, character sets, BLOB
// block size, description, user version, last auto-increment value).
//
// Data-loss answers: `continue` leaves the record (or the value) out and goes on, `stop` stops
// and leaves the table unchanged, `ask` asks on a terminal and stops without one.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace dorv::tools {

struct AlterCommandOptions {
  std::string Table;  // folder plus table name
  std::vector<std::string> Fields;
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

}  // namespace dorv::tools
