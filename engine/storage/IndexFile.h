#pragma once
// TIndexFile is the index file of one table (.IDX): a 4,096-byte header holding the 33 index
// descriptors and table counters, followed by the B+-tree pages of all indexes numbered in one
// sequence. It caches pages per index (33 caches), allocates and frees pages through per-index
// free lists, performs the page-level tree operations (insert with split and root growth, delete
// with merge, redistribution and root collapse) and writes dirty pages back in runs.
//
// A TIndexFile belongs to one table object and is used by the thread that holds that table
// (tables serialise their users). Every seek-and-transfer pair runs inside the shared file's lock;
// the table supplies change detection, lock state and its name through TTableFilesOwner.
//
// Header (little-endian; bytes not listed are zero):
//   +0    int32          change count, incremented on every header write
//   +8    byte           format version (5)
//   +9    int32          next page number (1 for an empty file)
//   +13   byte           number of secondary indexes
//   +14   33 x 120 bytes index descriptors 0-32
//   +3974 int32          live record count
//   +3978 byte           no-reuse flag
//   +3979 byte           header-changed flag as it stood when the header was written

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/DeferredKeys.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/IndexFormat.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/IndexPage.h"
#include "engine/storage/PageCache.h"
#include "engine/storage/TableFilesOwner.h"

namespace dorv {

// The header and descriptor bytes are named in IndexFormat.h.

// Cipher positions of temporary-index pages start here, apart from every offset of the file.
inline constexpr uint64_t kTemporaryPagePositionBase = uint64_t{1} << 62;

inline constexpr int kDeletedKeyLength = 5;
inline constexpr int32_t kMaxIndexPages = 2000000000;
inline constexpr int64_t kMaxIndexFileBytes = 4000000000LL;

struct TIndexFileStats {
  int64_t cacheHits = 0;
  int64_t pageReads = 0;
  int64_t pageWrites = 0;
};

class TIndexFile : public TFileHandler {
 public:
  explicit TIndexFile(TTableFilesOwner* host = nullptr);
  TIndexFile(const TIndexFile&) = delete;
  TIndexFile& operator=(const TIndexFile&) = delete;
  ~TIndexFile() override;

  // File level.
  void Open() override;        // opens, reads and checks the header (12035, 8961)
  void Close() override;       // drops temporary indexes and all cached pages, closes
  void CreateFile() override;  // new empty file: header with Sys Deleted and Sys Text
  void RereadHeader();
  bool HeaderChanged();
  void MarkHeaderChanged();
  bool WriteHeader(bool force);
  void TruncateToHeader();
  std::string TableName() const;  // the host's name, else the file name

  // Header fields.
  const uint8_t* HeaderImage() const { return header_.data(); }
  int32_t ChangeCount() const { return le::I32(header_.data() + index_header::kChangeCount); }
  bool HeaderDirty() const { return header_[index_header::kHeaderDirty] != 0; }
  int IndexCount() const { return header_[index_header::kSecondaryCount]; }
  // DORV_HEADERCORRUPT for a header (as read at open or from another writer) whose index count
  // or next page number is out of range.
  void CheckHeaderLimits() const;
  void SetIndexCount(int n);
  uint8_t* Descriptor(int i) {
    return header_.data() + index_header::kDescriptors + i * index_desc::kSize;
  }
  const uint8_t* Descriptor(int i) const {
    return header_.data() + index_header::kDescriptors + i * index_desc::kSize;
  }
  void SetDescriptor(int i, const uint8_t* desc);  // whole 120 bytes; marks the header dirty
  void ClearDescriptor(int i);
  // Removes descriptor n: the primary sets the no-reuse flag; a secondary with `shift` lets the
  // later descriptors move down one slot.
  void RemoveIndex(int n, bool shift);
  int32_t LiveRecordCount() const { return le::I32(header_.data() + index_header::kLiveRecords); }
  // A count that would pass 2,147,483,647 raises DORV_HEADERCORRUPT; it never goes below 0.
  void IncLiveCount();
  void DecLiveCount();
  void SetLiveCount(int32_t n);
  bool NoReuse() const { return header_[index_header::kNoReuse] != 0; }
  void SetNoReuse(bool flag);
  int32_t NextPageNumber() const { return le::I32(header_.data() + index_header::kNextPage); }
  int32_t PagesInUse() const { return NextPageNumber() - 1; }
  // The root of index i; its deferred key changes go into the tree first.
  int32_t RootPage(int i) {
    SettleDeferred(i);
    return DescInt(i, index_desc::kRootPage);
  }
  void SetRootPage(int i, int32_t p) { SetDescInt(i, index_desc::kRootPage, p); }
  int32_t FreeListHead(int i) const { return DescInt(i, index_desc::kFreeListHead); }
  void SetFreeListHead(int i, int32_t p) { SetDescInt(i, index_desc::kFreeListHead, p); }
  int32_t ParameterPage(int i) const { return DescInt(i, index_desc::kParameterPage); }
  void SetParameterPage(int i, int32_t p) { SetDescInt(i, index_desc::kParameterPage, p); }
  bool IsTemporary(int i) const {
    return i < kDeletedIndex && Descriptor(i)[index_desc::kTemporary] != 0;
  }
  // Key length of index i (fixed for 31 and 32).
  int KeyLength(int i) const;

  // Pages: returned pinned; release with UnpinPage. GetPage gives null when the table changed
  // underneath (checked on a cache miss when `checkChanges` is set).
  TPage* GetPage(int i, int32_t p, bool recycle, bool checkChanges = true);
  TPage* NewPage(int i);
  void FreePage(int i, TPage* page);
  TPage* GetRootPage(int i);
  TPage* GetParameterPage(int i);
  void UnpinPage(TPage* page);
  // Idle page objects of the pool, for callers that build page images of their own.
  TPage* AcquirePageBuffer() { return pool_.Acquire(); }
  void ReleasePageBuffer(TPage* page) { pool_.Release(page); }

  // Page-level tree operations at the path's current level (see TPage::InsertEntry).
  void InsertEntry(TPage& page, TIndexPath& path, const uint8_t* key, int32_t count, int32_t value);
  void DeleteEntry(TPage& page, TIndexPath& path);

  // Applies `changes`, sorted in index i's key order (equal keys in the order they were made), to
  // the tree with the page operations of one-by-one inserts and deletes, and ends with exactly
  // the tree those give in that order. A change whose key falls in the leaf of the one before is
  // applied without a new descent, and a run of inserts or deletes in one leaf moves the leaf's
  // entries once. Deletes whose key is not in the index are skipped; answers their number.
  int64_t ApplyKeyChanges(int i, const TKeyComparer& order, const std::vector<TKeyChange>& changes);

  // Write-behind of one index's keys (the word index's): changes wait in the order they are
  // made and go into the tree as one sorted batch before anything looks at the index's root or
  // pages, before dirty pages are written back (WriteDirtyPages) and when the batch grows large.
  // DropPages of the normal indexes forgets them with the unwritten pages. The keys must end in
  // a 4-byte suffix compared byte by byte after the rest (TDeferredKeys).
  void DeferKeyChange(int i, const std::shared_ptr<const TKeyComparer>& order, const uint8_t* key,
                      int32_t value, bool insert);
  // Raises DORV_INDEXCORRUPT, after applying the rest, when a deferred delete found no key.
  void ApplyDeferredKeys();
  size_t DeferredKeyCount() const { return deferred_.Size(); }
  // Deletes are deferred only while a caller asks for it (nested): otherwise they go into the
  // tree at once, so that a missing key fails the update that asked for it.
  void BeginDeferredDeletes() { ++deferDeletes_; }
  void EndDeferredDeletes() { if (deferDeletes_ > 0) --deferDeletes_; }
  bool DeletesDeferred() const { return deferDeletes_ > 0; }

  // Write-back and cache control. Writing back the normal indexes applies deferred keys first.
  bool WriteDirtyPages(bool temporary);
  void DropPages(bool temporary);
  void TrimCache();
  size_t CachedPages(int i) const { return caches_[i].Size(); }
  size_t CacheCapacity(int i) const { return caches_[i].capacity; }
  const TIndexFileStats& Stats() const { return stats_; }

 private:
  int32_t DescInt(int i, int offset) const { return le::I32(Descriptor(i) + offset); }
  void SetDescInt(int i, int offset, int32_t v);
  void SetHeaderInt(int offset, int32_t v);
  void SettleDeferred(int i) {
    if (i == deferred_.Index() && !applyingDeferred_ && !deferred_.Empty()) ApplyDeferredKeys();
  }
  // Writes back without applying deferred keys (cache eviction, which runs inside tree changes).
  bool WritePages(bool temporary);
  // ApplyKeyChanges' runs: from changes[k], as many as go into `leaf` before it splits (inserts)
  // or rebalances (deletes); answer the index of the next change.
  struct TBatchPath;
  size_t InsertRun(TPage& leaf, TBatchPath& at, const TKeyComparer& order,
                   const std::vector<TKeyChange>& changes, size_t k);
  size_t DeleteRun(TPage& leaf, TBatchPath& at, const TKeyComparer& order,
                   const std::vector<TKeyChange>& changes, size_t k, int64_t& missing);
  void MarkHeaderDirty() { header_[index_header::kHeaderDirty] = 1; }
  size_t CacheLimit() const;
  TFileHandler* FileFor(int i);
  int64_t ReadAt(TFileHandler& file, int64_t offset, uint8_t* buffer, int32_t count);
  void WriteAt(TFileHandler& file, int64_t offset, const uint8_t* buffer, int32_t count);
  void TruncateAt(TFileHandler& file, int64_t size);
  void DropAllPages();
  TPage* TakePage(int i);
  void ConfigurePage(TPage* page, int i);
  void ReleasePage(int i, TPage* page);
  // Before descriptor i goes, its free pages join the free list of Sys Deleted, which every
  // table keeps, so that they are used again instead of being owned by nobody.
  void HandOverFreePages(int i);
  void InsertAt(TPage& page, TIndexPath& path, const uint8_t* key, int32_t count, int32_t value,
                bool& changed);
  void DeleteAt(TPage& page, TIndexPath& path, bool& changed);
  void Split(TPage& page, TIndexPath& path);
  // In builds with DORV_CHECK_INVARIANTS, walks index i's tree after a change of its shape and
  // raises DORV_INDEXCORRUPT when a rule of IndexCheck.h is broken; otherwise nothing.
  void CheckInvariants(int i, const TKeyComparer* order);
  void UpdateParentKeys(int i, TIndexPath& path, int level, const uint8_t* key);
  void Unlink(int i, TPage& page);
  TPage* PathPage(int i, const TIndexPath& path, int level);
  void Refind(TIndexPath& path, int i, const uint8_t* key, int levelsFromBottom, bool afterDelete);
  [[noreturn]] void RaiseCorrupt() const;

  TTableFilesOwner* host_;
  TTableFilesOwner defaultHost_;
  std::array<uint8_t, index_header::kSize> header_{};
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> writeBuffer_;
  std::array<TPageCache, kIndexDescCount> caches_;
  TPageStack pool_;
  int32_t tempNextPage_ = 1;
  TIndexFileStats stats_;
  TDeferredKeys deferred_;
  std::vector<uint8_t> sortedKeys_;  // the batch's keys in key order while it is applied
  bool applyingDeferred_ = false;
  int deferDeletes_ = 0;
};

// Defers the word index's deletes for a scope (one shell command): they go into the tree with
// the rest of the batch, and a missing key fails the flush that applies them.
class TDeferredDeletes {
 public:
  explicit TDeferredDeletes(TIndexFile& file) : file_(file) { file_.BeginDeferredDeletes(); }
  TDeferredDeletes(const TDeferredDeletes&) = delete;
  TDeferredDeletes& operator=(const TDeferredDeletes&) = delete;
  ~TDeferredDeletes() { file_.EndDeferredDeletes(); }

 private:
  TIndexFile& file_;
};

// Keeps a page pinned for a scope.
class TPinnedPage {
 public:
  TPinnedPage(TIndexFile& file, TPage* page) : file_(file), page_(page) {}
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;
  ~TPinnedPage() { if (page_) file_.UnpinPage(page_); }
  TPage* operator->() const { return page_; }
  TPage& operator*() const { return *page_; }
  TPage* get() const { return page_; }

 private:
  TIndexFile& file_;
  TPage* page_;
};

}  // namespace dorv
