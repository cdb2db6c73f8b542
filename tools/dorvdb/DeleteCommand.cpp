/*
 * Gathers record numbers from the options, from a file or standard input, or from the records a
 * filter passes, then deletes them as one write unit. The list is sorted, freed of duplicates and
 * checked for live records before the first delete. One cursor serves the filter walk, the check
 * and the deletes, so the table stays open from the choice of records to their removal.
 */
#include "tools/dorvdb/DeleteCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "engine/base/EngineError.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexFile.h"
#include "tools/dorvdb/ShellRecordWriter.h"
#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

std::vector<int32_t> ReadRecordNumbers(std::istream& in) {
  std::vector<int32_t> numbers;
  std::string line;
  // Blank lines are counted too, so the number in an error message is the line's real place in the
  // file.
  for (int64_t lineNumber = 1; std::getline(in, line); ++lineNumber) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t\r");
    const std::string text = line.substr(first, last - first + 1);
    int64_t value = 0;
    // Ten digits are the length of 2147483647, the largest record number, and keep std::stoll from
    // overflowing. 4294967296 also has ten digits: it passes here, converts in 64 bits and is
    // refused by the range test.
    bool valid = text.size() <= 10;
    // Signs and inner blanks are refused here, because std::stoll would accept +5 and read "1 2"
    // as 1.
    for (char c : text) valid = valid && c >= '0' && c <= '9';
    if (valid) value = std::stoll(text);
    if (!valid || value < 1 || value > std::numeric_limits<int32_t>::max())
      throw EUsageError("line " + std::to_string(lineNumber) + " of the record number file is not a record number");
    numbers.push_back(int32_t(value));
  }
  // std::getline ends the loop the same way at the end of the input and on a read error; without
  // this test a list cut short would pass as complete.
  if (in.bad()) throw std::runtime_error("cannot read the record number file");
  return numbers;
}

int RunDeleteCommand(const DeleteCommandOptions& options, std::ostream& out) {
  std::vector<int32_t> slots = options.RecordNumbers;
  if (!options.RecordNumberFile.empty()) {
    if (options.RecordNumberFile == "-") {
      slots = ReadRecordNumbers(std::cin);
    } else {
      std::ifstream file(options.RecordNumberFile);
      if (!file) throw std::runtime_error("cannot open " + options.RecordNumberFile);
      slots = ReadRecordNumbers(file);
    }
  }
  // The file name is tested as well as the list, so a filter beside an empty file is still
  // refused.
  if (options.Filter && (!slots.empty() || !options.RecordNumberFile.empty()))
    throw EUsageError("--filter takes the place of record numbers: give one or the other");
  // A file with nothing but blank lines also ends here, before the table is opened.
  if (slots.empty() && !options.Filter) throw EUsageError("no record numbers given");
  TTableCursor tc(options.Table, true, false);
  if (options.Filter) {
    // The passing records are collected first, under the same exclusive open that deletes them.
    const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
    tc.SelectIndex("-");
    tc.ApplyFilter(encoding.In(*options.Filter), options.CaseInsensitive, options.NoPartialCompare);
    TDataCursor& cursor = tc.Cursor();
    // Next needs room for a whole record, though only the slot is used.
    std::vector<uint8_t> image(size_t(cursor.RecordSize()));
    cursor.First();
    while (cursor.Next(image.data()) == 0) slots.push_back(cursor.CurrentSlot());
    cursor.RemoveAllFilters();
    if (slots.empty()) {
      out << "Deleted 0 records from " << tc.Path().table << " (the filter passes none)\n";
      return 0;
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: 7, 3, 7 becomes
  // 3, 7, and slot 7 is deleted and counted once.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  TShellRecordWriter writer(tc.Cursor());
  // Every number must name a live record before anything changes.
  for (int32_t slot : slots)
    if (!writer.IsLive(slot))
      throw std::runtime_error("no record number " + std::to_string(slot) + " in " + tc.Path().table +
                               " (export --recno lists the record numbers); nothing deleted");
  // One change: with a journal a failure leaves the table as it was before the command.
  TDataTable& table = *tc.Cursor().Table();
  RunAsWriteUnit(writer, table, [&] {
    // The command's word-key deletes go into the index as one sorted batch, at the flush.
    TDeferredDeletes batch(table.IndexFile());
    // The batch is local to this callback, so it is destroyed before RunAsWriteUnit regains
    // control.
    for (int32_t slot : slots) writer.Delete(slot);
  });
  out << "Deleted " << slots.size() << (slots.size() == 1 ? " record" : " records") << " from " << tc.Path().table
      << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddDeleteCommand(CLI::App& shell) {
  auto o = std::make_shared<DeleteCommandOptions>();
  CLI::App* c = shell.add_subcommand("delete", "Delete records by record number or by a filter");
  AddTableArgument(c, o->Table);
  CLI::Option* recnoOption = c->add_option("--recno", o->RecordNumbers, "Record numbers");
  c->add_option("--recno-file", o->RecordNumberFile,
                "FILE|-: read the record numbers from FILE (or standard input), one per line")
      ->excludes(recnoOption);
  c->add_option("--filter", o->Filter, "Filter expression: delete the records it passes");
  AddFilterFlags(c, o->CaseInsensitive, o->NoPartialCompare);
  AddEncodingOptions(c, o->Encoding, o->Replace);
  return [o](const TCommandStreams& s) { return RunDeleteCommand(*o, s.out); };
}

}  // namespace dorv::tools
