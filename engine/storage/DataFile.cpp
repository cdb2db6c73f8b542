/*
 * Manages a table's data file: a header, the field descriptors, then record slots of equal size
 * numbered from 1. GetRecord looks in the cache first and otherwise loads a block around the
 * wanted slot; the records it hands out are pinned, and the caller unpins them. Changed records
 * wait in the cache until WriteDirtyRecords stores them in runs, and header changes wait in
 * header_ until WriteHeader. Freed slots form a chain that starts in the header and is used before
 * the file grows, unless the owner forbids reuse. The block readers share readBuffer_, so its
 * contents last only until the next read.
 */
#include "engine/storage/DataFile.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/base/ByteOrder.h"
#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/storage/Encryption.h"

namespace dorv {

namespace {


// Clears the read-ahead window when a read ends, also by an error.
class TReadWindowScope {
 public:
  // Works through references to the caller's two variables, so WriteDirtyRecords can see which
  // block is being loaded.
  TReadWindowScope(int64_t& length, int64_t& offset, int64_t newLength, int64_t newOffset)
      : length_(length), offset_(offset) {
    length_ = newLength;
    offset_ = newOffset;
  }
  ~TReadWindowScope() { length_ = offset_ = 0; }
  TReadWindowScope(const TReadWindowScope&) = delete;
  TReadWindowScope& operator=(const TReadWindowScope&) = delete;

 private:
  int64_t& length_;
  int64_t& offset_;
};

}  // namespace

TDataFile::TDataFile(TTableFilesOwner* owner) : owner_(owner), cache_(this) {}

TDataFile::~TDataFile() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report a failed close; the registry keeps its own state.
  }
}

// Names the table, or the file when there is no owner or its table name is empty.
void TDataFile::RaiseTableError(uint16_t code) const {
  const std::string table = owner_ != nullptr ? owner_->TableName() : std::string();
  RaiseEngineError(code, {.table = table.empty() ? FileName() : table});
}

// Rounds up to a whole number of steps: one byte more than a step gives two steps. A buffer never
// shrinks here, and growing may move it, so take data() afterwards.
void TDataFile::Grow(std::vector<uint8_t>& buffer, size_t size) {
  if (buffer.size() < size)
    buffer.resize((size + data_file::kBufferStep - 1) / data_file::kBufferStep * data_file::kBufferStep, 0);
}

// The smaller of the buffer count and the records that fit the byte budget: 65536 bytes with
// 100-byte records give 655, cut to 500 if the count is 500. A record size of 0 would divide by
// zero, so the count alone applies.
size_t TDataFile::CacheLimit() const {
  const uint32_t count = owner_->DataBufferCount();
  if (RecordSize() == 0) return count;
  return std::min<size_t>(owner_->DataBufferBytes() / uint32_t(RecordSize()), count);
}

void TDataFile::AttachCipher() {
  if (!cipher_) cipher_ = RequireCipher(owner_ != nullptr ? owner_->TableName() : FileName());
}

// --- open, close, create ---------------------------------------------------------------------

void TDataFile::Open() {
  if (Opened()) return;
  TFileHandler::Open();
  try {
    // The header comes first because the record size, field count and encryption checked below
    // depend on it.
    RereadHeader();
    if (header_.Version() != data_header::kFormatVersion) RaiseTableError(DORV_OLDVERSION);
    // At least 1, so a record larger than the read-ahead size is still read, one at a time.
    recordsPerReadAhead_ = RecordSize() > 0 ? std::max(1, data_file::kReadAheadBytes / RecordSize()) : 1;
    if (FieldCount() > table_limits::kMaxFields) RaiseTableError(DORV_HEADERCORRUPT);
    // Has to precede ReadDescriptors, which deciphers the descriptor area with this cipher.
    if (IsEncrypted()) AttachCipher();
    ReadDescriptors();
    // CheckHeaderLimits later compares a header against this copy to see that the structure is
    // still the one the buffers were sized for.
    opened_ = header_;
    cacheHits_ = diskReads_ = recordWrites_ = runWrites_ = 0;
    cache_.SetCapacity(CacheLimit());
  } catch (...) {
    Close();
    throw;
  }
}

// Calls neither WriteDirtyRecords nor WriteHeader: whoever closes the file must have written
// pending changes before, as the cache is dropped here.
void TDataFile::Close() {
  fields_.clear();
  DropCache();
  cipher_.reset();
  if (Opened() || HandleId() > 0) TFileHandler::Close();
}

// Sizes the read-ahead and the cache from the current record size, so PrepareStructure has to run
// before it.
void TDataFile::CreateFile() {
  TFileHandler::CreateFile();
  recordsPerReadAhead_ = RecordSize() > 0 ? std::max(1, data_file::kReadAheadBytes / RecordSize()) : 1;
  cacheHits_ = diskReads_ = recordWrites_ = runWrites_ = 0;
  DropCache();
  cache_.SetCapacity(CacheLimit());
}

// --- structure -------------------------------------------------------------------------------

void TDataFile::PrepareStructure(const TTableStructure& structure) {
  // Drops the cipher of an earlier structure, so that an unencrypted one is built without it.
  cipher_.reset();
  if (structure.encrypted) AttachCipher();
  const std::string table = owner_ != nullptr ? owner_->TableName() : FileName();
  BuildDataStructure(structure, table, cipher_.get(), header_, fields_);
  opened_ = header_;
  header_.SetHeaderDirty(true);
  // Nothing has reached the file yet; WriteHeader and WriteDescriptors do that, and both look at
  // their dirty flags.
  descriptorsDirty_ = true;
}

void TDataFile::VerifyStructure(const TIndexHeaderInfo* indexHeader,
                                const std::function<bool(int16_t, int16_t)>& localeInstalled) {
  for (auto& f : fields_) f.DeriveSizes();
  TVerifyInput in;
  in.header = &header_;
  in.fields = &fields_;
  in.dataFileSize = GetFileSize();
  in.index = indexHeader;
  // Without a test from the caller, the collations installed in this engine decide.
  in.localeInstalled = localeInstalled ? localeInstalled : [](int16_t language, int16_t sort) {
    return IsLanguageInstalled(uint16_t(language), uint16_t(sort));
  };
  // The qualifier is needed because this method hides the free function of the same name.
  dorv::VerifyStructure(in, owner_ != nullptr && !owner_->TableName().empty() ? owner_->TableName() : FileName());
}

// --- header and descriptors ------------------------------------------------------------------

void TDataFile::ReadHeaderImage(uint8_t* out) {
  TFileLockScope lock(*this);
  Seek(kSeekFromStart, 0);
  ReadBlock(out, data_header::kSize, false);
}

// Replaces the header in memory, so header changes not yet written are lost.
void TDataFile::RereadHeader() {
  ReadHeaderImage(header_.data());
  header_.SetHeaderDirty(false);
}

// Only the change count is compared. When it is equal, header_ stays untouched with its unwritten
// edits; when it differs, the header read from the file takes its place.
bool TDataFile::HeaderChanged() {
  TDataHeader read;
  ReadHeaderImage(read.data());
  if (read.ChangeCount() == header_.ChangeCount()) return false;
  header_ = read;
  return true;
}

void TDataFile::CheckHeaderLimits() const {
  // Record buffers, slot offsets and descriptors were sized from the header that was opened.
  const bool sameStructure = header_.Version() == data_header::kFormatVersion &&
                             header_.FieldCount() == opened_.FieldCount() &&
                             header_.FieldCount() == fields_.size() &&
                             header_.RecordSize() == opened_.RecordSize() &&
                             header_.BlobFieldCount() == opened_.BlobFieldCount() &&
                             header_.Encrypted() == opened_.Encrypted();
  // With a next record of 11 the slots are 1 to 10, so the first free slot may be 0 (none) to 10.
  // The next record may be one above the slot limit, which means a full table.
  const int32_t next = header_.NextRecord();
  if (!sameStructure || next < 1 || next > data_file::kMaxSlots + 1 || header_.FirstFree() < 0 ||
      header_.FirstFree() >= next)
    RaiseTableError(DORV_HEADERCORRUPT);
}

// Raises the count in memory only. WriteHeader raises it again, so a count of 7 becomes 8 here and
// is stored as 9.
void TDataFile::MarkHeaderChanged() {
  header_.SetChangeCount(header_.ChangeCount() + 1);
  header_.SetHeaderDirty(true);
  owner_->SetWrittenSinceOpen();
}

// Raises the change count on each write, since that is what HeaderChanged compares. Returns false
// when there was nothing to write.
bool TDataFile::WriteHeader(bool force) {
  if (!force && !header_.HeaderDirty()) return false;
  header_.SetChangeCount(header_.ChangeCount() + 1);
  header_.SetEngineVersion(data_header::kEngineVersionValue);
  header_.SetLastWrite(HeaderTimestampNow());
  {
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, 0);
    WriteBlock(header_.data(), data_header::kSize);
  }
  owner_->SetWrittenSinceOpen();
  // Cleared only after the write succeeded, so a failed write is still pending.
  header_.SetHeaderDirty(false);
  return true;
}

void TDataFile::ReadDescriptors() {
  const int count = FieldCount();
  std::vector<uint8_t> area(size_t(count) * field_desc::kSize);
  if (count > 0) {
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, data_header::kSize);
    ReadBlock(area.data(), int32_t(area.size()), false);
  }
  // The descriptors are enciphered as one area from position 0, so they are read and written
  // whole, never singly.
  if (IsEncrypted() && cipher_) cipher_->Decipher(area.data(), area.size(), TCipherArea::kFieldDescriptors, 0);
  fields_.clear();
  fields_.reserve(size_t(count));
  for (int i = 0; i < count; ++i) fields_.emplace_back(area.data() + size_t(i) * field_desc::kSize);
  descriptorsDirty_ = false;
}

bool TDataFile::WriteDescriptors() {
  if (!descriptorsDirty_) return false;
  std::vector<uint8_t> area(fields_.size() * field_desc::kSize);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto image = fields_[i].DiskImage();
    std::memcpy(area.data() + i * field_desc::kSize, image.data(), image.size());
  }
  if (IsEncrypted() && cipher_) cipher_->Encipher(area.data(), area.size(), TCipherArea::kFieldDescriptors, 0);
  if (!area.empty()) {
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, data_header::kSize);
    WriteBlock(area.data(), int32_t(area.size()));
  }
  if (owner_->ForceBufferFlush()) FlushFile();
  owner_->SetWrittenSinceOpen();
  descriptorsDirty_ = false;
  return true;
}

// The zero-length write is placed right behind the descriptors, where the first slot would begin.
// The counters are reset in memory only and reach the file with the next WriteHeader.
void TDataFile::TruncateToHeader() {
  {
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, HeaderAreaSize());
    WriteBlock(nullptr, 0);
  }
  if (owner_->ForceBufferFlush()) FlushFile();
  header_.SetChangeCount(0);
  header_.SetFirstFree(0);
  header_.SetNextRecord(1);
  header_.SetLastAutoInc(0);
  header_.SetHeaderDirty(true);
}

TFieldDesc TDataFile::GetFieldDesc(int n) const {
  if (n < 1 || size_t(n) > fields_.size())
    RaiseEngineError(DORV_OUTOFRANGE, {.table = owner_->TableName(), .field = std::to_string(n)});
  return fields_[size_t(n - 1)];
}

// The number is a field's own identifier, while the position set in the copy is its place in the
// list, counted from 1.
bool TDataFile::FindFieldDescByNumber(int16_t number, TFieldDesc& out) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].Number() == number) {
      out = fields_[i];
      out.SetPosition(int16_t(i + 1));
      return true;
    }
  }
  return false;
}

bool TDataFile::FindFieldDescByName(const std::string& name, TFieldDesc& out) const {
  const int n = FieldIndexByName(name);
  if (n == 0) return false;
  out = fields_[size_t(n - 1)];
  out.SetPosition(int16_t(n));
  return true;
}

// Counts from 1, so 0 can mean that no field has the name.
int TDataFile::FieldIndexByName(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameName(fields_[i].Name(), name)) return int(i + 1);
  return 0;
}

// Copies just the attributes below; anything else in `desc` is ignored and the field keeps its own
// value.
void TDataFile::SetFieldDesc(int n, const TFieldDesc& desc) {
  if (n < 1 || size_t(n) > fields_.size())
    RaiseEngineError(DORV_OUTOFRANGE, {.table = owner_->TableName(), .field = std::to_string(n)});
  TFieldDesc& f = fields_[size_t(n - 1)];
  f.SetNumber(desc.Number());
  f.SetName(desc.Name());
  f.SetSubType(desc.SubType());
  f.SetDescription(desc.Description());
  f.SetRequired(desc.Required());
  f.SetMinValue(desc.MinValue());
  f.SetMaxValue(desc.MaxValue());
  f.SetDefaultValue(desc.DefaultValue());
  descriptorsDirty_ = true;
}

void TDataFile::SetLastAutoIncValue(int32_t v) {
  if (header_.LastAutoInc() == v) return;
  header_.SetLastAutoInc(v);
  header_.SetHeaderDirty(true);
}

// The counter moves in memory at once, so a value handed out is not given again from this header;
// the file learns of it through WriteHeader.
int32_t TDataFile::NextAutoIncValue() {
  const int32_t v = NextCounterValue(header_.LastAutoInc());
  header_.SetLastAutoInc(v);
  header_.SetHeaderDirty(true);
  return v;
}

int32_t TDataFile::NextBlobNumber() {
  const int32_t v = NextCounterValue(header_.LastBlobNumber());
  header_.SetLastBlobNumber(v);
  header_.SetHeaderDirty(true);
  return v;
}

std::string TDataFile::GetDescription() const { return HeaderDescription(header_, cipher_.get()); }

std::string TDataFile::GetPassword() const { return HeaderPassword(header_, cipher_.get()); }

void TDataFile::AlterHeaderInfo(const std::string& password, const std::string& description,
                                int16_t userMinor, int16_t userMajor, int32_t lastAutoInc) {
  // The cipher has to be there before the texts are set, because SetHeaderTexts takes it.
  if (IsEncrypted()) AttachCipher();
  SetHeaderTexts(header_, description, password, cipher_.get());
  header_.SetLastAutoInc(lastAutoInc);
  header_.SetUserMinor(userMinor);
  header_.SetUserMajor(userMajor);
  header_.SetHeaderDirty(true);
}

// --- records ---------------------------------------------------------------------------------

void TDataFile::EncipherRecord(uint8_t* bytes, size_t count, int32_t slot) const {
  // The slot number goes into the cipher call, so a record must be deciphered with the slot it was
  // enciphered for.
  if (cipher_ && IsEncrypted()) cipher_->Encipher(bytes, count, TCipherArea::kRecord, uint64_t(uint32_t(slot)));
}

void TDataFile::DecipherRecord(uint8_t* bytes, size_t count, int32_t slot) const {
  if (cipher_ && IsEncrypted()) cipher_->Decipher(bytes, count, TCipherArea::kRecord, uint64_t(uint32_t(slot)));
}

// Finds a buffer for slot `n`: from the pool while the cache has room, then by evicting a record.
// The result is not pinned, so a later call may evict it.
TRecord* TDataFile::TakeRecord(int32_t n) {
  std::unique_ptr<TRecord> rec;
  if (cache_.Count() < cache_.Capacity()) {
    rec = cache_.Pool().Acquire(size_t(RecordSize()));
  } else {
    // The flag is false while a transaction holds its lock, when dirty records are not to be
    // written just to make room.
    TRecord* victim = cache_.Victim(!owner_->IsTransactionLocked(), [&] { WriteDirtyRecords(); });
    if (victim != nullptr) {
      rec = cache_.Remove(victim);
      rec->Resize(size_t(RecordSize()));
    } else {
      // No record can go, so the cache grows past its limit; TrimCache brings it back later.
      cache_.SetCapacity(cache_.Capacity() + data_file::kCacheGrowth);
      rec = cache_.Pool().Acquire(size_t(RecordSize()));
    }
  }
  rec->SetSlotNumber(n);
  rec->Clear(false);
  return cache_.Insert(std::move(rec));
}

// Returns a pinned record, or false with a null record when the cursor reports a change before the
// disk read. Asking for the slot just past the last one appends it.
bool TDataFile::GetRecord(TRecordReader* cursor, int32_t n, int direction, bool useCursorCount,
                          bool readAhead, TRecord*& record) {
  record = nullptr;
  const int32_t next = header_.NextRecord();
  if (n <= 0 || n > next) RaiseTableError(DORV_FILECORRUPT);

  // A new slot at the end.
  if (n == next) {
    // The product is where the file would end with slot `n` in it, computed in 64 bits so that it
    // cannot overflow.
    if (n > data_file::kMaxSlots || HeaderAreaSize() + int64_t(n) * RecordSize() > data_file::kMaxFileBytes)
      RaiseTableError(DORV_TABLEFULL);
    TRecord* r = TakeRecord(n);
    r->Pin();
    header_.SetNextRecord(n + 1);
    header_.SetHeaderDirty(true);
    record = r;
    return true;
  }

  if (TRecord* r = cache_.Find(n)) {
    ++cacheHits_;
    r->Pin();
    record = r;
    return true;
  }

  if (cursor != nullptr && !owner_->StrictChangeDetection() && cursor->LockAndDetectChanges()) return false;

  // Slots that lie ahead in the direction of travel, n included: a backward block ends at n
  // and may reach back to slot 1.
  const int32_t available = direction >= 0 ? next - n : n;
  int32_t count = 1;
  if (readAhead) {
    count = useCursorCount && cursor != nullptr ? cursor->ReadAheadCount()
                                                : std::min(recordsPerReadAhead_, available);
  }
  // Keeps the block inside the existing slots: with next record 101, a forward read from 98 gets 3
  // records even if 20 were asked for, and a backward read from 5 gets at most 5.
  count = std::max(1, std::min(count, available));

  TRecord* target = nullptr;
  ReadRecords(n, count, direction, target);
  if (target == nullptr || target->SlotNumber() != n) {
    if (target != nullptr) target->Unpin();
    RaiseTableError(DORV_FILECORRUPT);
  }
  record = target;
  return true;
}

void TDataFile::ReadRecords(int32_t n, int32_t count, int direction, TRecord*& target) {
  // A backward block ends at `n`: slot 20 with a count of 8 reads slots 13 to 20.
  const int32_t first = direction >= 0 ? n : n - count + 1;
  const size_t R = size_t(RecordSize());
  const int64_t bytes = int64_t(count) * int64_t(R);
  Grow(readBuffer_, size_t(bytes));
  TReadWindowScope window(readAheadLength_, readAheadOffset_, bytes, SlotOffset(first));

  const int32_t got = ReadAt(SlotOffset(first), readBuffer_.data(), int32_t(bytes), true);
  ++diskReads_;
  // A short read is accepted only if this session has written and holds the table exclusively or
  // under a transaction lock: appended records may then exist only in the cache.
  if (got < bytes &&
      !((Exclusive() || owner_->IsTransactionLocked()) && owner_->WrittenSinceOpen()))
    RaiseError(DORV_READERR);

  // Counts whole records only: 250 bytes of 100-byte records give 2.
  const int32_t arrived = got > 0 ? int32_t(size_t(got) / R) : 0;
  for (int32_t i = 0; i < arrived; ++i) {
    const int32_t slot = first + i;
    const uint8_t* bytesOfSlot = readBuffer_.data() + size_t(i) * R;
    TRecord* r = cache_.Lookup(slot);
    if (r != nullptr) {
      // A dirty record is newer than the file and a pinned one is in use, so both keep their
      // image.
      if (!r->Dirty() && r->PinCount() == 0) r->LoadImage(bytesOfSlot);
    } else {
      r = TakeRecord(slot);
      r->LoadImage(bytesOfSlot);
    }
    // The wanted record stays pinned so that loading the rest of the block cannot evict it.
    if (slot == n && target == nullptr) {
      r->Pin();
      target = r;
    }
  }
  if (target != nullptr) cache_.Touch(target);
}

// Copies one record out of a memory file without putting it in the cache. Unlike GetRecord it
// cannot append, so the slot just past the last one is an error.
bool TDataFile::ReadRecordInPlace(TRecordReader* cursor, int32_t n, uint8_t* out, size_t capacity,
                                  const int32_t* prefetch, size_t prefetchCount) {
  if (n <= 0 || n >= header_.NextRecord()) RaiseTableError(DORV_FILECORRUPT);
  const size_t R = size_t(RecordSize());
  if (const TRecord* r = cache_.Find(n)) {
    ++cacheHits_;
    std::memcpy(out, r->Image(), std::min({capacity, R, r->Size()}));
    return true;
  }
  if (cursor != nullptr && !owner_->StrictChangeDetection() && cursor->LockAndDetectChanges()) return false;
  TMemoryFile* memory = MemoryFile();
  if (memory == nullptr) RaiseError(DORV_READERR);
  ++diskReads_;
  // The slot is read whole into a scratch image when the caller's buffer is the smaller.
  uint8_t* image = out;
  if (capacity < R) {
    Grow(readBuffer_, R);
    image = readBuffer_.data();
  }
  {
    // An exclusive table's file has no other reader or writer: its bytes need no lock.
    std::optional<TMemoryFile::TReadView> sole, shared;
    const TMemoryFile::TReadView& view =
        Exclusive() ? sole.emplace(*memory, TMemoryFile::TSoleUser{}) : shared.emplace(*memory);
    Prefetch(view, prefetch, prefetchCount);
    const uint8_t* stored = view.At(SlotOffset(n), int64_t(R));
    if (stored == nullptr) {
      // As a short read of one record: refused unless appended records may still be only
      // cached, and then no record arrived for the slot.
      if (!((Exclusive() || owner_->IsTransactionLocked()) && owner_->WrittenSinceOpen())) RaiseError(DORV_READERR);
      RaiseTableError(DORV_FILECORRUPT);
    }
    std::memcpy(image, stored, R);
  }
  // Works on the copy after the view has ended, so the stored bytes stay enciphered.
  DecipherRecord(image, R, n);
  // A live record gets its own slot number as its link; a deleted one keeps the link of the free
  // chain.
  if (R >= size_t(record_image::kFields) && image[record_image::kStatus] == record_image::kLive)
    le::PutI32(image + record_image::kLink, n);
  if (image != out) std::memcpy(out, image, capacity);
  return true;
}

// Loads the listed slots, expected in ascending order, into the cache ahead of use. Slots 3, 5, 6
// and 9 give one read of 3 to 6 and one of 9, if the read-ahead allows four records. False means
// only that the cursor reported a change.
bool TDataFile::ReadAheadSlots(TRecordReader* cursor, const std::vector<int32_t>& slots) {
  // Slots this close share a read; the ones between come along into the cache.
  constexpr int32_t kJoinGap = 2;
  bool asked = false;
  size_t i = 0;
  try {
    while (i < slots.size()) {
      if (slots[i] < 1 || slots[i] >= header_.NextRecord()) return true;
      if (cache_.Lookup(slots[i]) != nullptr) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < slots.size() && slots[j] < header_.NextRecord() && slots[j] - slots[j - 1] <= kJoinGap &&
             slots[j] - slots[i] < recordsPerReadAhead_)
        ++j;
      // Asked once, and only when something has to come from the file.
      if (!asked) {
        asked = true;
        if (cursor != nullptr && !owner_->StrictChangeDetection() && cursor->LockAndDetectChanges()) return false;
      }
      TRecord* target = nullptr;
      ReadRecords(slots[i], slots[j - 1] - slots[i] + 1, data_file::kForward, target);
      // Nobody uses the record yet, and a pin left behind would keep it from being evicted.
      if (target != nullptr) target->Unpin();
      i = j;
    }
  } catch (const EDorvEngineError&) {
    // The record's own read raises it, when the reader gets there.
  }
  return true;
}

// Touches both ends of the record, since it may span several processor cache lines. Slots below 1
// or outside the file are skipped.
void TDataFile::Prefetch(const TMemoryFile::TReadView& view, const int32_t* slots, size_t count) const {
  const int64_t R = RecordSize();
  for (size_t i = 0; i < count; ++i) {
    if (slots[i] < 1) continue;
    const uint8_t* p = view.At(SlotOffset(slots[i]), R);
    if (p == nullptr) continue;
    __builtin_prefetch(p);
    __builtin_prefetch(p + R - 1);
  }
}

void TDataFile::PrefetchSlots(const int32_t* slots, size_t count) const {
  const TMemoryFile* memory = MemoryFile();
  if (memory == nullptr || count == 0) return;
  const TMemoryFile::TReadView view(*memory);
  Prefetch(view, slots, count);
}

// The ascending order matters: ReadStoredImages searches this list with lower_bound.
std::vector<int32_t> TDataFile::CachedSlots() const {
  std::vector<int32_t> slots;
  for (const TRecord* r : cache_.Sorted()) slots.push_back(r->SlotNumber());
  return slots;
}

// Gives `count` consecutive images without adding them to the cache. `images` points into
// readBuffer_ and is valid only until the next read that uses that buffer.
bool TDataFile::ReadStoredImages(TRecordReader* cursor, int32_t first, int32_t count,
                                 const std::vector<int32_t>& cachedSlots, const uint8_t*& images) {
  images = nullptr;
  if (count < 1 || first < 1 || first + count > header_.NextRecord()) RaiseTableError(DORV_FILECORRUPT);
  if (cursor != nullptr && !owner_->StrictChangeDetection() && cursor->LockAndDetectChanges()) return false;
  const size_t R = size_t(RecordSize());
  const int64_t bytes = int64_t(count) * int64_t(R);
  Grow(readBuffer_, size_t(bytes));
  int32_t got = 0;
  {
    TReadWindowScope window(readAheadLength_, readAheadOffset_, bytes, SlotOffset(first));
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, SlotOffset(first));
    got = ReadBlock(readBuffer_.data(), int32_t(bytes), true);
  }
  ++diskReads_;
  const int32_t arrived = got > 0 ? int32_t(size_t(got) / R) : 0;
  uint8_t* out = readBuffer_.data();
  // Limited to the records that arrived; the rest of the buffer holds old bytes.
  if (cipher_) {
    for (int32_t i = 0; i < arrived; ++i) DecipherRecord(out + size_t(i) * R, R, first + i);
  }
  // Cached records come first, as GetRecord takes them.
  int32_t beyond = 0;
  auto it = std::lower_bound(cachedSlots.begin(), cachedSlots.end(), first);
  for (; it != cachedSlots.end() && *it < first + count; ++it) {
    const TRecord* r = cache_.Lookup(*it);
    // The list may be older than the cache, so a slot evicted since then is passed over and its
    // image from the file stands.
    if (r == nullptr) continue;
    std::memcpy(out + size_t(*it - first) * R, r->Image(), std::min(R, r->Size()));
    // Counts cached slots the file did not deliver. For slots 10 to 14 with a file ending after
    // 12, 3 arrived and 13 and 14 must both be cached to make 5.
    if (*it - first >= arrived) ++beyond;
  }
  // A short read is whole when the slots past the file's end are new records still in the cache.
  if (arrived + beyond < count) RaiseError(DORV_READERR);
  images = out;
  return true;
}

// A free slot must be marked deleted and link to 0 (end of the chain) or to another existing slot;
// a link to itself would make the chain endless.
void TDataFile::CheckFreeSlot(const TRecord& record) const {
  const int32_t next = le::I32(record.Image() + record_image::kLink);
  if (record.Status() != record_image::kDeleted || next < 0 || next > RecordSlotCount() ||
      next == record.SlotNumber())
    RaiseTableError(DORV_FILECORRUPT);
}

// Tests the slot AllocateRecord would take next, without taking it. A slot to be appended has no
// stored contents to check.
void TDataFile::CheckNextFreeRecord() {
  const int32_t n = NextFreeRecord();
  if (n == header_.NextRecord()) return;
  if (n < 1 || n > RecordSlotCount()) RaiseTableError(DORV_FILECORRUPT);
  TRecord* raw = nullptr;
  if (!GetRecord(nullptr, n, data_file::kForward, false, false, raw) || raw == nullptr)
    RaiseTableError(DORV_FILECORRUPT);
  TPinnedRecord record(*this, raw);
  CheckFreeSlot(*record);
}

bool TDataFile::AllocateRecord(TRecordReader* cursor, TRecord*& record) {
  const int32_t n = NextFreeRecord();
  const bool reused = n != header_.NextRecord();
  if (reused && (n < 1 || n > RecordSlotCount())) RaiseTableError(DORV_FILECORRUPT);
  if (!GetRecord(cursor, n, data_file::kForward, false, false, record)) return false;
  if (reused) {
    try {
      CheckFreeSlot(*record);
    } catch (...) {
      // The caller gets no record after an error, so the pin has to be released here.
      UnpinRecord(record);
      record = nullptr;
      throw;
    }
  }
  // Takes the slot off the chain: with 7 linked to 4, allocating 7 makes 4 the first free slot.
  const int32_t head = record->NextFree();
  if (header_.FirstFree() != head) {
    header_.SetFirstFree(head);
    header_.SetHeaderDirty(true);
  }
  return true;
}

// Puts the slot at the head of the chain: with 4 first, freeing 9 links 9 to 4 and makes 9 first.
// Freeing the head again would link it to itself, which CheckFreeSlot rejects.
void TDataFile::FreeRecord(TRecord* record) {
  record->SetStatus(record_image::kDeleted);
  record->SetNextFree(owner_->NoReuse() ? 0 : header_.FirstFree());
  if (header_.FirstFree() != record->SlotNumber()) {
    header_.SetFirstFree(record->SlotNumber());
    header_.SetHeaderDirty(true);
  }
}

int32_t TDataFile::NextFreeRecord() const {
  if (header_.FirstFree() != 0 && !owner_->NoReuse()) return header_.FirstFree();
  return header_.NextRecord();
}

std::unique_ptr<TRecord> TDataFile::AcquireRecordBuffer() { return cache_.Pool().Acquire(size_t(RecordSize())); }

void TDataFile::ReleaseRecordBuffer(std::unique_ptr<TRecord> record) { cache_.Pool().Release(std::move(record)); }

// Stores unpinned dirty records in slot order, joining neighbours: 4, 5, 6 and 9 take two writes.
// Pinned records are left for a later call, so a return of true does not mean the cache is clean.
bool TDataFile::WriteDirtyRecords() {
  const size_t R = size_t(RecordSize());
  std::vector<TRecord*> dirty;
  for (const auto& r : cache_.Sorted()) {
    if (!r->Dirty() || r->PinCount() > 0) continue;
    // The read buffer is older than dirty records in its block. Written now, they could be taken
    // for clean and reloaded from that buffer, losing the change.
    if (readAheadLength_ > 0) {
      const int64_t off = SlotOffset(r->SlotNumber());
      if (off >= readAheadOffset_ && off < readAheadOffset_ + readAheadLength_) continue;
    }
    dirty.push_back(r);
  }
  if (dirty.empty()) return false;

  size_t start = 0;
  while (start < dirty.size()) {
    size_t end = start + 1;
    while (end < dirty.size() && dirty[end]->SlotNumber() == dirty[end - 1]->SlotNumber() + 1) ++end;
    const size_t runBytes = (end - start) * R;
    Grow(writeBuffer_, runBytes);
    for (size_t i = start; i < end; ++i) dirty[i]->StoreImage(writeBuffer_.data() + (i - start) * R);
    {
      TFileLockScope lock(*this);
      Seek(kSeekFromStart, SlotOffset(dirty[start]->SlotNumber()));
      WriteBlock(writeBuffer_.data(), int32_t(runBytes));
    }
    recordWrites_ += end - start;
    ++runWrites_;
    start = end;
  }
  owner_->SetWrittenSinceOpen();
  return true;
}

void TDataFile::DropCache() { cache_.Clear(); }

// Does not look at the transaction lock as TakeRecord does, so call it only when dirty records may
// go to the file.
void TDataFile::TrimCache() {
  const size_t limit = CacheLimit();
  bool wrote = false;
  while (cache_.Count() > limit) {
    // The flag turns false after the first write pass, so records that are still dirty do not
    // cause another.
    TRecord* r = cache_.Victim(!wrote, [&] {
      wrote = true;
      WriteDirtyRecords();
    });
    if (r == nullptr) break;
    cache_.Pool().Release(cache_.Remove(r));
  }
  // If some records could not go, the capacity stays at their number; otherwise it returns to the
  // limit.
  cache_.SetCapacity(std::max(cache_.Count(), limit));
}

}  // namespace dorv
