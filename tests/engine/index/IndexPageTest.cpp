// Page images of each entry layout, capacities, and the searches of one page.

#include "tests/engine/index/IndexTestSupport.h"

#include <algorithm>
#include <random>

#include "engine/base/EngineError.h"
#include "engine/base/KeyEncoding.h"

namespace dorv::testing {
namespace {

// Checks single index pages without a file: a page is configured from a PageLayout, filled through
// PutEntry, and its encoded bytes, sizes or search answers are compared with values worked out by
// hand. Compressed images are also decoded into a fresh page, which must give back the same keys,
// slots and used bytes. Entries are numbered from 1, while PutEntry takes the number of the entry
// to insert behind, 0 meaning the front. A randomised test holds the running byte count of two
// pages against a separate calculation.
struct PageLayout {
  int keyLength;
  bool unique;
  uint8_t compression;
  bool noCounts = false;
};

// The layout has to be in place before the first PutEntry, because key length and compression
// decide how many bytes an entry takes.
std::unique_ptr<TPage> MakePage(const PageLayout& s, uint8_t type, int index = 1) {
  auto page = std::make_unique<TPage>();
  page->Configure(nullptr, index,
                  {.KeyLength = s.keyLength,
                   .Unique = s.unique,
                   .NoRecordCounts = s.noCounts,
                   .Compression = s.compression});
  page->pageType = type;
  return page;
}

Bytes Encode(const TPage& page) {
  // The buffer starts as zeros, so bytes that Encode leaves alone compare as zero in ExpectImage.
  Bytes image(kIndexPageSize);
  page.Encode(image.data());
  return image;
}

// The page header and entry bytes that an image must start with; the rest must be zero.
void ExpectImage(const Bytes& image, const Bytes& expected) {
  // The size is asserted first because the next line builds an iterator expected.size() bytes into
  // the image. A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(image.size(), size_t(kIndexPageSize));
  EXPECT_EQ(Bytes(image.begin(), image.begin() + long(expected.size())), expected);
  for (size_t n = expected.size(); n < image.size(); ++n) ASSERT_EQ(image[n], 0) << "byte " << n;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(IndexPage, CapacitiesFollowKeyLength) {
  // An entry takes K + 4 bytes in a leaf and K + 8 in an interior page with counts, and the
  // capacity is the whole entries that fit. For K = 5, 314 interior entries of 13 bytes take 4082
  // bytes and fit; for K = 10, 227 entries of 18 bytes would take 4086 and do not. Without counts
  // an interior entry shrinks to the leaf's size, hence 291 twice.
  struct Case { int k; bool counts; int interior; int leaf; } cases[] = {
      {10, true, 226, 291}, {10, false, 291, 291}, {5, true, 314, 453}, {522, true, 7, 7}, {68, false, 56, 56},
  };
  for (const auto& c : cases) {
    auto interior = MakePage({c.k, true, kCompressNone, !c.counts}, kPageInterior);
    auto leaf = MakePage({c.k, true, kCompressNone}, kPageLeaf);
    EXPECT_EQ(interior->Capacity(), c.interior) << c.k;
    EXPECT_EQ(leaf->Capacity(), c.leaf) << c.k;
  }
}

TEST(IndexPage, UncompressedLeafImage) {
  auto page = MakePage({4, true, kCompressNone}, kPageRootLeaf);
  page->PutEntry(0, Hex({1, 0, 0, 9}).data(), 1, 3);
  // Inserting behind entry 0 again puts this key in front of the first one, so the image lists 2
  // before 9 although 9 was added first.
  page->PutEntry(0, Hex({1, 0, 0, 2}).data(), 1, 0x0102);
  page->prevPage = 0;
  page->nextPage = 0;
  // The 13 header bytes are the page type, the entry count, a zero, the previous and next page as
  // four bytes each, and two bytes of used size, which stay 0 without compression. The count of 1
  // given to PutEntry appears nowhere in a leaf.
  ExpectImage(Encode(*page), Hex({3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // header
                                  1, 0, 0, 2, 0x02, 0x01, 0, 0,            // key, slot 258
                                  1, 0, 0, 9, 3, 0, 0, 0}));
}

TEST(IndexPage, InteriorImageWithAndWithoutCounts) {
  for (bool counts : {true, false}) {
    auto page = MakePage({2, true, kCompressNone, !counts}, kPageRootInterior);
    // PutEntry takes the record count before the child page, but the image stores them the other
    // way round: key, child 3, then count 10.
    page->PutEntry(0, Hex({1, 5}).data(), 10, 3);
    page->PutEntry(1, Hex({1, 9}).data(), 7, 4);
    page->prevPage = 0x11;
    page->nextPage = 0x22;
    Bytes header = Hex({0, 2, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0, 0});
    Bytes expected = counts ? Cat({header, Hex({1, 5, 3, 0, 0, 0, 10, 0, 0, 0, 1, 9, 4, 0, 0, 0, 7, 0, 0, 0})})
                            : Cat({header, Hex({1, 5, 3, 0, 0, 0, 1, 9, 4, 0, 0, 0})});
    ExpectImage(Encode(*page), expected);
    // The total is 10 + 7 = 17 with counts. A page without them drops the numbers given to
    // PutEntry and answers 0.
    EXPECT_EQ(page->TotalCount(), counts ? 17 : 0);
  }
}

struct CompressionCase {
  const char* name;
  PageLayout layout;
  std::vector<Bytes> keys;
  Bytes entries;  // expected entry bytes
  int used;
};

TEST(IndexPage, CompressedLeafImages) {
  const Bytes a = Hex({1, 'A', 'B', 'C', 0, 0}), b = Hex({1, 'A', 'B', 'D', 0, 0}), c = Hex({1, 'A', 'C', 0, 0, 0});
  // Non-unique keys end in the record identity, which is never dropped.
  const Bytes x = Hex({1, 'A', 0, 0, 0, 0x80, 0, 0, 5}), y = Hex({1, 'A', 0, 0, 0, 0x80, 0, 0, 6}),
              z = Hex({1, 'B', 0, 0, 0, 0x80, 0, 0, 7});
  // With both kinds of compression an entry is L, T, the key bytes left between the two runs, then
  // the slot. In "both", key b shares 1 A B with key a and ends in two zeros, so it is stored as
  // 3, 2, 'D' and four slot bytes, 7 in all; the three entries take 10 + 7 + 7 = 24. With one
  // kind, only that kind's run byte is written.
  const std::vector<CompressionCase> cases = {
      {"leading", {6, true, kCompressLeading}, {a, b, c},
       Hex({0, 1, 'A', 'B', 'C', 0, 0, 1, 0, 0, 0, /**/ 3, 'D', 0, 0, 2, 0, 0, 0, /**/ 2, 'C', 0, 0, 0, 3, 0, 0, 0}), 28},
      {"trailing", {6, true, kCompressTrailing}, {a, b, c},
       Hex({2, 1, 'A', 'B', 'C', 1, 0, 0, 0, /**/ 2, 1, 'A', 'B', 'D', 2, 0, 0, 0, /**/ 3, 1, 'A', 'C', 3, 0, 0, 0}), 26},
      {"both", {6, true, kCompressBoth}, {a, b, c},
       Hex({0, 2, 1, 'A', 'B', 'C', 1, 0, 0, 0, /**/ 3, 2, 'D', 2, 0, 0, 0, /**/ 2, 3, 'C', 3, 0, 0, 0}), 24},
      {"trailing non-unique", {9, false, kCompressTrailing}, {x},
       Hex({3, 1, 'A', 0x80, 0, 0, 5, 1, 0, 0, 0}), 11},
      {"both non-unique", {9, false, kCompressBoth}, {x, y, z},
       Hex({0, 3, 1, 'A', 0x80, 0, 0, 5, 1, 0, 0, 0,  // L 0, T 3, suffix kept
            8, 0, 6, 2, 0, 0, 0,                        // K - L < 5: plain tail
            1, 3, 'B', 0x80, 0, 0, 7, 3, 0, 0, 0}),
       30},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto page = MakePage(tc.layout, kPageRootLeaf);
    for (size_t n = 0; n < tc.keys.size(); ++n) page->PutEntry(int(n), tc.keys[n].data(), 1, int32_t(n + 1));
    EXPECT_EQ(page->usedBytes, tc.used);
    // One byte is enough for the used size here, since the largest case takes 30 bytes; the high
    // byte stays 0.
    Bytes header = Hex({3, uint8_t(tc.keys.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(tc.used), 0});
    Bytes image = Encode(*page);
    ExpectImage(image, Cat({header, tc.entries}));
    // Decoding restores the full keys.
    auto back = MakePage(tc.layout, kPageLeaf);
    back->Decode(image.data(), false);
    ASSERT_EQ(back->entryCount, tc.keys.size());
    for (size_t n = 0; n < tc.keys.size(); ++n) {
      // EntryKey must give the whole key in one piece, with the shared prefix and the dropped
      // zeros put back, so keyLength bytes can be read from the pointer.
      EXPECT_EQ(Bytes(back->EntryKey(int(n + 1)), back->EntryKey(int(n + 1)) + tc.layout.keyLength), tc.keys[n]);
      EXPECT_EQ(back->EntryValue(int(n + 1)), int32_t(n + 1));
    }
    EXPECT_EQ(back->usedBytes, tc.used);
  }
}

TEST(IndexPage, DecodedLeafKeepsTheRunsItWasWrittenWith) {
  // A leaf written with shorter runs than the keys allow (the second entry shares three leading
  // bytes but stores L 0; the third stores T 0 before two zeros) reads back as the same keys,
  // takes the bytes it took, and writes the same image again; a change after that still gives an
  // image that reads back right.
  const PageLayout layout{6, true, kCompressBoth};
  const Bytes a = Hex({1, 'A', 'B', 'C', 0, 0}), b = Hex({1, 'A', 'B', 'D', 0, 0}), c = Hex({1, 'A', 'C', 0, 0, 0});
  // Each entry takes 10 bytes here, 30 together, where the shortest form of the same three keys
  // takes 24.
  const Bytes entries = Hex({0, 2, 1, 'A', 'B', 'C', 1, 0, 0, 0, /**/ 0, 2, 1, 'A', 'B', 'D', 2, 0, 0, 0,
                             /**/ 2, 0, 'C', 0, 0, 0, 3, 0, 0, 0});
  Bytes image(kIndexPageSize, 0);
  const Bytes header = Hex({3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(entries.size()), 0});
  std::copy(header.begin(), header.end(), image.begin());
  std::copy(entries.begin(), entries.end(), image.begin() + long(header.size()));
  auto page = MakePage(layout, kPageLeaf);
  page->Decode(image.data(), false);
  ASSERT_EQ(page->entryCount, 3);
  const Bytes keys[] = {a, b, c};
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Bytes(page->EntryKey(n), page->EntryKey(n) + 6), keys[n - 1]) << n;
  // The expected 30 is the size as written, not the 24 that fresh inserts of these keys would
  // give.
  EXPECT_EQ(page->usedBytes, entries.size());
  EXPECT_EQ(Encode(*page), image);
  const Bytes d = Hex({1, 'A', 'B', 'E', 0, 0});
  // The new key goes between b and c, so c now has a different key before it and its shared prefix
  // must be counted against d.
  page->PutEntry(2, d.data(), 1, 4);
  const Bytes changed = Encode(*page);
  auto back = MakePage(layout, kPageLeaf);
  back->Decode(changed.data(), false);
  const Bytes after[] = {a, b, d, c};
  ASSERT_EQ(back->entryCount, 4);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(Bytes(back->EntryKey(n), back->EntryKey(n) + 6), after[n - 1]) << n;
  // The size kept up to date during the insert has to match what a reader of the new image arrives
  // at.
  EXPECT_EQ(back->usedBytes, page->usedBytes);
}

TEST(IndexPage, LeadingCompressionOfSharedPrefix) {
  const int k = 70;
  auto page = MakePage({k, true, kCompressLeading}, kPageRootLeaf);
  for (int n = 0; n < 5; ++n) {
    Bytes key(k, 'p');
    // The letters 'a' to 'e' all differ from each other, so two neighbouring keys share exactly
    // the 60 bytes before this one.
    key[60] = uint8_t('a' + n);
    page->PutEntry(n, key.data(), 1, n + 1);
  }
  // The first entry costs one run byte, 70 key bytes and a 4-byte slot, 75 in all. Each of the
  // other four stores the 10 bytes from position 60 on, 15 with overhead, so the page uses 75 + 60
  // = 135.
  EXPECT_EQ(page->usedBytes, (k + 5) + 4 * (k - 60 + 5));
}

TEST(IndexPage, CompressedLeafOverflowsByBytes) {
  auto page = MakePage({68, false, kCompressBoth}, kPageRootLeaf, 32);
  int n = 0;
  // PutEntry accepts the entry that takes the page over its limit, and IsOverfull reports it
  // afterwards. This is why the loop ends with usedBytes above the payload size and n includes
  // that last entry.
  while (!page->IsOverfull()) {
    Bytes key(68, 0);
    key[0] = 1;
    // The two letters count up in base 26, which keeps the keys ascending. While byte 4 stays the
    // same, an entry shares 5 bytes and drops 58 zeros, leaving one letter, the 4-byte record
    // suffix, two run bytes and the slot: 11 bytes instead of 72.
    key[4] = uint8_t('A' + n / 26);
    key[5] = uint8_t('A' + n % 26);
    EncodeInt32Key(n, key.data() + 64);
    page->PutEntry(n, key.data(), 1, n);
    ++n;
  }
  EXPECT_GT(page->usedBytes, kPagePayloadSize);
  EXPECT_GT(n, page->Capacity());  // far more than an uncompressed leaf holds
}

TEST(IndexPage, UsedBytesFollowEachChangeAsARecomputeWould) {
  // Inserts, deletes, key rewrites and moves between two compressed leaves keep usedBytes (and
  // the image) equal to a full recompute of the page, for both kinds of compression.
  std::mt19937 rng(17);
  for (const PageLayout layout : {PageLayout{68, false, kCompressBoth}, PageLayout{12, true, kCompressLeading},
                                  PageLayout{12, true, kCompressTrailing},
                                  PageLayout{40, false, kCompressBoth}}) {
    auto a = MakePage(layout, kPageLeaf, 32);
    auto b = MakePage(layout, kPageLeaf, 32);
    const auto randomKey = [&] {
      Bytes key(size_t(layout.keyLength), 0);
      key[0] = 1;
      // At most keyLength - 1 bytes are filled, so the last byte of a key is zero and there is
      // something for trailing compression to look at.
      const size_t used = 1 + rng() % size_t(layout.keyLength - 1);
      // The string holds a zero among its letters, which gives zeros inside a key that must not be
      // taken for the trailing run, and 'A' twice, which makes shared prefixes more likely.
      for (size_t i = 1; i < used; ++i) key[i] = uint8_t("AAB\0C"[rng() % 5]);
      if (rng() % 3 == 0) std::fill(key.begin() + 1, key.begin() + long(used), uint8_t('A'));  // long runs
      return key;
    };
    // The sizes by the rule, byte by byte: L shared leading bytes (first entry none), T zero
    // bytes before the record suffix of a non-unique key, neither beyond 254 or into the other.
    const auto referenceUsed = [&](const TPage& page) {
      const int k = layout.keyLength;
      int used = 0;
      for (int n = 1; n <= page.entryCount; ++n) {
        const uint8_t* key = page.EntryKey(n);
        int lead = 0, trail = 0;
        if ((layout.compression & kCompressLeading) && n > 1)
          while (lead < std::min(k, kMaxCompressRun) && key[lead] == page.EntryKey(n - 1)[lead]) ++lead;
        if (layout.compression & kCompressTrailing) {
          // The record suffix is left out of the zero run only while at least 5 bytes remain after
          // the shared prefix. With K = 9 and L = 0 the scan starts at byte 4, in front of the
          // suffix; with L = 8 just one byte remains and the scan starts at the last byte.
          // Stopping at lead keeps the two runs apart, also when the whole key is shared.
          const int end = !layout.unique && k - lead >= 5 ? k - kRecordSuffixSize : k;
          while (trail < kMaxCompressRun && end - 1 - trail >= lead && key[end - 1 - trail] == 0) ++trail;
        }
        used += ((layout.compression & kCompressLeading) ? 1 : 0) + ((layout.compression & kCompressTrailing) ? 1 : 0) +
                k - lead - trail + 4;
      }
      return used;
    };
    const auto check = [&](TPage& page, int step) {
      // Size and image are taken before RecomputeUsed, which overwrites usedBytes; read later,
      // they would be compared with themselves.
      const uint16_t used = page.usedBytes;
      const Bytes image = Encode(page);
      page.RecomputeUsed();
      ASSERT_EQ(used, page.usedBytes) << "step " << step;
      ASSERT_EQ(image, Encode(page)) << "step " << step;
      ASSERT_EQ(int(used), referenceUsed(page)) << "step " << step;
    };
    for (int step = 0; step < 3000; ++step) {
      TPage& page = rng() % 2 ? *a : *b;
      TPage& other = &page == a.get() ? *b : *a;
      const int count = page.entryCount;
      const unsigned op = rng() % 6;
      // An empty page gets an insert whatever was rolled, since the other operations need an
      // existing entry and would take a remainder by zero.
      if (op <= 1 || count == 0) {
        // Positions and keys are random, so these pages are not in key order; the sizes depend
        // only on each key and the one before it.
        page.PutEntry(int(rng() % unsigned(count + 1)), randomKey().data(), 1, step);
      } else if (op == 2) {
        page.RemoveEntry(1 + int(rng() % unsigned(count)));
      } else if (op == 3) {
        page.SetEntryKey(1 + int(rng() % unsigned(count)), randomKey().data());
      } else {
        const int from = 1 + int(rng() % unsigned(count));
        // The number moved is cut to the entries from `from` to the end of the page, and to 3 or
        // 12, so both short and long moves occur.
        const int n = 1 + int(rng() % unsigned(std::min(count - from + 1, op == 4 ? 3 : 12)));
        page.MoveEntries(from, n, other, int(rng() % unsigned(other.entryCount + 1)));
        // A move changes both pages, so the receiver is checked here and the giver below.
        check(other, step);
      }
      check(page, step);
      // Removing the first entry makes the second one first, and it must then carry its full
      // prefix. The next check of this page covers that change.
      if (page.entryCount > 60) page.RemoveEntry(1);
    }
  }
}

TEST(IndexPage, SearchesFindEqualOrLastBelow) {
  auto page = MakePage({4, true, kCompressNone}, kPageLeaf);
  TKeyOrder order = ByteOrder(1, 4);
  for (int n = 0; n < 5; ++n) page->PutEntry(n, NumberKey(10 * (n + 1), 4).data(), 1, 100 + n);  // 10..50
  // SearchChild answers the last entry not above the key but at least 1, since a descent needs
  // some child: key 5 gives 1. SearchInsert answers the entry to insert behind, so key 5 gives 0.
  // For 25 both stop at entry 2, the key 20.
  struct Case { uint32_t key; int child; bool found; int insert; } cases[] = {
      {5, 1, false, 0}, {10, 1, true, 1}, {25, 2, false, 2}, {50, 5, true, 5}, {99, 5, false, 5},
  };
  for (const auto& c : cases) {
    Bytes key = NumberKey(c.key, 4);
    TPageSearch child = page->SearchChild(order, key.data(), 4);
    TPageSearch insert = page->SearchInsert(order, key.data(), 4);
    EXPECT_EQ(child.position, c.child) << c.key;
    EXPECT_EQ(child.found, c.found) << c.key;
    EXPECT_EQ(insert.position, c.insert) << c.key;
  }
  bool reached = false;
  // Counting starts with entry 2 itself: 20 and 30 are within 35, and 40 ends the count and sets
  // reached.
  EXPECT_EQ(page->CountUpTo(2, order, NumberKey(35, 4).data(), 4, reached), 2);
  EXPECT_TRUE(reached);
  std::vector<int32_t> slots;
  EXPECT_EQ(page->VisitUpTo(4, order, NumberKey(99, 4).data(), 4, [&](int32_t s) { slots.push_back(s); }, reached), 2);
  // The page ran out before a key above 99 turned up, so the range may go on in the next leaf and
  // reached stays false.
  EXPECT_FALSE(reached);
  EXPECT_EQ(slots, (std::vector<int32_t>{103, 104}));
}

TEST(IndexPage, CountingSearchAddsCountsOnTheLeft) {
  auto page = MakePage({4, true, kCompressNone}, kPageInterior);
  TKeyOrder order = ByteOrder(1, 4);
  const int counts[] = {7, 11, 13};
  for (int n = 0; n < 3; ++n) page->PutEntry(n, NumberKey(10 * (n + 1), 4).data(), counts[n], n + 2);
  TPageSearch s = page->SearchChildCounting(order, NumberKey(35, 4).data(), 4);
  EXPECT_EQ(s.position, 3);
  // The counts of the entries before the chosen one add up to 7 + 11 = 18; the 13 of entry 3
  // itself is left out.
  EXPECT_EQ(s.countLeft, 18);
  EXPECT_EQ(page->SearchChildCounting(order, NumberKey(1, 4).data(), 4).countLeft, 0);
}

// Without entries there is no child to answer, not even entry 1, so the search reports corruption
// rather than a position.
TEST(IndexPage, EmptyPageSearchIsCorrupt) {
  auto page = MakePage({4, true, kCompressNone}, kPageLeaf);
  TKeyOrder order = ByteOrder(1, 4);
  try {
    page->SearchChild(order, NumberKey(1, 4).data(), 4);
    FAIL();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorCode, DORV_INDEXCORRUPT);
  }
}

TEST(IndexPage, ConsecutiveSlotRuns) {
  auto page = MakePage({4, true, kCompressNone}, kPageLeaf);
  const int32_t slots[] = {4, 5, 6, 9, 10, 11, 12};
  for (int n = 0; n < 7; ++n) page->PutEntry(n, NumberKey(n, 4).data(), 1, slots[n]);
  // The arguments are the first entry, the direction and the longest run wanted, and the starting
  // entry counts. Slots 4, 5, 6 give 3 before the gap to 9; backwards from entry 4 the slot before
  // 9 is 6, so the run is 1.
  EXPECT_EQ(page->ConsecutiveSlots(1, 1, 100), 3);
  EXPECT_EQ(page->ConsecutiveSlots(4, 1, 100), 4);
  EXPECT_EQ(page->ConsecutiveSlots(4, 1, 2), 2);
  EXPECT_EQ(page->ConsecutiveSlots(7, -1, 100), 4);
  EXPECT_EQ(page->ConsecutiveSlots(4, -1, 100), 1);
}

TEST(IndexPage, DamagedCompressedImageIsCorrupt) {
  auto page = MakePage({6, true, kCompressLeading}, kPageLeaf);
  Bytes image(kIndexPageSize, 0);
  image[0] = kPageLeaf;
  image[1] = 1;
  // Byte 13 follows the header and is the first entry's L. That entry has no key before it to take
  // three bytes from.
  image[13] = 3;  // the first entry claims a shared prefix
  EXPECT_THROW(page->Decode(image.data(), false), EDorvEngineError);
}

}  // namespace
}  // namespace dorv::testing
