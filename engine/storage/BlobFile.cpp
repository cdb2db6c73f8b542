/*
 * Stores values as chains of fixed-size blocks behind a small header, and keeps recently used
 * blocks in a cache with least-recently-used eviction. GetBlock is the way in: it appends a block,
 * finds it in the cache or has ReadBlocks load it together with some that follow, and returns it
 * pinned for the caller to unpin. NewBlock and FreeChain move blocks between chains and a free
 * list whose head lives in the header image `header_`. Changes stay in memory until
 * WriteDirtyBlocks and WriteHeader put them into the file. A fetch with a cursor may find that the
 * table changed and return null, after which header fields and block numbers read earlier must be
 * read again.
 */
#include "engine/storage/BlobFile.h"

#include <algorithm>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"

namespace dorv {

// Writes only these five fields and leaves the other bytes of the image as they are, which is why
// CreateFile zeroes the image first.
void EncodeBlobHeader(const TBlobHeader& header, uint8_t* image) {
  le::PutI32(image + blobfmt::kChangeCount, header.changeCount);
  le::PutU8(image + blobfmt::kVersion, header.version);
  le::PutI32(image + blobfmt::kFreeHead, header.freeHead);
  le::PutI32(image + blobfmt::kNextBlock, header.nextBlock);
  le::PutU8(image + blobfmt::kHeaderDirty, header.headerDirty);
}

TBlobHeader DecodeBlobHeader(const uint8_t* image) {
  TBlobHeader h;
  h.changeCount = le::I32(image + blobfmt::kChangeCount);
  h.version = le::U8(image + blobfmt::kVersion);
  h.freeHead = le::I32(image + blobfmt::kFreeHead);
  h.nextBlock = le::I32(image + blobfmt::kNextBlock);
  h.headerDirty = le::U8(image + blobfmt::kHeaderDirty);
  return h;
}

TBlobFile::TBlobFile(TTableFilesOwner& owner)
    : owner_(owner), pool_(this, data_header::kDefaultBlobBlockSize - uint32_t(blockfmt::kHeaderSize)) {
  blocksPerReadAhead_ = int32_t(std::max<uint32_t>(1, blobfmt::kReadAheadBytes / blockSize_));
  chainBlocksHint_ = 1;
  lastChainBlock_ = -1;
}

TBlobFile::~TBlobFile() { Close(); }

// Callers carry on after a check as if it had held, so this must not return.
void TBlobFile::Fail(uint16_t code) const {
  RaiseEngineError(code, {.table = owner_.TableName()});
}

// Works in place, so whoever enciphers passes a copy and never the live header or a cached block.
// The file offset goes into the cipher: bytes must be deciphered in the same pieces and at the
// same offsets as they were enciphered.
void TBlobFile::Encipher(uint8_t* bytes, size_t count, int64_t fileOffset) {
  if (owner_.IsEncrypted()) owner_.Encipher(TCipherArea::kBlobBlockData, bytes, count, uint64_t(fileOffset));
}

void TBlobFile::Decipher(uint8_t* bytes, size_t count, int64_t fileOffset) {
  if (owner_.IsEncrypted()) owner_.Decipher(TCipherArea::kBlobBlockData, bytes, count, uint64_t(fileOffset));
}

void TBlobFile::SetBlockSize(uint32_t blockSize) {
  if (blockSize == 0) blockSize = data_header::kDefaultBlobBlockSize;
  if (blockSize < blobfmt::kMinBlockSize || blockSize > blobfmt::kMaxBlockSize) {
    Fail(DORV_BLOBLIMIT);
  }
  // Cached blocks have the old data size, so they go before the size changes. DropCache does not
  // write dirty blocks; changes worth keeping must be written beforehand.
  if (blockSize != blockSize_) {
    DropCache();
    blockSize_ = blockSize;
    pool_.SetDataSize(DataPerBlock());
  }
  blocksPerReadAhead_ = int32_t(std::max<uint32_t>(1, blobfmt::kReadAheadBytes / blockSize_));
  chainBlocksHint_ = 1;
  lastChainBlock_ = -1;
}

// The tighter of two limits counts: 1,048,576 bytes of 4,096-byte blocks allow 256 blocks, but a
// block count limit of 100 makes it 100.
size_t TBlobFile::CacheLimit() const {
  return std::min<size_t>(owner_.BlobBufferBytes() / blockSize_, owner_.BlobBufferCount());
}

void TBlobFile::ResetCacheState() {
  DropCache();
  capacity_ = CacheLimit();
  stats_ = TBlobFileStats{};
  // A block larger than the read-ahead size would divide to 0, so at least one block is read.
  blocksPerReadAhead_ = int32_t(std::max<uint32_t>(1, blobfmt::kReadAheadBytes / blockSize_));
  chainBlocksHint_ = 1;
  lastChainBlock_ = -1;
}

// ---------------------------------------------------------------------------------------------
// File level

void TBlobFile::Open() {
  if (Opened()) return;
  TFileHandler::Open();
  // A failure after the handle is open closes it again, so a refused file does not look opened to
  // the next call.
  try {
    RereadHeader();
    if (header_[blobfmt::kVersion] != blobfmt::kFormatVersion) Fail(DORV_OLDVERSION);
    ResetCacheState();
  } catch (...) {
    Close();
    throw;
  }
}

void TBlobFile::Close() {
  DropCache();
  TFileHandler::Close();
}

void TBlobFile::CreateFile() {
  TFileHandler::CreateFile();
  std::memset(header_, 0, sizeof header_);
  // An empty file has no free block and hands out block 1 next. The dirty mark makes the next
  // WriteHeader write the image even without `force`.
  EncodeBlobHeader(TBlobHeader{0, blobfmt::kFormatVersion, 0, 1, 1}, header_);
  ResetCacheState();
}

void TBlobFile::ReadHeaderImage(uint8_t* image) {
  {
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, 0);
    ReadBlock(image, int32_t(blobfmt::kHeaderSize), false);
  }
  Decipher(image, blobfmt::kHeaderSize, 0);
}

// The image in the file may carry the dirty flag it was written with, so the flag is cleared after
// reading. Header changes not yet written are lost here.
void TBlobFile::RereadHeader() {
  ReadHeaderImage(header_);
  SetHeaderDirty(false);
}

// Compares the change counts for equality only, so it does not matter how far the other count has
// moved. With equal counts the header in memory stays untouched.
bool TBlobFile::HeaderChanged() {
  uint8_t image[blobfmt::kHeaderSize];
  ReadHeaderImage(image);
  if (le::I32(image + blobfmt::kChangeCount) == ChangeCount()) return false;
  std::memcpy(header_, image, sizeof header_);
  return true;
}

// The count moves here and once more in WriteHeader: 7 becomes 8 now and 9 when written. Readers
// look only for a difference, so the size of the step has no meaning.
void TBlobFile::MarkHeaderChanged() {
  le::PutI32(header_ + blobfmt::kChangeCount, ChangeCount() + 1);
  SetHeaderDirty(true);
  owner_.SetWrittenSinceOpen();
}

bool TBlobFile::WriteHeader(bool force) {
  if (!force && !HeaderDirty()) return false;
  // The count is raised in `header_` itself before the copy is taken, so a later HeaderChanged
  // does not mistake this write for someone else's.
  le::PutI32(header_ + blobfmt::kChangeCount, ChangeCount() + 1);
  // The image goes out with the flag as it stands, so a reader sees why it was written.
  uint8_t image[blobfmt::kHeaderSize];
  std::memcpy(image, header_, sizeof image);
  Encipher(image, sizeof image, 0);
  {
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, 0);
    WriteBlock(image, int32_t(sizeof image));
  }
  owner_.SetWrittenSinceOpen();
  // Cleared only after the write, so a write that raises leaves the header marked as still to be
  // written.
  SetHeaderDirty(false);
  return true;
}

void TBlobFile::TruncateToHeader() {
  {
    TFileLockScope lock(*this);
    Seek(kSeekFromStart, int64_t(blobfmt::kHeaderSize));
    uint8_t none = 0;
    WriteBlock(&none, 0);
  }
  if (owner_.ForceBufferFlush()) FlushFile();
  // Block numbering starts over at 1 with an empty free list, but only in memory: the header still
  // needs a WriteHeader. The block cache is not touched here; dropping it is a separate step.
  header_[blobfmt::kVersion] = blobfmt::kFormatVersion;
  SetNextBlockNumber(1);
  SetFreeHead(0);
  SetHeaderDirty(true);
}

void TBlobFile::VerifyBlobHeader() const {
  if (header_[blobfmt::kVersion] != blobfmt::kFormatVersion) Fail(DORV_OLDVERSION);
  const int32_t next = NextBlockNumber();
  const int32_t freeHead = FreeHead();
  // The free head must be 0 or a block already handed out: with next block 11, the values 0 to 10
  // pass.
  if (next < 1 || freeHead < 0 || freeHead > next - 1) Fail(DORV_HEADERCORRUPT);
}

void TBlobFile::CheckHeaderLimits() const {
  // Tested ahead of VerifyBlobHeader, which would report the same mismatch as DORV_OLDVERSION.
  if (header_[blobfmt::kVersion] != blobfmt::kFormatVersion) Fail(DORV_HEADERCORRUPT);
  VerifyBlobHeader();
}

int32_t TBlobFile::ChangeCount() const { return le::I32(header_ + blobfmt::kChangeCount); }
int32_t TBlobFile::FreeHead() const { return le::I32(header_ + blobfmt::kFreeHead); }
int32_t TBlobFile::NextBlockNumber() const { return le::I32(header_ + blobfmt::kNextBlock); }
void TBlobFile::SetFreeHead(int32_t b) { le::PutI32(header_ + blobfmt::kFreeHead, b); }
void TBlobFile::SetNextBlockNumber(int32_t b) { le::PutI32(header_ + blobfmt::kNextBlock, b); }

// ---------------------------------------------------------------------------------------------
// Blocks

TBlock* TBlobFile::GetBlock(TBlobCursorLink* cursor, int32_t b, int32_t count, bool readAhead) {
  // The number decides the case: with next block 11, asking for 11 appends, 1 to 10 come from the
  // cache or the file, and 12 is refused. Null means only that the cursor found the table changed,
  // and a cached block is returned without asking it.
  if (b <= 0) Fail(DORV_MEMOCORRUPT);
  const int32_t next = NextBlockNumber();
  if (b == next) {
    // Block b ends at the header size plus b times the block size, so this tests the end of the
    // new block. The 64-bit arithmetic keeps the product from overflowing.
    if (int64_t(b) > blobfmt::kMaxBlocks ||
        int64_t(b) * blockSize_ + int64_t(blobfmt::kHeaderSize) > blobfmt::kMaxFileBytes) {
      Fail(DORV_TABLEFULL);
    }
    // The cache slot is taken before the header moves on, because making room may write blocks and
    // raise; the next number is then still unchanged.
    TBlock* block = TakeCacheBlock(b);
    // An appended block must reach the file even when nothing is written into it.
    block->Clear(true);
    block->Pin();
    SetNextBlockNumber(next + 1);
    SetHeaderDirty(true);
    return block;
  }
  if (TBlock* block = Lookup(b)) {
    ++stats_.cacheHits;
    block->Pin();
    return block;
  }
  if (cursor && !cursor->StrictChangeDetection() && cursor->ReadLockAndDetectChanges()) {
    return nullptr;
  }
  // A block beyond the end (also after the cursor re-read the header) is not in use.
  const int32_t inUse = BlocksInUse();
  if (b > inUse) Fail(DORV_MEMOCORRUPT);
  int32_t n = 1;
  // With a read-ahead of 8, 3 blocks left in the chain and block 9 of 10 wanted, min(8, 3, 2)
  // reads 2 blocks.
  if (readAhead) n = std::min({blocksPerReadAhead_, count, inUse - b + 1});
  // `count` is a hint taken from stored lengths and may be 0 or less; the wanted block is read all
  // the same.
  if (n < 1) n = 1;
  TBlock* block = ReadBlocks(b, n);
  if (!block || block->Number() != b) {
    if (block) UnpinBlock(block);
    Fail(DORV_MEMOCORRUPT);
  }
  return block;
}

TBlock* TBlobFile::GetBlockRetrying(TBlobCursorLink* cursor, int32_t b, int32_t count,
                                    bool readAhead) {
  // For callers that keep to the same block number whatever changed. Each round checks the number
  // against the header as it then stands.
  for (;;) {
    if (TBlock* block = GetBlock(cursor, b, count, readAhead)) return block;
  }
}

// Returns block b pinned and leaves the blocks read along with it cached but unpinned. The result
// is null when not even one whole block arrived.
TBlock* TBlobFile::ReadBlocks(int32_t b, int32_t count) {
  const int64_t offset = blobfmt::BlockOffset(b, blockSize_);
  const size_t bytes = size_t(count) * blockSize_;
  Reserve(readBuffer_, bytes);
  // Blocks appended in the cache may not be on disk yet; only then may the read come up short.
  const bool allowShort =
      (Exclusive() || owner_.IsTransactionLocked()) && owner_.WrittenSinceOpen();
  const int32_t got = ReadAt(offset, readBuffer_.data(), int32_t(bytes), allowShort);
  ++stats_.diskReads;
  // A partial block at the end is dropped: 10,000 bytes of 4,096-byte blocks count as 2.
  const int32_t arrived = got > 0 ? int32_t(uint32_t(got) / blockSize_) : 0;
  stats_.blocksRead += uint64_t(arrived);

  // Taking cache slots below may trigger WriteDirtyBlocks, which passes over blocks inside this
  // window. Without it a dirty block could be written and become clean, and the loop would then
  // load the older bytes of `readBuffer_` over it.
  readWindowOffset_ = offset;
  readWindowLength_ = int64_t(arrived) * blockSize_;
  TBlock* target = nullptr;
  try {
    for (int32_t i = 0; i < arrived; ++i) {
      const int32_t number = b + i;
      uint8_t* image = readBuffer_.data() + size_t(i) * blockSize_;
      TBlock* block = FindCached(number);
      // A dirty block is newer than the file, and a pinned one is being used by its holder, so
      // neither is overwritten. Clean unpinned blocks are refreshed.
      if (block && (block->Dirty() || block->PinCount() > 0)) continue;
      if (!block) block = TakeCacheBlock(number);
      // Header and data pass the cipher separately, each at its own file offset.
      const int64_t at = blobfmt::BlockOffset(number, blockSize_);
      Decipher(image, blockfmt::kHeaderSize, at);
      Decipher(image + blockfmt::kHeaderSize, DataPerBlock(), at + int64_t(blockfmt::kHeaderSize));
      block->LoadImage(image, image + blockfmt::kHeaderSize);
      // Pinned at once, so the rest of a long read-ahead cannot evict it.
      if (number == b) {
        block->Pin();
        target = block;
      }
    }
  } catch (...) {
    readWindowOffset_ = readWindowLength_ = 0;
    // No caller will ever receive this block, so its pin has to be given back here.
    if (target) UnpinBlock(target);
    throw;
  }
  readWindowOffset_ = readWindowLength_ = 0;
  // Blocks read after b were pushed in front of it; this makes the requested block the most recent
  // again.
  if (target) lru_.Touch(target);
  return target;
}

TBlock* TBlobFile::NewBlock(TBlobCursorLink* cursor) {
  for (;;) {
    // Both numbers are read anew in each round, since a null from GetBlock means the header may
    // have been replaced. A block from the free list is preferred; otherwise asking for the next
    // number appends one.
    const int32_t freeHead = FreeHead();
    const int32_t next = NextBlockNumber();
    if (freeHead != 0 && (freeHead < 1 || freeHead >= next)) Fail(DORV_MEMOCORRUPT);
    const int32_t b = freeHead != 0 ? freeHead : next;
    TBlock* block = GetBlock(cursor, b, 1, false);
    if (!block) continue;  // the table changed: look at the refreshed header again
    if (freeHead != 0) {
      // A head that leads to a block of a stored value would hand that value's block out again.
      if (!IsFreeBlock(*block) || block->PinCount() > 1 || LinkedIntoAChain(cursor, *block)) {
        UnpinBlock(block);
        Fail(DORV_MEMOCORRUPT);
      }
      // The link is read before Clear runs on the block. With a free list 7, 4, 0, block 7 is
      // handed out and 4 becomes the head.
      SetFreeHead(block->NextBlock());
      SetHeaderDirty(true);
    }
    block->Clear(true);
    return block;
  }
}

// Tests only whether the next link could belong to a free list: 0 ends it, and a link past the end
// or to the block itself cannot. Whether a stored value still uses the block is for
// LinkedIntoAChain to tell.
bool TBlobFile::IsFreeBlock(const TBlock& block) const {
  const int32_t next = block.NextBlock();
  return next >= 0 && next <= BlocksInUse() && next != block.Number();
}

bool TBlobFile::LinkedIntoAChain(TBlobCursorLink* cursor, const TBlock& block) {
  const int32_t number = block.ValueNumber();
  if (number == 0) return false;  // freed here: it carries the free marks
  // The first block of a value of one block has no neighbours to tell: the records do.
  if (block.TotalLength() > 0 && block.PrevBlock() == 0 && owner_.StoredValueStartsAt(block.Number(), number))
    return true;
  // Other writers leave a freed block's bytes as they were, old value number included. Freeing
  // rewrites every next link of the chain, so a neighbour that still links to this block under
  // the same value number shows it is part of a stored value.
  auto linksBack = [&](int32_t b, bool viaNext) {
    // A neighbour number out of range proves nothing either way, so it counts as no link rather
    // than as damage.
    if (b < 1 || b > BlocksInUse() || b == block.Number()) return false;
    TBlockPin other(GetBlockRetrying(cursor, b, 1, false));
    return other->ValueNumber() == number &&
           (viaNext ? other->NextBlock() : other->PrevBlock()) == block.Number();
  };
  // Block 7 with value number 42 and previous block 5 is in use if block 5 also carries 42 and has
  // 7 as its next block. The following neighbour is tested the other way, by its previous link.
  return linksBack(block.PrevBlock(), true) || linksBack(block.NextBlock(), false);
}

// Makes NewBlock's checks ahead of time without taking any block, and stops once enough are found:
// for a list of 3 blocks, a request for 2 returns 2 and a request for 5 returns 3.
int64_t TBlobFile::CheckFreeList(TBlobCursorLink* cursor, int64_t blocks) {
  int64_t met = 0;
  int32_t b = FreeHead();
  if (b == 0 || blocks <= 0) return 0;
  TChainVisits visited(b);
  for (;;) {
    if (b < 1 || b > BlocksInUse()) Fail(DORV_MEMOCORRUPT);
    TBlockPin block(GetBlockRetrying(cursor, b, 1, false));
    if (!IsFreeBlock(*block.get()) || block->PinCount() > 1 || LinkedIntoAChain(cursor, *block.get()))
      Fail(DORV_MEMOCORRUPT);
    if (++met == blocks) return met;
    b = block->NextBlock();
    if (b == 0) return met;
    // A link back into the list would hand a block out twice.
    if (!visited.Visit(b)) Fail(DORV_MEMOCORRUPT);
  }
}

void TBlobFile::CheckRoomFor(TBlobCursorLink* cursor, int64_t blocks) {
  // A rewrite that fits into its old chain asks for 0 or fewer blocks and needs no check.
  if (blocks <= 0) return;
  const int64_t fromList = CheckFreeList(cursor, blocks);
  const int64_t lastBlock =
      std::min<int64_t>(blobfmt::kMaxBlocks,
                        (blobfmt::kMaxFileBytes - int64_t(blobfmt::kHeaderSize)) / blockSize_);
  // With 100 as the last possible block and 98 next, three can be appended. If the free list gives
  // 2, a request for 5 passes and one for 6 is refused. Nothing is reserved by this.
  const int64_t room = std::max<int64_t>(0, lastBlock - NextBlockNumber() + 1);
  if (blocks - fromList > room) Fail(DORV_TABLEFULL);
}

// Puts the block at the front of the free list. Value number 0 is the mark by which
// LinkedIntoAChain knows a freed block. The caller's pin stays and is still the caller's to
// release.
void TBlobFile::FreeBlock(TBlock* block) {
  block->SetNextBlock(FreeHead());
  block->SetValueNumber(0);
  block->SetTotalLength(0);
  block->SetUsedBytes(0);
  block->SetPrevBlock(0);
  SetFreeHead(block->Number());
  SetHeaderDirty(true);
}

void TBlobFile::FreeChain(TBlobCursorLink* cursor, int32_t& firstBlock, bool repair,
                          int32_t valueNumber) {
  if (firstBlock == 0) return;
  if (firstBlock < 0 || firstBlock > BlocksInUse()) Fail(DORV_MEMOCORRUPT);
  const uint32_t dataPerBlock = DataPerBlock();
  // The whole chain is checked before any block is freed, so a refused chain stays intact
  // instead of leaving a record that points into the free list.
  std::vector<int32_t> chain;
  {
    TChainVisits visited(firstBlock);
    int32_t b = firstBlock;
    // Only a read-ahead hint: the first block's total length gives the expected block count, which
    // then falls by one per block. The walk itself ends at a next link of 0, whatever the length
    // says.
    int32_t remaining = 1;
    TBlockPin current;
    for (;;) {
      current.Reset(GetBlockRetrying(cursor, b, std::max(remaining, 1), true));
      if (current->PinCount() > 1) Fail(DORV_MEMOCORRUPT);
      // A repair accepts blocks with a foreign value number; the pin, range and loop checks still
      // apply.
      if (current->ValueNumber() != valueNumber && !repair) Fail(DORV_MEMOCORRUPT);
      if (chain.empty()) remaining = blobfmt::BlocksFor(current->TotalLength(), dataPerBlock);
      chain.push_back(b);
      if (remaining > 0) --remaining;
      b = current->NextBlock();
      if (b == 0) break;
      // A link back into the chain would loop forever and knot the free list.
      if (b < 1 || b > BlocksInUse() || !visited.Visit(b)) Fail(DORV_MEMOCORRUPT);
    }
  }
  // The numbers come from the saved list because FreeBlock overwrites each next link. Chain 5, 8,
  // 9 with free head 3 becomes the free list 9, 8, 5, 3.
  for (size_t i = 0; i < chain.size(); ++i) {
    TBlockPin block(GetBlockRetrying(cursor, chain[i], int32_t(chain.size() - i), true));
    if (repair) block->SetValueNumber(valueNumber);
    FreeBlock(block.get());
  }
  // Cleared only when the whole chain is freed, so a refused chain keeps the caller's reference.
  firstBlock = 0;
}

void TBlobFile::UnpinBlock(TBlock* block) {
  block->Unpin();
  // DropCache sets pinned blocks aside as orphans. The last unpin returns such a block to the
  // pool, and the caller must not use the pointer afterwards.
  if (!block->orphan_ || block->PinCount() > 0) return;
  for (auto it = orphans_.begin(); it != orphans_.end(); ++it) {
    if (it->get() == block) {
      // Moved out before the erase, which would otherwise destroy the block instead of letting the
      // pool have it.
      std::unique_ptr<TBlock> done = std::move(*it);
      orphans_.erase(it);
      pool_.Release(std::move(done));
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Cache

TBlock* TBlockTable::Remove(int32_t b) {
  // The block must be in the table, because the probe does not stop at an empty slot.
  size_t i = Home(b);
  while (slots_[i]->Number() != b) i = (i + 1) & mask_;
  TBlock* found = slots_[i];
  // Entries after the gap move into it unless they would move before their home slot.
  for (size_t j = (i + 1) & mask_; slots_[j] != nullptr; j = (j + 1) & mask_) {
    const size_t home = Home(slots_[j]->Number());
    // With a gap at 2, an entry at 4 whose home is 3 stays, since slot 2 lies before its home; one
    // whose home is 1 moves. The mask keeps the distances right across the end of the table. A
    // plain hole would cut later entries off from their search.
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = nullptr;
  --count_;
  return found;
}

void TBlockTable::Grow() {
  std::vector<TBlock*> old = std::move(slots_);
  // Starting at 64 and doubling keeps the size a power of two, which the mask needs. A new mask
  // changes the home slots, so the entries are inserted anew.
  slots_.assign(std::max<size_t>(64, old.size() * 2), nullptr);
  mask_ = slots_.size() - 1;
  count_ = 0;
  for (TBlock* e : old)
    if (e != nullptr) Insert(e);
}

TBlock* TBlobFile::FindCached(int32_t b) const { return cache_.Find(b); }

// Tries the four most recent blocks before the table and marks a hit as recently used. FindCached
// leaves that order alone.
TBlock* TBlobFile::Lookup(int32_t b) {
  TBlock* blk = lru_.FindRecent(4, [b](const TBlock& e) { return e.Number() == b; });
  if (!blk) blk = FindCached(b);
  if (blk) lru_.Touch(blk);
  return blk;
}

// The table holds raw pointers but owns the blocks: ownership passes in here and comes back
// through RemoveCached or DropCache.
void TBlobFile::InsertCached(std::unique_ptr<TBlock> block) {
  cache_.Insert(block.release());
}

std::unique_ptr<TBlock> TBlobFile::RemoveCached(int32_t b) {
  return std::unique_ptr<TBlock>(cache_.Remove(b));
}

TBlock* TBlobFile::TakeCacheBlock(int32_t b) {
  // A block already cached comes back with its contents and pins untouched; only a newly taken one
  // is cleared.
  if (TBlock* existing = FindCached(b)) {
    lru_.Touch(existing);
    return existing;
  }
  std::unique_ptr<TBlock> block;
  if (cache_.Size() < capacity_) {
    block = pool_.Acquire();
  } else {
    // While a transaction holds the table, dirty blocks are not written to make room. If no victim
    // is found, the cache grows beyond its limit instead of failing; TrimCache brings it back.
    TBlock* victim = lru_.Victim(!owner_.IsTransactionLocked(), [&] { WriteDirtyBlocks(); });
    if (victim) {
      lru_.Remove(victim);
      block = RemoveCached(victim->Number());
    } else {
      capacity_ += blobfmt::kCacheGrowth;
      block = pool_.Acquire();
    }
  }
  block->Clear(false);
  block->pinCount_ = 0;
  // The table finds blocks by number, so the victim leaves under its old number and gets the new
  // one before it is inserted.
  block->number_ = b;
  TBlock* raw = block.get();
  InsertCached(std::move(block));
  lru_.PushFront(raw);
  return raw;
}

bool TBlobFile::InReadWindow(int32_t b) const {
  if (readWindowLength_ == 0) return false;
  const int64_t at = blobfmt::BlockOffset(b, blockSize_);
  return at >= readWindowOffset_ && at < readWindowOffset_ + readWindowLength_;
}

bool TBlobFile::WriteDirtyBlocks() {
  std::vector<TBlock*> dirty;
  cache_.ForEach([&](TBlock* blk) {
    // Pinned blocks may still be changing in their holder's hands and stay dirty for a later pass.
    if (blk->Dirty() && blk->PinCount() == 0 && !InReadWindow(blk->Number())) dirty.push_back(blk);
  });
  if (dirty.empty()) return false;
  // Sorting brings neighbours together: dirty blocks 3, 4, 5 and 9 take two writes, one for 3 to 5
  // and one for 9.
  std::sort(dirty.begin(), dirty.end(),
            [](const TBlock* a, const TBlock* b) { return a->Number() < b->Number(); });
  size_t start = 0;
  while (start < dirty.size()) {
    size_t end = start + 1;
    // One write per run of consecutive blocks, split only where a single transfer would grow
    // beyond what one call can carry.
    const size_t maxRun = std::max<size_t>(1, blobfmt::kMaxTransferBytes / blockSize_);
    while (end < dirty.size() && end - start < maxRun &&
           dirty[end]->Number() == dirty[end - 1]->Number() + 1) {
      ++end;
    }
    const size_t run = end - start;
    Reserve(writeBuffer_, run * blockSize_);
    for (size_t i = 0; i < run; ++i) {
      TBlock* blk = dirty[start + i];
      uint8_t* image = writeBuffer_.data() + i * blockSize_;
      blk->StoreImage(image, image + blockfmt::kHeaderSize);
      const int64_t at = blobfmt::BlockOffset(blk->Number(), blockSize_);
      Encipher(image, blockfmt::kHeaderSize, at);
      Encipher(image + blockfmt::kHeaderSize, DataPerBlock(), at + int64_t(blockfmt::kHeaderSize));
    }
    {
      TFileLockScope lock(*this);
      Seek(kSeekFromStart, blobfmt::BlockOffset(dirty[start]->Number(), blockSize_));
      WriteBlock(writeBuffer_.data(), int32_t(run * blockSize_));
    }
    // Marked clean run by run after each write, so if a later write raises, the blocks not yet
    // written are still dirty.
    for (size_t i = start; i < end; ++i) dirty[i]->SetDirty(false);
    ++stats_.diskWrites;
    stats_.blocksWritten += run;
    start = end;
  }
  // ReadBlocks consults this mark when deciding whether a short read is acceptable.
  owner_.SetWrittenSinceOpen();
  return true;
}

// Contents are discarded without being written. The table's pointers are stale once the loop has
// taken the blocks over, so Clear must follow.
void TBlobFile::DropCache() {
  lru_.Clear();
  cache_.ForEach([&](TBlock* raw) {
    std::unique_ptr<TBlock> blk(raw);
    blk->ForgetLruLinks();
    if (blk->PinCount() > 0) {
      // Its holder still unpins it (a load that starts again after a change, for one).
      blk->orphan_ = true;
      orphans_.push_back(std::move(blk));
    } else {
      pool_.Release(std::move(blk));
    }
  });
  cache_.Clear();
}

void TBlobFile::TrimCache() {
  const size_t limit = CacheLimit();
  bool wrote = false;
  while (cache_.Size() > limit) {
    // At most one write pass is made per trim; after it, only blocks that can go without writing
    // are evicted.
    TBlock* victim = lru_.Victim(!wrote && !owner_.IsTransactionLocked(), [&] {
      wrote = true;
      WriteDirtyBlocks();
    });
    if (!victim) break;
    lru_.Remove(victim);
    pool_.Release(RemoveCached(victim->Number()));
  }
  // Blocks that could not be evicted still count: with a limit of 100 and 103 blocks left, the
  // capacity is 103.
  capacity_ = std::max(cache_.Size(), limit);
}

void TBlobFile::Reserve(std::vector<uint8_t>& buffer, size_t bytes) {
  if (buffer.size() >= bytes) return;
  // Rounds up to a whole step, so slightly larger requests need no new allocation: with a step of
  // 1,000, 2,500 bytes become 3,000. The buffer never shrinks, so its size says nothing about how
  // much of it is in use.
  buffer.resize((bytes + blobfmt::kBufferStep - 1) / blobfmt::kBufferStep * blobfmt::kBufferStep);
}

}  // namespace dorv
