// The index file header, page allocation, the page cache and write-back, and the parameter chain.

#include "tests/engine/index/IndexTestSupport.h"

#include "engine/base/EngineError.h"
#include "engine/storage/ParameterChain.h"
#include "tests/engine/EngineTestUtil.h"

namespace dorv::testing {
namespace {

using IndexFileTest = IndexFileFixture;

// Drives an index file held in memory through its header, page and cache calls, then compares the
// outcome with the raw bytes that reached the file or with what a second open reads. Setters and
// new pages stay in memory until WriteHeader and WriteDirtyPages put them into the file, so tests
// call these before looking at bytes. Pages from NewPage and GetPage come pinned and are released
// by UnpinPage or a TPinnedPage. Small hosts derived from TTestHost stand in for the table and
// supply change checks, temporary storage or a cipher. The last tests store parameter items on a
// chain of raw pages and read them back in the order written.
TEST_F(IndexFileTest, NewFileHeaderBytes) {
  EXPECT_TRUE(file->WriteHeader(false));
  Bytes h = FileBytes(0, 5000);
  // More bytes were asked for than the header has, so an equal size shows that the new file ends
  // with its header.
  ASSERT_EQ(h.size(), size_t(index_header::kSize));
  Bytes expected(index_header::kSize, 0);
  expected[0] = 1;                      // change count after one write
  expected[index_header::kVersion] = 5;
  expected[index_header::kNextPage] = 1;  // next page 1
  const char deleted[] = "\x0bSys Deleted", text[] = "\x08Sys Text";
  // The names carry a leading length byte: 11 plus the 11 letters of "Sys Deleted" makes 12 bytes,
  // 8 plus "Sys Text" makes 9. The copies leave out the literal's closing NUL.
  std::memcpy(&expected[index_header::kDescriptors + 31 * index_desc::kSize], deleted, 12);
  std::memcpy(&expected[index_header::kDescriptors + 32 * index_desc::kSize], text, 9);
  expected[index_header::kHeaderDirty] = 1;  // written because it was marked changed
  EXPECT_EQ(h, expected);
  EXPECT_FALSE(file->HeaderDirty());
  EXPECT_FALSE(file->WriteHeader(false));
  // The forced write still raises the change count, from 1 to 2, although no field was changed.
  EXPECT_TRUE(file->WriteHeader(true));
  EXPECT_EQ(FileBytes(0, 4)[0], 2);
  EXPECT_EQ(FileBytes(index_header::kHeaderDirty, 1)[0], 0);  // forced without a mark
}

// Setters mark the header changed only when the value differs, and each value must land in the
// descriptor slot of its own index.
TEST_F(IndexFileTest, HeaderFieldsAndSetters) {
  file->WriteHeader(false);
  EXPECT_FALSE(file->HeaderDirty());
  file->SetRootPage(3, 0);  // unchanged value: stays clean
  EXPECT_FALSE(file->HeaderDirty());
  // Four different bytes, so a wrong byte order would show up in the little-endian read below.
  file->SetLiveCount(0x01020304);
  file->SetRootPage(3, 7);
  file->SetFreeListHead(3, 8);
  file->SetParameterPage(32, 9);
  file->SetNoReuse(true);
  EXPECT_TRUE(file->HeaderDirty());
  file->WriteHeader(false);
  Bytes h = FileBytes(0, index_header::kSize);
  EXPECT_EQ(le::I32(&h[index_header::kLiveRecords]), 0x01020304);
  EXPECT_EQ(le::I32(&h[index_header::kDescriptors + 3 * index_desc::kSize + index_desc::kRootPage]),
            7);
  EXPECT_EQ(
      le::I32(&h[index_header::kDescriptors + 3 * index_desc::kSize + index_desc::kFreeListHead]),
      8);
  EXPECT_EQ(
      le::I32(&h[index_header::kDescriptors + 32 * index_desc::kSize + index_desc::kParameterPage]),
      9);
  EXPECT_EQ(h[index_header::kNoReuse], 1);
}

// A header that cannot be used is refused on open with a code naming the reason, and the file is
// left closed. Version 4 is one below the current 5. A count of 33 would need descriptor slot 33,
// while the slots run from 0 to 32.
TEST_F(IndexFileTest, OpenChecksVersionAndIndexCount) {
  Reopen();
  EXPECT_EQ(file->IndexCount(), 0);
  EXPECT_EQ(file->NextPageNumber(), 1);
  for (auto [offset, value, code] :
       {std::tuple{index_header::kVersion, 4, DORV_OLDVERSION},
        std::tuple{index_header::kSecondaryCount, 33, DORV_HEADERCORRUPT}}) {
    // Each case starts from a fresh valid header, so the one patched byte is the sole reason for
    // the refusal.
    Recreate();
    file->WriteHeader(false);
    uint8_t b = uint8_t(value);
    {
      TFileLockScope lock(*file);
      file->Seek(kSeekFromStart, offset);
      file->WriteBlock(&b, 1);
    }
    file->Close();
    // A second object is needed because the first already holds a good header in memory. It finds
    // the in-memory file by name, so name and mode are set before Open.
    TIndexFile again(&host);
    again.SetFileName(file->FileName());
    again.SetInMemory(true);
    EXPECT_EQ(CodeOf([&] { again.Open(); }), code);
    EXPECT_FALSE(again.Opened());
  }
}

TEST_F(IndexFileTest, RefusedHeaderWithHugeCountClosesWithinTheHeader) {
  // A damaged file: 200 secondary indexes and a descriptor flagged temporary. The refused open
  // and the close after it must not shift descriptors past the 33 slots.
  file->WriteHeader(false);
  {
    TFileLockScope lock(*file);
    uint8_t count = 200, temporary = 1;
    file->Seek(kSeekFromStart, index_header::kSecondaryCount);
    file->WriteBlock(&count, 1);
    file->Seek(kSeekFromStart,
               index_header::kDescriptors + 5 * index_desc::kSize + index_desc::kTemporary);
    file->WriteBlock(&temporary, 1);
  }
  file->Close();
  TIndexFile again(&host);
  again.SetFileName(file->FileName());
  again.SetInMemory(true);
  EXPECT_EQ(CodeOf([&] { again.Open(); }), DORV_HEADERCORRUPT);
  again.Close();
  // The damaged count stays as it was read, so the descriptors could only have survived because
  // Close does not trust it as a loop bound.
  EXPECT_EQ(again.IndexCount(), 200);
  // The + 1 skips the length byte. Had Close removed the temporary slot 5 by shifting, slot 31
  // would no longer hold this name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.Descriptor(31)) + 1, 11), "Sys Deleted");
}

// The written header closes the gap a temporary index leaves. Of key lengths 5, 6 and 7 with the
// second one temporary, the file shows a count of 2, lengths 5 and 7 in slots 1 and 2, and an
// empty slot 3.
TEST_F(IndexFileTest, TemporaryIndexesStayOutOfTheWrittenHeader) {
  DefineIndex(1, 5, true, 0);
  DefineIndex(2, 6, true, 0);
  DefineIndex(3, 7, true, 0);
  file->Descriptor(2)[index_desc::kTemporary] = 1;
  file->WriteHeader(false);
  Bytes h = FileBytes(0, index_header::kSize);
  EXPECT_EQ(h[index_header::kSecondaryCount], 2);
  EXPECT_EQ(
      le::U16(&h[index_header::kDescriptors + 1 * index_desc::kSize + index_desc::kKeyLength]), 5);
  EXPECT_EQ(
      le::U16(&h[index_header::kDescriptors + 2 * index_desc::kSize + index_desc::kKeyLength]), 7);
  EXPECT_EQ(h[index_header::kDescriptors + 3 * index_desc::kSize], 0);
  EXPECT_EQ(file->IndexCount(), 3);  // in memory the temporary index lives on
}

// HeaderChanged does more than report: when another writer has been there it also loads the new
// header, so the live count 42 is visible without a reopen.
TEST_F(IndexFileTest, HeaderChangedTakesOverAnotherWritersHeader) {
  Reopen(false);
  TIndexFile other(&host);
  other.SetFileName(file->FileName());
  other.SetInMemory(true);
  other.Open();
  EXPECT_FALSE(other.HeaderChanged());
  file->SetLiveCount(42);
  file->WriteHeader(false);
  EXPECT_TRUE(other.HeaderChanged());
  EXPECT_EQ(other.LiveRecordCount(), 42);
  EXPECT_TRUE(other.HeaderDirty());  // the writer's flag comes along with the image
  other.Close();
}

// Page numbers are checked before reading. Page 0 is where the header lies, and page 5 was never
// handed out because the next page number is still 1.
TEST_F(IndexFileTest, PageZeroAndPagesBeyondTheEndAreCorrupt) {
  DefineIndex(1, 4, true, 0);
  EXPECT_EQ(CodeOf([&] { file->GetPage(1, 0, false); }), DORV_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { file->GetPage(1, 5, false); }), DORV_INDEXCORRUPT);
}

// A cache miss asks the table for changes; a change makes the read give no page, and the
// searches start again from the root over fresh caches.
struct ChangingHost : TTestHost {
  // Reports as many changes as the counter holds: set to 1, the first call returns true and the
  // following ones false. The counter goes on below zero, so a test sets it anew before each use.
  bool LookForChanges() override { return changes-- > 0; }
  bool ShortReadAllowed() const override { return shortReads; }
  int changes = 0;
  bool shortReads = true;
};

TEST(IndexFileChanges, MissesLookForChangesAndUnwrittenPagesNeedLeave) {
  ChangingHost host;
  auto owned = NewMemoryIndexFile(&host);
  TIndexFile& file = *owned;
  uint8_t d[index_desc::kSize]{};
  le::PutU16(d + index_desc::kKeyLength, 10);
  d[index_desc::kUnique] = 1;
  file.SetDescriptor(1, d);
  file.SetIndexCount(1);
  TActiveIndex active(file);
  active.Select(ByteOrder(1, 10));
  for (uint32_t n = 1; n <= 600; ++n) active.InsertKey(NumberKey(n, 10).data(), int32_t(n));
  // Written first, then dropped: the following reads must miss the cache, since only a miss asks
  // the host for changes, and still find the keys in the file.
  file.WriteDirtyPages(false);
  file.DropPages(false);
  host.changes = 1;
  EXPECT_EQ(file.GetPage(1, file.RootPage(1), false), nullptr);
  host.changes = 1;
  // The one reported change makes the first page read of the search come back null. FindKey must
  // start again from the root by itself and still find key 300.
  EXPECT_TRUE(active.FindKey(NumberKey(300, 10).data()));
  EXPECT_EQ(active.CurrentValue(), 300);
  // A page beyond the written end of the file is a read error unless the table allows it.
  TPage* fresh = file.NewPage(1);
  // The number is kept apart because the page object is not to be used once it is unpinned and
  // dropped.
  const int32_t p = fresh->pageNumber;
  file.UnpinPage(fresh);
  // Drops the new page without writing it. Its number is handed out but the file has no bytes for
  // it, which gives a read error and not the corrupt-index code of a number never handed out.
  file.DropPages(false);
  host.shortReads = false;
  EXPECT_EQ(CodeOf([&] { file.GetPage(1, p, false); }), DORV_READERR);
  host.shortReads = true;
  TPinnedPage empty(file, file.GetPage(1, p, false));
  EXPECT_EQ(empty->entryCount, 0);
}

TEST_F(IndexFileTest, RedefinedIndexReusesFreedPagesWithTheNewKeyLayout) {
  DefineIndex(1, 4, true, 0);
  std::vector<TPage*> pages;
  for (int k = 0; k < 5; ++k) pages.push_back(file->NewPage(1));
  // Freed from last to first, so page 1 is freed last and heads the list.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) file->FreePage(1, *it);
  for (TPage* p : pages) file->UnpinPage(p);
  // The index is emptied and redefined with longer keys; its freed page comes back for it.
  DefineIndex(1, 12, false, 3);
  // The head is set by hand so that NewPage takes page 1 from the list, whatever the new
  // definition left there. Page 1 last held the layout with key length 4, unique and uncompressed,
  // and must take on the new one.
  file->SetFreeListHead(1, 1);
  TPinnedPage b(*file, file->NewPage(1));
  EXPECT_EQ(b->pageNumber, 1);
  EXPECT_EQ(b->keyLength, 12);
  EXPECT_FALSE(b->unique);
  EXPECT_EQ(b->compression, 3);
}

// The free list works last in, first out. Pages 1 and 2 are freed in that order, so 2 heads the
// list and links to 1. After the reopen NewPage gives 2, then 1, and only with the list empty a
// new page 3.
TEST_F(IndexFileTest, FreedPagesComeBackFromTheFreeList) {
  DefineIndex(1, 4, true, 0);
  TPage* a = file->NewPage(1);
  TPage* b = file->NewPage(1);
  EXPECT_EQ(a->pageNumber, 1);
  EXPECT_EQ(b->pageNumber, 2);
  EXPECT_EQ(file->PagesInUse(), 2);
  file->FreePage(1, a);
  file->FreePage(1, b);
  EXPECT_EQ(file->FreeListHead(1), 2);
  // Freeing a page does not release its pin, so both pages are unpinned separately.
  file->UnpinPage(a);
  file->UnpinPage(b);
  file->WriteDirtyPages(false);
  // A free page is written with count 0 and its next-free link.
  Bytes p2 = PageBytes(2);
  EXPECT_EQ(le::U16(&p2[kPageCountOffset]), 0);
  EXPECT_EQ(le::I32(&p2[kPageNextOffset]), 1);
  Reopen();
  TPinnedPage c(*file, file->NewPage(1));
  TPinnedPage d(*file, file->NewPage(1));
  TPinnedPage e(*file, file->NewPage(1));
  EXPECT_EQ(c->pageNumber, 2);
  EXPECT_EQ(d->pageNumber, 1);
  EXPECT_EQ(e->pageNumber, 3);
  EXPECT_EQ(file->FreeListHead(1), 0);
}

TEST_F(IndexFileTest, CacheEvictsCleanPagesAndWritesDirtyOnesInRuns) {
  DefineIndex(1, 4, true, 0);
  host.bufferBytes = 8192 * 2;  // two pages per index
  // Eight dirty pages: the cache grows since nothing can be evicted before a write-back.
  std::vector<TPage*> pages;
  // All eight pages stay pinned and dirty while they are made, so the cache has to grow past its
  // budget of two.
  for (int n = 0; n < 8; ++n) {
    TPage* p = file->NewPage(1);
    p->pageType = kPageLeaf;
    p->PutEntry(0, NumberKey(uint32_t(n), 4).data(), 1, n + 100);
    pages.push_back(p);
  }
  EXPECT_GE(file->CacheCapacity(1), 8u);
  for (TPage* p : pages) file->UnpinPage(p);
  host.writes = 0;
  EXPECT_TRUE(file->WriteDirtyPages(false));
  // Pages 1 to 8 lie side by side in the file and go out in one write call, while the page
  // statistic still counts eight.
  EXPECT_EQ(host.writes, 1);
  EXPECT_EQ(file->Stats().pageWrites, 8);
  EXPECT_FALSE(file->WriteDirtyPages(false));
  file->TrimCache();
  EXPECT_EQ(file->CachedPages(1), 2u);
  EXPECT_EQ(file->CacheCapacity(1), 2u);
  // Pages read back from the file carry what was written.
  for (int n = 0; n < 8; ++n) {
    // Page numbers start at 1, so the page filled in round n is n + 1. With room for two pages
    // most of these reads come from the file, and the cache stays within its budget.
    TPinnedPage p(*file, file->GetPage(1, n + 1, false));
    ASSERT_EQ(p->entryCount, 1);
    EXPECT_EQ(p->EntryValue(1), n + 100);
  }
  EXPECT_LE(file->CachedPages(1), 2u);
}

TEST_F(IndexFileTest, TruncateToHeaderEmptiesEveryIndex) {
  DefineIndex(1, 4, true, 0);
  // The unnamed pin ends with this statement, so no page is still pinned when the file is
  // truncated.
  TPinnedPage(*file, file->NewPage(1));
  file->SetRootPage(1, 1);
  // Slots 2 and 32 are set as well, to show that truncation clears descriptors beyond the one
  // defined index.
  file->SetFreeListHead(2, 1);
  file->SetParameterPage(32, 1);
  file->SetLiveCount(10);
  file->WriteDirtyPages(false);
  file->WriteHeader(false);
  file->TruncateToHeader();
  EXPECT_EQ(file->GetFileSize(), index_header::kSize);
  EXPECT_EQ(file->NextPageNumber(), 1);
  EXPECT_EQ(file->LiveRecordCount(), 0);
  EXPECT_EQ(file->RootPage(1), 0);
  EXPECT_EQ(file->FreeListHead(2), 0);
  EXPECT_EQ(file->ParameterPage(32), 0);
  // Truncation resets the header fields in memory and leaves them marked, so a WriteHeader has to
  // follow for the file to hold them.
  EXPECT_TRUE(file->HeaderDirty());
  EXPECT_EQ(file->CachedPages(1), 0u);
}

TEST_F(IndexFileTest, RemoveIndexShiftsLaterDescriptors) {
  DefineIndex(1, 5, true, 0);
  DefineIndex(2, 6, true, 0);
  DefineIndex(3, 7, true, 0);
  file->RemoveIndex(2, true);
  EXPECT_EQ(file->IndexCount(), 2);
  // The third index, with key length 7, has moved to number 2. Numbers above a removed index are
  // no longer valid after the call.
  EXPECT_EQ(file->KeyLength(2), 7);
  EXPECT_EQ(file->Descriptor(3)[0], 0);
  file->RemoveIndex(0, true);
  EXPECT_TRUE(file->NoReuse());
}

// Temporary indexes keep their pages in a file of their own, numbered from 1.
struct TemporaryHost : TTestHost {
  // Created on first request and kept, so repeated calls return the same file. The host stays the
  // owner; callers get a plain pointer that is valid until ReleaseTemporaryStorage.
  TFileHandler* TemporaryStorage() override {
    if (!temp) {
      temp = std::make_unique<TFileHandler>();
      temp->SetFileName(UniqueIndexName() + ".tmp");
      temp->SetInMemory(true);
      temp->CreateFile();
    }
    return temp.get();
  }
  void ReleaseTemporaryStorage() override {
    // Nothing to release when no temporary page was ever stored.
    if (!temp) return;
    temp->Close();
    temp->DeleteFile();
    temp.reset();
  }
  std::unique_ptr<TFileHandler> temp;
};

TEST(IndexFileTemporary, PagesGoToTheTemporaryFile) {
  // Declared before the file, which keeps a pointer to it, so the host is destroyed last.
  TemporaryHost host;
  TIndexFile file(&host);
  file.SetFileName(UniqueIndexName());
  file.SetInMemory(true);
  file.CreateFile();
  uint8_t d[index_desc::kSize]{};
  le::PutU16(d + index_desc::kKeyLength, 10);
  d[index_desc::kUnique] = 1;
  d[index_desc::kTemporary] = 1;
  file.SetDescriptor(1, d);
  file.SetIndexCount(1);
  TActiveIndex active(file);
  active.Select(ByteOrder(1, 10));
  for (uint32_t n = 1; n <= 1000; ++n) active.InsertKey(NumberKey(n, 10).data(), int32_t(n));
  EXPECT_EQ(file.NextPageNumber(), 1);  // the table's own file gained no pages
  // Without the flag, dirty pages of temporary indexes are passed over and nothing is written;
  // with it they go to the temporary file.
  EXPECT_FALSE(file.WriteDirtyPages(false));
  EXPECT_TRUE(file.WriteDirtyPages(true));
  EXPECT_GE(host.temp->GetFileSize(), 5 * kIndexPageSize);
  file.TrimCache();
  EXPECT_EQ(CheckTree(file, 1, ByteOrder(1, 10)).size(), 1000u);
  // Closing also removes the temporary index from the header in memory and releases the host's
  // file, which leaves temp null.
  file.Close();
  EXPECT_EQ(file.IndexCount(), 0);  // dropped with the open table
  EXPECT_EQ(host.temp, nullptr);
  file.DeleteFile();
}

// Encrypted tables: header and pages pass through the table's cipher on the way to the file.
struct CipherHost : TTestHost {
  bool IsEncrypted() const override { return true; }
  // XOR with the same mask undoes itself, so both directions share one function. The area and the
  // last argument are ignored.
  void Encipher(TCipherArea, uint8_t* bytes, size_t n, uint64_t) override { Xor(bytes, int(n)); }
  void Decipher(TCipherArea, uint8_t* bytes, size_t n, uint64_t) override { Xor(bytes, int(n)); }
  static void Xor(uint8_t* bytes, int n) {
    // The mask depends on the place within the buffer, not in the file: byte 0 is XORed with 0x5A,
    // byte 1 with 0x5B, wrapping at 256. Bytes must therefore be deciphered from the same starting
    // point as they were enciphered; a version byte 5 at place 0 would become 0x5F and turn back
    // into 5.
    for (int k = 0; k < n; ++k) bytes[k] ^= uint8_t(0x5A + k);
  }
};

TEST(IndexFileCipher, HeaderAndPagesAreEnciphered) {
  CipherHost host;
  std::string name;
  {
    auto owned = NewMemoryIndexFile(&host);
    TIndexFile& file = *owned;
    name = file.FileName();
    uint8_t d[index_desc::kSize]{};
    le::PutU16(d + index_desc::kKeyLength, 10);
    d[index_desc::kUnique] = 1;
    file.SetDescriptor(1, d);
    file.SetIndexCount(1);
    TActiveIndex active(file);
    active.Select(ByteOrder(1, 10));
    for (uint32_t n = 1; n <= 10; ++n) active.InsertKey(NumberKey(n, 10).data(), int32_t(n));
    file.WriteDirtyPages(false);
    file.WriteHeader(false);
    file.Close();
  }
  TIndexFile again(&host);
  again.SetFileName(name);
  again.SetInMemory(true);
  again.Open();
  uint8_t raw[kIndexPageSize];
  // Reads the stored bytes without deciphering, so they must differ from the plain values, while
  // KeyLength and CheckTree below go through the cipher and see the originals.
  ReadFileBytes(again, 0, raw, kIndexPageSize);
  EXPECT_NE(raw[index_header::kVersion], 5);
  ReadFileBytes(again, kIndexPageSize, raw, kIndexPageSize);
  EXPECT_NE(raw[kPageTypeOffset], kPageRootLeaf);
  EXPECT_EQ(again.KeyLength(1), 10);
  EXPECT_EQ(CheckTree(again, 1, ByteOrder(1, 10)).size(), 10u);
  again.Close();
  again.DeleteFile();
}

// Parameter chain -----------------------------------------------------------------------------

TEST_F(IndexFileTest, ParameterChainPlacesItemsWholeOnPages) {
  // The 700 words take 4790 bytes and their lengths 2800. With the two other counts that makes
  // 7598 bytes, which fill the first two pages; the 4000-byte item gets the third.
  std::vector<std::string> words;
  for (int n = 0; n < 700; ++n) words.push_back("word" + std::to_string(n));
  {
    TParameterWriter w(*file, kTextIndex);
    w.WriteInt32(int32_t(words.size()));
    for (const auto& word : words) {
      w.WriteInt32(int32_t(word.size()));
      w.WriteBytes(word.data(), int(word.size()));
    }
    std::vector<uint8_t> big(4000, 0xAB);
    w.WriteInt32(4000);
    w.WriteBytes(big.data(), 4000);  // cannot share a page with what came before
    // Ends the chain before the file is reopened; the reader below then works from what was
    // stored.
    w.Finish();
  }
  ASSERT_NE(file->ParameterPage(kTextIndex), 0);
  Reopen();
  // Every page of the chain is a raw page; the big item starts a page of its own.
  int pages = 0;
  // Follows the next-page links in the raw images, independently of TParameterReader. A link of 0
  // marks the last page, whose payload must begin with the big item.
  for (int32_t p = file->ParameterPage(kTextIndex); p;) {
    Bytes image = PageBytes(p);
    EXPECT_EQ(image[0], kPageRaw);
    ++pages;
    p = le::I32(&image[kPageNextOffset]);
    if (!p) {
      EXPECT_EQ(image[kPageHeaderSize], 0xAB);
    }
  }
  EXPECT_EQ(pages, 3);
  // Items carry no type or length of their own, so the reads must repeat the writes in order and
  // size.
  TParameterReader r(*file, kTextIndex);
  ASSERT_TRUE(r.Exists());
  ASSERT_EQ(r.ReadInt32(), int32_t(words.size()));
  for (const auto& word : words) {
    int32_t n = r.ReadInt32();
    ASSERT_EQ(n, int32_t(word.size()));
    std::string back(size_t(n), ' ');
    r.ReadBytes(back.data(), n);
    ASSERT_EQ(back, word);
  }
  EXPECT_EQ(r.ReadInt32(), 4000);
  std::vector<uint8_t> big(4000);
  r.ReadBytes(big.data(), 4000);
  EXPECT_EQ(big[3999], 0xAB);
  // A result of 0 means no error was raised. Reading past the last item is not detected while the
  // page has room, so a reader has to rely on the counts it stored.
  EXPECT_EQ(CodeOf([&] { r.ReadInt32(); }), 0);  // zeros at the end of the last page
}

TEST_F(IndexFileTest, ParameterChainIsRewrittenInPlaceAndShrinks) {
  std::vector<std::vector<uint8_t>> areas(3, std::vector<uint8_t>(kParameterAreaLimit, 7));
  WriteParameterAreas(*file, kTextIndex, areas);
  // This count includes freed pages, so an equal value after the second write proves that the file
  // did not grow, not that pages are still occupied.
  const int32_t used = file->PagesInUse();
  areas.resize(1);
  areas[0].assign(kParameterAreaLimit, 9);
  WriteParameterAreas(*file, kTextIndex, areas);
  EXPECT_EQ(file->PagesInUse(), used);  // no new pages
  EXPECT_NE(file->FreeListHead(kTextIndex), 0);  // the two spare pages were freed
  TParameterReader r(*file, kTextIndex);
  const uint8_t* area = r.NextArea();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area[0], 9);
  // The area must be readable at least one byte past the page payload, and that byte is zero.
  EXPECT_EQ(area[kPagePayloadSize], 0);
  // Null ends the reading: the first page no longer links to the two pages that were freed.
  EXPECT_EQ(r.NextArea(), nullptr);
}

TEST_F(IndexFileTest, DamagedParameterChainIsCorrupt) {
  TPinnedPage leaf(*file, file->NewPage(kTextIndex));
  leaf->pageType = kPageLeaf;
  // The page is changed in memory and never written. The reader sees each change because it gets
  // its pages through the same cache.
  file->SetParameterPage(kTextIndex, leaf->pageNumber);
  // The page type is checked as soon as the reader is constructed, before any item is read.
  EXPECT_EQ(CodeOf([&] { TParameterReader r(*file, kTextIndex); }), DORV_INDEXCORRUPT);
  // An item that does not fit and has no next page.
  leaf->pageType = kPageRaw;
  TParameterReader r(*file, kTextIndex);
  std::vector<uint8_t> buf(4083);
  // Uses up four bytes of the only page, so 4083 more no longer fit behind them and the reader
  // looks for a next page that does not exist.
  r.ReadInt32();
  EXPECT_EQ(CodeOf([&] { r.ReadBytes(buf.data(), 4083); }), DORV_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { r.ReadBytes(buf.data(), 4084); }), DORV_INDEXCORRUPT);
}

}  // namespace
}  // namespace dorv::testing
