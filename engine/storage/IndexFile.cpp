#include "engine/storage/IndexFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/base/EngineError.h"
#include "engine/storage/IndexCheck.h"

namespace dorv {

namespace {

// Index header (position 0) and pages share one cipher sequence; positions never repeat.
TCipherArea IndexCipherArea(uint64_t position) {
  return position == 0 ? TCipherArea::kIndexHeader : TCipherArea::kIndexPage;
}

}  // namespace

namespace {

constexpr const char* kDeletedIndexName = "Sys Deleted";
constexpr const char* kTextIndexName = "Sys Text";
constexpr int kIndexNameSize = 30;

void PutShortString(uint8_t* at, const char* text, int maxLength) {
  int n = int(std::min(std::strlen(text), size_t(maxLength)));
  at[0] = uint8_t(n);
  std::memcpy(at + 1, text, size_t(n));
}

int32_t ClampCount(int64_t n) {
  return int32_t(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Longest run of pages written with one write.
constexpr size_t kMaxRunPages = 16384;

TIndexFile::TIndexFile(TTableFilesOwner* host) : host_(host ? host : &defaultHost_) {
  for (auto& c : caches_) c.capacity = CacheLimit();
}

TIndexFile::~TIndexFile() {
  try {
    if (Opened()) Close();
  } catch (...) {
  }
  for (int i = 0; i < kIndexDescCount; ++i) {
    std::vector<TPage*> pages = caches_[i].Pages();
    for (TPage* p : pages) {
      caches_[i].Remove(p);
      delete p;
    }
  }
}

std::string TIndexFile::TableName() const {
  std::string name = host_->TableName();
  return name.empty() ? FileName() : name;
}

int64_t TIndexFile::ReadAt(TFileHandler& file, int64_t offset, uint8_t* buffer, int32_t count) {
  return file.ReadAt(offset, buffer, count, true);
}

void TIndexFile::WriteAt(TFileHandler& file, int64_t offset, const uint8_t* buffer, int32_t count) {
  TFileLockScope lock(file);
  file.Seek(kSeekFromStart, offset);
  file.WriteBlock(buffer, count);
}

void TIndexFile::TruncateAt(TFileHandler& file, int64_t size) {
  TFileLockScope lock(file);
  file.Seek(kSeekFromStart, size);
  file.WriteBlock(nullptr, 0);
}

void TIndexFile::DropAllPages() {
  deferred_.Clear();
  for (int i = 0; i < kIndexDescCount; ++i) {
    std::vector<TPage*> pages = caches_[i].Pages();
    for (TPage* p : pages) ReleasePage(i, p);
    caches_[i].capacity = CacheLimit();
  }
}

void TIndexFile::RaiseCorrupt() const {
  RaiseEngineError(DORV_INDEXCORRUPT, {.table = TableName()});
}

size_t TIndexFile::CacheLimit() const {
  int64_t limit = host_->IndexBufferBytes() / 8192;
  return size_t(std::max<int64_t>(limit, 1));
}

// ---- file level ---------------------------------------------------------------------------

void TIndexFile::Open() {
  if (Opened()) return;
  TFileHandler::Open();
  try {
    RereadHeader();
    if (header_[index_header::kVersion] != index_header::kFormatVersion)
      RaiseEngineError(DORV_OLDVERSION, {.table = TableName()});
    CheckHeaderLimits();
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
  stats_ = {};
  DropAllPages();
  tempNextPage_ = 1;
}

void TIndexFile::Close() {
  // Temporary indexes end with the open table: their descriptors go, later ones move down. A
  // count beyond the secondary slots comes from a damaged header that did not open: nothing moves.
  int count = IndexCount();
  if (count < kDeletedIndex) {
    for (int i = count; i >= 1; --i) {
      if (!IsTemporary(i)) continue;
      for (int j = i; j < count; ++j)
        std::memcpy(Descriptor(j), Descriptor(j + 1), index_desc::kSize);
      ClearDescriptor(count);
      --count;
    }
    header_[index_header::kSecondaryCount] = uint8_t(count);
  }
  DropAllPages();
  host_->ReleaseTemporaryStorage();
  tempNextPage_ = 1;
  TFileHandler::Close();
}

void TIndexFile::CreateFile() {
  TFileHandler::CreateFile();
  DropAllPages();
  header_.fill(0);
  header_[index_header::kVersion] = index_header::kFormatVersion;
  le::PutI32(header_.data() + index_header::kNextPage, 1);
  PutShortString(Descriptor(kDeletedIndex) + index_desc::kName, kDeletedIndexName, kIndexNameSize);
  PutShortString(Descriptor(kTextIndex) + index_desc::kName, kTextIndexName, kIndexNameSize);
  MarkHeaderDirty();
  tempNextPage_ = 1;
  stats_ = {};
}

void TIndexFile::RereadHeader() {
  int64_t got = ReadAt(*this, 0, header_.data(), index_header::kSize);
  if (got != index_header::kSize) RaiseEngineError(DORV_READERR, {.table = TableName()});
  if (host_->IsEncrypted()) host_->Decipher(TCipherArea::kIndexHeader, header_.data(), index_header::kSize, 0);
  header_[index_header::kHeaderDirty] = 0;
}

bool TIndexFile::HeaderChanged() {
  std::array<uint8_t, index_header::kSize> disk{};
  int64_t got = ReadAt(*this, 0, disk.data(), index_header::kSize);
  if (got != index_header::kSize) RaiseEngineError(DORV_READERR, {.table = TableName()});
  if (host_->IsEncrypted()) host_->Decipher(TCipherArea::kIndexHeader, disk.data(), index_header::kSize, 0);
  if (le::I32(disk.data() + index_header::kChangeCount) == ChangeCount()) return false;
  header_ = disk;
  return true;
}

void TIndexFile::CheckHeaderLimits() const {
  // Descriptors are read by number up to the count, and pages up to the next page number.
  if (IndexCount() > 32 || NextPageNumber() < 1) RaiseEngineError(DORV_HEADERCORRUPT, {.table = TableName()});
}

void TIndexFile::MarkHeaderChanged() {
  le::PutI32(header_.data() + index_header::kChangeCount, ChangeCount() + 1);
  MarkHeaderDirty();
  host_->SetWrittenSinceOpen();
}

bool TIndexFile::WriteHeader(bool force) {
  if (!force && !HeaderDirty()) return false;
  le::PutI32(header_.data() + index_header::kChangeCount, ChangeCount() + 1);
  std::array<uint8_t, index_header::kSize> copy = header_;
  // Temporary indexes never reach the file: the written copy keeps only the others, in order.
  int count = IndexCount(), kept = 0;
  for (int i = 1; i <= count; ++i) {
    if (IsTemporary(i)) continue;
    ++kept;
    if (kept != i)
      std::memcpy(copy.data() + index_header::kDescriptors + kept * index_desc::kSize,
                  Descriptor(i), index_desc::kSize);
  }
  for (int i = kept + 1; i <= count; ++i)
    std::memset(copy.data() + index_header::kDescriptors + i * index_desc::kSize, 0,
                index_desc::kSize);
  copy[index_header::kSecondaryCount] = uint8_t(kept);
  if (host_->IsEncrypted()) host_->Encipher(TCipherArea::kIndexHeader, copy.data(), index_header::kSize, 0);
  WriteAt(*this, 0, copy.data(), index_header::kSize);
  host_->SetWrittenSinceOpen();
  header_[index_header::kHeaderDirty] = 0;
  return true;
}

void TIndexFile::TruncateToHeader() {
  deferred_.Clear();
  for (int i = 0; i < kIndexDescCount; ++i) {
    std::vector<TPage*> pages = caches_[i].Pages();
    for (TPage* p : pages) {
      if (p->pinCount) continue;
      caches_[i].Remove(p);
      pool_.Release(p);
    }
  }
  TruncateAt(*this, index_header::kSize);
  if (host_->ForceBufferFlush()) FlushFile();
  // The temporary file exists only for temporary indexes; asking for it would create one.
  bool anyTemporary = false;
  for (int i = 1; i <= IndexCount() && i < kDeletedIndex; ++i) anyTemporary = anyTemporary || IsTemporary(i);
  if (anyTemporary)
    if (TFileHandler* temp = host_->TemporaryStorage()) TruncateAt(*temp, 0);
  tempNextPage_ = 1;
  SetHeaderInt(index_header::kNextPage, 1);
  SetLiveCount(0);
  for (int i = 0; i < kIndexDescCount; ++i) {
    SetRootPage(i, 0);
    SetFreeListHead(i, 0);
    SetParameterPage(i, 0);
  }
  MarkHeaderDirty();
}

// ---- header fields ------------------------------------------------------------------------

void TIndexFile::SetHeaderInt(int offset, int32_t v) {
  if (le::I32(header_.data() + offset) == v) return;
  le::PutI32(header_.data() + offset, v);
  MarkHeaderDirty();
}

void TIndexFile::SetDescInt(int i, int offset, int32_t v) {
  SetHeaderInt(index_header::kDescriptors + i * index_desc::kSize + offset, v);
}

void TIndexFile::SetIndexCount(int n) {
  if (header_[index_header::kSecondaryCount] == n) return;
  header_[index_header::kSecondaryCount] = uint8_t(n);
  MarkHeaderDirty();
}

void TIndexFile::SetDescriptor(int i, const uint8_t* desc) {
  if (std::memcmp(Descriptor(i), desc, index_desc::kSize) == 0) return;
  // Cached pages carry the key layout they were read with; when the layout changes (an index
  // emptied and redefined), they are written back and dropped so that no page keeps the old one.
  const uint8_t* old = Descriptor(i);
  const bool layoutChanged =
      std::memcmp(old + index_desc::kKeyLength, desc + index_desc::kKeyLength, 2) != 0 ||
      std::memcmp(old + index_desc::kDescending, desc + index_desc::kDescending,
                  index_desc::kCompression - index_desc::kDescending + 1) != 0 ||
      old[index_desc::kNoRecordCounts] != desc[index_desc::kNoRecordCounts];
  if (layoutChanged && caches_[i].Size() > 0 && Opened()) {
    WriteDirtyPages(IsTemporary(i));
    const std::vector<TPage*> pages = caches_[i].Pages();  // a copy: releasing edits the cache
    for (TPage* p : pages)
      if (p->pinCount == 0) ReleasePage(i, p);
  }
  std::memcpy(Descriptor(i), desc, index_desc::kSize);
  MarkHeaderDirty();
}

void TIndexFile::ClearDescriptor(int i) {
  uint8_t zero[index_desc::kSize]{};
  SetDescriptor(i, zero);
}

void TIndexFile::HandOverFreePages(int i) {
  if (i == kDeletedIndex || IsTemporary(i) || FreeListHead(i) == 0) return;
  // The pages change caches: index i's copies go to disk and leave its cache first.
  WriteDirtyPages(false);
  const std::vector<TPage*> cached = caches_[size_t(i)].Pages();
  for (TPage* c : cached)
    if (c->pinCount == 0) ReleasePage(i, c);
  const int32_t head = FreeListHead(i);
  int32_t p = head;
  for (int32_t steps = 1;; ++steps) {
    TPinnedPage page(*this, GetPage(kDeletedIndex, p, true, false));
    const int32_t next = page->nextPage;
    // A list that leaves the file or comes back on itself ends here.
    if (next < 1 || next > PagesInUse() || steps >= PagesInUse()) {
      page->nextPage = FreeListHead(kDeletedIndex);
      page->isFree = true;
      page->entryCount = 0;
      page->usedBytes = 0;
      page->dirty = 1;
      break;
    }
    p = next;
  }
  SetFreeListHead(kDeletedIndex, head);
  SetFreeListHead(i, 0);
}

void TIndexFile::RemoveIndex(int n, bool shift) {
  if (n == kPrimaryIndex) {
    SetNoReuse(true);
    return;
  }
  const int count = IndexCount();
  if (n < 1 || n >= kDeletedIndex) return;
  HandOverFreePages(n);
  if (!shift || n > count) {
    ClearDescriptor(n);
    return;
  }
  // Cached pages are filed by index number: write the later indexes' pages back and drop them
  // before their descriptors move down; the removed index's pages are dropped unwritten.
  WriteDirtyPages(false);
  WriteDirtyPages(true);
  for (int i = n; i <= count; ++i) {
    std::vector<TPage*> pages = caches_[i].Pages();
    for (TPage* p : pages)
      if (p->pinCount == 0) ReleasePage(i, p);
    caches_[i].capacity = CacheLimit();
  }
  for (int j = n; j < count; ++j) SetDescriptor(j, Descriptor(j + 1));
  ClearDescriptor(count);
  SetIndexCount(count - 1);
}

void TIndexFile::IncLiveCount() {
  const int32_t n = LiveRecordCount();
  if (n < 0 || n == std::numeric_limits<int32_t>::max()) RaiseEngineError(DORV_HEADERCORRUPT, {.table = TableName()});
  SetLiveCount(n + 1);
}

void TIndexFile::DecLiveCount() {
  // A recreated index file counts from 0 until it is rebuilt: the count does not go below it.
  const int32_t n = LiveRecordCount();
  if (n > 0) SetLiveCount(n - 1);
}

void TIndexFile::SetLiveCount(int32_t n) {
  SetHeaderInt(index_header::kLiveRecords, n);
}

void TIndexFile::SetNoReuse(bool flag) {
  if (flag) {
    HandOverFreePages(kPrimaryIndex);
    ClearDescriptor(kPrimaryIndex);
  }
  if (NoReuse() == flag) return;
  header_[index_header::kNoReuse] = flag ? 1 : 0;
  MarkHeaderDirty();
}

int TIndexFile::KeyLength(int i) const {
  if (i == kDeletedIndex) return kDeletedKeyLength;
  if (i == kTextIndex) return kTextKeyLength;
  return int16_t(le::U16(Descriptor(i) + index_desc::kKeyLength));
}

// ---- pages --------------------------------------------------------------------------------

TFileHandler* TIndexFile::FileFor(int i) {
  if (!IsTemporary(i)) return this;
  TFileHandler* temp = host_->TemporaryStorage();
  if (!temp) RaiseCorrupt();
  return temp;
}

void TIndexFile::ConfigurePage(TPage* page, int i) {
  const uint8_t* d = Descriptor(i);
  const int k = KeyLength(i);
  if (k <= 0 || k > kMaxKeyLength) RaiseCorrupt();
  if (i == kDeletedIndex)
    page->Configure(this, i, {.KeyLength = k, .Unique = true, .Compression = kCompressNone});
  else if (i == kTextIndex)  // keys end in the record identity
    page->Configure(this, i,
                    {.KeyLength = k, .NoRecordCounts = true, .Compression = kCompressBoth});
  else
    page->Configure(this, i,
                    {.KeyLength = k,
                     .Descending = d[index_desc::kDescending] != 0,
                     .Unique = d[index_desc::kUnique] != 0,
                     .NoRecordCounts = d[index_desc::kNoRecordCounts] != 0,
                     .Compression = uint8_t(d[index_desc::kCompression] & 3)});
}

TPage* TIndexFile::TakePage(int i) {
  TPageCache& cache = caches_[i];
  TPage* page = nullptr;
  if (cache.Size() < cache.capacity) {
    page = pool_.Acquire();
  } else {
    page = cache.Victim(!host_->IsTransactionLocked(), [&] { WritePages(IsTemporary(i)); });
    if (page) {
      cache.Remove(page);
    } else {
      cache.capacity += 4;
      page = pool_.Acquire();
    }
  }
  ConfigurePage(page, i);
  return page;
}

void TIndexFile::ReleasePage(int i, TPage* page) {
  caches_[i].Remove(page);
  pool_.Release(page);
}

TPage* TIndexFile::GetPage(int i, int32_t p, bool recycle, bool checkChanges) {
  SettleDeferred(i);
  if (p <= 0) RaiseCorrupt();
  const bool temp = IsTemporary(i);
  const int32_t next = temp ? tempNextPage_ : NextPageNumber();
  if (p == next) {
    if (p > kMaxIndexPages || int64_t(p) * kIndexPageSize + kIndexPageSize > kMaxIndexFileBytes)
      RaiseEngineError(DORV_TABLEFULL, {.table = TableName()});
    TPage* page = TakePage(i);
    page->pageNumber = p;
    page->Clear();
    caches_[i].Add(page);
    ++page->pinCount;
    if (temp)
      ++tempNextPage_;
    else
      SetHeaderInt(index_header::kNextPage, p + 1);
    return page;
  }
  if (p > next) RaiseCorrupt();
  if (TPage* hit = caches_[i].Find(p)) {
    if (hit->pageNumber != p) RaiseCorrupt();
    ++stats_.cacheHits;
    ++hit->pinCount;
    return hit;
  }
  if (checkChanges && host_->LookForChanges()) return nullptr;
  readBuffer_.resize(kIndexPageSize);
  int64_t got = ReadAt(*FileFor(i), int64_t(p) * kIndexPageSize, readBuffer_.data(), kIndexPageSize);
  if (got < kIndexPageSize) {
    // A page allocated but not yet written reads as an empty page.
    if (!host_->ShortReadAllowed()) RaiseEngineError(DORV_READERR, {.table = TableName()});
    std::memset(readBuffer_.data(), 0, kIndexPageSize);
  } else if (host_->IsEncrypted()) {
    const uint64_t position = uint64_t(p) * kIndexPageSize + (IsTemporary(i) ? kTemporaryPagePositionBase : 0);
    host_->Decipher(IndexCipherArea(position), readBuffer_.data(), kIndexPageSize, position);
  }
  TPage* page = TakePage(i);
  page->pageNumber = p;
  try {
    page->Decode(readBuffer_.data(), recycle);
  } catch (...) {
    pool_.Release(page);
    throw;
  }
  caches_[i].Add(page);
  ++stats_.pageReads;
  ++page->pinCount;
  return page;
}

TPage* TIndexFile::NewPage(int i) {
  SettleDeferred(i);
  const int32_t head = FreeListHead(i);
  const int32_t p = head ? head : (IsTemporary(i) ? tempNextPage_ : NextPageNumber());
  TPage* page = GetPage(i, p, true, false);
  if (head) {
    // A free page holds no entries (as stored, or as freed in the cache); a head that leads into
    // a tree, or a free page that links to itself, would hand a page in use out again.
    const bool held = !page->isFree && (page->entryCount > 0 || le::U16(page->header + kPageCountOffset) > 0);
    if (held || page->nextPage == p || page->nextPage < 0) {
      UnpinPage(page);
      RaiseCorrupt();
    }
    SetFreeListHead(i, page->nextPage);
  }
  page->Clear();
  return page;
}

void TIndexFile::FreePage(int i, TPage* page) {
  SettleDeferred(i);
  page->nextPage = FreeListHead(i);
  page->isFree = true;
  page->entryCount = 0;
  page->usedBytes = 0;
  page->dirty = 1;
  SetFreeListHead(i, page->pageNumber);
}

TPage* TIndexFile::GetRootPage(int i) {
  int32_t root = RootPage(i);
  return root ? GetPage(i, root, false) : nullptr;
}

TPage* TIndexFile::GetParameterPage(int i) {
  int32_t first = ParameterPage(i);
  return first ? GetPage(i, first, false) : nullptr;
}

void TIndexFile::UnpinPage(TPage* page) {
  if (page && page->pinCount) --page->pinCount;
}

// ---- write-back ---------------------------------------------------------------------------

bool TIndexFile::WriteDirtyPages(bool temporary) {
  if (!temporary && !applyingDeferred_ && !deferred_.Empty()) ApplyDeferredKeys();
  return WritePages(temporary);
}

bool TIndexFile::WritePages(bool temporary) {
  std::vector<TPage*> dirty;
  for (int i = 0; i < kIndexDescCount; ++i) {
    if (IsTemporary(i) != temporary) continue;
    for (TPage* p : caches_[i].Pages())
      if (p->dirty && p->pinCount == 0) dirty.push_back(p);
  }
  if (dirty.empty()) return false;
  TFileHandler* file = temporary ? host_->TemporaryStorage() : this;
  if (!file) return false;
  std::sort(dirty.begin(), dirty.end(), [](TPage* a, TPage* b) { return a->pageNumber < b->pageNumber; });
  size_t first = 0;
  while (first < dirty.size()) {
    size_t last = first;
    while (last + 1 < dirty.size() && last + 1 - first < kMaxRunPages &&
           dirty[last + 1]->pageNumber == dirty[last]->pageNumber + 1)
      ++last;
    const size_t n = last - first + 1;
    writeBuffer_.resize(n * kIndexPageSize);
    for (size_t k = 0; k < n; ++k) {
      uint8_t* image = writeBuffer_.data() + k * kIndexPageSize;
      dirty[first + k]->Encode(image);
      if (host_->IsEncrypted()) {
        const uint64_t position = uint64_t(dirty[first + k]->pageNumber) * kIndexPageSize +
                                  (temporary ? kTemporaryPagePositionBase : 0);
        host_->Encipher(IndexCipherArea(position), image, kIndexPageSize, position);
      }
    }
    WriteAt(*file, int64_t(dirty[first]->pageNumber) * kIndexPageSize, writeBuffer_.data(),
            int32_t(n * kIndexPageSize));
    for (size_t k = first; k <= last; ++k) dirty[k]->dirty = 0;
    stats_.pageWrites += int64_t(n);
    first = last + 1;
  }
  host_->SetWrittenSinceOpen();
  return true;
}

void TIndexFile::DropPages(bool temporary) {
  if (!temporary) deferred_.Clear();
  for (int i = 0; i < kIndexDescCount; ++i) {
    if (IsTemporary(i) != temporary) continue;
    std::vector<TPage*> pages = caches_[i].Pages();
    for (TPage* p : pages)
      if (p->pinCount == 0) ReleasePage(i, p);
  }
}

void TIndexFile::TrimCache() {
  const size_t limit = CacheLimit();
  for (int i = 0; i < kIndexDescCount; ++i) {
    TPageCache& cache = caches_[i];
    bool wrote = false;
    while (cache.Size() > limit) {
      TPage* victim = cache.Victim(!wrote, [&] {
        wrote = true;
        WritePages(IsTemporary(i));
      });
      if (!victim) break;
      ReleasePage(i, victim);
    }
    cache.capacity = std::max(cache.Size(), limit);
  }
}

// ---- tree operations ----------------------------------------------------------------------

TPage* TIndexFile::PathPage(int i, const TIndexPath& path, int level) {
  if (level < 1 || level > path.depth) RaiseCorrupt();
  return GetPage(i, path.page[level], false, false);
}

void TIndexFile::UpdateParentKeys(int i, TIndexPath& path, int level, const uint8_t* key) {
  if (level <= 1) RaiseCorrupt();
  std::array<uint8_t, kMaxKeyLength> first;
  std::memcpy(first.data(), key, size_t(KeyLength(i)));
  for (int l = level - 1; l >= 1; --l) {
    TPinnedPage parent(*this, PathPage(i, path, l));
    const int pos = path.position[l];
    if (pos < 1 || pos > parent->entryCount) RaiseCorrupt();
    parent->SetEntryKey(pos, first.data());
    if (pos != 1) break;
  }
}

void TIndexFile::Unlink(int i, TPage& page) {
  if (page.prevPage) {
    TPinnedPage prev(*this, GetPage(i, page.prevPage, false, false));
    prev->nextPage = page.nextPage;
    prev->dirty = 1;
  }
  if (page.nextPage) {
    TPinnedPage next(*this, GetPage(i, page.nextPage, false, false));
    next->prevPage = page.prevPage;
    next->dirty = 1;
  }
  page.prevPage = page.nextPage = 0;
}

void TIndexFile::CheckInvariants([[maybe_unused]] int i,
                                 [[maybe_unused]] const TKeyComparer* order) {
#ifdef DORV_CHECK_INVARIANTS
  VerifyIndexTree(*this, i, order);
#endif
}

void TIndexFile::InsertEntry(TPage& page, TIndexPath& path, const uint8_t* key, int32_t count,
                             int32_t value) {
  const int i = page.indexNumber;
  const int fromBottom = path.depth - path.level;
  std::array<uint8_t, kMaxKeyLength> copy;
  std::memcpy(copy.data(), key, size_t(page.keyLength));
  bool changed = false;
  InsertAt(page, path, copy.data(), count, value, changed);
  if (!changed) return;
  CheckInvariants(i, path.comparer);
  if (path.comparer)
    Refind(path, i, copy.data(), fromBottom, false);
  else
    path.Reset();
}

void TIndexFile::DeleteEntry(TPage& page, TIndexPath& path) {
  const int i = page.indexNumber;
  const int fromBottom = path.depth - path.level;
  const int pos = path.position[path.level];
  if (pos < 1 || pos > page.entryCount) RaiseCorrupt();
  std::array<uint8_t, kMaxKeyLength> removed;
  std::memcpy(removed.data(), page.EntryKey(pos), size_t(page.keyLength));
  bool changed = false;
  DeleteAt(page, path, changed);
  if (!changed) return;
  CheckInvariants(i, path.comparer);
  if (path.comparer)
    Refind(path, i, removed.data(), fromBottom, true);
  else
    path.Reset();
}

void TIndexFile::InsertAt(TPage& page, TIndexPath& path, const uint8_t* key, int32_t count,
                          int32_t value, bool& changed) {
  const int lvl = path.level;
  if (lvl < 1 || lvl > path.depth || path.page[lvl] != page.pageNumber) RaiseCorrupt();
  const int p = std::clamp(path.position[lvl], 0, int(page.entryCount));
  page.PutEntry(p, key, count, value);
  path.position[lvl] = p + 1;
  if (p == 0 && !page.IsRoot()) UpdateParentKeys(page.indexNumber, path, lvl, page.EntryKey(1));
  if (page.IsOverfull()) {
    changed = true;
    Split(page, path);
  }
}

// Splits an overfull page (docs/index-format.md, "Tree rules"): the new right page takes the
// upper n / 2 entries (a compressed leaf shifts entries across until both halves fit). It keeps:
// - sibling links: the level's prev/next chain runs left, right, old next, in key order;
// - record counts: the parent entry of the left page counts the left page's records and the new
//   parent entry the right page's, so the parent's total is unchanged; a root split makes a new
//   root (type 0) whose two entries count the two halves;
// - first keys: the new parent entry holds the right page's first key;
// - equal leaf depth: a root split deepens every leaf by one, any other split none.
// The parent may overflow in turn and is split the same way, up to the root.
void TIndexFile::Split(TPage& page, TIndexPath& path) {
  const int i = page.indexNumber;
  const int lvl = path.level;
  const bool wasRoot = page.IsRoot();
  if (wasRoot && lvl != 1) RaiseEngineError(DORV_TABLEFULL, {.table = TableName()});
  if (!wasRoot && lvl <= 1) RaiseCorrupt();
  TPinnedPage right(*this, NewPage(i));
  page.pageType = right->pageType = page.IsLeaf() ? kPageLeaf : kPageInterior;
  const int n = page.entryCount;
  const int moved = n / 2;
  page.MoveEntries(n - moved + 1, moved, *right, 0);
  if (page.IsCompressedLeaf()) {
    // Compressed sizes differ per entry: shift entries across the split point until both fit.
    while (page.usedBytes > kPagePayloadSize && page.entryCount > 1)
      page.MoveEntries(page.entryCount, 1, *right, 0);
    while (right->usedBytes > kPagePayloadSize && right->entryCount > 1)
      right->MoveEntries(1, 1, page, page.entryCount);
    if (page.usedBytes > kPagePayloadSize || right->usedBytes > kPagePayloadSize) RaiseCorrupt();
  }
  right->prevPage = page.pageNumber;
  right->nextPage = page.nextPage;
  if (page.nextPage) {
    TPinnedPage next(*this, GetPage(i, page.nextPage, false, false));
    next->prevPage = right->pageNumber;
    next->dirty = 1;
  }
  page.nextPage = right->pageNumber;
  page.dirty = right->dirty = 1;

  std::array<uint8_t, kMaxKeyLength> rightKey;
  std::memcpy(rightKey.data(), right->EntryKey(1), size_t(page.keyLength));
  if (wasRoot) {
    if (path.depth + 1 > kMaxIndexDepth) RaiseCorrupt();
    TPinnedPage root(*this, NewPage(i));
    root->pageType = kPageRootInterior;
    std::array<uint8_t, kMaxKeyLength> leftKey;
    std::memcpy(leftKey.data(), page.EntryKey(1), size_t(page.keyLength));
    root->PutEntry(0, leftKey.data(), ClampCount(page.TotalCount()), page.pageNumber);
    root->PutEntry(1, rightKey.data(), ClampCount(right->TotalCount()), right->pageNumber);
    SetRootPage(i, root->pageNumber);
    for (int l = path.depth; l >= 1; --l) {
      path.page[l + 1] = path.page[l];
      path.position[l + 1] = path.position[l];
    }
    ++path.depth;
    path.page[1] = root->pageNumber;
    path.position[1] = 1;
    path.level = lvl + 1;
    return;
  }
  TPinnedPage parent(*this, PathPage(i, path, lvl - 1));
  const int ppos = path.position[lvl - 1];
  if (ppos < 1 || ppos > parent->entryCount || parent->EntryValue(ppos) != page.pageNumber) RaiseCorrupt();
  parent->SetEntryCount(ppos, ClampCount(page.TotalCount()));
  path.level = lvl - 1;
  bool changed = true;
  InsertAt(*parent, path, rightKey.data(), ClampCount(right->TotalCount()), right->pageNumber, changed);
}

// Removes the path's entry and rebalances (docs/index-format.md, "Tree rules"). It keeps:
// - fill: a plain page left below capacity / 2 entries is merged into its sibling under the same
//   parent (the left one, the right one for a first child) when both fit in one page, else the
//   two are redistributed, the neighbour keeping the larger half; compressed leaves are never
//   merged and leave the tree only when empty;
// - record counts: after a merge the neighbour's parent entry counts both pages' records and
//   the merged page's entry is deleted from the parent (which may rebalance in turn); after a
//   redistribution both parent entries are recounted and the right one takes its page's new
//   first key, so the parent's total only drops by the deleted entry;
// - sibling links: a page that leaves the tree is unlinked from its level first, so each level's
//   chain still runs through exactly its pages in key order;
// - the root: an interior root left with one child is replaced by that child (prev/next cleared,
//   every leaf one level higher), an empty root leaf leaves the index empty.
void TIndexFile::DeleteAt(TPage& page, TIndexPath& path, bool& changed) {
  const int i = page.indexNumber;
  const int lvl = path.level;
  if (lvl < 1 || lvl > path.depth || path.page[lvl] != page.pageNumber) RaiseCorrupt();
  const int pos = path.position[lvl];
  if (pos < 1 || pos > page.entryCount) RaiseCorrupt();
  page.RemoveEntry(pos);
  path.position[lvl] = std::min(pos, int(page.entryCount));
  if (page.entryCount > 0 && pos == 1 && !page.IsRoot()) UpdateParentKeys(i, path, lvl, page.EntryKey(1));

  if (page.IsRoot()) {
    if (page.entryCount == 0) {
      FreePage(i, &page);
      SetRootPage(i, 0);
      changed = true;
    } else if (page.pageType == kPageRootInterior && page.entryCount == 1) {
      TPinnedPage child(*this, GetPage(i, page.EntryValue(1), false, false));
      child->pageType = child->IsLeaf() ? kPageRootLeaf : kPageRootInterior;
      child->prevPage = child->nextPage = 0;
      child->dirty = 1;
      child->RecomputeUsed();
      SetRootPage(i, child->pageNumber);
      FreePage(i, &page);
      changed = true;
    }
    return;
  }
  if (lvl <= 1) RaiseCorrupt();

  if (page.IsCompressedLeaf()) {
    // Compressed leaves are never merged; only an empty one leaves the tree.
    if (page.entryCount > 0) return;
    changed = true;
    Unlink(i, page);
    FreePage(i, &page);
    TPinnedPage parent(*this, PathPage(i, path, lvl - 1));
    path.level = lvl - 1;
    DeleteAt(*parent, path, changed);
    return;
  }

  const int capacity = page.Capacity();
  if (page.entryCount >= capacity / 2) return;
  TPinnedPage parent(*this, PathPage(i, path, lvl - 1));
  const int ppos = path.position[lvl - 1];
  if (ppos < 1 || ppos > parent->entryCount || parent->EntryValue(ppos) != page.pageNumber) RaiseCorrupt();
  if (parent->entryCount < 2) return;  // no sibling under the same parent to balance with
  const bool useRight = ppos == 1;
  const int nbPos = useRight ? 2 : ppos - 1;
  TPinnedPage nb(*this, GetPage(i, parent->EntryValue(nbPos), false, false));
  changed = true;
  const int total = page.entryCount + nb->entryCount;
  if (total < capacity) {
    page.MoveEntries(1, page.entryCount, *nb, useRight ? 0 : nb->entryCount);
    Unlink(i, page);
    parent->SetEntryCount(nbPos, ClampCount(nb->TotalCount()));
    if (useRight) parent->SetEntryKey(nbPos, nb->EntryKey(1));
    FreePage(i, &page);
    path.level = lvl - 1;
    path.position[lvl - 1] = ppos;
    DeleteAt(*parent, path, changed);
    return;
  }
  // The neighbour keeps the larger half.
  TPage& left = useRight ? page : *nb;
  TPage& right = useRight ? *nb : page;
  const int leftTarget = useRight ? total / 2 : (total + 1) / 2;
  if (left.entryCount > leftTarget)
    left.MoveEntries(leftTarget + 1, left.entryCount - leftTarget, right, 0);
  else if (left.entryCount < leftTarget)
    right.MoveEntries(1, leftTarget - left.entryCount, left, left.entryCount);
  const int leftPos = useRight ? ppos : nbPos;
  parent->SetEntryCount(leftPos, ClampCount(left.TotalCount()));
  parent->SetEntryCount(leftPos + 1, ClampCount(right.TotalCount()));
  parent->SetEntryKey(leftPos + 1, right.EntryKey(1));
}

void TIndexFile::Refind(TIndexPath& path, int i, const uint8_t* key, int levelsFromBottom, bool afterDelete) {
  path.Reset();
  int32_t p = RootPage(i);
  const int k = KeyLength(i);
  while (p) {
    if (path.depth >= kMaxIndexDepth) RaiseCorrupt();
    TPinnedPage page(*this, GetPage(i, p, false, false));
    ++path.depth;
    path.page[path.depth] = p;
    if (page->entryCount == 0) {
      path.position[path.depth] = 0;
      break;
    }
    if (page->IsLeaf()) {
      TPageSearch s = page->SearchInsert(*path.comparer, key, k);
      int pos = s.position;
      if (afterDelete) pos = std::clamp(pos + 1, 1, int(page->entryCount));
      path.position[path.depth] = pos;
      break;
    }
    TPageSearch s = page->SearchChild(*path.comparer, key, k);
    path.position[path.depth] = s.position;
    p = page->EntryValue(s.position);
  }
  path.level = std::max(path.depth - levelsFromBottom, path.depth ? 1 : 0);
}

}  // namespace dorv
