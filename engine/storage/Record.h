// TRecord: one cached record image of a data file; TRecordStack: the pool of idle records.
//
// A record image is R bytes (the table's record size): status byte, next free slot or own slot
// number, record identity, then the fields. A TRecord belongs to one TDataFile, which owns it
// through its cache or pool and lends it to cursors pinned; a pinned record is never evicted
// or written. Every setter of the image marks the record dirty. Used by the thread that uses
// the owning table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/storage/LruList.h"
#include "engine/storage/RecordFormat.h"

namespace dorv {

class TDataFile;

class TRecord : public TLruLinks<TRecord> {
 public:
  explicit TRecord(TDataFile* owner);
  TRecord(const TRecord&) = delete;
  TRecord& operator=(const TRecord&) = delete;

  TDataFile* Owner() const { return owner_; }
  bool Dirty() const { return dirty_ != 0; }
  void SetDirty(bool v) { dirty_ = v ? 1 : 0; }
  uint16_t PinCount() const { return pinCount_; }
  // Neither dirty nor pinned: the record may leave its cache.
  bool Evictable() const { return dirty_ == 0 && pinCount_ == 0; }
  void Pin() { ++pinCount_; }
  void Unpin() {
    if (pinCount_ > 0) --pinCount_;
  }
  int32_t SlotNumber() const { return slotNumber_; }
  // Also writes +1 of a live record.
  void SetSlotNumber(int32_t n);

  // The image, sized to the owner's record size.
  uint8_t* Image() { return image_.data(); }
  const uint8_t* Image() const { return image_.data(); }
  size_t Size() const { return size_; }
  size_t Capacity() const { return image_.size(); }
  // Sizes the image (and auxiliary buffer) to `size` bytes, growing in 64-byte steps.
  void Resize(size_t size);
  std::vector<uint8_t>& AuxBuffer() { return aux_; }

  // Zeroes the image; with `assignIdentity` the identity takes the owner's next auto-increment
  // value. +1 becomes the slot number; the record is clean afterwards.
  void Clear(bool assignIdentity);
  // Takes R bytes as read from the file (deciphered for an encrypted table); clean afterwards.
  void LoadImage(const uint8_t* bytes);
  // Copies the image out as it goes to the file (enciphered for an encrypted table); clean
  // afterwards.
  void StoreImage(uint8_t* bytes);

  uint8_t Status() const { return image_[record_image::kStatus]; }
  void SetStatus(uint8_t v);
  // The next free slot of a free slot; 0 for a live record.
  int32_t NextFree() const { return Status() != record_image::kLive ? le::I32(at(record_image::kLink)) : 0; }
  void SetNextFree(int32_t n);
  int32_t Identity() const { return le::I32(at(record_image::kIdentity)); }
  void SetIdentity(int32_t v);
  void CopyFrom(const TRecord& other);
  bool SameImage(const uint8_t* bytes) const;
  // Copies the field bytes 9 ... R - 1 of an image.
  void CopyFields(const uint8_t* image);

 private:
  uint8_t* at(int off) { return image_.data() + off; }
  const uint8_t* at(int off) const { return image_.data() + off; }

  TDataFile* owner_;
  uint8_t dirty_ = 0;
  uint16_t pinCount_ = 0;
  int32_t slotNumber_ = 0;
  std::vector<uint8_t> image_;  // capacity in 64-byte steps; size_ bytes in use
  size_t size_ = 0;
  std::vector<uint8_t> aux_;
};

// Idle records of one data file, at most 64 kept.
class TRecordStack {
 public:
  static constexpr size_t kMaxPooled = 64;

  explicit TRecordStack(TDataFile* owner) : owner_(owner) {}
  TRecordStack(const TRecordStack&) = delete;
  TRecordStack& operator=(const TRecordStack&) = delete;

  // The last pooled record (cleared, unpinned) or a new one, sized to `recordSize`.
  std::unique_ptr<TRecord> Acquire(size_t recordSize);
  // Pools the record, or frees it when the pool is full.
  void Release(std::unique_ptr<TRecord> record);
  size_t Count() const { return pool_.size(); }

 private:
  TDataFile* owner_;
  std::vector<std::unique_ptr<TRecord>> pool_;
};

}  // namespace dorv
