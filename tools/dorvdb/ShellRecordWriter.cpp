/*
 * Puts record images and BLOB values into a table through one shared cursor. Appends and changes
 * fill the image's BLOB buffers first and then let the cursor's insert or modify store them; when
 * that fails, the buffers are freed before the error goes on. Changes, deletes and liveness checks
 * first move the cursor to the slot through Position. RunAsWriteUnit wraps a group of such calls
 * so that they are committed or rolled back together.
 */
#include "tools/dorvdb/ShellRecordWriter.h"

#include <cstring>

#include "engine/base/EngineError.h"
#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/FieldAccess.h"
#include "engine/storage/DataTable.h"

namespace dorv::tools {

std::vector<uint8_t> TShellRecordWriter::NewImage() {
  std::vector<uint8_t> image(size_t(cursor_.RecordSize()), 0);
  cursor_.InitRecord(image.data());
  return image;
}

int32_t TShellRecordWriter::Append(std::vector<uint8_t>& image, const std::vector<std::optional<std::string>>& blobs) {
  try {
    SetBlobs(image, blobs);
    // The open buffers are stored (and freed) by the insert.
    cursor_.InsertRecord(image.data(), false);
  } catch (...) {
    // A failure in SetBlobs or in the insert can leave buffers open that no update will store any
    // more.
    cursor_.FreeBlobBuffers(true);
    throw;
  }
  // The slot is read from the image after the insert, so the caller's image must be the one that
  // was inserted.
  return RecordSlot(image.data());
}

void TShellRecordWriter::SetBlobs(std::vector<uint8_t>& image, const std::vector<std::optional<std::string>>& blobs) {
  const auto& fields = cursor_.FieldDescs();
  for (size_t i = 0; i < fields.size() && i < blobs.size(); ++i) {
    // A missing value leaves the field as it is, while an empty string empties it.
    if (!blobs[i] || !fields[i].IsBlob()) continue;
    uint32_t size = 0;
    const int number = fields[i].Number();
    int code = cursor_.OpenBlob(number, image.data(), TBlobOpenMode::kReadWrite, size);
    // Truncating first keeps no tail of the old value: writing 3 bytes over 10 would otherwise
    // leave 7 behind. The first nonzero code skips the remaining steps and is raised below.
    if (code == 0) code = cursor_.TruncateBlob(number, image.data(), 0);
    if (code == 0 && !blobs[i]->empty())
      code = cursor_.WriteBlob(number, image.data(), 0, uint32_t(blobs[i]->size()), blobs[i]->data());
    if (code != 0) RaiseEngineError(uint16_t(code), {.table = cursor_.TableName(), .field = fields[i].Name()});
  }
}

void TShellRecordWriter::Modify(int32_t slot, const std::function<void(std::vector<uint8_t>&)>& change,
                                const std::vector<std::optional<std::string>>& blobs) {
  std::vector<uint8_t> image;
  if (!Position(slot, image) || cursor_.GetCurrentRecord(image.data(), true) != 0)
    RaiseEngineError(DORV_KEYORRECDELETED,
                     {.table = cursor_.TableName(), .message = "record " + std::to_string(slot)});
  try {
    // The caller edits the image before SetBlobs opens buffers in it.
    change(image);
    SetBlobs(image, blobs);
    cursor_.ModifyRecord(image.data(), true, false);
  } catch (...) {
    cursor_.FreeBlobBuffers(true);
    // Failing after the record was fetched for the edit must also end that edit, not just free the
    // buffers.
    cursor_.CancelEdit();
    throw;
  }
}

bool TShellRecordWriter::Position(int32_t slot, std::vector<uint8_t>& image) {
  TDataFile& data = cursor_.Table()->DataFile();
  // Slots are numbered from 1 up to the slot count, so 0 and negative numbers are refused before
  // the cursor moves.
  if (slot < 1 || slot > data.RecordSlotCount()) return false;
  if (!cursor_.RecordNumberOrder()) cursor_.SelectIndexByNumber(kNoIndex);
  uint8_t bookmark[kRecordNumberBookmarkSize];
  // The bookmark starts with the slot number in the machine's own byte order.
  std::memcpy(bookmark, &slot, sizeof slot);
  cursor_.GotoBookmark(bookmark, true);
  image.assign(size_t(cursor_.RecordSize()), 0);
  // A successful read is not enough: the cursor must stand on the requested slot, so a read that
  // ends up on slot 8 when 7 was asked for answers false.
  return cursor_.GetCurrentRecord(image.data(), false) == 0 && cursor_.CurrentSlot() == slot;
}

// Moves the cursor and may switch its order, since the check is done by Position.
bool TShellRecordWriter::IsLive(int32_t slot) {
  std::vector<uint8_t> image;
  return Position(slot, image);
}

void TShellRecordWriter::Delete(int32_t slot) {
  std::vector<uint8_t> image;
  if (!Position(slot, image))
    RaiseEngineError(DORV_KEYORRECDELETED,
                     {.table = cursor_.TableName(), .message = "record " + std::to_string(slot)});
  cursor_.DeleteRecord(image.data(), false);
}

void TShellRecordWriter::Flush() {
  cursor_.Table()->FlushBuffers(
      {.ForceDataHeader = true, .ForceBlobHeader = true, .ForceIndexHeader = true});
}

void RunAsWriteUnit(TShellRecordWriter& writer, TDataTable& table, const std::function<void()>& change) {
  table.BeginWriteUnit();
  try {
    change();
  } catch (...) {
    try {
      // When the rollback answers false the changes stay, so the buffers are written out to keep
      // the files whole.
      if (!table.RollbackWriteUnit()) writer.Flush();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  // The buffers and headers are written before the commit, while the write unit is still open.
  writer.Flush();
  table.CommitWriteUnit();
}

}  // namespace dorv::tools
