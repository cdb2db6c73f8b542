// TBlobFile is the BLOB file of a table (extension .BLB): every BLOB value of the table is a
// chain of fixed-size blocks in it, and freed blocks form one free list that is used before the
// file grows. It keeps the 512-byte header in memory and caches blocks (TBlock) with read-ahead
// along chains and write-back in runs of consecutive blocks.
//
// The owning table object creates it, and one table object is used by one thread at a time, so
// the class itself is not locked; seek-and-transfer pairs run inside the shared file's lock
// because other table objects may use the same file. What lives on the table or its session
// (name for errors, buffer limits, lock state, cipher) comes through TTableFilesOwner; what the
// cursor does on a cache miss (read lock, change detection) comes through TBlobCursorLink.
//
// File layout: the header at offset 0, then block b (b >= 1) at 512 + (b - 1) * S.
// Header (512 bytes, bytes not listed are zero):
//   +0  int32  change count, incremented with every header write
//   +4  4 bytes reserved
//   +8  byte   format version, always 5
//   +9  int32  head of the free-block list (0 = none)
//   +13 int32  next block number (1 for an empty file)
//   +17 byte   the writer's header-changed flag as it stood when the header was written
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/storage/Block.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/TableFilesOwner.h"

namespace dorv {

namespace blobfmt {
inline constexpr size_t kHeaderSize = 512;
inline constexpr size_t kChangeCount = 0;  // int32
inline constexpr size_t kReserved = 4;     // 4 bytes
inline constexpr size_t kVersion = 8;      // byte
inline constexpr size_t kFreeHead = 9;     // int32
inline constexpr size_t kNextBlock = 13;   // int32
inline constexpr size_t kHeaderDirty = 17;  // byte

inline constexpr uint8_t kFormatVersion = 5;
inline constexpr uint32_t kMinBlockSize = 64;
inline constexpr uint32_t kMaxBlockSize = 65535;
inline constexpr int64_t kMaxBlocks = 2'000'000'000;
inline constexpr int64_t kMaxFileBytes = 4'000'000'000;
inline constexpr uint32_t kReadAheadBytes = 16384;
inline constexpr size_t kCacheGrowth = 64;
inline constexpr size_t kBufferStep = 4096;  // read and write buffers grow in these steps
inline constexpr size_t kMaxTransferBytes = size_t(1) << 24;  // largest single write

// File offset of block b.
inline int64_t BlockOffset(int32_t b, uint32_t blockSize) {
  return int64_t(kHeaderSize) + int64_t(b - 1) * blockSize;
}

// Blocks a value of `bytes` bytes needs, at least one (read-ahead counts).
inline int32_t BlocksFor(int64_t bytes, uint32_t dataPerBlock) {
  if (bytes <= 0) return 1;
  const int64_t n = (bytes + dataPerBlock - 1) / dataPerBlock;
  return int32_t(n < kMaxBlocks ? n : kMaxBlocks);
}
}  // namespace blobfmt

// The decoded BLOB file header.
struct TBlobHeader {
  int32_t changeCount = 0;
  uint8_t version = blobfmt::kFormatVersion;
  int32_t freeHead = 0;
  int32_t nextBlock = 1;
  uint8_t headerDirty = 0;

  bool operator==(const TBlobHeader&) const = default;
};

// Writes the fields into a 512-byte image; the other bytes are left as they are.
void EncodeBlobHeader(const TBlobHeader& header, uint8_t* image);
TBlobHeader DecodeBlobHeader(const uint8_t* image);

// The cursor's side of a block read.
class TBlobCursorLink {
 public:
  virtual ~TBlobCursorLink() = default;

  virtual bool StrictChangeDetection() const = 0;
  // Takes the table's read lock and looks for changes by other writers; true when the table
  // changed (the caller then restarts its operation).
  virtual bool ReadLockAndDetectChanges() = 0;
};

// Cache statistics.
struct TBlobFileStats {
  uint64_t cacheHits = 0;
  uint64_t diskReads = 0;     // read calls
  uint64_t blocksRead = 0;
  uint64_t diskWrites = 0;    // write calls, one per run of consecutive blocks
  uint64_t blocksWritten = 0;
  uint64_t blocksReadInPlace = 0;  // chain blocks read straight from an in-memory file
};

// The cached blocks of a BLOB file by number: open addressing with linear probing over at most
// half-full slots. Removing an entry shifts the entries after it back, so a look-up never meets a
// gap it must step over. A scan evicts and adds a block for every block it reads, so both are
// O(1) without an allocation; the table does not own the blocks.
class TBlockTable {
 public:
  TBlock* Find(int32_t b) const {
    if (count_ == 0) return nullptr;
    for (size_t i = Home(b);; i = (i + 1) & mask_) {
      TBlock* e = slots_[i];
      if (e == nullptr || e->Number() == b) return e;
    }
  }
  void Insert(TBlock* block) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(block->Number());
    while (slots_[i] != nullptr) i = (i + 1) & mask_;
    slots_[i] = block;
    ++count_;
  }
  // Removes and answers block b, which must be present.
  TBlock* Remove(int32_t b);
  void Clear() {
    std::fill(slots_.begin(), slots_.end(), nullptr);
    count_ = 0;
  }
  size_t Size() const { return count_; }
  template <typename F>
  void ForEach(F&& visit) const {
    for (TBlock* e : slots_)
      if (e != nullptr) visit(e);
  }

 private:
  size_t Home(int32_t b) const { return (uint32_t(b) * 2654435761u) & mask_; }
  void Grow();

  std::vector<TBlock*> slots_;  // a power of two in size, or empty
  size_t mask_ = 0;
  size_t count_ = 0;
};

class TBlobFile : public TFileHandler {
 public:
  explicit TBlobFile(TTableFilesOwner& owner);
  ~TBlobFile() override;

  // The table's BLOB block size, from the data header before opening or creating; 0 means
  // 512. Sizes outside 64 ... 65,535 raise DORV_BLOBLIMIT.
  void SetBlockSize(uint32_t blockSize);
  uint32_t BlockSize() const { return blockSize_; }

  // Opens the file and reads its header: version 5, else DORV_OLDVERSION. A failed open
  // leaves the file closed.
  void Open() override;
  // Drops the block cache and closes the file.
  void Close() override;
  // Creates the file empty; the header (version 5, no free blocks, next block 1) is marked
  // changed and written by the next flush.
  void CreateFile() override;

  // Header.
  void RereadHeader();
  // True when the header on disk carries another change count; the disk image then replaces
  // the one in memory.
  bool HeaderChanged();
  void MarkHeaderChanged();
  // Writes the header when `force` or it is marked changed: true when written.
  bool WriteHeader(bool force);
  // Cuts the file back to its header: no blocks, no free list.
  void TruncateToHeader();
  // Version 5 (else DORV_OLDVERSION), the free-list head 0 or a block in use (else
  // DORV_HEADERCORRUPT).
  void VerifyBlobHeader() const;
  // DORV_HEADERCORRUPT for a header read from another writer whose version, next block or free
  // head is out of range.
  void CheckHeaderLimits() const;

  int32_t ChangeCount() const;
  int32_t BlocksInUse() const { return NextBlockNumber() - 1; }
  uint32_t DataPerBlock() const { return blockSize_ - uint32_t(blockfmt::kHeaderSize); }
  int32_t FreeHead() const;
  int32_t NextBlockNumber() const;
  bool HeaderDirty() const { return header_[blobfmt::kHeaderDirty] != 0; }
  TBlobHeader Header() const { return DecodeBlobHeader(header_); }
  const uint8_t* HeaderImage() const { return header_; }

  // Blocks. GetBlock returns block b pinned, or nullptr when the cursor found the table
  // changed on a cache miss (the caller restarts). With `readAhead` up to `count` blocks from
  // b on are read in one transfer. b equal to the next block number appends a block.
  TBlock* GetBlock(TBlobCursorLink* cursor, int32_t b, int32_t count, bool readAhead);
  // GetBlock that asks again after a reported change, for callers that hold the table's write
  // lock (where the cursor finds no further change) or that need no restart.
  TBlock* GetBlockRetrying(TBlobCursorLink* cursor, int32_t b, int32_t count, bool readAhead);
  // A cleared block for a new use, pinned: the free-list head, else a new block at the end. A
  // head that is not a free block (IsFreeBlock, LinkedIntoAChain) raises DORV_MEMOCORRUPT and
  // changes nothing.
  TBlock* NewBlock(TBlobCursorLink* cursor);
  // Raises DORV_TABLEFULL unless `blocks` more blocks can be had, from the free list or by
  // growing the file, and DORV_MEMOCORRUPT when the free-list blocks it would take are not free
  // (CheckFreeList), so a value is refused before any of its blocks is written.
  void CheckRoomFor(TBlobCursorLink* cursor, int64_t blocks);
  // Walks the first `blocks` blocks of the free list (fewer when it is shorter): each must be a
  // block in use by the file, free, and met once, else DORV_MEMOCORRUPT. Answers how many it met.
  int64_t CheckFreeList(TBlobCursorLink* cursor, int64_t blocks);
  // Puts the block at the head of the free list (the caller still unpins it). The block gets
  // the marks of a free block: value number, total length, used bytes and previous link 0.
  void FreeBlock(TBlock* block);
  // A block on the free list links to 0 or another block of the file.
  bool IsFreeBlock(const TBlock& block) const;
  // Whether a block found on the free list is still part of a stored value's chain. Blocks this
  // engine frees carry value number 0, which no stored value has (value numbers count from 1);
  // for a block with another number, a neighbour that links to it under that number tells.
  bool LinkedIntoAChain(TBlobCursorLink* cursor, const TBlock& block);
  // Frees every block of the chain that starts at `firstBlock` and sets it to 0. Blocks that
  // carry another value number than `valueNumber` raise DORV_MEMOCORRUPT unless `repair`, which
  // corrects them.
  void FreeChain(TBlobCursorLink* cursor, int32_t& firstBlock, bool repair, int32_t valueNumber);
  void UnpinBlock(TBlock* block);

  // Writes the dirty, unpinned blocks in runs of consecutive numbers: true when any was written.
  bool WriteDirtyBlocks();
  // Returns every cached block to the pool. A block still pinned leaves the cache at once and
  // goes back when its last pin is released.
  void DropCache();
  // Shrinks the cache to the session's BLOB limits.
  void TrimCache();

  size_t CachedBlocks() const { return cache_.Size(); }
  size_t CacheCapacity() const { return capacity_; }
  // The cached block b, or nullptr; does not pin or touch the recency order.
  TBlock* FindCached(int32_t b) const;
  int32_t BlocksPerReadAhead() const { return blocksPerReadAhead_; }
  // A chain's length is known only once its first block is read, so the first read of a chain
  // takes as many blocks as the last chain walked here had (values of one field tend to be
  // alike): a chain of consecutive blocks is then one transfer.
  int32_t ChainBlocksHint() const { return chainBlocksHint_; }
  void NoteChainBlocks(int64_t blocks) {
    chainBlocksHint_ = int32_t(std::clamp<int64_t>(blocks, 1, blocksPerReadAhead_));
  }
  // A scan that walks the chains in the order they lie in the file (records stored one after
  // another) starts each chain right behind the last one walked: the first read of such a chain
  // takes a whole read-ahead window, which holds the next chains too.
  int32_t FirstReadBlocks(int32_t firstBlock) const {
    return firstBlock == lastChainBlock_ + 1 ? blocksPerReadAhead_ : chainBlocksHint_;
  }
  void NoteChainEnd(int32_t lastBlock) { lastChainBlock_ = lastBlock; }
  const TBlobFileStats& Stats() const { return stats_; }
  // The in-memory file whose block images a chain walk reads in place, without cache entries:
  // the file of an in-memory table that is not encrypted (encrypted blocks need the cipher),
  // else nullptr. Blocks in the cache still win over the file's bytes.
  TMemoryFile* InPlaceFile() const {
    return readInPlace_ && !owner_.IsEncrypted() ? MemoryFile() : nullptr;
  }
  // On by default; off, chain walks of in-memory files go through the cache as on disk.
  void SetReadInPlace(bool value) { readInPlace_ = value; }
  void CountChainReads(uint64_t cacheHits, uint64_t inPlace) {
    stats_.cacheHits += cacheHits;
    stats_.blocksReadInPlace += inPlace;
  }

  // Raises `code` with the owning table's name.
  [[noreturn]] void Fail(uint16_t code) const;

 private:
  // The cache capacity from the session limits.
  size_t CacheLimit() const;
  void ResetCacheState();
  void SetFreeHead(int32_t b);
  void SetNextBlockNumber(int32_t b);
  void SetHeaderDirty(bool dirty) { header_[blobfmt::kHeaderDirty] = dirty ? 1 : 0; }
  void ReadHeaderImage(uint8_t* image);
  // The owner's cipher for bytes at `fileOffset`, for encrypted tables only.
  void Encipher(uint8_t* bytes, size_t count, int64_t fileOffset);
  void Decipher(uint8_t* bytes, size_t count, int64_t fileOffset);

  // Cache plumbing.
  TBlock* Lookup(int32_t b);
  // A block object for number b, in the cache and at the front of the recency list.
  TBlock* TakeCacheBlock(int32_t b);
  void InsertCached(std::unique_ptr<TBlock> block);
  std::unique_ptr<TBlock> RemoveCached(int32_t b);
  // Reads `count` blocks from b on with one transfer into the cache: block b pinned, or
  // nullptr when it did not arrive.
  TBlock* ReadBlocks(int32_t b, int32_t count);
  bool InReadWindow(int32_t b) const;
  static void Reserve(std::vector<uint8_t>& buffer, size_t bytes);

  TTableFilesOwner& owner_;
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> writeBuffer_;
  // The read-ahead window in progress (length 0 when no read is in progress).
  int64_t readWindowOffset_ = 0;
  int64_t readWindowLength_ = 0;
  uint8_t header_[blobfmt::kHeaderSize] = {};
  uint32_t blockSize_ = data_header::kDefaultBlobBlockSize;
  // By block number. The file owns these blocks; DropCache hands them back to the pool.
  // Write-back sorts the dirty blocks it finds into runs.
  TBlockTable cache_;
  TLruList<TBlock> lru_;  // recency list, most recent first
  std::vector<std::unique_ptr<TBlock>> orphans_;  // dropped while pinned, until unpinned
  size_t capacity_ = 0;
  TBlockStack pool_;
  TBlobFileStats stats_;
  int32_t blocksPerReadAhead_ = 1;
  int32_t lastChainBlock_ = -1;
  int32_t chainBlocksHint_ = 1;
  bool readInPlace_ = true;
};

// The blocks met while following one chain, to refuse a link back into it (which would loop or
// repeat blocks). Chains mostly ascend, so those blocks only go into a sorted vector; a hash set
// takes the rest.
class TChainVisits {
 public:
  explicit TChainVisits(int32_t first) { ascending_.push_back(first); }
  // False when b was met before.
  bool Visit(int32_t b) {
    if (others_.empty() && b > ascending_.back()) {
      ascending_.push_back(b);
      return true;
    }
    if (std::binary_search(ascending_.begin(), ascending_.end(), b)) return false;
    return others_.insert(b).second;
  }

 private:
  std::vector<int32_t> ascending_;
  std::unordered_set<int32_t> others_;
};

// Holds a pin on a block for a scope.
class TBlockPin {
 public:
  TBlockPin() = default;
  explicit TBlockPin(TBlock* block) : block_(block) {}
  ~TBlockPin() { Release(); }
  TBlockPin(const TBlockPin&) = delete;
  TBlockPin& operator=(const TBlockPin&) = delete;

  TBlock* get() const { return block_; }
  TBlock* operator->() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  // Gives up the pin without unpinning: the caller takes it over.
  TBlock* Detach() {
    TBlock* b = block_;
    block_ = nullptr;
    return b;
  }
  // Unpins the held block and holds `block` instead.
  void Reset(TBlock* block = nullptr) {
    Release();
    block_ = block;
  }

 private:
  void Release() {
    if (block_) block_->Owner()->UnpinBlock(block_);
    block_ = nullptr;
  }
  TBlock* block_ = nullptr;
};

}  // namespace dorv
