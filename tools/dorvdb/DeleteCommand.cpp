#include "tools/dorvdb/DeleteCommand.h"

#include <algorithm>

#include "engine/base/EngineError.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/RecordWriter.h"
#include "tools/dorvdb/TableCursor.h"

namespace dorv::tools {

int RunDeleteCommand(const DeleteCommandOptions& options, std::ostream& out) {
  if (options.RecordNumbers.empty()) throw EUsageError("no record numbers given");
  TTableCursor tc(options.Table, true, false);
  std::vector<int32_t> slots = options.RecordNumbers;
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  TRecordWriter writer(tc.Cursor());
  // Every number must name a live record before anything changes.
  for (int32_t slot : slots)
    if (!writer.IsLive(slot))
      RaiseEngineError(DORV_KEYORRECDELETED,
                       {.table = tc.Path().table, .message = "record " + std::to_string(slot)});
  try {
    for (int32_t slot : slots) writer.Delete(slot);
  } catch (...) {
    writer.Flush();
    throw;
  }
  writer.Flush();
  out << "Deleted " << slots.size() << (slots.size() == 1 ? " record" : " records") << " from " << tc.Path().table
      << '\n';
  return 0;
}

}  // namespace dorv::tools
