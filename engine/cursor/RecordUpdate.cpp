// TDataCursor's record images and updates: defaults, field access, validation, insert, modify,
// delete and the edit lock. Every update checks (validation, duplicate keys, locks) before it
// writes, and releases its record lock and write bracket on every path.
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"

namespace dorv {

namespace {

// The Sys Deleted key of a record identity with the given status.
void StatusKey(uint8_t status, int32_t identity, uint8_t* key) {
  // Only the status and identity are filled in a zeroed head, so the key comes from the same
  // builder that InsertRecord runs on a slot's full image, and the two can be matched in the Sys
  // Deleted index.
  uint8_t head[record_image::kFields] = {};
  head[record_image::kStatus] = status;
  le::PutI32(head + record_image::kIdentity, identity);
  TKeyOrder::BuildStatusKey(head, key);
}

}  // namespace

// The table's write bracket around one update of a shared cursor. A cursor that finds another
// writer's change re-synchronises its counters and position first.
class TDataCursor::TWriteBracket {
 public:
  // When the table is already write-locked, no second lock is begun here and the existing one
  // stays with whoever took it. Synchronise runs in every case, so the position an update had
  // before the bracket may differ from the one after it.
  explicit TWriteBracket(TDataCursor& cursor) {
    TDataTable* t = cursor.table_;
    if (cursor.Shared() && !t->WriteLocked()) {
      lock_.Begin(*t);
      if (lock_.Changed()) cursor.tableChanged_ = true;
    }
    try {
      cursor.Synchronise(false);
    } catch (...) {
      // A constructor that throws leaves the caller no bracket to call End on, so the lock is
      // given back here before the error goes on.
      End();
      throw;
    }
  }
  // The update's own error, if any, is the one that reaches the caller: the lock given back at
  // the end of the scope drops its own.
  void End() { lock_.End(); }

 private:
  TWriteLock lock_;
};

// --- record images ------------------------------------------------------------------------------

const TFieldDesc* TDataCursor::FieldByNumber(int number) const {
  // Field number n usually stands at index n - 1, so number 3 is tried at fields_[2] first. The
  // scan below serves tables whose field numbers and positions have drifted apart.
  if (number >= 1 && number <= int(fields_.size()) &&
      fields_[size_t(number - 1)].Number() == number)
    return &fields_[size_t(number - 1)];
  for (const TFieldDesc& f : fields_)
    if (f.Number() == number) return &f;
  // Null is the answer for an unknown number; the callers here turn it into DORV_OUTOFRANGE.
  return nullptr;
}

void TDataCursor::InitRecord(uint8_t* image) {
  if (!table_) RaiseEngineError(DORV_NOCURRREC, {.table = tableName_});
  InitRecordImage(fields_, image, recordSize_, Locale());
}

// Plain zeroes, without the defaults InitRecord applies. CopyCurrentRecord relies on this for the
// null fields it skips.
void TDataCursor::ClearRecord(uint8_t* image) const {
  std::memset(image, 0, size_t(recordSize_));
}

// `position` is the 1-based place in fields_, which need not equal the field's number;
// GetFieldByNumber looks that up instead.
void TDataCursor::GetField(int position, const uint8_t* image, bool& isNull, void* value) const {
  if (position < 1 || position > int(fields_.size()))
    RaiseEngineError(DORV_OUTOFRANGE, {.table = tableName_, .field = std::to_string(position)});
  GetFieldValue(fields_[size_t(position - 1)], image, isNull, value);
}

void TDataCursor::GetFieldByNumber(int number, const uint8_t* image, bool& isNull,
                                   void* value) const {
  const TFieldDesc* f = FieldByNumber(number);
  if (!f) RaiseEngineError(DORV_OUTOFRANGE, {.table = tableName_, .field = std::to_string(number)});
  GetFieldValue(*f, image, isNull, value);
}

void TDataCursor::SetField(int position, uint8_t* image, const void* value, bool writeComputed,
                           bool blobEmpty) {
  if (position < 1 || position > int(fields_.size()))
    RaiseEngineError(DORV_OUTOFRANGE, {.table = tableName_, .field = std::to_string(position)});
  SetFieldValue(fields_[size_t(position - 1)], image, value, Locale(), writeComputed, blobEmpty);
}

void TDataCursor::SetFieldByNumber(int number, uint8_t* image, const void* value,
                                   bool writeComputed, bool blobEmpty) {
  const TFieldDesc* f = FieldByNumber(number);
  if (!f) RaiseEngineError(DORV_OUTOFRANGE, {.table = tableName_, .field = std::to_string(number)});
  SetFieldValue(*f, image, value, Locale(), writeComputed, blobEmpty);
}

void TDataCursor::ValidateRecord(const uint8_t* image) {
  // hasChecks_ has three states: negative means not yet worked out, then 0 or 1 is kept, so a
  // table without checks scans its fields only once.
  if (hasChecks_ < 0) hasChecks_ = HasRecordChecks(fields_) ? 1 : 0;
  if (!hasChecks_) return;
  // An index into fields_, not a field number; it is read only when the check returns a nonzero
  // code.
  size_t failed = 0;
  const uint16_t code = CheckRecordImage(fields_, image, Locale(), failed);
  if (code)
    RaiseEngineError(code, {.table = TrimText(tableName_), .field = fields_[failed].Name()});
}

// --- helpers ------------------------------------------------------------------------------------

bool TDataCursor::Shared() const {
  // Decides whether an update takes record locks and the write bracket. It dereferences table_, so
  // the update methods call CheckWritable first, which raises when there is no table.
  return !exclusive_ && !table_->ReadOnlyAttribute();
}

void TDataCursor::CheckWritable() const {
  if (!table_) RaiseEngineError(DORV_NOCURRREC, {.table = tableName_});
  if (ReadOnly())
    RaiseEngineError(DORV_OSEACCES,
                     {.database = directory_->GetLocationName(), .table = tableName_});
}

// Returns the cursor's own B-tree object for index n, created on first use and kept apart from the
// index the cursor navigates by. The order and the exclusive and read-only flags are set at
// creation only, so later calls reuse them as they were.
TActiveIndex& TDataCursor::UpdateIndex(int n) {
  if (n < 0 || n >= kIndexDescCount) RaiseEngineError(DORV_INDEXCORRUPT, {.table = tableName_});
  std::unique_ptr<TActiveIndex>& index = updates_[size_t(n)];
  if (!index) {
    TKeyOrder order;
    LoadOrder(n, order);
    index = std::make_unique<TActiveIndex>(IndexFile());
    index->Select(order);
    index->exclusive = exclusive_;
    index->readOnly = ReadOnly();
  }
  // A side effect callers depend on: after UpdateIndex(n) or BuildIndexKey(n, ...), update_ means
  // index n until the next such call. The duplicate checks use it that way.
  update_ = index.get();
  return *update_;
}

void TDataCursor::BuildIndexKey(int n, const uint8_t* image, uint8_t* key) {
  UpdateIndex(n);
  // `key` must have room for kMaxKeyLength bytes, whatever the index's own key length. Clearing
  // all of it keeps bytes of a longer key out when one buffer serves several indexes, as in
  // DeleteRecord.
  std::memset(key, 0, kMaxKeyLength);
  update_->Order().BuildKey(image, key);
}

// Reads the record as the data file has it now, not the cursor's copy in record_. The result is a
// copy, so it stays valid after the pin is gone and keeps the old values while the update
// overwrites the record.
std::vector<uint8_t> TDataCursor::ReadStored(int32_t slot) {
  TDataFile& data = table_->DataFile();
  TRecord* record = nullptr;
  if (slot < 1 || slot > data.RecordSlotCount() ||
      !data.GetRecord(nullptr, slot, data_file::kForward, false, false, record) || !record)
    RaiseEngineError(DORV_KEYORRECDELETED,
                     {.database = directory_->GetLocationName(), .table = tableName_});
  TPinnedRecord pinned(data, record);
  return std::vector<uint8_t>(record->Image(), record->Image() + recordSize_);
}

// Runs after the files' pages have been changed. The order is visible set, range ordinals, flush,
// counters, position. `record` is null for a removal, and `reposition` true means the caller
// places the cursor itself afterwards.
void TDataCursor::AfterChange(int32_t slot, const uint8_t* record, bool removed, bool blobs,
                              bool reposition) {
  if (visible_.filtered) {
    if (removed)
      RecordRemoved(slot);
    else
      RecordAdded(slot, record);
    CombineVisible();
  }
  // Ordinals belong to an index range; in record-number order there is none to recompute.
  if (!recordOrder_) ComputeRangeOrdinals();
  // Other table objects see the change once it is on file; an exclusive table writes at close.
  if (Shared() || table_->ForceBufferFlush())
    table_->FlushBuffers(
        {.ForceDataHeader = true, .ForceBlobHeader = blobs, .ForceIndexHeader = true});
  NoteCounters();
  // InsertRecord and ModifyRecord go on with Reestablish, DeleteRecord with PositionAfterDelete.
  // Reseeking here as well would only move the cursor twice.
  if (reposition) return;
  // The cursor keeps its place: the crack at either end, or its record found again by bookmark.
  Reseek(false);
}

// Moves to the neighbour of the deleted record. It must run after AfterChange, once the deleted
// record has left the visible set and the indexes.
void TDataCursor::PositionAfterDelete(int32_t slot, const uint8_t* record) {
  if (recordOrder_) {
    const TRecordsBitmap& v = visible_.Visible();
    int32_t counter = 0, p = slot;
    // The following visible record is preferred, then the preceding one. With slots 3, 5 and 9
    // visible, deleting 5 lands on 9 and deleting 9 lands on 5. Both p and the counter are reset
    // before the backward search because the forward one may have changed them.
    if (v.RecordCount() > 0 && v.FindNext(p, 1, counter)) {
      currentSlot_ = p;
    } else if (p = slot, counter = 0; v.RecordCount() > 0 && v.FindPrior(p, 1, counter)) {
      currentSlot_ = p;
    } else {
      SetEmpty();
      return;
    }
    bof_ = eof_ = false;
    ReadCurrent();
    return;
  }
  // The index entry is already gone, so the key is rebuilt from the deleted record's image and
  // used to seek the place where it stood.
  uint8_t key[kMaxKeyLength] = {};
  order_.BuildKey(record, key);
  SeekWithinRange(key);
  // The seek may end at either end of the range, where there is no current record to read.
  if (!bof_ && !eof_) ReadCurrent();
}

// --- insert -------------------------------------------------------------------------------------

void TDataCursor::InsertRecord(uint8_t* image, bool reposition) {
  CheckWritable();
  ValidateRecord(image);
  // Both values are saved before the image is overwritten: the identity goes back into the image
  // if the insert fails, and the record number is handed to StoreBlobs.
  const int32_t givenIdentity = le::I32(image + record_image::kIdentity);
  const int32_t givenRecordNumber = le::I32(image + record_image::kLink);
  TWriteBracket bracket(*this);
  int32_t locked = 0;
  try {
    TDataFile& data = table_->DataFile();
    // This only asks which slot comes next. The index entries are written with that number before
    // AllocateRecord hands out the record, so the two must agree, and that is checked below.
    const int32_t slot = data.NextFreeRecord();
    // With 10 slots in the file, slot 11 means the file grows, while slot 4 means a freed slot is
    // reused. The two cases treat the Sys Deleted index differently.
    const bool appending = slot == data.RecordSlotCount() + 1;
    if (Shared()) {
      table_->LockRecord(slot);
      locked = slot;
    }
    const int32_t last = table_->LastAutoIncValue();
    // The next value is computed but not stored; the table's counter moves only after the
    // duplicate checks have passed, so a refused insert uses up no number.
    const int32_t identity = keepAutoInc_ ? givenIdentity : NextCounterValue(last);
    image[record_image::kStatus] = record_image::kLive;
    le::PutI32(image + record_image::kIdentity, identity);

    // Duplicates first: nothing is written before every unique index has been asked.
    const int first = HasPrimaryIndex() ? kPrimaryIndex : 1;
    const int last_index = table_->IndexCount();
    // Keys are addressed by index number, hence one more than the index count; without a primary
    // index the first place stays unused. Keeping them lets the insert loop reuse the keys the
    // check loop built.
    std::vector<uint8_t> keys(size_t(last_index + 1) * kMaxKeyLength);
    for (int n = first; n <= last_index; ++n) {
      uint8_t* key = keys.data() + size_t(n) * kMaxKeyLength;
      BuildIndexKey(n, image, key);
      if (update_->Order().unique && update_->KeyExists(key)) update_->RaiseDuplicateKey();
    }
    uint8_t live[kDeletedKeyLength];
    StatusKey(record_image::kLive, identity, live);
    // Only an identity supplied by the caller is looked up; a generated one comes from the
    // counter. The lookup leaves update_ on the Sys Deleted index, which is therefore the one the
    // error is raised for.
    if (keepAutoInc_ && UpdateIndex(kDeletedIndex).FindKey(live)) update_->RaiseDuplicateKey();

    for (int n = first; n <= last_index; ++n)
      UpdateIndex(n).InsertKey(keys.data() + size_t(n) * kMaxKeyLength, slot);

    TRecord* raw = nullptr;
    if (!data.AllocateRecord(nullptr, raw) || !raw)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = tableName_});
    bool blobs = false;
    {
      TPinnedRecord record(data, raw);
      if (record->SlotNumber() != slot) RaiseEngineError(DORV_INDEXCORRUPT, {.table = tableName_});
      // An appended slot has no entry in the Sys Deleted index yet, so one is added. A reused slot
      // still has the entry of its former record, which is replaced so that the slot keeps a
      // single entry.
      if (appending) {
        UpdateIndex(kDeletedIndex).InsertKey(live, slot);
      } else {
        uint8_t freed[kDeletedKeyLength];
        // Built from the slot's old image, so it has to come before Clear wipes the status and
        // identity that make up the key.
        TKeyOrder::BuildStatusKey(record->Image(), freed);
        UpdateIndex(kDeletedIndex).ReplaceKey(freed, live, slot);
      }
      record->Clear(false);
      // With the counter at 40, a kept identity of 57 raises it to 57, while a kept 12 leaves it
      // at 40, so the counter never falls back.
      if (!keepAutoInc_)
        table_->NextAutoIncValue();
      else if (identity > last)
        table_->SetLastAutoIncValue(identity);

      record->CopyFields(image);
      record->SetStatus(record_image::kLive);
      record->SetIdentity(identity);
      record->SetSlotNumber(slot);
      le::PutI32(image + record_image::kLink, slot);
      IndexFile().IncLiveCount();

      AddRecordWords(image);
      // StoreBlobs works on the pinned record's own image. The cursor's copy is therefore taken
      // after it, and the caller's image is in turn filled from that copy.
      if (table_->HasBlobFields()) blobs = StoreBlobs(record->Image(), givenRecordNumber);
      record->SetDirty(true);
      record_.assign(record->Image(), record->Image() + recordSize_);
    }
    // Unpinned, the record can be written with the flush below.
    std::memcpy(image, record_.data(), size_t(recordSize_));
    // Without repositioning, AfterChange returns the cursor to its former place; with it,
    // Reestablish puts the cursor on the new record.
    AfterChange(slot, record_.data(), false, blobs, reposition);
    if (reposition) Reestablish(slot, record_);
  } catch (...) {
    // The image was given its new identity early on. Putting the old one back lets the caller see
    // its own value again after a failure.
    le::PutI32(image + record_image::kIdentity, givenIdentity);
    if (locked) {
      try {
        table_->UnlockRecord(locked);
      } catch (...) {
        // The update's error is the one to report.
      }
    }
    throw;
  }
  // The record lock goes before the table's write lock, the reverse of the order in which they
  // were taken.
  if (locked) table_->UnlockRecord(locked);
  bracket.End();
}

// --- modify -------------------------------------------------------------------------------------

void TDataCursor::ModifyRecord(uint8_t* image, bool unlock, bool /*reposition*/) {
  CheckWritable();
  ValidateRecord(image);
  if (bof_ || eof_ || currentSlot_ == 0) RaiseEngineError(DORV_NOCURRREC, {.table = tableName_});
  const bool strict = table_->StrictChangeDetection();
  // Copied before the bracket opens, because synchronising there can replace record_ with what
  // another writer stored, and the comparison below would then miss the change.
  const std::vector<uint8_t> before = strict ? record_ : std::vector<uint8_t>{};
  const int32_t editedSlot = currentSlot_;
  const int32_t editedIdentity = le::I32(record_.data() + record_image::kIdentity);
  TWriteBracket bracket(*this);
  const bool shared = Shared();
  int32_t locked = 0;
  // Only a lock taken by this call is recorded in `locked`. An edit lock in lockedRecord_ is left
  // alone here, so it survives a failed update and the edit can be posted again or cancelled.
  auto release = [&] {
    if (locked) table_->UnlockRecord(locked);
    locked = 0;
  };
  try {
    // The bracket may have re-found the position on another record when the edited one went.
    if (bof_ || eof_ || currentSlot_ == 0 || currentSlot_ != editedSlot)
      RaiseEngineError(DORV_KEYORRECDELETED,
                       {.database = directory_->GetLocationName(), .table = tableName_});
    const int32_t slot = currentSlot_;
    std::vector<uint8_t> stored = ReadStored(slot);
    // The slot number alone does not prove it is the same record: a deleted slot can be reused by
    // an insert, which gives it another identity.
    if (stored[record_image::kStatus] != record_image::kLive ||
        le::I32(stored.data() + record_image::kIdentity) != editedIdentity)
      RaiseEngineError(DORV_KEYORRECDELETED,
                       {.database = directory_->GetLocationName(), .table = tableName_});
    if (shared && strict) {
      // The whole stored image is compared with the one the cursor read. The flag stays set after
      // the refusal, so posting again is refused too until CancelEdit clears it.
      if (recordChanged_ || stored != before) {
        recordChanged_ = true;
        RaiseEngineError(DORV_KEYORRECDELETED,
                         {.database = directory_->GetLocationName(), .table = tableName_});
      }
      table_->LockRecord(slot);
      locked = slot;
    } else if (shared && lockedRecord_ != slot) {
      // Posted without an edit lock: the record is locked for the update itself.
      table_->LockRecord(slot);
      locked = slot;
    }
    const int32_t storedIdentity = le::I32(stored.data() + record_image::kIdentity);
    // Unless identities are being kept, whatever the caller put in the image is overwritten with
    // the stored identity, so an edit cannot change it.
    if (!keepAutoInc_) {
      le::PutI32(image + record_image::kIdentity, storedIdentity);
    } else {
      const int32_t id = le::I32(image + record_image::kIdentity);
      if (id > table_->LastAutoIncValue()) table_->SetLastAutoIncValue(id);
    }
    image[record_image::kStatus] = record_image::kLive;
    le::PutI32(image + record_image::kLink, slot);
    const int32_t identity = le::I32(image + record_image::kIdentity);

    const int first = HasPrimaryIndex() ? kPrimaryIndex : 1;
    const int lastIndex = table_->IndexCount();
    std::vector<uint8_t> newKeys(size_t(lastIndex + 1) * kMaxKeyLength);
    std::vector<uint8_t> oldKeys(size_t(lastIndex + 1) * kMaxKeyLength);
    std::vector<bool> differs(size_t(lastIndex + 1), false);
    for (int n = first; n <= lastIndex; ++n) {
      uint8_t* nk = newKeys.data() + size_t(n) * kMaxKeyLength;
      uint8_t* ok = oldKeys.data() + size_t(n) * kMaxKeyLength;
      BuildIndexKey(n, image, nk);
      // update_ still stands on index n after BuildIndexKey, so the old and new keys are built
      // with the same order and can be compared.
      update_->Order().BuildKey(stored.data(), ok);
      differs[size_t(n)] = update_->Order().CompareKeys(nk, ok, update_->Order().keyLength) != 0;
      // An unchanged key must not be looked up: it would find this record's own entry and be
      // reported as a duplicate. For instance, changing only an unindexed field leaves all the
      // unique keys alone.
      if (differs[size_t(n)] && update_->Order().unique && update_->KeyExists(nk))
        update_->RaiseDuplicateKey();
    }
    uint8_t newLive[kDeletedKeyLength], oldLive[kDeletedKeyLength];
    StatusKey(record_image::kLive, identity, newLive);
    StatusKey(record_image::kLive, storedIdentity, oldLive);
    const bool identityMoves = keepAutoInc_ && identity != storedIdentity;
    if (identityMoves && UpdateIndex(kDeletedIndex).FindKey(newLive)) update_->RaiseDuplicateKey();

    bool moved = false;
    // Writing starts only here, in a second loop, so that a duplicate found in the last index
    // cannot leave the earlier ones already changed.
    for (int n = first; n <= lastIndex; ++n) {
      if (!differs[size_t(n)]) continue;
      UpdateIndex(n).ReplaceKey(oldKeys.data() + size_t(n) * kMaxKeyLength,
                                newKeys.data() + size_t(n) * kMaxKeyLength, slot);
      moved = true;
    }
    if (identityMoves) {
      UpdateIndex(kDeletedIndex).ReplaceKey(oldLive, newLive, slot);
      moved = true;
    }
    // The call stands first because `||` would otherwise skip it when a key has already moved, and
    // the word entries would stay as they were.
    moved = UpdateRecordWords(image, stored.data()) || moved;

    // record_ becomes the working copy: StoreBlobs works on it, the data file's record is filled
    // from it, and the caller's image is refreshed from it at the end.
    record_.assign(image, image + recordSize_);
    bool blobs = false;
    if (table_->HasBlobFields()) blobs = StoreBlobs(record_.data(), slot);
    {
      TDataFile& data = table_->DataFile();
      TRecord* raw = nullptr;
      if (!data.GetRecord(nullptr, slot, data_file::kForward, false, false, raw) || !raw)
        RaiseEngineError(DORV_KEYORRECDELETED,
                         {.database = directory_->GetLocationName(), .table = tableName_});
      TPinnedRecord record(data, raw);
      record->CopyFields(record_.data());
      record->SetIdentity(identity);
      record->SetDirty(true);
    }
    std::memcpy(image, record_.data(), size_t(recordSize_));
    (void)moved;  // filters re-evaluate the changed record whether or not its keys moved
    // With or without repositioning, the cursor stays on the record it changed.
    AfterChange(slot, record_.data(), false, blobs, true);
    recordChanged_ = false;
    Reestablish(slot, record_);
  } catch (...) {
    try {
      release();
    } catch (...) {
      // The update's error is the one to report.
    }
    throw;
  }
  release();
  // The edit lock is given up only after the update has succeeded and only if the caller asked for
  // it; with strict change detection this step is skipped.
  if (unlock && !strict && lockedRecord_) {
    table_->UnlockRecord(lockedRecord_);
    lockedRecord_ = 0;
  }
  bracket.End();
}

// --- delete -------------------------------------------------------------------------------------

void TDataCursor::DeleteRecord(const uint8_t* image, bool reposition) {
  CheckWritable();
  if (bof_ || eof_ || currentSlot_ == 0) RaiseEngineError(DORV_NOCURRREC, {.table = tableName_});
  // Slot and identity are noted before the bracket opens, since synchronising may move the cursor.
  // Without them the delete could hit a neighbouring record.
  const int32_t chosenSlot = currentSlot_;
  const int32_t chosenIdentity = le::I32(record_.data() + record_image::kIdentity);
  TWriteBracket bracket(*this);
  int32_t locked = 0;
  // Unlike in ModifyRecord, an edit lock on this record is taken over by the delete, so it is
  // released and forgotten on failure as well as on success.
  auto release = [&] {
    if (locked) table_->UnlockRecord(locked);
    if (locked && locked == lockedRecord_) lockedRecord_ = 0;
    locked = 0;
  };
  try {
    // The bracket may have re-found the position on another record when this one went.
    if (bof_ || eof_ || currentSlot_ == 0 || currentSlot_ != chosenSlot)
      RaiseEngineError(DORV_KEYORRECDELETED,
                       {.database = directory_->GetLocationName(), .table = tableName_});
    const int32_t slot = currentSlot_;
    std::vector<uint8_t> stored = ReadStored(slot);
    if (stored[record_image::kStatus] != record_image::kLive ||
        le::I32(stored.data() + record_image::kIdentity) != chosenIdentity)
      RaiseEngineError(DORV_KEYORRECDELETED,
                       {.database = directory_->GetLocationName(), .table = tableName_});
    if (Shared()) {
      if (lockedRecord_ == slot) {
        locked = slot;
      } else {
        table_->LockRecord(slot);
        locked = slot;
        // The comparison is made only when no edit lock was held on the record, as a held lock has
        // kept others from changing it. A null image skips the comparison.
        if (image && std::memcmp(stored.data(), image, size_t(recordSize_)) != 0)
          RaiseEngineError(DORV_KEYORRECDELETED,
                           {.database = directory_->GetLocationName(), .table = tableName_});
      }
    }
    const int32_t identity = le::I32(stored.data() + record_image::kIdentity);
    const int first = HasPrimaryIndex() ? kPrimaryIndex : 1;
    uint8_t key[kMaxKeyLength];
    for (int n = first; n <= table_->IndexCount(); ++n) {
      // Keys come from the stored image rather than the caller's, because the entries to remove
      // were made from what is on file.
      BuildIndexKey(n, stored.data(), key);
      update_->DeleteKey(key);
    }
    uint8_t live[kDeletedKeyLength], deleted[kDeletedKeyLength];
    StatusKey(record_image::kLive, identity, live);
    StatusKey(record_image::kDeleted, identity, deleted);
    // The entry is not removed but moved from the live key to the deleted key with the same slot.
    // It stays there until an insert reuses the slot and replaces it.
    UpdateIndex(kDeletedIndex).ReplaceKey(live, deleted, slot);
    IndexFile().DecLiveCount();

    bool blobs = false;
    if (table_->HasBlobFields()) {
      // Blobs are emptied in a copy, so `stored` still describes the record as it was for removing
      // its words and for finding the position afterwards.
      std::vector<uint8_t> work = stored;
      for (const TFieldDesc& f : fields_) {
        if (!f.IsBlob()) continue;
        uint32_t size = 0;
        int rc = OpenBlob(f.Number(), work.data(), TBlobOpenMode::kWrite, size);
        if (rc == 0) rc = TruncateBlob(f.Number(), work.data(), 0);
        if (rc != 0) RaiseEngineError(uint16_t(rc), {.table = tableName_, .field = f.Name()});
      }
      RemoveRecordWords(stored.data());
      blobs = StoreBlobs(work.data(), slot);
    } else {
      RemoveRecordWords(stored.data());
    }
    {
      TDataFile& data = table_->DataFile();
      TRecord* raw = nullptr;
      if (!data.GetRecord(nullptr, slot, data_file::kForward, false, false, raw) || !raw)
        RaiseEngineError(DORV_KEYORRECDELETED,
                         {.database = directory_->GetLocationName(), .table = tableName_});
      TPinnedRecord record(data, raw);
      // The record is freed while pinned, after its index entries and blobs have been dealt with,
      // and marked dirty so that the change gets written.
      data.FreeRecord(record.get());
      record->SetDirty(true);
    }
    AfterChange(slot, nullptr, true, blobs, reposition);
    if (reposition) PositionAfterDelete(slot, stored.data());
  } catch (...) {
    // The blobs opened for truncation may still have buffers when an error strikes; they are
    // dropped before the lock is released.
    FreeBlobBuffers(true);
    try {
      release();
    } catch (...) {
      // The update's error is the one to report.
    }
    throw;
  }
  release();
  bracket.End();
}

// Blob buffers go first, even when the cursor has no table. With strict detection no edit lock is
// released; only the noted change is forgotten.
void TDataCursor::CancelEdit() {
  FreeBlobBuffers(true);
  if (!table_) return;
  if (table_->StrictChangeDetection()) {
    recordChanged_ = false;
    return;
  }
  if (lockedRecord_) {
    const int32_t slot = lockedRecord_;
    // Cleared before the unlock, so that an error from UnlockRecord does not leave the cursor
    // claiming a lock it has tried to give up.
    lockedRecord_ = 0;
    table_->UnlockRecord(slot);
  }
}

// Copies field by field instead of byte by byte, so blob contents are duplicated rather than
// referred to. A missing current record and blob failures come back as codes; after a failure the
// image may be partly filled.
int TDataCursor::CopyCurrentRecord(uint8_t* image) {
  if (!table_ || bof_ || eof_ || currentSlot_ == 0) return DORV_NOCURRREC;
  // The blob calls take a writable image, so they work on a copy and record_ stays untouched.
  std::vector<uint8_t> current = record_;
  ClearRecord(image);
  for (const TFieldDesc& f : fields_) {
    if (FieldIsNull(f, current.data())) continue;
    if (!f.IsBlob()) {
      // The buffer has at least 4 bytes: a 2-byte value still gets 4, a 20-byte one gets 20.
      std::vector<uint8_t> value(size_t(std::max(4, FieldValueSize(f))));
      bool isNull = false;
      GetFieldValue(f, current.data(), isNull, value.data());
      SetFieldValue(f, image, value.data(), Locale(), true);
      continue;
    }
    uint32_t size = 0;
    int rc = OpenBlob(f.Number(), current.data(), TBlobOpenMode::kRead, size);
    if (rc != 0) return rc;
    std::vector<uint8_t> bytes(size);
    uint32_t read = 0;
    rc = ReadBlob(f.Number(), current.data(), 0, size, bytes.data(), read);
    // The source blob is closed before the read's result is examined, so a failed read does not
    // leave it open. If both fail, the read's code is returned.
    const int closed = CloseBlob(f.Number(), current.data());
    if (rc != 0) return rc;
    if (closed != 0) return closed;
    uint32_t none = 0;
    if ((rc = OpenBlob(f.Number(), image, TBlobOpenMode::kWrite, none)) != 0) return rc;
    if ((rc = WriteBlob(f.Number(), image, 0, size, bytes.data())) != 0) return rc;
  }
  return 0;
}

}  // namespace dorv
