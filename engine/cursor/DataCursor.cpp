/*
 * Moves one cursor over the records of a table, in slot order or along the keys of a selected
 * index, within the range and filters in force. Navigation runs through Guarded: a read bracket is
 * held, Synchronise refreshes range ordinals, filter results and position after a change, and the
 * operation restarts when TPageChanged reports a stale position. The place is shared state:
 * currentSlot_, key_ and leaf_, with bof_ and eof_. One flag alone marks the crack at that end,
 * both together mean there is no record. Updates pass to writer_, while AfterChange and
 * PositionAfterDelete bring the visible set and the place up to date.
 */
#include "engine/cursor/DataCursor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/base/ScopeExit.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"

namespace dorv {

namespace {

// Restarts of one operation after the table changed under it, before the index counts as corrupt.
constexpr int kMaxRestarts = 16;
// Records fetched ahead of an in-memory scan in index order: far enough to cover a memory wait,
// near enough to stay in the processor's cache; a new leaf fetches that many on either side.
constexpr int kLeafPrefetchDistance = 16;
// Sixteen entries on either side plus the current one, 33 slots: the size of the array that
// ReadCurrent gives LeafEntriesAhead to fill.
constexpr size_t kLeafPrefetchWindow = 2 * kLeafPrefetchDistance + 1;
// Leaf entries whose records are read ahead at once from a table on disk, at most.
constexpr size_t kLeafReadAheadMax = 256;
// Navigation goes by the visible records' keys when there are fewer than one per this many index
// entries: building them costs a record read and a key each, and a step a descent, where the
// walk costs a page step per entry. Keys beyond this many bytes are walked instead.
constexpr int64_t kVisibleKeysCostRatio = 32;
// 16 MiB, counting each record as its key plus four bytes for the slot. With 20-byte keys that
// allows 16,777,216 / 24, or about 699,000 records.
constexpr size_t kVisibleKeysMaxBytes = size_t(16) << 20;

// Sys Deleted keys of deleted slots: status byte 1, then any record identity.
constexpr uint8_t kDeletedFrom[kDeletedKeyLength] = {1, 0, 0, 0, 0};
constexpr uint8_t kDeletedTo[kDeletedKeyLength] = {1, 0xFF, 0xFF, 0xFF, 0xFF};

// Sets the bit of every entry from `from` to `to` (inclusive) of the walker's index.
void ScanInto(TIndexWalker& walker, const TKeyOrder& order, const uint8_t* from, const uint8_t* to,
              TRecordsBitmap& bitmap) {
  // Cleared before the bounds are compared, so that reversed bounds give an empty set and not the
  // bits of an earlier scan.
  bitmap.ClearAll();
  if (order.CompareKeys(from, to, order.keyLength) > 0) return;
  walker.SetBitsUpTo(walker.FirstNotBelow(from), to, true, bitmap);
}

}  // namespace

// The table's read bracket around one navigation operation of a shared cursor; the change
// counters are compared once the bracket is held.
class TDataCursor::TReadBracket {
 public:
  // Begins a lock only for a shared cursor on a table that is not already locked, so operations
  // nested in a wider lock add none. If Synchronise throws, the constructor fails, but lock_ is a
  // finished member by then and is still destroyed.
  explicit TReadBracket(TDataCursor& cursor) {
    TDataTable* t = cursor.table_;
    if (!cursor.exclusive_ && !t->ReadLocked() && !t->WriteLocked() && !t->IsTransactionLocked()) {
      lock_.Begin(*t);
      if (lock_.Changed()) cursor.tableChanged_ = true;
    }
    // Runs even when no lock was begun: tableChanged_ may be pending from an earlier step, or the
    // counters may have moved since they were last noted.
    cursor.Synchronise(false);
  }

 private:
  TReadLock lock_;  // an unlock failure of a read bracket leaves nothing to repair here
};

// Lets a caller keep one lock over several operations: while the table reports itself read locked,
// the TReadBracket of an operation inside begins none. A change found here is just noted in
// tableChanged_, and the next guarded operation does the synchronising.
void TDataCursor::HoldReadBracket(TReadLock& lock) {
  TDataTable* t = table_;
  if (t == nullptr || exclusive_ || t->ReadLocked() || t->WriteLocked() || t->IsTransactionLocked())
    return;
  lock.Begin(*t);
  if (lock.Changed()) tableChanged_ = true;
}

// Runs f under a read bracket and starts again when the position proves stale. The bracket is
// built inside the try block, so a TPageChanged from its own Synchronise restarts too, and the
// lock is let go before the next attempt. f may run several times, so what it does before a throw
// must bear repeating.
template <typename F>
auto TDataCursor::Guarded(F&& f) {
  for (int attempt = 0;; ++attempt) {
    try {
      TReadBracket bracket(*this);
      // Only the Next of this operation may use the successor mark of the bracket's re-seek.
      TScopeExit clearMark([this] { reseekMoved_ = 0; });
      // The bracket's re-seek has set reseekMoved_ before clearMark exists, so f still sees the
      // mark. On return or throw the mark is cleared first and the bracket ends after it.
      return f();
    } catch (const TPageChanged&) {
      // Attempts count from 0: attempt 16 is the seventeenth run, and when that fails too the
      // sixteen restarts are used up.
      if (attempt >= kMaxRestarts)
        RaiseEngineError(DORV_INDEXCORRUPT, {.table = tableName_, .index = order_.name});
      // Makes the next bracket synchronise in full even if the three counters still match; without
      // it the retry would start from the same stale position.
      tableChanged_ = true;
    }
  }
}

// Runs f once, with no bracket and no restart, since a second run could repeat writes that the
// first had already made.
template <typename F>
void TDataCursor::Updating(F&& f) {
  try {
    f();
  } catch (const TPageChanged&) {
    // No other writer changes the table under the update's write lock: what moved is damage.
    RaiseEngineError(DORV_INDEXCORRUPT, {.table = tableName_, .index = order_.name});
  }
}

void TDataCursor::InsertRecord(uint8_t* image, bool reposition) {
  Updating([&] { writer_.InsertRecord(image, reposition); });
}

void TDataCursor::ModifyRecord(uint8_t* image, bool unlock, bool reposition) {
  Updating([&] { writer_.ModifyRecord(image, unlock, reposition); });
}

void TDataCursor::DeleteRecord(const uint8_t* image, bool reposition) {
  Updating([&] { writer_.DeleteRecord(image, reposition); });
}

TDataCursor::TDataCursor(TDataDirectory* directory) : directory_(directory) {}

TDataCursor::~TDataCursor() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report the directory's close error.
  }
}

// --- settings ---------------------------------------------------------------------------------

void TDataCursor::CheckClosed() const {
  // The settings guarded here are read while the table is being opened, so changing one on an open
  // cursor would leave it at odds with the table object in use.
  if (table_) RaiseEngineError(DORV_TABLEOPEN, {.table = tableName_});
}

void TDataCursor::SetTableName(const std::string& name) {
  CheckClosed();
  tableName_ = ShortString(name);
}
void TDataCursor::SetExclusive(bool v) {
  CheckClosed();
  exclusive_ = v;
}
void TDataCursor::SetReadOnly(bool v) {
  CheckClosed();
  readOnly_ = v;
}
void TDataCursor::SetInMemory(bool v) {
  CheckClosed();
  inMemory_ = v;
}
// Close drops the handler, while the name and the exclusive, read-only and in-memory settings
// stay. A cursor that is reopened needs its handler set again.
void TDataCursor::SetPasswordHandler(TPasswordHandler handler) {
  CheckClosed();
  passwordHandler_ = std::move(handler);
}

TIndexFile& TDataCursor::IndexFile() const { return table_->IndexFile(); }

// --- open and close ---------------------------------------------------------------------------

void TDataCursor::Open() {
  if (table_) return;
  fields_.clear();
  fullNames_.clear();
  TDataTable* table = nullptr;
  const bool inMemory = inMemory_ || (directory_ && directory_->InMemory());
  directory_->OpenTable(
      tableName_, {.InMemory = inMemory, .Exclusive = exclusive_, .IgnoreConflict = sharesTable_},
      table);
  // Set once OpenTable has succeeded: a throw from that call leaves the cursor closed, while a
  // later one finds table_ set, so that Close can undo a half-finished DoOpen.
  table_ = table;
  try {
    DoOpen();
  } catch (...) {
    try {
      Close();
    } catch (...) {
      // The open error is the one the caller needs.
    }
    throw;
  }
}

void TDataCursor::DoOpen() {
  // The steps below depend on their order. The password is settled before the table's properties
  // are copied, fields_ is filled before LoadOrder looks up key fields in it, and the visible set
  // and active_ exist before SelectIndex uses them. Open cleans up after a throw at whatever step.
  filesReadOnly_ = table_->ReadOnly();
  if (table_->OpenCount() == 1) {
    // First cursor on the table object: its structure is checked under the read lock.
    TReadLock lock(*table_, !exclusive_ && !table_->ReadLocked() && !table_->WriteLocked());
    table_->VerifyStructure();
    lock.End();
  }
  if (table_->IsEncrypted()) {
    TDataSession* session = directory_->Session();
    // A handler that answers true without the password having reached the session is asked again.
    // The loop ends with the password present or, when the handler is missing or answers false,
    // with the rights error.
    while (!session || !session->HasPassword(table_->GetPassword())) {
      if (!passwordHandler_ || !passwordHandler_(*this))
        RaiseEngineError(DORV_NOTSUFFTABLERIGHTS,
                         {.database = directory_->GetLocationName(), .table = tableName_});
    }
  }
  languageId_ = table_->LanguageId();
  sortId_ = table_->SortId();
  fieldCount_ = table_->FieldCount();
  recordSize_ = table_->RecordSize();
  const std::string shown = TrimText(tableName_);
  // Positions count from 1, so field n is stored at fields_[n - 1]; GetField and FieldByNumber
  // rely on this.
  for (int n = 1; n <= fieldCount_; ++n) {
    fields_.push_back(table_->GetFieldDesc(n));
    fullNames_.push_back(shown + "." + fields_.back().Name());
  }
  NoteCounters();
  record_.assign(size_t(recordSize_), 0);
  rangeStart_.fill(0);
  rangeEnd_.fill(0xFF);
  rangeActive_ = false;
  // Before the first positioning: at the crack before the first record.
  bof_ = true;
  eof_ = false;
  visible_.Acquire();
  active_ = std::make_unique<TActiveIndex>(IndexFile());
  active_->exclusive = exclusive_;
  active_->readOnly = ReadOnly();
  // Has to come before SelectIndex: the rebuild sets the NoReuse mark, which makes HasPrimaryIndex
  // answer false, so that the cursor starts in record order and not on a primary index.
  if (table_->IndexFileRecreated()) RebuildDeletedIndex();
  SelectIndex(kPrimaryIndex);
  // The counters were noted a few lines above, so the bracket alone may see nothing to do. The
  // forced call computes ordinals and visible records for the first time, before First needs them.
  Guarded([&] {
    Synchronise(true);
    First();
  });
}

// Fills the deleted-records index of a recreated index file from the data file: one status key per
// slot, live or deleted, while the live records are counted afresh. It works through its own
// TActiveIndex, so the cursor's selected index is not disturbed. An unreadable slot ends the
// rebuild with the corruption error.
void TDataCursor::RebuildDeletedIndex() {
  TWriteLock lock(*table_, !exclusive_ && !table_->WriteLocked());
  {
    TKeyOrder deleted;
    LoadOrder(kDeletedIndex, deleted);
    TActiveIndex index(IndexFile());
    index.Select(deleted);
    TDataFile& data = table_->DataFile();
    const int32_t slots = data.RecordSlotCount();
    int32_t live = 0;
    uint8_t key[kDeletedKeyLength];
    for (int32_t slot = 1; slot <= slots; ++slot) {
      TRecord* record = nullptr;
      if (!data.GetRecord(nullptr, slot, data_file::kForward, false, true, record) || !record)
        RaiseEngineError(DORV_INDEXCORRUPT, {.table = tableName_, .index = deleted.name});
      {
        TPinnedRecord pinned(data, record);
        if (pinned->Status() == record_image::kLive) ++live;
        TKeyOrder::BuildStatusKey(pinned->Image(), key);
      }
      index.InsertKey(key, slot);
    }
    IndexFile().SetLiveCount(live);
    // From here on HasPrimaryIndex answers false for this file, and selecting the primary index
    // gives record order.
    IndexFile().SetNoReuse(true);
    table_->FlushBuffers({.ForceIndexHeader = true});
  }
  lock.End();
  NoteCounters();
}

void TDataCursor::ReleaseState() {
  filters_.clear();
  visible_.Release();
  rangeStart_.fill(0);
  rangeEnd_.fill(0xFF);
  rangeActive_ = false;
  // First 1 and last 0 describe an empty range, since last - first + 1 is 0.
  firstOrdinal_ = 1;
  lastOrdinal_ = 0;
  record_.clear();
  key_.fill(0);
  leaf_ = {};
  currentSlot_ = 0;
  // Both flags together mean no current record, not a crack at either end.
  bof_ = eof_ = true;
  seenSlots_ = seenLive_ = seenBlobBlocks_ = 0;
  tableChanged_ = false;
}

void TDataCursor::Close() {
  if (!table_) return;
  // BLOB buffers go first, while the table and its files are still open.
  writer_.FreeBlobBuffers(true);
  ReleaseState();
  // The table closes even when the settings cannot be written; that error is raised afterwards.
  std::exception_ptr saveError;
  try {
    SaveTextIndexSettings();
  } catch (...) {
    saveError = std::current_exception();
  }
  writer_.Reset();
  if (lockedRecord_) {
    try {
      table_->UnlockRecord(lockedRecord_);
    } catch (...) {
      // Closing the table object releases its record locks as well.
    }
    lockedRecord_ = 0;
  }
  TDataTable* table = table_;
  // Cleared before CloseTable is called: should that throw, the cursor already counts as closed,
  // and a second Close, such as the destructor's, returns at once instead of closing the table
  // twice.
  table_ = nullptr;
  active_.reset();
  order_ = TKeyOrder{};
  indexNumber_ = kNoIndex;
  recordOrder_ = true;
  fields_.clear();
  fullNames_.clear();
  passwordHandler_ = nullptr;
  filesReadOnly_ = false;
  directory_->CloseTable(table);
  if (saveError) std::rethrow_exception(saveError);
}

// --- indexes ----------------------------------------------------------------------------------

bool TDataCursor::HasPrimaryIndex() const {
  // A primary index counts as present when its descriptor has key fields and the file does not
  // carry the NoReuse mark. Otherwise SelectIndex falls back to record order.
  return !IndexFile().NoReuse() &&
         IndexFile().Descriptor(kPrimaryIndex)[index_desc::kKeyFieldCount] > 0;
}

// Builds the key order of index n from its descriptor. Key fields are looked up by field number in
// fields_, so that list has to be filled first. The order is reset beforehand to keep nothing of
// the index loaded earlier, and it gets the table's language and sort ids for comparing keys.
void TDataCursor::LoadOrder(int n, TKeyOrder& order) const {
  order = TKeyOrder{};
  order.Load(n, IndexFile().Descriptor(n), [this](int number) -> const uint8_t* {
    for (const TFieldDesc& f : fields_)
      if (f.Number() == number) return f.data();
    return nullptr;
  }, tableName_);
  order.language.languageId = uint16_t(languageId_);
  order.language.sortId = uint16_t(sortId_);
}

// Switches the order without moving the cursor: key_ and currentSlot_ still describe the old order
// afterwards. Callers follow it with Synchronise and a positioning step.
void TDataCursor::SelectIndex(int n) {
  indexNumber_ = n;
  if (n == kNoIndex || (n == kPrimaryIndex && !HasPrimaryIndex())) {
    recordOrder_ = true;
    order_ = TKeyOrder{};
    order_.indexNumber = n;
    rangeActive_ = false;
  } else {
    recordOrder_ = false;
    LoadOrder(n, order_);
    active_->Select(order_);
  }
  leaf_ = {};
  bool anyFilter = false;
  for (const auto& f : filters_) anyFilter = anyFilter || f->Active();
  // Record order needs the bitmap to pass over deleted slots. Index order without an active filter
  // takes every entry in the range as visible and needs no bitmap.
  visible_.filtered = recordOrder_ || anyFilter;
  if (!visible_.filtered) visible_.Clear();
}

void TDataCursor::SelectIndexByName(const std::string& name) {
  if (!table_) RaiseEngineError(DORV_INVALIDINDEXNAME, {.table = tableName_, .index = name});
  int found = -1;
  // A blank name stands for the primary index. Otherwise the first matching name among indexes 1
  // to IndexCount is taken.
  if (TrimText(name).empty()) {
    found = kPrimaryIndex;
  } else {
    const TIndexDescriptors d = table_->IndexDescriptors();
    for (int n = 1; n <= d.IndexCount() && found < 0; ++n)
      if (SameName(d.GetIndexDesc(n).Name(), name)) found = n;
  }
  if (found < 0) RaiseEngineError(DORV_INVALIDINDEXNAME, {.table = tableName_, .index = name});
  SelectIndexByNumber(found);
}

void TDataCursor::SelectIndexByNumber(int n) {
  if (!table_)
    RaiseEngineError(DORV_INVALIDINDEXNAME, {.table = tableName_, .index = std::to_string(n)});
  const bool valid = n == kNoIndex || n == kPrimaryIndex || (n >= 1 && n <= table_->IndexCount());
  if (!valid)
    RaiseEngineError(DORV_INVALIDINDEXNAME, {.table = tableName_, .index = std::to_string(n)});
  // Selecting the current index again keeps the range and the position; a real change drops the
  // range.
  if (n == indexNumber_) return;
  Guarded([&] {
    const int32_t slot = (bof_ || eof_) ? 0 : currentSlot_;
    // Copied because the re-seek inside Synchronise may read another record into record_, while
    // the key in the new order must come from the record the cursor stood on.
    const std::vector<uint8_t> record = record_;
    rangeActive_ = false;
    rangeStart_.fill(0);
    rangeEnd_.fill(0xFF);
    SelectIndex(n);
    Synchronise(true);
    Reestablish(slot, record);
  });
}

// Puts the cursor back after its order or visible set changed. Slot 0 stands for no record and
// leads to the crack before the first one. In record order the slot decides and the image is not
// used; in index order the image supplies the key and the slot plays no further part.
void TDataCursor::Reestablish(int32_t slot, const std::vector<uint8_t>& record) {
  if (slot == 0) {
    ToBof();
    return;
  }
  if (recordOrder_) {
    // Slot 120 in a table of 100 slots becomes 100. The inner max keeps the upper bound at 1 or
    // more, as std::clamp needs bounds in order and an empty table would give 0.
    int32_t pos = std::clamp(slot, 1, std::max(1, table_->DataFile().RecordSlotCount()));
    const TRecordsBitmap& v = visible_.Visible();
    // A slot that is no longer visible gives way to the nearest visible one before it, or else the
    // next one after it. With slots 3 and 9 visible, 7 goes to 3 and 2 also goes to 3.
    if (!v.GetBit(pos)) {
      int32_t counter = 0, p = pos;
      if (v.FindPrior(p, 1, counter) || v.FindNext(p = pos, 1, counter))
        pos = p;
      else
        pos = 0;
    }
    if (pos == 0) {
      SetEmpty();
      return;
    }
    currentSlot_ = pos;
    bof_ = eof_ = false;
    ReadCurrent();
    return;
  }
  uint8_t key[kMaxKeyLength];
  order_.BuildKey(record.data(), key);
  SeekWithinRange(key);
  if (!bof_ && !eof_) ReadCurrent();
}

// --- change detection -------------------------------------------------------------------------

void TDataCursor::NoteCounters() {
  // These three numbers are the cheap test for a changed table. A BLOB file that is absent or not
  // opened counts as 0 blocks, here and in CountersChanged alike.
  seenSlots_ = table_->DataFile().RecordSlotCount();
  seenLive_ = IndexFile().LiveRecordCount();
  seenBlobBlocks_ = table_->HasBlobFields() && table_->BlobFile().Opened() ? table_->BlobFile().BlocksInUse() : 0;
}

// An edit that leaves all three numbers as they were goes unseen here; tableChanged_, set from the
// lock, covers that case.
bool TDataCursor::CountersChanged() const {
  const int32_t blobs =
      table_->HasBlobFields() && table_->BlobFile().Opened() ? table_->BlobFile().BlocksInUse() : 0;
  return seenSlots_ != table_->DataFile().RecordSlotCount() || seenLive_ != IndexFile().LiveRecordCount() ||
         seenBlobBlocks_ != blobs;
}

// Brings derived state up to date in order of dependence: range ordinals, range and live bitmaps,
// filter results, their combination, then the position. Re-seeking any earlier would test entries
// against an outdated visible set. Without force it does nothing unless a change was noted or the
// counters differ.
void TDataCursor::Synchronise(bool force) {
  if (!force && !tableChanged_ && !CountersChanged()) return;
  tableChanged_ = false;
  NoteCounters();
  if (!recordOrder_) ComputeRangeOrdinals();
  if (visible_.filtered) {
    ComputeRangeAndLive();
    // Marks the visible set as under construction while the filters are given this cursor. The
    // mark is taken back on a throw as well, or later calls would go on treating the set as busy.
    visible_.filterBusy = true;
    try {
      for (auto& f : filters_)
        if (f->Active()) f->Recompute(*this);
    } catch (...) {
      visible_.filterBusy = false;
      throw;
    }
    visible_.filterBusy = false;
    CombineVisible();
  }
  Reseek(true);
}

// A crack stays a crack at its own end. On a record, the seek goes by slot or by key and settles
// on a neighbour when the record is gone.
void TDataCursor::Reseek(bool noteMove) {
  if (bof_) {
    ToBof();
  } else if (eof_) {
    ToEof();
  } else if (recordOrder_) {
    Reestablish(currentSlot_, record_);
  } else {
    // Copied because the seek overwrites key_, and the old key is needed afterwards to tell which
    // way the cursor moved.
    const std::array<uint8_t, kMaxKeyLength> bookmark = key_;
    SeekWithinRange(bookmark.data());
    if (!bof_ && !eof_) {
      ReadCurrent();
      if (noteMove) {
        // The current record went away and the seek found its successor (or, at the end, its
        // predecessor): the next step in that direction returns that record instead of passing
        // it.
        const int moved = order_.CompareKeys(key_.data(), bookmark.data(), order_.keyLength);
        // With keys 10, 20 and 30 and the current 20 deleted, the seek lands on 30 and the mark is
        // 1: Next returns 30 without stepping, Prior steps back to 10. Had 30 been the one
        // deleted, the seek would land on 20 with mark -1, and Prior would return 20.
        reseekMoved_ = moved > 0 ? 1 : moved < 0 ? -1 : 0;
      }
    }
  }
}

bool TDataCursor::LockAndDetectChanges() { return table_ && table_->LookForChanges(); }

void TDataCursor::Refresh() {
  if (!table_) return;
  Guarded([&] {
    Synchronise(true);
    if (!bof_ && !eof_) ReadCurrent();
  });
}

// --- index order ------------------------------------------------------------------------------

void TDataCursor::ComputeRangeOrdinals() {
  TIndexWalker w(IndexFile(), order_);
  if (!rangeActive_) {
    firstOrdinal_ = 1;
    lastOrdinal_ = w.Total();
    return;
  }
  // Set while the index is being counted, and cleared on both ways out so that an exception does
  // not leave the range marked busy.
  visible_.rangeBusy = true;
  try {
    firstOrdinal_ = w.CountBelow(rangeStart_.data()) + 1;
    lastOrdinal_ = order_.CompareKeys(rangeStart_.data(), rangeEnd_.data(), order_.keyLength) > 0
                       ? firstOrdinal_ - 1
                       : w.CountNotAbove(rangeEnd_.data());
    // Keeps an empty range at a count of 0. With keys 10, 20, 30 and 40, the range 20 to 30 gives
    // ordinals 2 and 3. The range 21 to 25 gives first 3 and last 2.
    lastOrdinal_ = std::max(lastOrdinal_, firstOrdinal_ - 1);
  } catch (...) {
    visible_.rangeBusy = false;
    throw;
  }
  visible_.rangeBusy = false;
}

bool TDataCursor::InRange(const uint8_t* key) const {
  if (!rangeActive_) return true;
  return order_.CompareKeys(key, rangeStart_.data(), order_.keyLength) >= 0 &&
         order_.CompareKeys(key, rangeEnd_.data(), order_.keyLength) <= 0;
}

bool TDataCursor::VisibleSlot(int32_t slot) const {
  return !visible_.filtered || visible_.Visible().GetBit(slot);
}

// Takes leaf position, key and slot from one entry, so that the three agree. It also resets the
// step marks, which is why a scanning caller sets scanStep_ after this call and not before it.
void TDataCursor::SetEntry(const TLeafPos& pos) {
  TIndexWalker w(IndexFile(), order_);
  leaf_ = pos;
  w.Read(pos, key_.data(), currentSlot_);
  bof_ = eof_ = false;
  scanStep_ = listStep_ = false;
}

void TDataCursor::SetEmpty() {
  leaf_ = {};
  key_.fill(0);
  currentSlot_ = 0;
  bof_ = eof_ = true;
  ZeroCurrent();
}

// Answers the sorted keys of the visible records, or null when the caller has to walk the index.
// The list is kept for one index and one generation of the visible set. A failed build is
// remembered as well, so it is not tried again at each step.
const TDataCursor::TVisibleKeys* TDataCursor::VisibleKeys() {
  if (!visibleKeysOn_ || recordOrder_ || !visible_.filtered || !visible_.Acquired() || visible_.Busy())
    return nullptr;
  TVisibleKeys& list = visibleKeys_;
  if (list.indexNumber != order_.indexNumber || list.generation != visible_.Generation()) {
    list.generation = visible_.Generation();
    list.indexNumber = order_.indexNumber;
    list.verified = false;
    list.usable = BuildVisibleKeys(list);
    if (!list.usable) {
      list.keys.clear();
      list.slots.clear();
    }
  }
  return list.usable ? &list : nullptr;
}

bool TDataCursor::BuildVisibleKeys(TVisibleKeys& list) {
  list.keys.clear();
  list.slots.clear();
  const int64_t m = visible_.VisibleCount();
  const int64_t entries = IndexFile().LiveRecordCount();
  const size_t k = size_t(order_.keyLength);
  // With 20,000 index entries, 500 visible records pass (500 * 32 = 16,000) and 1,000 do not
  // (32,000).
  if (m < 0 || m * kVisibleKeysCostRatio > entries || size_t(m) * (k + 4) > kVisibleKeysMaxBytes) return false;
  const TRecordsBitmap& bits = visible_.Visible();
  TDataFile& data = table_->DataFile();
  const int32_t slots = std::min(bits.RecordCount(), data.RecordSlotCount());
  std::vector<uint8_t> keys(size_t(m) * k);
  std::vector<int32_t> found;
  found.reserve(size_t(m));
  // From the last slot down: when keys rise with the slots (an auto-increment primary index), the
  // records navigation reads first are the ones read last here, still in the record cache.
  int32_t slot = bits.RecordCount() + 1, counter = 0;
  while (slots > 0 && bits.FindPrior(slot, 1, counter)) {
    // A bit beyond the file's last slot is passed over; reading such a slot would be wrong.
    if (slot > slots) continue;
    // The key buffer has room for exactly m keys, so one more record than the count promised must
    // stop the build before it is written.
    if (int64_t(found.size()) >= m) return false;  // the count is stale: walk
    TRecord* record = nullptr;
    if (!data.GetRecord(this, slot, data_file::kForward, false, false, record) || !record) {
      list.indexNumber = -1;  // the table changed: try again once it is read afresh
      return false;
    }
    // The status is taken and the key built before the record is unpinned, and the unpinning comes
    // before the early return so that no pin is left behind.
    const bool live = record->Status() == record_image::kLive;
    if (live) order_.BuildKey(record->Image(), keys.data() + found.size() * k);
    data.UnpinRecord(record);
    if (!live) return false;
    found.push_back(slot);
  }
  if (int64_t(found.size()) != m) return false;
  // Sorts positions and not the keys themselves, whose length is known only at run time; keys and
  // slots are then copied out in that order.
  std::vector<uint32_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  const int length = order_.keyLength;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return order_.CompareKeys(keys.data() + a * k, keys.data() + b * k, length) < 0;
  });
  list.keys.resize(keys.size());
  list.slots.resize(found.size());
  for (size_t i = 0; i < order.size(); ++i) {
    std::memcpy(list.keys.data() + i * k, keys.data() + order[i] * k, k);
    list.slots[i] = found[order[i]];
    // Two records with one key: the index order between them is not the keys' to tell.
    if (i > 0 && order_.CompareKeys(list.keys.data() + (i - 1) * k, list.keys.data() + i * k, length) >= 0)
      return false;
  }
  return true;
}

// Binary search for the first listed key not below the given one or, with after set, the first one
// above it. Among 10, 20 and 30, key 20 gives 1, or 2 with after; key 25 gives 2 either way. The
// result equals the count when no such key exists.
size_t TDataCursor::ListBound(const uint8_t* key, bool after) const {
  size_t lo = 0, hi = visibleKeys_.Count();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = order_.CompareKeys(ListKey(mid), key, order_.keyLength);
    if (c < 0 || (after && c == 0))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Moves to the i-th visible key. The first use of a list looks that key up in the index as a
// check; later moves read no index page. False means the check failed and the list is now
// unusable, so callers go on to the ordinary walk.
bool TDataCursor::PositionOnListed(size_t i) {
  const uint8_t* want = ListKey(i);
  const int32_t slot = visibleKeys_.slots[i];
  const size_t k = size_t(order_.keyLength);
  TLeafPos pos;
  if (!visibleKeys_.verified) {
    TIndexWalker w(IndexFile(), order_);
    uint8_t key[kMaxKeyLength];
    int32_t value = 0;
    pos = w.FirstNotBelow(want);
    if (pos.Valid()) w.Read(pos, key, value);
    if (!pos.Valid() || value != slot || std::memcmp(key, want, k) != 0) {
      // The index does not hold the record's key as built here: the walk decides.
      visibleKeys_.usable = false;
      return false;
    }
    visibleKeys_.verified = true;
  }
  // Without a leaf position, EnsurePosition finds the entry by its key when a walk needs it.
  leaf_ = pos;
  std::memcpy(key_.data(), want, k);
  currentSlot_ = slot;
  bof_ = eof_ = false;
  scanStep_ = false;
  // Tells ReadCurrent to leave the leaf's neighbours alone: leaf_ may be unset here, and the next
  // visible record is probably not among them.
  listStep_ = true;
  return true;
}

// True when the visible count alone can tell whether a crack has records beside it, so that no
// index walk is needed to go there.
bool TDataCursor::EndsByCount() const {
  return lazyEnds_ && !recordOrder_ && visible_.filtered && visible_.Acquired() && !visible_.Busy();
}

void TDataCursor::ToBof() { ToCrack(true); }

void TDataCursor::ToEof() { ToCrack(false); }

void TDataCursor::ToCrack(bool beforeFirst) {
  if (!EndsByCount()) {
    // The cursor is placed on the end record and the flag is added on top. If there is no visible
    // record, SetEmpty has already set both flags.
    if (beforeFirst ? PositionOnFirst() : PositionOnLast()) (beforeFirst ? bof_ : eof_) = true;
    return;
  }
  // The cheap way: an empty set gives both flags, otherwise one flag and a zeroed position. The
  // record itself is looked for when Next or Prior leaves the crack.
  if (visible_.VisibleCount() < 1) {
    SetEmpty();
    return;
  }
  leaf_ = {};
  key_.fill(0);
  currentSlot_ = 0;
  bof_ = beforeFirst;
  eof_ = !beforeFirst;
}

// Tries the visible-key list first, then walks from the start of the range or index to the first
// visible entry. A failed PositionOnListed falls through to the walk. Finding nothing leaves the
// cursor empty, with both flags set.
bool TDataCursor::PositionOnFirst() {
  if (recordOrder_) return RecPositionFirst();
  scanStep_ = listStep_ = false;
  if (const TVisibleKeys* list = VisibleKeys()) {
    if (list->Count() == 0) {
      SetEmpty();
      return false;
    }
    if (PositionOnListed(0)) return true;
  }
  TIndexWalker w(IndexFile(), order_);
  TLeafPos pos = rangeActive_ ? w.FirstNotBelow(rangeStart_.data()) : w.Leftmost();
  uint8_t key[kMaxKeyLength];
  int32_t value = 0;
  while (pos.Valid()) {
    w.Read(pos, key, value);
    if (rangeActive_ && order_.CompareKeys(key, rangeEnd_.data(), order_.keyLength) > 0) break;
    if (VisibleSlot(value)) {
      SetEntry(pos);
      return true;
    }
    if (!w.Next(pos)) break;
  }
  SetEmpty();
  return false;
}

// Mirrors PositionOnFirst from the other end. SeekWithinRange also comes here when no visible key
// follows the one it was given.
bool TDataCursor::PositionOnLast() {
  if (recordOrder_) return RecPositionLast();
  scanStep_ = listStep_ = false;
  if (const TVisibleKeys* list = VisibleKeys()) {
    if (list->Count() == 0) {
      SetEmpty();
      return false;
    }
    if (PositionOnListed(list->Count() - 1)) return true;
  }
  TIndexWalker w(IndexFile(), order_);
  TLeafPos pos = rangeActive_ ? w.LastNotAbove(rangeEnd_.data()) : w.Rightmost();
  uint8_t key[kMaxKeyLength];
  int32_t value = 0;
  while (pos.Valid()) {
    w.Read(pos, key, value);
    if (rangeActive_ && order_.CompareKeys(key, rangeStart_.data(), order_.keyLength) < 0) break;
    if (VisibleSlot(value)) {
      SetEntry(pos);
      return true;
    }
    if (!w.Prior(pos)) break;
  }
  SetEmpty();
  return false;
}

// Makes leaf_ valid for the entry with key key_ before a walk starts from it. The found key must
// match byte for byte; if the entry is gone, TPageChanged makes Guarded synchronise and run the
// operation again.
void TDataCursor::EnsurePosition() {
  TIndexWalker w(IndexFile(), order_);
  if (w.Holds(leaf_, key_.data())) return;
  // The entry moved (split, merge or another cursor's change): find it again by its key.
  TLeafPos pos = w.FirstNotBelow(key_.data());
  if (pos.Valid()) {
    uint8_t key[kMaxKeyLength];
    int32_t value;
    w.Read(pos, key, value);
    if (std::memcmp(key, key_.data(), size_t(order_.keyLength)) == 0) {
      leaf_ = pos;
      return;
    }
  }
  throw TPageChanged{};
}

// Moves to the next visible entry. On false just the flags change, while slot and key still name
// the last record. The list branch tests no range end: it relies on CombineVisible having worked
// the range into the visible set.
bool TDataCursor::StepForward() {
  if (recordOrder_) return RecStep(+1);
  if (const TVisibleKeys* list = VisibleKeys()) {
    const size_t i = ListBound(key_.data(), true);
    if (i >= list->Count()) {
      eof_ = true;
      bof_ = false;
      return false;
    }
    if (PositionOnListed(i)) return true;
  }
  TIndexWalker w(IndexFile(), order_);
  uint8_t key[kMaxKeyLength];
  int32_t value = 0;
  // Most steps stay on the current leaf: one page look-up.
  TLeafPos next = leaf_;
  // Finishes the step only if the neighbouring entry is in range and visible. Otherwise leaf_ is
  // untouched, because next is a copy, and the full walk below starts again from the current
  // entry.
  if (w.StepOnPage(next, key_.data(), key, value) == 1) {
    const bool past = rangeActive_ && order_.CompareKeys(key, rangeEnd_.data(), order_.keyLength) > 0;
    if (!past && VisibleSlot(value)) {
      leaf_ = next;
      std::memcpy(key_.data(), key, size_t(order_.keyLength));
      currentSlot_ = value;
      bof_ = eof_ = false;
      // Allows ReadCurrent to read the leaf's following records ahead, since another step of this
      // kind is likely.
      scanStep_ = true;
      listStep_ = false;
      return true;
    }
  }
  EnsurePosition();
  TLeafPos pos = leaf_;
  while (w.Next(pos)) {
    w.Read(pos, key, value);
    if (rangeActive_ && order_.CompareKeys(key, rangeEnd_.data(), order_.keyLength) > 0) break;
    if (VisibleSlot(value)) {
      SetEntry(pos);
      scanStep_ = true;
      return true;
    }
  }
  eof_ = true;
  bof_ = false;
  return false;
}

bool TDataCursor::StepBackward() {
  if (recordOrder_) return RecStep(-1);
  if (VisibleKeys()) {
    // The entry before the first key not below the current one is the predecessor. Among 10, 20
    // and 30, standing on 20, the bound is 1 and entry 0 holds 10. This also works when the
    // current key itself has left the list.
    const size_t i = ListBound(key_.data(), false);
    if (i == 0) {
      bof_ = true;
      eof_ = false;
      return false;
    }
    if (PositionOnListed(i - 1)) return true;
  }
  EnsurePosition();
  TIndexWalker w(IndexFile(), order_);
  TLeafPos pos = leaf_;
  uint8_t key[kMaxKeyLength];
  int32_t value = 0;
  while (w.Prior(pos)) {
    w.Read(pos, key, value);
    if (rangeActive_ && order_.CompareKeys(key, rangeStart_.data(), order_.keyLength) < 0) break;
    if (VisibleSlot(value)) {
      SetEntry(pos);
      scanStep_ = true;
      return true;
    }
  }
  bof_ = true;
  eof_ = false;
  return false;
}

// Goes to the first visible entry not below the key, and failing that to the last visible one.
// With a range of 20 to 40, a seek for 5 starts at 20 and a seek for 50 ends on the last record up
// to 40. The record is not read here; callers do that unless a flag is set.
void TDataCursor::SeekWithinRange(const uint8_t* key) {
  TIndexWalker w(IndexFile(), order_);
  const uint8_t* from = key;
  if (rangeActive_ && order_.CompareKeys(key, rangeStart_.data(), order_.keyLength) < 0) from = rangeStart_.data();
  scanStep_ = listStep_ = false;
  if (const TVisibleKeys* list = VisibleKeys()) {
    const size_t i = ListBound(from, false);
    if (i >= list->Count()) {
      PositionOnLast();
      return;
    }
    if (PositionOnListed(i)) return;
  }
  TLeafPos pos = w.FirstNotBelow(from);
  uint8_t found[kMaxKeyLength];
  int32_t value = 0;
  while (pos.Valid()) {
    w.Read(pos, found, value);
    if (rangeActive_ && order_.CompareKeys(found, rangeEnd_.data(), order_.keyLength) > 0) break;
    if (VisibleSlot(value)) {
      SetEntry(pos);
      return;
    }
    if (!w.Next(pos)) break;
  }
  // Past the end of the index or range: the last record.
  PositionOnLast();
}

int64_t TDataCursor::VisibleOrdinal() {
  if (const TVisibleKeys* list = VisibleKeys()) {
    // The walk counts the visible entries up to the first key not below the current one.
    const size_t i = ListBound(key_.data(), false);
    // Among 10, 20 and 30, key 20 has one key below it and is itself listed, giving 2. A key past
    // the end adds nothing and gives the count.
    return int64_t(i) + (i < list->Count() ? 1 : 0);
  }
  TIndexWalker w(IndexFile(), order_);
  TLeafPos start = rangeActive_ ? w.FirstNotBelow(rangeStart_.data()) : w.Leftmost();
  int64_t n = 0;
  w.Scan(start, [&](const uint8_t* key, int32_t value) {
    // Counted before the comparison that ends the scan, so the current entry itself is included.
    // The cost grows with the distance from the start of the range.
    if (VisibleSlot(value)) ++n;
    return order_.CompareKeys(key, key_.data(), order_.keyLength) < 0;
  });
  return n;
}

// --- record-number order ----------------------------------------------------------------------

bool TDataCursor::RecPositionFirst() {
  int32_t pos = 0, counter = 0;
  if (visible_.Visible().RecordCount() > 0 && visible_.Visible().FindNext(pos, 1, counter)) {
    currentSlot_ = pos;
    bof_ = eof_ = false;
    return true;
  }
  SetEmpty();
  return false;
}

bool TDataCursor::RecPositionLast() {
  const TRecordsBitmap& v = visible_.Visible();
  int32_t pos = v.RecordCount() + 1, counter = 0;
  if (v.RecordCount() > 0 && v.FindPrior(pos, 1, counter)) {
    currentSlot_ = pos;
    bof_ = eof_ = false;
    return true;
  }
  SetEmpty();
  return false;
}

// The search starts beside currentSlot_, so it works even when the bit of that slot has just been
// cleared. Without a further record the slot stays and only the flags change.
bool TDataCursor::RecStep(int direction) {
  const TRecordsBitmap& v = visible_.Visible();
  int32_t pos = currentSlot_, counter = 0;
  const bool moved = direction > 0 ? v.FindNext(pos, 1, counter) : v.FindPrior(pos, 1, counter);
  if (moved) {
    currentSlot_ = pos;
    bof_ = eof_ = false;
    return true;
  }
  eof_ = direction > 0;
  bof_ = direction < 0;
  return false;
}

// --- records ----------------------------------------------------------------------------------

void TDataCursor::ZeroCurrent() { std::fill(record_.begin(), record_.end(), uint8_t(0)); }

// Reads the record of currentSlot_ into record_. A slot that is out of the file, unreadable or no
// longer live means the position is stale and throws TPageChanged, so callers run inside Guarded
// or Updating.
void TDataCursor::ReadCurrent() {
  TDataFile& data = table_->DataFile();
  const int32_t slot = currentSlot_;
  // A slot beyond the file would allocate a new one: the position is stale.
  if (slot < 1 || slot > data.RecordSlotCount()) throw TPageChanged{};
  if (data.ReadsInPlace()) {
    int32_t ahead[kLeafPrefetchWindow];
    // In record order, or after a move by the visible-key list, the leaf says nothing about which
    // records come next, so nothing is fetched ahead.
    const size_t count = recordOrder_ || listStep_ ? 0 : LeafEntriesAhead(ahead, kLeafPrefetchWindow);
    bool ok = data.ReadRecordInPlace(this, slot, record_.data(), record_.size(), ahead, count);
    if (!ok) ok = data.ReadRecordInPlace(this, slot, record_.data(), record_.size());
    if (!ok || record_[record_image::kStatus] != record_image::kLive) throw TPageChanged{};
    return;
  }
  // Only a scan reads ahead: a seek or a jump to the next visible key reads its one record.
  if (!recordOrder_ && scanStep_) ReadLeafRecordsAhead();
  TRecord* record = nullptr;
  // Read-ahead pays only when slots come in order; index order visits them scattered.
  const bool ahead = recordOrder_;
  bool ok = data.GetRecord(this, slot, data_file::kForward, false, ahead, record);
  if (!ok) ok = data.GetRecord(this, slot, data_file::kForward, false, ahead, record);
  if (!ok || !record) throw TPageChanged{};
  // Copies the shorter of the two lengths, so neither buffer is overrun. The status is taken
  // before the unpinning, after which the record is no longer touched.
  std::memcpy(record_.data(), record->Image(), std::min(record_.size(), record->Size()));
  const bool live = record->Status() == record_image::kLive;
  data.UnpinRecord(record);
  if (!live) throw TPageChanged{};
}

// Reads a batch of records of the current leaf before a scan reaches them. leafReadFrom_ and
// leafReadTo_ bound the entries already covered; a new leaf resets them to 0 and -1, which no
// entry matches, so the batch is read afresh.
void TDataCursor::ReadLeafRecordsAhead() {
  const int entry = leaf_.entry;
  if (leaf_.page != leafSlotsPage_) {
    TIndexWalker w(IndexFile(), order_);
    w.LeafValues(leaf_, leafSlots_);
    leafSlotsPage_ = leaf_.page;
    leafReadFrom_ = 0;
    leafReadTo_ = -1;
  } else if (entry >= leafReadFrom_ && entry <= leafReadTo_) {
    leafSlotsEntry_ = entry;
    return;
  }
  TDataFile& data = table_->DataFile();
  // A quarter of the cache, so that the records read stay cached until their turn comes.
  const int count = int(std::clamp<size_t>(data.Cache().Capacity() / 4, 1, kLeafReadAheadMax));
  const bool backward = entry < leafSlotsEntry_ && leafSlotsEntry_ - entry <= 1;
  leafSlotsEntry_ = entry;
  // Entries count from 1. With a count of 100 at entry 50 of an 80-entry leaf, a forward scan
  // covers 50 to 149, cut to 80; a backward one covers -49 to 50, cut to 1.
  int from = backward ? entry - count + 1 : entry, to = backward ? entry : entry + count - 1;
  from = std::max(from, 1);
  to = std::min(to, int(leafSlots_.size()));
  // A single entry gains nothing from a batch; the ordinary read that follows fetches it.
  if (from > to || to - from < 1) return;
  std::vector<int32_t> slots;
  slots.reserve(size_t(to - from + 1));
  for (int e = from; e <= to; ++e)
    if (VisibleSlot(leafSlots_[size_t(e - 1)])) slots.push_back(leafSlots_[size_t(e - 1)]);
  // Index order scatters the slots; sorted, they are asked for in the order in which the file
  // holds them.
  std::sort(slots.begin(), slots.end());
  // The window is recorded only on success, so a refused read-ahead is tried again at the next
  // step.
  if (data.ReadAheadSlots(this, slots)) {
    leafReadFrom_ = from;
    leafReadTo_ = to;
  }
}

// Fills slots with the entries worth fetching early and answers how many. A new leaf asks for the
// window on both sides: at entry 20 that is 4 to 36, 33 slots. After that one step asks for one
// entry: from 39 to 40 it is entry 56.
size_t TDataCursor::LeafEntriesAhead(int32_t* slots, size_t room) {
  const int entry = leaf_.entry;
  int from, to;
  if (leaf_.page != leafSlotsPage_) {
    TIndexWalker w(IndexFile(), order_);
    w.LeafValues(leaf_, leafSlots_);
    leafSlotsPage_ = leaf_.page;
    from = entry - kLeafPrefetchDistance;
    to = entry + kLeafPrefetchDistance;
  } else {
    // Steps of one entry fetch one record ahead; a jump within the leaf fetches nothing.
    const int step = entry - leafSlotsEntry_;
    from = to = step == 1 ? entry + kLeafPrefetchDistance : step == -1 ? entry - kLeafPrefetchDistance : 0;
  }
  leafSlotsEntry_ = entry;
  from = std::max(from, 1);
  // Cuts the window to the leaf and to the room given. The 0 of a jump, or a backward step near
  // the start such as 10 - 16 = -6, ends up below from, so nothing is fetched.
  to = std::min({to, int(leafSlots_.size()), from + int(room) - 1});
  size_t n = 0;
  for (int e = from; e <= to; ++e) slots[n++] = leafSlots_[size_t(e - 1)];
  return n;
}

// Reads the current record and copies it out when image is not null. At a crack or without a
// record both buffers are zeroed, so a caller that ignores the code does not go on with the bytes
// of the previous record.
int TDataCursor::Fetch(uint8_t* image) {
  if (eof_ && bof_) {
    ZeroCurrent();
    if (image) std::memset(image, 0, size_t(recordSize_));
    return DORV_NOCURRREC;
  }
  if (eof_ || bof_) {
    ZeroCurrent();
    if (image) std::memset(image, 0, size_t(recordSize_));
    return eof_ ? DORV_EOF : DORV_BOF;
  }
  ReadCurrent();
  if (image) std::memcpy(image, record_.data(), size_t(recordSize_));
  return 0;
}

// --- navigation -------------------------------------------------------------------------------

void TDataCursor::First() {
  if (!table_) return;
  Guarded([&] {
    // Stops at the crack, not on a record: the image is zeros and the first Next returns the first
    // record.
    ToBof();
    ZeroCurrent();
  });
}

void TDataCursor::Last() {
  if (!table_) return;
  Guarded([&] {
    ToEof();
    ZeroCurrent();
  });
}

int TDataCursor::Next(uint8_t* image) {
  if (!table_) return DORV_NOCURRREC;
  return Guarded([&] {
    if (bof_) {
      if (!PositionOnFirst()) eof_ = true;
    } else if (!eof_ && reseekMoved_ <= 0) {
      // Skipped when the re-seek has already moved to the successor: that record has not been
      // returned yet, and stepping would pass it over.
      StepForward();
    }
    // Answers DORV_EOF on an empty table as well, where Fetch itself would report DORV_NOCURRREC.
    // Calling Next again at the end changes nothing.
    if (eof_) {
      Fetch(image);
      return int(DORV_EOF);
    }
    return Fetch(image);
  });
}

int TDataCursor::Prior(uint8_t* image) {
  if (!table_) return DORV_NOCURRREC;
  return Guarded([&] {
    if (eof_) {
      if (!PositionOnLast()) bof_ = true;
    } else if (!bof_ && reseekMoved_ >= 0) {
      // Mirrors Next: with mark -1 the re-seek already stands on the predecessor, so no step is
      // taken.
      StepBackward();
    }
    if (bof_) {
      Fetch(image);
      return int(DORV_BOF);
    }
    return Fetch(image);
  });
}

// On success count is left as asked. If 10 records are wanted and 7 remain, count becomes 7 and
// the code is DORV_EOF; the eighth image has been zeroed by the failed step. Null images just
// moves the cursor on.
int TDataCursor::NextBlock(int& count, uint8_t* images) {
  const int wanted = count;
  for (int k = 0; k < wanted; ++k) {
    const int rc = Next(images ? images + size_t(k) * size_t(recordSize_) : nullptr);
    if (rc != 0) {
      count = k;
      return rc;
    }
  }
  return 0;
}

// Reads the current record, with lock set as the start of an edit. In that case image is input as
// well: it holds the caller's copy, and if the stored record differs the edit is refused. Without
// lock, or for an unshared table, the call comes down to Fetch.
int TDataCursor::GetCurrentRecord(uint8_t* image, bool lock) {
  if (!table_) return DORV_NOCURRREC;
  const bool shared = !exclusive_ && !table_->ReadOnlyAttribute();
  // The stored record of the slot becomes the current one; a record that went is reported as
  // such, not retried as a moved page.
  auto readSlot = [&](int32_t slot) {
    Guarded([&] {
      std::vector<uint8_t> now = ReadStored(slot);
      if (now[record_image::kStatus] != record_image::kLive)
        RaiseEngineError(DORV_KEYORRECDELETED,
                         {.database = directory_->GetLocationName(), .table = tableName_});
      currentSlot_ = slot;
      record_ = std::move(now);
    });
  };
  if (lock && shared && !bof_ && !eof_ && table_->StrictChangeDetection()) {
    // Strict change detection compares without the lock; the post takes it for its own writes.
    readSlot(currentSlot_);
    if (image && std::memcmp(record_.data(), image, size_t(recordSize_)) != 0)
      RaiseEngineError(DORV_KEYORRECDELETED,
                       {.database = directory_->GetLocationName(), .table = tableName_});
  } else if (lock && shared && !bof_ && !eof_) {
    const int32_t slot = currentSlot_;
    // The record lock leaves the table's read lock taken; this operation gives it back.
    const bool wasReading = table_->ReadLocked();
    TScopeExit giveBack([&] {
      if (wasReading || !table_->ReadLocked()) return;
      try {
        table_->EndRead();
      } catch (...) {
        // The read bracket's unlock error has no caller here.
      }
    });
    // A second edit of the record this cursor holds needs no second lock.
    const bool held = lockedRecord_ == slot;
    // A true answer means the table changed before the lock was granted, so the read that follows
    // has to synchronise first.
    if (!held && table_->LockRecord(slot)) tableChanged_ = true;
    std::vector<uint8_t> stored;
    try {
      readSlot(slot);
      stored = record_;
    } catch (...) {
      // Gives up only a lock taken by this call; one held from an earlier edit stays.
      if (!held) table_->UnlockRecord(slot);
      throw;
    }
    // The caller's copy is out of date, so the lock goes, even one held from before. lockedRecord_
    // is cleared first in that case, otherwise Close would unlock the record a second time.
    if (image && std::memcmp(stored.data(), image, size_t(recordSize_)) != 0) {
      if (held) lockedRecord_ = 0;
      table_->UnlockRecord(slot);
      RaiseEngineError(DORV_KEYORRECDELETED,
                       {.database = directory_->GetLocationName(), .table = tableName_});
    }
    // Remembered so that a repeated edit takes no second lock and Close can release this one.
    lockedRecord_ = slot;
  }
  return Guarded([&] { return Fetch(image); });
}

int32_t TDataCursor::RecordCount() {
  if (!table_) return 0;
  return Guarded([&]() -> int32_t {
    if (visible_.filtered) return visible_.VisibleCount();
    // Ordinals are inclusive: first 2 and last 3 make two records. The range check is already in
    // the ordinals, so no entry is read.
    return int32_t(std::max<int64_t>(0, lastOrdinal_ - firstOrdinal_ + 1));
  });
}

int32_t TDataCursor::GetRecNo() {
  if (!table_) return 0;
  return Guarded([&]() -> int32_t {
    if (bof_ || eof_ || currentSlot_ == 0) return 0;
    if (recordOrder_) return visible_.Visible().CountBefore(currentSlot_) + 1;
    // Among the visible keys the position is its key; the walk needs the entry.
    if (visible_.filtered && VisibleKeys()) return int32_t(VisibleOrdinal());
    EnsurePosition();
    if (visible_.filtered) return int32_t(VisibleOrdinal());
    TIndexWalker w(IndexFile(), order_);
    // CountBelow counts from the start of the index, and the ordinal of the range start is taken
    // off. With keys 10 to 50 in tens, range 20 to 40 and current key 30, that is 2 + 1 - 2 + 1 =
    // 2, the second record of the range.
    return int32_t(w.CountBelow(key_.data()) + 1 - firstOrdinal_ + 1);
  });
}

// Goes to the n-th visible record, counted from 1. Number 0 means the crack before the first
// record and answers true. A negative number goes to the same place but answers false; a number
// past the count goes behind the last record and answers false.
bool TDataCursor::SetRecNo(int32_t n) {
  if (!table_) return false;
  return Guarded([&] {
    if (recordOrder_) {
      int32_t pos = 0, counter = 0;
      const TRecordsBitmap& v = visible_.Visible();
      if (n < 1) {
        if (PositionOnFirst()) bof_ = true;
        ZeroCurrent();
        return n == 0;
      }
      if (v.RecordCount() > 0 && v.FindNext(pos, n, counter)) {
        currentSlot_ = pos;
        bof_ = eof_ = false;
        ReadCurrent();
        return true;
      }
      if (PositionOnLast()) eof_ = true;
      ZeroCurrent();
      return false;
    }
    const int64_t count = visible_.filtered ? visible_.VisibleCount() : std::max<int64_t>(0, lastOrdinal_ - firstOrdinal_ + 1);
    if (n < 1) {
      ToBof();
      ZeroCurrent();
      return n == 0;
    }
    if (n > count) {
      ToEof();
      ZeroCurrent();
      return false;
    }
    if (!visible_.filtered) {
      TIndexWalker w(IndexFile(), order_);
      // With the range starting at ordinal 2, record 3 is index entry 4. A missing entry means the
      // ordinals no longer fit the index, so the operation restarts.
      TLeafPos pos = w.AtOrdinal(firstOrdinal_ + n - 1);
      if (!pos.Valid()) throw TPageChanged{};
      SetEntry(pos);
    } else if (const TVisibleKeys* list = VisibleKeys(); list && size_t(n) <= list->Count() && PositionOnListed(size_t(n - 1))) {
      // Found among the visible keys.
    } else {
      if (!PositionOnFirst()) return false;
      // Without a usable key list, record n is reached by n - 1 single steps from the first one,
      // so the cost grows with n.
      for (int32_t k = 1; k < n; ++k)
        if (!StepForward()) return false;
    }
    ReadCurrent();
    return true;
  });
}

// --- bookmarks --------------------------------------------------------------------------------

void TDataCursor::GetBookmark(uint8_t* buffer) {
  // A bookmark is the slot as a 32-bit number in record order and the whole key in index order, so
  // it is meaningful only under the order in which it was taken. Without a current record it is
  // all zeros.
  const bool none = bof_ || eof_ || currentSlot_ == 0;
  if (recordOrder_) {
    le::PutI32(buffer, none ? 0 : currentSlot_);
    return;
  }
  if (none)
    std::memset(buffer, 0, size_t(order_.keyLength));
  else
    std::memcpy(buffer, key_.data(), size_t(order_.keyLength));
}

bool TDataCursor::GotoBookmark(const uint8_t* bookmark, bool exact) {
  if (!table_) return false;
  return Guarded([&] {
    std::vector<uint8_t> requested(bookmark, bookmark + BookmarkSize());
    if (recordOrder_) {
      std::vector<uint8_t> fake(record_.size(), 0);
      // Record order ignores the image, so a zeroed one will do. The slot is raised to at least 1
      // because Reestablish takes 0 to mean no record.
      Reestablish(std::max(1, le::I32(bookmark)), fake);
    } else {
      SeekWithinRange(bookmark);
      if (!bof_ && !eof_) ReadCurrent();
    }
    if (bof_ && eof_) return exact;
    std::vector<uint8_t> now(requested.size());
    GetBookmark(now.data());
    // With exact set the answer is true wherever the seek landed; without it, the cursor must
    // stand on the very bookmark that was asked for.
    return exact || now == requested;
  });
}

int TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (recordOrder_) {
    const int32_t x = le::I32(a), y = le::I32(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return order_.CompareKeys(a, b, order_.keyLength);
}

// --- keys, ranges and seeks -------------------------------------------------------------------

int TDataCursor::KeyBytesOfFields(int fields) const {
  // Each key field takes its key size and one byte more. Fields of size 4 and 10 give 5 bytes for
  // the first and 16 for both, limited to the key length.
  int bytes = 0;
  for (int k = 0; k < fields && k < int(order_.fields.size()); ++k) bytes += order_.fields[size_t(k)].KeySize() + 1;
  return std::min(bytes, order_.keyLength);
}

// Overwrites the key from fromOffset on with the lowest or highest bytes in index order, turning
// the leading part into a bound for the keys that begin with it. Parts before fromOffset are left
// alone.
void TDataCursor::FillKey(uint8_t* key, int fromOffset, bool high) const {
  // The lowest possible bytes are zero unless the comparison of that part is reversed.
  int offset = 0;
  for (const TKeyField& f : order_.fields) {
    const int size = f.KeySize() + 1;
    if (offset + size > order_.keyLength) break;
    if (offset >= fromOffset) {
      const bool reversed = order_.descending || (f.descending && languageId_ != 0);
      // In a reversed part large bytes sort first, so the low bound gets 0xFF and the high bound
      // 0x00. In an ordinary part it is the other way round.
      std::memset(key + offset, (high != reversed) ? 0xFF : 0x00, size_t(size));
    }
    offset += size;
  }
  // The record-identity suffix of a non-unique index follows the index's direction.
  const int tail = std::max(offset, fromOffset);
  if (tail < order_.keyLength)
    std::memset(key + tail, (high != order_.descending) ? 0xFF : 0x00, size_t(order_.keyLength - tail));
}

// Builds a bound from a record image. A null image gives the lowest or highest key of the whole
// index. A fieldCount outside 1 to one less than the number of key fields means all of them.
void TDataCursor::BuildSearchKey(const uint8_t* image, int fieldCount, bool high, uint8_t* key) const {
  std::memset(key, 0, kMaxKeyLength);
  if (!image) {
    FillKey(key, 0, high);
    return;
  }
  order_.BuildKey(image, key);
  const int all = int(order_.fields.size());
  const bool partial = fieldCount >= 1 && fieldCount < all;
  // In a non-unique index even a full set of fields leaves the record identity open, so that
  // suffix is filled too: low and high bounds then enclose the duplicates of a key. A unique index
  // with its fields complete keeps the key as built.
  if (partial || !order_.unique) FillKey(key, KeyBytesOfFields(partial ? fieldCount : all), high);
}

// Restricts index order to the keys between two bounds; a null image leaves that side open. In
// record order the call does nothing. Afterwards the cursor returns to its record or, if that fell
// outside, to a neighbour that Reestablish finds.
void TDataCursor::SetRange(const uint8_t* startImage, int startFields, const uint8_t* endImage, int endFields) {
  if (!table_ || recordOrder_) return;
  Guarded([&] {
    const int32_t slot = (bof_ || eof_) ? 0 : currentSlot_;
    const std::vector<uint8_t> record = record_;
    BuildSearchKey(startImage, startFields, false, rangeStart_.data());
    BuildSearchKey(endImage, endFields, true, rangeEnd_.data());
    rangeActive_ = true;
    Synchronise(true);
    Reestablish(slot, record);
  });
}

void TDataCursor::CancelRange() {
  if (!table_) return;
  Guarded([&] {
    const int32_t slot = (bof_ || eof_) ? 0 : currentSlot_;
    const std::vector<uint8_t> record = record_;
    rangeStart_.fill(0);
    rangeEnd_.fill(0xFF);
    rangeActive_ = false;
    Synchronise(true);
    Reestablish(slot, record);
  });
}

bool TDataCursor::SeekKey(const uint8_t* image, int fieldCount, bool nearest, uint8_t* out) {
  if (!table_ || recordOrder_) RaiseEngineError(DORV_INVALIDINDEXNAME, {.table = tableName_});
  uint8_t key[kMaxKeyLength];
  const int all = int(order_.fields.size());
  const bool partial = (fieldCount >= 1 && fieldCount < all) || !order_.unique;
  BuildSearchKey(image, fieldCount, false, key);
  return SeekBuiltKey(key, (fieldCount >= 1 && fieldCount < all) ? fieldCount : all, partial, nearest, out);
}

bool TDataCursor::SeekKeyBytes(const uint8_t* given, int fieldCount, bool nearest, uint8_t* out) {
  if (!table_ || recordOrder_) RaiseEngineError(DORV_INVALIDINDEXNAME, {.table = tableName_});
  uint8_t key[kMaxKeyLength] = {};
  const int all = int(order_.fields.size());
  const int fields = (fieldCount >= 1 && fieldCount < all) ? fieldCount : all;
  const bool partial = (fieldCount >= 1 && fieldCount < all) || !order_.unique;
  // Only this many bytes are read from the caller's buffer, so a partial key may be shorter than a
  // full one.
  const int bytes = partial ? KeyBytesOfFields(fields) : order_.keyLength;
  std::memcpy(key, given, size_t(bytes));
  if (partial) FillKey(key, bytes, false);
  return SeekBuiltKey(key, fields, partial, nearest, out);
}

// A partial or nearest search moves the cursor even when nothing matches. A search for one
// complete key leaves the position alone on failure, and the record copied out is then the one the
// cursor already stood on.
bool TDataCursor::SeekBuiltKey(const uint8_t* key, int fieldCount, bool partial, bool nearest, uint8_t* out) {
  return Guarded([&] {
    const int compared = KeyBytesOfFields(fieldCount);
    bool found = false;
    if (partial || nearest) {
      SeekWithinRange(key);
      // The seek may have landed on a following key, so just the bytes of the named fields decide
      // whether it was a hit.
      found = !bof_ && !eof_ && order_.CompareKeys(key_.data(), key, compared) == 0;
    } else {
      TIndexWalker w(IndexFile(), order_);
      TLeafPos pos = w.FirstNotBelow(key);
      if (pos.Valid()) {
        uint8_t at[kMaxKeyLength];
        int32_t value = 0;
        w.Read(pos, at, value);
        if (order_.CompareKeys(at, key, order_.keyLength) == 0 && InRange(at) && VisibleSlot(value)) {
          SetEntry(pos);
          found = true;
        }
      }
    }
    // The record is copied out whether or not the key was found (zeros without a current record).
    Fetch(out);
    return found;
  });
}

// --- visible record set -----------------------------------------------------------------------

void TDataCursor::ScanKeyRange(const uint8_t* fromKey, const uint8_t* toKey, TRecordsBitmap& bitmap) {
  TIndexWalker w(IndexFile(), order_);
  ScanInto(w, order_, fromKey, toKey, bitmap);
}

int64_t TDataCursor::CountKeysInRange(const uint8_t* fromKey, const uint8_t* toKey) {
  if (order_.CompareKeys(fromKey, toKey, order_.keyLength) > 0) return 0;
  TIndexWalker w(IndexFile(), order_);
  return std::max<int64_t>(0, w.CountNotAbove(toKey) - w.CountBelow(fromKey));
}

void TDataCursor::ComputeRangeAndLive() {
  // Does nothing while the set is already being computed, so a filter that uses this cursor during
  // its own recomputation cannot start it over.
  if (!table_ || visible_.Busy() || !visible_.Acquired()) return;
  const int32_t slots = table_->DataFile().RecordSlotCount();
  if (slots == 0) {
    visible_.Clear();
    return;
  }
  const bool rangeSet = rangeActive_ && !recordOrder_;
  visible_.Resize(slots, rangeSet);
  const int32_t live = IndexFile().LiveRecordCount();
  if (rangeSet) {
    visible_.rangeBusy = true;
    try {
      const bool counts = !IndexFile().Descriptor(order_.indexNumber)[index_desc::kNoRecordCounts];
      int64_t inRange = 0;
      // Evaluated left to right: the keys are counted only for language id 0 and an index that
      // keeps record counts. With 1,000 live records and 900 in range, 100 < 900 chooses the
      // complement; with 400 in range, 600 < 400 fails and the range is scanned directly.
      const bool complement = languageId_ == 0 && counts &&
                              (inRange = CountKeysInRange(rangeStart_.data(), rangeEnd_.data()),
                               int64_t(live) - inRange < inRange);
      TRecordsBitmap& range = visible_.Range();
      if (complement) {
        // Most keys are in the range: mark the keys below and above it and invert.
        TIndexWalker w(IndexFile(), order_);
        range.ClearAll();
        w.Scan(w.Leftmost(), [&](const uint8_t* key, int32_t value) {
          if (order_.CompareKeys(key, rangeStart_.data(), order_.keyLength) >= 0) return false;
          range.SetBit(value);
          return true;
        });
        std::unique_ptr<TRecordsBitmap> above = AcquireBitmap();
        above->SetSize(slots);
        above->ClearAll();
        w.Scan(w.FirstAbove(rangeEnd_.data()), [&](const uint8_t*, int32_t value) {
          above->SetBit(value);
          return true;
        });
        range.OrWith(*above);
        // A count of 0 releases the word buffer, so the pool gets back a small bitmap and not one
        // sized for this table.
        above->SetSize(0);
        ReleaseBitmap(std::move(above));
        // The inversion also sets the bits of slots that have no entry in this index, so the range
        // bitmap alone does not tell which records are live.
        range.Invert();
      } else {
        ScanKeyRange(rangeStart_.data(), rangeEnd_.data(), range);
      }
    } catch (...) {
      visible_.rangeBusy = false;
      throw;
    }
    visible_.rangeBusy = false;
  }
  TRecordsBitmap& liveBits = visible_.Live();
  visible_.SetAllLive(live == slots);
  // Equal counts mean no slot is deleted, which saves the index scan. Otherwise the deleted slots
  // are marked and the set inverted: with 3 and 7 deleted out of 10, eight bits remain.
  if (live == slots) {
    liveBits.SetAll();
  } else {
    TKeyOrder deleted;
    LoadOrder(kDeletedIndex, deleted);
    TIndexWalker w(IndexFile(), deleted);
    ScanInto(w, deleted, kDeletedFrom, kDeletedTo, liveBits);
    liveBits.Invert();
  }
}

void TDataCursor::CombineVisible() {
  if (!table_) return;
  visible_.Combine(filters_, rangeActive_ && !recordOrder_, IndexFile().LiveRecordCount());
}

// Serves new and modified records alike, as AfterChange calls it for both. The range test uses a
// key built from the new image. The combined set is not renewed here; the caller follows with
// CombineVisible.
void TDataCursor::RecordAdded(int32_t r, const uint8_t* record) {
  if (!table_ || !visible_.filtered) return;
  const bool rangeSet = rangeActive_ && !recordOrder_;
  bool inRange = true;
  if (rangeSet) {
    uint8_t key[kMaxKeyLength];
    order_.BuildKey(record, key);
    inRange = InRange(key);
  }
  visible_.RecordAdded(r, inRange, rangeSet, table_->DataFile().RecordSlotCount());
  for (auto& f : filters_)
    if (f->Active()) f->RecordAdded(*this, r, record);
}

void TDataCursor::RecordRemoved(int32_t r) {
  if (!table_ || !visible_.filtered) return;
  visible_.RecordRemoved(r);
  for (auto& f : filters_)
    if (f->Active()) f->RecordRemoved(r);
}

// Takes ownership of the filter and recomputes the visible set at once. Past the limit the error
// is raised before the filter is stored.
void TDataCursor::AddFilter(std::unique_ptr<TCursorFilter> filter) {
  if (int(filters_.size()) >= kMaxCursorFilters)
    RaiseEngineError(DORV_INTERNALLIMIT, {.table = tableName_});
  filters_.push_back(std::move(filter));
  FiltersChanged();
}

// A position past the end appends. Nothing is recomputed here or in TakeFilter, so the visible
// records follow the new list only after FiltersChanged.
void TDataCursor::InsertFilter(size_t position, std::unique_ptr<TCursorFilter> filter) {
  filters_.insert(filters_.begin() + std::ptrdiff_t(std::min(position, filters_.size())), std::move(filter));
}

// Finds the filter by its address and hands ownership back to the caller; the answer is null when
// this cursor does not hold it.
std::unique_ptr<TCursorFilter> TDataCursor::TakeFilter(const TCursorFilter* filter) {
  for (auto it = filters_.begin(); it != filters_.end(); ++it) {
    if (it->get() != filter) continue;
    std::unique_ptr<TCursorFilter> taken = std::move(*it);
    filters_.erase(it);
    return taken;
  }
  return nullptr;
}

void TDataCursor::RemoveAllFilters() {
  filters_.clear();
  FiltersChanged();
}

void TDataCursor::FiltersChanged() {
  if (!table_) return;
  Guarded([&] {
    const int32_t slot = (bof_ || eof_) ? 0 : currentSlot_;
    const std::vector<uint8_t> record = record_;
    bool anyFilter = false;
    // Inactive filters stay in the list but do not count; with none active, index order goes back
    // to working without a bitmap.
    for (const auto& f : filters_) anyFilter = anyFilter || f->Active();
    visible_.filtered = recordOrder_ || anyFilter;
    if (!visible_.filtered) visible_.Clear();
    if (slot == 0) {
      // Without a current record the cursor lands on the first visible one: the re-seek at the
      // end of the synchronisation does that once, in place of a second walk afterwards.
      bof_ = true;
      Synchronise(true);
      return;
    }
    Synchronise(true);
    Reestablish(slot, record);
  });
}

std::unique_ptr<TDataCursor> TDataCursor::Clone() {
  if (!table_) RaiseEngineError(DORV_NOCURRREC, {.table = tableName_});
  auto copy = std::make_unique<TDataCursor>(directory_);
  copy->tableName_ = tableName_;
  copy->exclusive_ = exclusive_;
  copy->readOnly_ = readOnly_;
  copy->inMemory_ = inMemory_;
  copy->passwordHandler_ = passwordHandler_;
  // The clone joins this cursor's table object, exclusive or not.
  copy->sharesTable_ = true;
  copy->Open();
  // Comes before the range is copied, because selecting an index resets the range.
  if (copy->indexNumber_ != indexNumber_) copy->SelectIndexByNumber(indexNumber_);
  // Added directly and not through AddFilter, so the visible set is computed once, below, with the
  // range already in place.
  for (const auto& f : filters_) copy->filters_.push_back(f->CloneFor(*copy));
  copy->Guarded([&] {
    copy->rangeStart_ = rangeStart_;
    copy->rangeEnd_ = rangeEnd_;
    copy->rangeActive_ = rangeActive_;
    bool anyFilter = false;
    for (const auto& f : copy->filters_) anyFilter = anyFilter || f->Active();
    copy->visible_.filtered = copy->recordOrder_ || anyFilter;
    // Set before Synchronise so that its re-seek takes the clone to the same crack. On a record,
    // the clone is then placed by this cursor's slot and image.
    copy->bof_ = bof_;
    copy->eof_ = eof_;
    copy->Synchronise(true);
    if (!bof_ && !eof_) copy->Reestablish(currentSlot_, record_);
  });
  return copy;
}

// --- field values, stored records and the place after an update ---------------------------

const TFieldDesc* TDataCursor::FieldByNumber(int number) const {
  // Field numbers often equal positions, so that place is tried first. If the number there
  // differs, the whole list is searched; null means no such field.
  if (number >= 1 && number <= int(fields_.size()) &&
      fields_[size_t(number - 1)].Number() == number)
    return &fields_[size_t(number - 1)];
  for (const TFieldDesc& f : fields_)
    if (f.Number() == number) return &f;
  return nullptr;
}

// The position counts from 1 in the order of fields_. GetFieldByNumber takes the field's own
// number instead, which can differ from its position.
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

bool TDataCursor::Shared() const {
  return !exclusive_ && !table_->ReadOnlyAttribute();
}

// Reads a slot as stored, without touching the position or record_. A deleted slot's image is
// returned like any other, so the caller checks the status byte; a slot outside the file or one
// that cannot be read raises the error.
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

// Follows a stored insert, change or delete: visible set first, then range ordinals, the flush,
// the counters and last the position, which depends on the first two. With reposition set the
// cursor is not moved here, and placing it is left to the caller.
void TDataCursor::AfterChange(int32_t slot, const uint8_t* record, bool removed, bool blobs,
                              bool reposition) {
  if (visible_.filtered) {
    if (removed)
      RecordRemoved(slot);
    else
      RecordAdded(slot, record);
    CombineVisible();
  }
  if (!recordOrder_) ComputeRangeOrdinals();
  // Other table objects see the change once it is on file; an exclusive table writes at close.
  if (Shared() || table_->ForceBufferFlush())
    table_->FlushBuffers(
        {.ForceDataHeader = true, .ForceBlobHeader = blobs, .ForceIndexHeader = true});
  // Noted after the update, so that the next operation does not take this cursor's own change for
  // someone else's and recompute the whole visible set.
  NoteCounters();
  if (reposition) return;
  // The cursor keeps its place: the crack at either end, or its record found again by bookmark.
  Reseek(false);
}

// Moves on from a deleted record: to the next visible one, else to the last before it, else to the
// empty state. The visible set must already be without the record, or the search by key could
// settle on it again.
void TDataCursor::PositionAfterDelete(int32_t slot, const uint8_t* record) {
  if (recordOrder_) {
    const TRecordsBitmap& v = visible_.Visible();
    int32_t counter = 0, p = slot;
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
  // The deleted record's key is gone from the index, so the seek stops at its successor or, at the
  // end of the range, at the last visible record.
  uint8_t key[kMaxKeyLength] = {};
  order_.BuildKey(record, key);
  SeekWithinRange(key);
  if (!bof_ && !eof_) ReadCurrent();
}

}  // namespace dorv
