#include "tools/dorvdb/DeleteCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <algorithm>
#include <stdexcept>

#include "engine/base/EngineError.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexFile.h"
#include "tools/dorvdb/ShellRecordWriter.h"
#include "tools/dorvdb/TableCursor.h"

namespace dorv::tools {

int RunDeleteCommand(const DeleteCommandOptions& options, std::ostream& out) {
  if (options.RecordNumbers.empty()) throw EUsageError("no record numbers given");
  TTableCursor tc(options.Table, true, false);
  std::vector<int32_t> slots = options.RecordNumbers;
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

// --- the command's options ----------------------------------------------------------------

TCommandRun AddDeleteCommand(CLI::App& shell) {
  auto o = std::make_shared<DeleteCommandOptions>();
  CLI::App* c = shell.add_subcommand("delete", "Delete records by record number");
  AddTableArgument(c, o->Table);
  c->add_option("--recno", o->RecordNumbers, "Record numbers")->required();
  return [o](const TCommandStreams& s) { return RunDeleteCommand(*o, s.out); };
}

}  // namespace dorv::tools
