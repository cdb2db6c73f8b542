// TBlobBuffer is one BLOB value loaded into memory for a cursor: the cursor engine reads it
// whole from its chain of blocks (Load), lets the dataset read and replace the bytes, and writes
// it back as a chain (Store), reusing the old chain in place and freeing only its surplus. The
// cursor that opened the buffer owns it and uses it from its own thread; the table's read and
// write locks around Load and Store are the cursor's.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace dorv {

class TBlobFile;
class TBlobCursorLink;

class TBlobBuffer {
 public:
  // `cursor` may be null for a table object that needs no change detection (exclusive use).
  TBlobBuffer(TBlobFile& file, TBlobCursorLink* cursor);

  TBlobBuffer(const TBlobBuffer&) = delete;
  TBlobBuffer& operator=(const TBlobBuffer&) = delete;

  // The stored value the buffer stands for: its first block (0 = no blocks) and the value
  // number that the record's BLOB field and every block of the chain carry.
  void SetReference(int32_t firstBlock, int32_t valueNumber);
  // The number the next Store gives the value (a fresh one from the data header's counter).
  void SetValueNumber(int32_t valueNumber) { valueNumber_ = valueNumber; }
  int32_t ValueNumber() const { return valueNumber_; }
  int32_t FirstBlock() const { return firstBlock_; }
  void SetRecordNumber(int32_t slot) { recordNumber_ = slot; }
  int32_t RecordNumber() const { return recordNumber_; }

  // Reads the whole value into the buffer. Raises DORV_KEYORRECDELETED when the value was
  // replaced meanwhile, DORV_ENDOFBLOB when the chain ends early, DORV_MEMOCORRUPT for a broken
  // chain. Without a first block the buffer stays as it is.
  void Load();
  // Walks the stored chain with Load's checks, handing each block's data to `chunk` in order
  // straight from the cached block instead of copying it into this buffer. `start(total)` begins
  // the value, again whenever the table changed under the walk and the chain is read anew.
  void VisitStored(const std::function<void(uint32_t total)>& start,
                   const std::function<void(const uint8_t* bytes, uint32_t n)>& chunk);
  // Writes the buffer as the value's chain under the current value number. An empty buffer
  // frees the chain instead.
  void Store();
  // Frees the value's chain; the first block becomes 0.
  void Free();

  // Resizes the data (new bytes are zero); `modified` is set when the size changes.
  void SetSize(uint32_t size);
  uint32_t Size() const { return uint32_t(data_.size()); }
  uint8_t* Data() { return data_.data(); }
  const uint8_t* Data() const { return data_.data(); }
  bool Modified() const { return modified_ != 0; }
  void SetModified(bool modified) { modified_ = modified ? 1 : 0; }

  // The value as it was loaded, kept for callers that need the old content (word indexes).
  void KeepOriginal() { original_ = data_; }
  const uint8_t* OriginalData() const { return original_.data(); }
  uint32_t OriginalSize() const { return uint32_t(original_.size()); }

  uint16_t OpenCount() const { return openCount_; }
  void AddOpener() { ++openCount_; }
  // One opener less: the openers left.
  uint16_t RemoveOpener() {
    if (openCount_ > 0) --openCount_;
    return openCount_;
  }

 private:
  TBlobCursorLink* cursor_;  // not owned
  uint8_t modified_ = 0;
  int32_t valueNumber_ = 0;
  int32_t recordNumber_ = 0;
  int32_t firstBlock_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> original_;
  uint16_t openCount_ = 0;

  TBlobFile& file_;
  // The number the stored chain carries (the value number may already be the next one).
  int32_t storedValueNumber_ = 0;
};

}  // namespace dorv
