#pragma once
// TShellRecordWriter appends and deletes records for the shell through the cursor's own update
// operations, so import and delete check and write exactly as the engine does: defaults,
// required, minimum and maximum checks, duplicate keys, auto-increment values, index keys, the
// Sys Deleted entry, BLOB data and full-text words.
//
// The writer belongs to one open, writable cursor and is used on its thread; the cursor is left
// in record-number order after a delete. Flush() writes the table's buffers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"

namespace dorv::tools {

class TShellRecordWriter {
 public:
  explicit TShellRecordWriter(TDataCursor& cursor) : cursor_(cursor) {}
  TShellRecordWriter(const TShellRecordWriter&) = delete;
  TShellRecordWriter& operator=(const TShellRecordWriter&) = delete;

  // A new record image with the fields' defaults.
  std::vector<uint8_t> NewImage();
  // Appends the record of `image`, with blobs[i] (when given) as the value of the i-th field,
  // a BLOB field; answers the slot the record took.
  int32_t Append(std::vector<uint8_t>& image, const std::vector<std::optional<std::string>>& blobs);
  // Whether slot `slot` holds a live record.
  bool IsLive(int32_t slot);
  // Deletes the live record in slot `slot`; DORV_KEYORRECDELETED when there is none.
  void Delete(int32_t slot);
  // Changes the live record in slot `slot`: `change` edits its image, then blobs[i] (when given)
  // replaces the value of the i-th field, a BLOB field. DORV_KEYORRECDELETED when there is none.
  void Modify(int32_t slot, const std::function<void(std::vector<uint8_t>&)>& change,
              const std::vector<std::optional<std::string>>& blobs);
  void Flush();

 private:
  // Puts the cursor on slot `slot` in record-number order; false when it is not a live record.
  bool Position(int32_t slot, std::vector<uint8_t>& image);
  // Writes the given BLOB values into the image's open buffers (stored by the update after).
  void SetBlobs(std::vector<uint8_t>& image, const std::vector<std::optional<std::string>>& blobs);

  TDataCursor& cursor_;
};

// Runs `change` (the writer's appends, changes and deletes) as one write unit of the writer's
// table: with a journal a failure leaves the table as it was before; without one, what was
// changed stays changed and is written out whole. The failure is raised again.
void RunAsWriteUnit(TShellRecordWriter& writer, TDataTable& table, const std::function<void()>& change);

}  // namespace dorv::tools
