/*
 * Keeps record images in plain form in memory and converts them at the file boundary: LoadImage
 * deciphers what was read, StoreImage enciphers what is written. Both pass the slot number to the
 * cipher, so it must be set before either call. Changes to the image set dirty_, while loading,
 * storing and clearing reset it. TRecordStack recycles the records, buffers included.
 */
#include "engine/storage/Record.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/DataFile.h"

namespace dorv {

namespace {
constexpr size_t kCapacityStep = 64;  // image buffers grow in steps of this many bytes
}  // namespace

TRecord::TRecord(TDataFile* owner) : owner_(owner) {}

void TRecord::Resize(size_t size) {
  // Rounds up to whole steps: 100 bytes give (100 + 63) / 64 * 64 = 128. Buffers never shrink, but
  // growth may move them, so earlier Image() pointers become invalid.
  const size_t capacity = (size + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  if (capacity > image_.size()) {
    image_.resize(capacity, 0);
    aux_.resize(capacity, 0);
  }
  size_ = size;
}

void TRecord::SetSlotNumber(int32_t n) {
  slotNumber_ = n;
  // The size test comes first because Status() would read outside a still empty image. A free
  // slot's link holds the next free slot and must survive.
  if (size_ >= size_t(record_image::kFields) && Status() == record_image::kLive) {
    le::PutI32(at(record_image::kLink), n);
    dirty_ = 1;
  }
}

void TRecord::Clear(bool assignIdentity) {
  // Zero is also the live status, so a cleared record counts as live.
  std::fill(image_.begin(), image_.end(), uint8_t(0));
  if (size_ >= size_t(record_image::kFields)) {
    if (assignIdentity && owner_ != nullptr) le::PutI32(at(record_image::kIdentity), owner_->NextAutoIncValue());
    le::PutI32(at(record_image::kLink), slotNumber_);
  }
  dirty_ = 0;
}

void TRecord::LoadImage(const uint8_t* bytes) {
  std::memcpy(image_.data(), bytes, size_);
  // Deciphering must precede the status test below, which needs the plain byte.
  if (owner_ != nullptr) owner_->DecipherRecord(image_.data(), size_, slotNumber_);
  if (size_ >= size_t(record_image::kFields) && Status() == record_image::kLive)
    le::PutI32(at(record_image::kLink), slotNumber_);
  dirty_ = 0;
}

void TRecord::StoreImage(uint8_t* bytes) {
  std::memcpy(bytes, image_.data(), size_);
  // Only the outgoing copy is enciphered; the cached image stays readable.
  if (owner_ != nullptr) owner_->EncipherRecord(bytes, size_, slotNumber_);
  dirty_ = 0;
}

void TRecord::SetStatus(uint8_t v) {
  image_[record_image::kStatus] = v;
  dirty_ = 1;
}

void TRecord::SetNextFree(int32_t n) {
  le::PutI32(at(record_image::kLink), n);
  dirty_ = 1;
}

void TRecord::SetIdentity(int32_t v) {
  le::PutI32(at(record_image::kIdentity), v);
  dirty_ = 1;
}

void TRecord::CopyFrom(const TRecord& other) {
  // Copies status, link and identity too, but slotNumber_ stays this record's own.
  Resize(other.size_);
  std::memcpy(image_.data(), other.image_.data(), size_);
  dirty_ = 1;
}

bool TRecord::SameImage(const uint8_t* bytes) const {
  return std::memcmp(image_.data(), bytes, size_) == 0;
}

void TRecord::CopyFields(const uint8_t* image) {
  if (size_ > size_t(record_image::kFields))
    std::memcpy(image_.data() + record_image::kFields, image + record_image::kFields,
                size_ - record_image::kFields);
  dirty_ = 1;
}

std::unique_ptr<TRecord> TRecordStack::Acquire(size_t recordSize) {
  std::unique_ptr<TRecord> r;
  if (!pool_.empty()) {
    r = std::move(pool_.back());
    pool_.pop_back();
  } else {
    r = std::make_unique<TRecord>(owner_);
  }
  r->Resize(recordSize);
  while (r->PinCount() > 0) r->Unpin();
  r->ForgetLruLinks();
  // The slot number of the previous use remains, in the link as well, until SetSlotNumber replaces
  // it.
  r->Clear(false);
  return r;
}

void TRecordStack::Release(std::unique_ptr<TRecord> record) {
  if (!record) return;
  if (pool_.size() < kMaxPooled) {
    record->ForgetLruLinks();
    pool_.push_back(std::move(record));
  }
}

}  // namespace dorv
