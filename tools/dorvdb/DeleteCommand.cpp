#include "tools/dorvdb/DeleteCommand.h"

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

namespace dorv::tools {

std::vector<int32_t> ReadRecordNumbers(std::istream& in) {
  std::vector<int32_t> numbers;
  std::string line;
  for (int64_t lineNumber = 1; std::getline(in, line); ++lineNumber) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t\r");
    const std::string text = line.substr(first, last - first + 1);
    int64_t value = 0;
    bool valid = text.size() <= 10;
    for (char c : text) valid = valid && c >= '0' && c <= '9';
    if (valid) value = std::stoll(text);
    if (!valid || value < 1 || value > std::numeric_limits<int32_t>::max())
      throw EUsageError("line " + std::to_string(lineNumber) + " of the record number file is not a record number");
    numbers.push_back(int32_t(value));
  }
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
  if (slots.empty()) throw EUsageError("no record numbers given");
  TTableCursor tc(options.Table, true, false);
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
  table.BeginWriteUnit();
  try {
    // The command's word-key deletes go into the index as one sorted batch, at the flush.
    TDeferredDeletes batch(table.IndexFile());
    for (int32_t slot : slots) writer.Delete(slot);
  } catch (...) {
    // Without a journal what was deleted stays deleted, and is written out whole.
    try {
      if (!table.RollbackWriteUnit()) writer.Flush();
    } catch (...) {
    }
    throw;
  }
  writer.Flush();
  table.CommitWriteUnit();
  out << "Deleted " << slots.size() << (slots.size() == 1 ? " record" : " records") << " from " << tc.Path().table
      << '\n';
  return 0;
}

}  // namespace dorv::tools
