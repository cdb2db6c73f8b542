#pragma once
// dorvdb export: writes a table's records as CSV (a header row of field names, then one row per
// record) or as JSON lines (one object per record), in the order of the active index: the
// primary index by default, a named index with --index, record-number order with --index -.
// --range FROM,TO limits the records to keys of the active index's first field between the two
// values (both included; an empty value leaves that end open). --filter EXPR keeps the records
// the filter expression passes, still in the active index order. The walk holds the table's
// read lock from start to end, so the output is one consistent state of a shared table.

#include "tools/dorvdb/CommandSet.h"
#include <optional>
#include <ostream>
#include <string>

namespace dorv::tools {

struct ExportCommandOptions {
  std::string Table;
  std::string Index;            // empty: primary; "-": record-number order
  std::string Format = "csv";   // csv or jsonl
  std::optional<std::string> Range;
  std::optional<std::string> Filter;  // only the records the filter expression passes
  bool CaseInsensitive = false;       // string comparisons of the filter ignore case
  bool NoPartialCompare = false;      // a trailing `*` in the filter's strings is a character
  bool RecordNumbers = false;         // a first column "recno": the record number delete takes
  // The text encoding of CSV output, the filter and the range (JSON lines are always UTF-8).
  std::string Encoding = "utf-8";
  bool Replace = false;
};

int RunExportCommand(const ExportCommandOptions& options, std::ostream& out);

// dorvdb show: a few records on screen. The records of export (same index, filter and encoding
// options), cut to --limit records (default 20; 0 for all) and to the --fields given, as a box
// drawn in UTF-8 (on a terminal by default; values longer than the column width end in an
// ellipsis and line ends show as spaces), CSV, a JSON array or JSON lines.
struct ShowCommandOptions {
  ExportCommandOptions Export;
  std::string Fields;      // comma-separated names; empty: every field
  int64_t Limit = 20;      // 0: every record
  std::string Format;      // box, csv, json or jsonl; empty: box on a terminal, else csv
  size_t Width = 40;       // the widest box column, in characters
};

int RunShowCommand(const ShowCommandOptions& options, bool terminal, std::ostream& out);

// Adds `show` to the shell.
TCommandRun AddShowCommand(CLI::App& shell);

// Adds `export` to the shell.
TCommandRun AddExportCommand(CLI::App& shell);

}  // namespace dorv::tools
