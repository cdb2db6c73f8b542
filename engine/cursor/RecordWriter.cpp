// TRecordWriter's record images and updates: defaults, field values, validation, insert, modify,
// delete and the edit lock. Every update checks (validation, duplicate keys, locks) before it
// writes, and releases its record lock and write bracket on every path.
#include <algorithm>
#include <climits>
#include <limits>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/RecordWriter.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "platform/os/Check.h"

namespace dorv {

namespace {

// The Sys Deleted key of a record identity with the given status.
void StatusKey(uint8_t status, int32_t identity, uint8_t* key) {
  // A record image cut off at kFields is enough here, because the key is built from the record
  // header; bytes other than status and identity stay zero.
  uint8_t head[record_image::kFields] = {};
  head[record_image::kStatus] = status;
  le::PutI32(head + record_image::kIdentity, identity);
  TKeyOrder::BuildStatusKey(head, key);
}

}  // namespace

// The table's write bracket around one update of a shared cursor. A cursor that finds another
// writer's change re-synchronises its counters and position first.
class TRecordWriter::TWriteBracket {
 public:
  explicit TWriteBracket(TDataCursor& cursor) {
    TDataTable* t = cursor.table_;
    // A table that is already write-locked is left alone, so the bracket takes no second lock and
    // End has none of its own to give back.
    if (cursor.Shared() && !t->WriteLocked()) {
      lock_.Begin(*t);
      // Set before Synchronise runs, so that the cursor knows of the other writer's change when it
      // brings its counters and position up to date.
      if (lock_.Changed()) cursor.tableChanged_ = true;
    }
    try {
      cursor.Synchronise(false);
    } catch (...) {
      // When the constructor throws, the caller gets no bracket to end, so the lock is given back
      // here before the error goes on.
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

void TRecordWriter::InitRecord(uint8_t* image) {
  if (!c_.table_) RaiseEngineError(DORV_NOCURRREC, {.table = c_.tableName_});
  // Converted once per open structure: an import makes one image per row.
  if (!defaults_) defaults_ = PrepareRecordDefaults(c_.fields_, c_.recordSize_, c_.Locale());
  InitRecordImage(*defaults_, c_.fields_, image, c_.recordSize_, c_.Locale());
}

// Zeroes the header as well as the fields, so the image must have room for recordSize_ bytes.
// CopyCurrentRecord relies on this for the null fields it skips.
void TRecordWriter::ClearRecord(uint8_t* image) const {
  std::memset(image, 0, size_t(c_.recordSize_));
}

void TRecordWriter::SetField(int position, uint8_t* image, const void* value, bool writeComputed,
                           bool blobEmpty) {
  // Positions count from 1 in descriptor order: with 5 fields, 1 to 5 are accepted and position 5
  // is fields_[4]. SetFieldByNumber looks up the field's own number instead, which need not equal
  // its position.
  if (position < 1 || position > int(c_.fields_.size()))
    RaiseEngineError(DORV_OUTOFRANGE, {.table = c_.tableName_, .field = std::to_string(position)});
  SetFieldValue(c_.fields_[size_t(position - 1)], image, value, c_.Locale(), writeComputed, blobEmpty);
}

void TRecordWriter::SetFieldByNumber(int number, uint8_t* image, const void* value,
                                   bool writeComputed, bool blobEmpty) {
  const TFieldDesc* f = c_.FieldByNumber(number);
  if (!f) RaiseEngineError(DORV_OUTOFRANGE, {.table = c_.tableName_, .field = std::to_string(number)});
  SetFieldValue(*f, image, value, c_.Locale(), writeComputed, blobEmpty);
}

void TRecordWriter::ValidateRecord(const uint8_t* image) {
  // The answer is worked out once per open table and kept as 0 or 1; Reset puts it back to -1,
  // because the next table has other fields.
  if (hasChecks_ < 0) hasChecks_ = HasRecordChecks(c_.fields_) ? 1 : 0;
  if (!hasChecks_) return;
  // CheckRecordImage sets this to the zero-based index of the offending field, which is read only
  // when a code comes back.
  size_t failed = 0;
  const uint16_t code = CheckRecordImage(c_.fields_, image, c_.Locale(), failed);
  if (code)
    RaiseEngineError(code, {.table = TrimText(c_.tableName_), .field = c_.fields_[failed].Name()});
}

// --- helpers ------------------------------------------------------------------------------------

void TRecordWriter::Reset() {
  textWords_.reset();
  for (auto& index : updates_) index.reset();
  update_ = nullptr;
  hasChecks_ = -1;
  defaults_.reset();
  blobLink_.reset();
  keepAutoInc_ = false;
  recordChanged_ = false;
}

// The updates call this before they open the write bracket, so a closed or read-only table is
// refused without taking a lock.
void TRecordWriter::CheckWritable() const {
  if (!c_.table_) RaiseEngineError(DORV_NOCURRREC, {.table = c_.tableName_});
  if (c_.ReadOnly())
    RaiseEngineError(DORV_OSEACCES,
                     {.database = c_.directory_->GetLocationName(), .table = c_.tableName_});
}

std::vector<uint8_t> TRecordWriter::ReadStillCurrent(int32_t slot, int32_t identity) {
  if (c_.bof_ || c_.eof_ || c_.currentSlot_ == 0 || c_.currentSlot_ != slot)
    RaiseEngineError(DORV_KEYORRECDELETED,
                     {.database = c_.directory_->GetLocationName(), .table = c_.tableName_});
  std::vector<uint8_t> stored = c_.ReadStored(slot);
  // Slot and status alone do not prove it is the same record, because an insert can reuse a freed
  // slot. If slot 7 held identity 20 and now holds a live record with identity 31, the identity
  // comparison refuses it.
  if (stored[record_image::kStatus] != record_image::kLive ||
      le::I32(stored.data() + record_image::kIdentity) != identity)
    RaiseEngineError(DORV_KEYORRECDELETED,
                     {.database = c_.directory_->GetLocationName(), .table = c_.tableName_});
  return stored;
}

TActiveIndex& TRecordWriter::UpdateIndex(int n) {
  if (n < 0 || n >= kIndexDescCount) RaiseEngineError(DORV_INDEXCORRUPT, {.table = c_.tableName_});
  std::unique_ptr<TActiveIndex>& index = updates_[size_t(n)];
  // The key order is loaded on the first use of index n and kept until Reset. The exclusive and
  // read-only settings are copied from the cursor at that moment.
  if (!index) {
    TKeyOrder order;
    c_.LoadOrder(n, order);
    index = std::make_unique<TActiveIndex>(c_.IndexFile());
    index->Select(order);
    index->exclusive = c_.exclusive_;
    index->readOnly = c_.ReadOnly();
  }
  // Callers go on to use update_ directly, so it refers to index n just until the next call with
  // another number.
  update_ = index.get();
  return *update_;
}

void TRecordWriter::BuildIndexKey(int n, const uint8_t* image, uint8_t* key) {
  UpdateIndex(n);
  // The whole kMaxKeyLength is cleared, so the buffer must be that long even for a short key, and
  // the bytes behind the key are zero. Afterwards update_ is index n, which the duplicate checks
  // in insert and modify depend on.
  std::memset(key, 0, kMaxKeyLength);
  update_->Order().BuildKey(image, key);
}

// --- insert -------------------------------------------------------------------------------------

void TRecordWriter::InsertRecord(uint8_t* image, bool reposition) {
  CheckWritable();
  ValidateRecord(image);
  const int32_t givenIdentity = le::I32(image + record_image::kIdentity);
  const int32_t givenRecordNumber = le::I32(image + record_image::kLink);
  TWriteBracket bracket(c_);
  int32_t locked = 0;
  try {
    TDataFile& data = c_.table_->DataFile();
    const int32_t slot = data.NextFreeRecord();
    const bool appending = slot == data.RecordSlotCount() + 1;
    // Damaged free lists are refused before anything is written.
    data.CheckNextFreeRecord();
    CheckBlobFreeList();
    if (c_.Shared()) {
      c_.table_->LockRecord(slot);
      locked = slot;
    }
    const int32_t last = c_.table_->LastAutoIncValue();
    // Counting on past the largest value would hand out identities that are taken already.
    if (!keepAutoInc_ && last == std::numeric_limits<int32_t>::max())
      RaiseEngineError(DORV_FLDLIMIT, {.table = c_.tableName_});
    const int32_t identity = keepAutoInc_ ? givenIdentity : NextCounterValue(last);
    image[record_image::kStatus] = record_image::kLive;
    le::PutI32(image + record_image::kIdentity, identity);

    // Duplicates first: nothing is written before every unique index has been asked.
    const int first = c_.HasPrimaryIndex() ? kPrimaryIndex : 1;
    const int last_index = c_.table_->IndexCount();
    std::vector<uint8_t> keys(size_t(last_index + 1) * kMaxKeyLength);
    for (int n = first; n <= last_index; ++n) {
      uint8_t* key = keys.data() + size_t(n) * kMaxKeyLength;
      BuildIndexKey(n, image, key);
      if (update_->Order().unique && update_->KeyExists(key)) update_->RaiseDuplicateKey();
    }
    uint8_t live[kDeletedKeyLength];
    StatusKey(record_image::kLive, identity, live);
    if (keepAutoInc_ && UpdateIndex(kDeletedIndex).FindKey(live)) update_->RaiseDuplicateKey();

    for (int n = first; n <= last_index; ++n)
      UpdateIndex(n).InsertKey(keys.data() + size_t(n) * kMaxKeyLength, slot);

    TRecord* raw = nullptr;
    if (!data.AllocateRecord(nullptr, raw) || !raw)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = c_.tableName_});
    bool blobs = false;
    {
      TPinnedRecord record(data, raw);
      // AllocateRecord takes the slot NextFreeRecord named: nothing since has moved the free list.
      DORV_DCHECK(record->SlotNumber() == slot);
      if (appending) {
        UpdateIndex(kDeletedIndex).InsertKey(live, slot);
      } else {
        uint8_t freed[kDeletedKeyLength];
        TKeyOrder::BuildStatusKey(record->Image(), freed);
        UpdateIndex(kDeletedIndex).ReplaceKey(freed, live, slot);
      }
      record->Clear(false);
      if (!keepAutoInc_)
        c_.table_->NextAutoIncValue();
      else if (identity > last)
        c_.table_->SetLastAutoIncValue(identity);

      record->CopyFields(image);
      record->SetStatus(record_image::kLive);
      record->SetIdentity(identity);
      record->SetSlotNumber(slot);
      le::PutI32(image + record_image::kLink, slot);
      c_.IndexFile().IncLiveCount();

      AddRecordWords(image);
      if (c_.table_->HasBlobFields()) blobs = StoreBlobs(record->Image(), givenRecordNumber);
      record->SetDirty(true);
      c_.record_.assign(record->Image(), record->Image() + c_.recordSize_);
    }
    // Unpinned, the record can be written with the flush below.
    std::memcpy(image, c_.record_.data(), size_t(c_.recordSize_));
    c_.AfterChange(slot, c_.record_.data(), false, blobs, reposition);
    if (reposition) c_.Reestablish(slot, c_.record_);
  } catch (...) {
    le::PutI32(image + record_image::kIdentity, givenIdentity);
    if (locked) {
      try {
        c_.table_->UnlockRecord(locked);
      } catch (...) {
        // The update's error is the one to report.
      }
    }
    throw;
  }
  if (locked) c_.table_->UnlockRecord(locked);
  bracket.End();
}

// --- modify -------------------------------------------------------------------------------------

void TRecordWriter::ModifyRecord(uint8_t* image, bool unlock, bool /*reposition*/) {
  CheckWritable();
  ValidateRecord(image);
  if (c_.bof_ || c_.eof_ || c_.currentSlot_ == 0) RaiseEngineError(DORV_NOCURRREC, {.table = c_.tableName_});
  const bool strict = c_.table_->StrictChangeDetection();
  // Under strict change detection the cursor's record is copied before the bracket opens, because
  // synchronising may reload it and hide the change that is to be detected.
  const std::vector<uint8_t> before = strict ? c_.record_ : std::vector<uint8_t>{};
  // Slot and identity are noted before the bracket for the same reason: ReadStillCurrent compares
  // them with where the cursor stands afterwards.
  const int32_t editedSlot = c_.currentSlot_;
  const int32_t editedIdentity = le::I32(c_.record_.data() + record_image::kIdentity);
  TWriteBracket bracket(c_);
  const bool shared = c_.Shared();
  int32_t locked = 0;
  // Unlocks only a lock this update took itself. An edit lock in lockedRecord_ is not touched here
  // and is dealt with after the update.
  auto release = [&] {
    if (locked) c_.table_->UnlockRecord(locked);
    locked = 0;
  };
  try {
    const int32_t slot = editedSlot;
    std::vector<uint8_t> stored = ReadStillCurrent(slot, editedIdentity);
    if (shared && strict) {
      if (recordChanged_ || stored != before) {
        // The flag outlives this call: further posts are refused as well, even if the cursor has
        // meanwhile loaded the new image, until CancelEdit or Reset clears it.
        recordChanged_ = true;
        RaiseEngineError(DORV_KEYORRECDELETED,
                         {.database = c_.directory_->GetLocationName(), .table = c_.tableName_});
      }
      c_.table_->LockRecord(slot);
      locked = slot;
    } else if (shared && c_.lockedRecord_ != slot) {
      // Posted without an edit lock: the record is locked for the update itself.
      c_.table_->LockRecord(slot);
      locked = slot;
    }
    const int32_t storedIdentity = le::I32(stored.data() + record_image::kIdentity);
    if (!keepAutoInc_) {
      // Without keepAutoInc_ the stored identity wins over whatever the caller's image holds, so
      // an ordinary modify cannot change it.
      le::PutI32(image + record_image::kIdentity, storedIdentity);
    } else {
      const int32_t id = le::I32(image + record_image::kIdentity);
      if (id > c_.table_->LastAutoIncValue()) c_.table_->SetLastAutoIncValue(id);
    }
    image[record_image::kStatus] = record_image::kLive;
    le::PutI32(image + record_image::kLink, slot);
    const int32_t identity = le::I32(image + record_image::kIdentity);

    const int first = c_.HasPrimaryIndex() ? kPrimaryIndex : 1;
    const int lastIndex = c_.table_->IndexCount();
    std::vector<uint8_t> newKeys(size_t(lastIndex + 1) * kMaxKeyLength);
    std::vector<uint8_t> oldKeys(size_t(lastIndex + 1) * kMaxKeyLength);
    std::vector<bool> differs(size_t(lastIndex + 1), false);
    for (int n = first; n <= lastIndex; ++n) {
      uint8_t* nk = newKeys.data() + size_t(n) * kMaxKeyLength;
      uint8_t* ok = oldKeys.data() + size_t(n) * kMaxKeyLength;
      BuildIndexKey(n, image, nk);
      // The old key comes from the stored image, since that is what the index holds. The vector
      // has already zeroed the buffer, so BuildIndexKey's clearing is not needed.
      update_->Order().BuildKey(stored.data(), ok);
      differs[size_t(n)] = update_->Order().CompareKeys(nk, ok, update_->Order().keyLength) != 0;
      // An unchanged key is not looked up, because the search would find this record's own entry
      // and report a duplicate.
      if (differs[size_t(n)] && update_->Order().unique && update_->KeyExists(nk))
        update_->RaiseDuplicateKey();
    }
    uint8_t newLive[kDeletedKeyLength], oldLive[kDeletedKeyLength];
    StatusKey(record_image::kLive, identity, newLive);
    StatusKey(record_image::kLive, storedIdentity, oldLive);
    // The same holds for the identity: if it stays the same, its live key is already in the Sys
    // Deleted index as this record's own entry.
    const bool identityMoves = keepAutoInc_ && identity != storedIdentity;
    if (identityMoves && UpdateIndex(kDeletedIndex).FindKey(newLive)) update_->RaiseDuplicateKey();
    // The last check before writing starts; from the next loop on, index entries change.
    CheckBlobFreeList();

    bool moved = false;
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
    // The call stands left of the || so that the words are updated even when moved is already
    // true.
    moved = UpdateRecordWords(image, stored.data()) || moved;

    // The cursor's record takes the new image first, because StoreBlobs then changes its BLOB
    // fields. The stored record and the caller's image are both filled from it afterwards.
    c_.record_.assign(image, image + c_.recordSize_);
    bool blobs = false;
    if (c_.table_->HasBlobFields()) blobs = StoreBlobs(c_.record_.data(), slot);
    {
      TDataFile& data = c_.table_->DataFile();
      TRecord* raw = nullptr;
      if (!data.GetRecord(nullptr, slot, data_file::kForward, false, false, raw) || !raw)
        RaiseEngineError(DORV_KEYORRECDELETED,
                         {.database = c_.directory_->GetLocationName(), .table = c_.tableName_});
      TPinnedRecord record(data, raw);
      record->CopyFields(c_.record_.data());
      record->SetIdentity(identity);
      record->SetDirty(true);
    }
    std::memcpy(image, c_.record_.data(), size_t(c_.recordSize_));
    (void)moved;  // filters re-evaluate the changed record whether or not its keys moved
    // With or without repositioning, the cursor stays on the record it changed.
    c_.AfterChange(slot, c_.record_.data(), false, blobs, true);
    recordChanged_ = false;
    c_.Reestablish(slot, c_.record_);
  } catch (...) {
    try {
      release();
    } catch (...) {
      // The update's error is the one to report.
    }
    throw;
  }
  release();
  // The edit lock is dropped only after a successful update and only if the caller asks; after a
  // failure it stays, so the edit can be corrected and posted again.
  if (unlock && !strict && c_.lockedRecord_) {
    c_.table_->UnlockRecord(c_.lockedRecord_);
    c_.lockedRecord_ = 0;
  }
  bracket.End();
}

// --- delete -------------------------------------------------------------------------------------

void TRecordWriter::DeleteRecord(const uint8_t* image, bool reposition) {
  CheckWritable();
  if (c_.bof_ || c_.eof_ || c_.currentSlot_ == 0) RaiseEngineError(DORV_NOCURRREC, {.table = c_.tableName_});
  const int32_t chosenSlot = c_.currentSlot_;
  const int32_t chosenIdentity = le::I32(c_.record_.data() + record_image::kIdentity);
  TWriteBracket bracket(c_);
  int32_t locked = 0;
  auto release = [&] {
    if (locked) c_.table_->UnlockRecord(locked);
    // The lock may be the edit lock taken over below. The cursor must then forget it too, or a
    // later CancelEdit would unlock a record it no longer holds.
    if (locked && locked == c_.lockedRecord_) c_.lockedRecord_ = 0;
    locked = 0;
  };
  try {
    const int32_t slot = chosenSlot;
    std::vector<uint8_t> stored = ReadStillCurrent(slot, chosenIdentity);
    if (c_.Shared()) {
      if (c_.lockedRecord_ == slot) {
        // An edit lock already held is taken over rather than taken twice, so release gives it up
        // whether the delete succeeds or fails.
        locked = slot;
      } else {
        c_.table_->LockRecord(slot);
        locked = slot;
        // Without an edit lock, the caller's image must match the stored one byte for byte, or the
        // delete is refused. A null image skips this comparison.
        if (image && std::memcmp(stored.data(), image, size_t(c_.recordSize_)) != 0)
          RaiseEngineError(DORV_KEYORRECDELETED,
                           {.database = c_.directory_->GetLocationName(), .table = c_.tableName_});
      }
    }
    const int32_t identity = le::I32(stored.data() + record_image::kIdentity);
    const int first = c_.HasPrimaryIndex() ? kPrimaryIndex : 1;
    uint8_t key[kMaxKeyLength];
    for (int n = first; n <= c_.table_->IndexCount(); ++n) {
      // Keys come from the stored image rather than the caller's, because those are the entries to
      // be removed.
      BuildIndexKey(n, stored.data(), key);
      update_->DeleteKey(key);
    }
    uint8_t live[kDeletedKeyLength], deleted[kDeletedKeyLength];
    StatusKey(record_image::kLive, identity, live);
    StatusKey(record_image::kDeleted, identity, deleted);
    // The Sys Deleted entry is not removed but changes from live to deleted under the same
    // identity. InsertRecord looks for exactly this key when it reuses the slot.
    UpdateIndex(kDeletedIndex).ReplaceKey(live, deleted, slot);
    c_.IndexFile().DecLiveCount();

    bool blobs = false;
    if (c_.table_->HasBlobFields()) {
      // The BLOBs are emptied through a copy, so stored keeps its original fields for removing the
      // words and for finding the next position.
      std::vector<uint8_t> work = stored;
      for (const TFieldDesc& f : c_.fields_) {
        if (!f.IsBlob()) continue;
        uint32_t size = 0;
        int rc = OpenBlob(f.Number(), work.data(), TBlobOpenMode::kWrite, size);
        // Truncating to zero changes only the open buffer; StoreBlobs below applies it to the
        // table. The first non-zero code ends the delete.
        if (rc == 0) rc = TruncateBlob(f.Number(), work.data(), 0);
        if (rc != 0) RaiseEngineError(uint16_t(rc), {.table = c_.tableName_, .field = f.Name()});
      }
      // The words are removed before StoreBlobs, while the old BLOB contents are still stored.
      RemoveRecordWords(stored.data());
      blobs = StoreBlobs(work.data(), slot);
    } else {
      RemoveRecordWords(stored.data());
    }
    {
      TDataFile& data = c_.table_->DataFile();
      TRecord* raw = nullptr;
      if (!data.GetRecord(nullptr, slot, data_file::kForward, false, false, raw) || !raw)
        RaiseEngineError(DORV_KEYORRECDELETED,
                         {.database = c_.directory_->GetLocationName(), .table = c_.tableName_});
      TPinnedRecord record(data, raw);
      data.FreeRecord(record.get());
      record->SetDirty(true);
    }
    c_.AfterChange(slot, nullptr, true, blobs, reposition);
    // The deleted record's old image is passed along because its slot no longer holds a live
    // record to position from.
    if (reposition) c_.PositionAfterDelete(slot, stored.data());
  } catch (...) {
    // The buffers emptied above must not survive a failed delete, or a later update of this record
    // could store them as empty BLOBs.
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

void TRecordWriter::CancelEdit() {
  FreeBlobBuffers(true);
  if (!c_.table_) return;
  if (c_.table_->StrictChangeDetection()) {
    recordChanged_ = false;
    return;
  }
  if (c_.lockedRecord_) {
    const int32_t slot = c_.lockedRecord_;
    // Cleared before the call, so that if unlocking raises an error the cursor does not go on
    // believing it holds the lock.
    c_.lockedRecord_ = 0;
    c_.table_->UnlockRecord(slot);
  }
}

int TRecordWriter::CopyCurrentRecord(uint8_t* image) {
  if (!c_.table_ || c_.bof_ || c_.eof_ || c_.currentSlot_ == 0) return DORV_NOCURRREC;
  // OpenBlob and CloseBlob take a writable image, so they work on a copy and the cursor's own
  // record stays as it is.
  std::vector<uint8_t> current = c_.record_;
  ClearRecord(image);
  for (const TFieldDesc& f : c_.fields_) {
    if (FieldIsNull(f, current.data())) continue;
    if (!f.IsBlob()) {
      // The value buffer has at least 4 bytes: a field of size 1 gets 4, one of size 20 gets 20.
      std::vector<uint8_t> value(size_t(std::max(4, FieldValueSize(f))));
      bool isNull = false;
      GetFieldValue(f, current.data(), isNull, value.data());
      // Computed fields are written too, so the copy carries the values of the current record.
      SetFieldValue(f, image, value.data(), c_.Locale(), true);
      continue;
    }
    uint32_t size = 0;
    int rc = OpenBlob(f.Number(), current.data(), TBlobOpenMode::kRead, size);
    if (rc != 0) return rc;
    std::vector<uint8_t> bytes(size);
    uint32_t read = 0;
    rc = ReadBlob(f.Number(), current.data(), 0, size, bytes.data(), read);
    // The source BLOB is closed before the read result is looked at, so a failed read does not
    // leave its buffer open. If both fail, the read error is returned.
    const int closed = CloseBlob(f.Number(), current.data());
    if (rc != 0) return rc;
    if (closed != 0) return closed;
    uint32_t none = 0;
    // The target BLOB is left open on purpose: its modified buffer belongs to the new image and is
    // stored when that image is inserted or modified. If a step fails, the image stays partly
    // filled.
    if ((rc = OpenBlob(f.Number(), image, TBlobOpenMode::kWrite, none)) != 0) return rc;
    if ((rc = WriteBlob(f.Number(), image, 0, size, bytes.data())) != 0) return rc;
  }
  return 0;
}

}  // namespace dorv
