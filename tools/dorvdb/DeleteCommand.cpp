#include "tools/dorvdb/DeleteCommand.h"

#include <algorithm>

#include "components/EngineError.h"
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
  // Every number must name a live record before anything changes.
  TDataFile& data = tc.Table().DataFile();
  for (int32_t slot : slots) {
    TRecord* record = nullptr;
    const bool live = slot >= 1 && slot <= data.RecordSlotCount() &&
                      data.GetRecord(nullptr, slot, data_file::kForward, false, false, record) && record &&
                      record->Status() == record_image::kLive;
    if (record) data.UnpinRecord(record);
    if (!live)
      RaiseEngineError(DORV_KEYORRECDELETED, {}, {}, {}, tc.Path().table, {}, {}, "record " + std::to_string(slot));
  }
  TRecordWriter writer(tc.Cursor());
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
