/*
 * Tests a bitmap over records numbered from 1, where record r is bit (r - 1) % 32 of word (r - 1)
 * / 32, and the pool that recycles such bitmaps. The first tests pin sizes, bit positions, counts
 * and searches on small sets whose results can be worked out by hand. Two randomized tests then
 * run the bitmap beside a plain vector of bits, with NaiveNext and NaivePrior as the reference
 * searches; their seeds are fixed, so a failure can be repeated. The pool tests check that a
 * recycled bitmap comes back cleared, also when threads share the pool.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "engine/base/RecordsBitmap.h"

namespace dorv {
namespace {

// A bitmap of `count` records with the given records set.
void Fill(TRecordsBitmap& b, int32_t count, const std::vector<int32_t>& set) {
  b.SetSize(count);
  // SetSize keeps the bits a bitmap already has, so a used one needs this before the new set goes
  // in.
  b.ClearAll();
  for (int32_t r : set) b.SetBit(r);
}

TEST(RecordsBitmap, SizesAndBuffer) {
  TRecordsBitmap b;
  struct Case {
    int32_t Count;
    int32_t Rounded;
    int32_t Words;
    uint32_t Bytes;
  } cases[] = {{1, 32, 1, 256},       {32, 32, 1, 256},  {33, 64, 2, 256}, {2048, 2048, 64, 256},
               {2049, 2080, 65, 512}, {100, 128, 4, 512}};  // the buffer never shrinks
  // One bitmap runs through the cases, so their order matters. 2048 records fill 64 words or 256
  // bytes; 2049 need 65 words or 260 bytes, which moves the buffer to 512. The last case needs 16
  // bytes and still has 512.
  for (const Case& c : cases) {
    b.SetSize(c.Count);
    EXPECT_EQ(b.RecordCount(), c.Count);
    EXPECT_EQ(b.RoundedCount(), c.Rounded);
    EXPECT_EQ(b.WordCount(), c.Words);
    EXPECT_EQ(b.AllocatedBytes(), c.Bytes) << c.Count;
  }
  // A count of 0 is the exception to the buffer not shrinking: it is released, Words gives null,
  // and counting must still work.
  b.SetSize(0);
  EXPECT_EQ(b.AllocatedBytes(), 0u);
  EXPECT_EQ(b.Words(), nullptr);
  EXPECT_EQ(b.CountSet(), 0);
}

TEST(RecordsBitmap, BitLayout) {
  TRecordsBitmap b;
  Fill(b, 100, {1, 32, 33, 100});
  // Records 1 and 32 are the lowest and highest bit of word 0, and record 33 starts word 1.
  EXPECT_EQ(b.Words()[0], 0x80000001u);
  EXPECT_EQ(b.Words()[1], 0x00000001u);
  EXPECT_EQ(b.Words()[3], 0x00000008u);  // record 100 is bit 3 of word 3
  EXPECT_TRUE(b.GetBit(32));
  EXPECT_FALSE(b.GetBit(31));
  b.ClearBit(32);
  EXPECT_EQ(b.Words()[0], 0x00000001u);
  // Records outside 1..N have no bit.
  b.SetBit(0);
  // Record 101 lies within the 128 bits of the rounded count, so the limit has to be the record
  // count and not the end of the words.
  b.SetBit(101);
  b.SetBit(-5);
  EXPECT_FALSE(b.GetBit(101));
  EXPECT_FALSE(b.GetBit(0));
  EXPECT_EQ(b.CountSet(), 3);
}

TEST(RecordsBitmap, CountingStopsAtTheRecordCount) {
  TRecordsBitmap b;
  // The counts lie just below, on and just above word boundaries, where bits past the last record
  // could be counted by mistake.
  for (int32_t n : {1, 31, 32, 33, 63, 64, 65, 1000}) {
    b.SetSize(n);
    b.SetAll();
    EXPECT_EQ(b.CountSet(), n);
    EXPECT_EQ(b.CountBefore(n + 1), n);
    EXPECT_EQ(b.CountBefore(n + 50), n);
    // Records 1 to 32 come before 33, so the answer is the smaller of n and 32.
    EXPECT_EQ(b.CountBefore(33), n < 32 ? n : 32);
    b.SetSize(0);
  }
}

TEST(RecordsBitmap, CountBefore) {
  TRecordsBitmap b;
  // CountBefore leaves out the record asked for, so for a set record it gives the logical number
  // less one. Before 65 come 5, 32, 33 and 64, hence 4; asking for 66 adds 65 itself.
  Fill(b, 200, {5, 32, 33, 64, 65, 130});
  EXPECT_EQ(b.CountBefore(1), 0);
  EXPECT_EQ(b.CountBefore(-3), 0);
  EXPECT_EQ(b.CountBefore(5), 0);  // the first set record: logical number 1
  EXPECT_EQ(b.CountBefore(6), 1);
  EXPECT_EQ(b.CountBefore(32), 1);
  EXPECT_EQ(b.CountBefore(33), 2);
  EXPECT_EQ(b.CountBefore(65), 4);
  EXPECT_EQ(b.CountBefore(66), 5);
  EXPECT_EQ(b.CountBefore(200), 6);
}

TEST(RecordsBitmap, SetSizeKeepsBitsAndAddsClearOnes) {
  TRecordsBitmap b;
  b.SetSize(33);
  b.SetAll();  // also sets the bits past record 33
  b.SetSize(33);
  EXPECT_EQ(b.CountSet(), 33);
  // Records 34 to 64 share a word with record 33, and SetAll left their bits on. Growing turns
  // them into real records, so they have to be cleared first.
  b.SetSize(3000);
  EXPECT_EQ(b.CountSet(), 33);
  EXPECT_TRUE(b.GetBit(33));
  EXPECT_FALSE(b.GetBit(34));
  EXPECT_FALSE(b.GetBit(3000));
  // Shrinking and growing again does not bring back old bits.
  b.SetBit(2500);
  // Record 2500 fits both the old count and the new 2600, so it would be counted again if
  // shrinking had left its bit behind. Of the first 33 records, 10 remain.
  b.SetSize(10);
  b.SetSize(2600);
  EXPECT_EQ(b.CountSet(), 10);
}

// Reference search over single bits.
bool NaiveNext(const std::vector<bool>& bits, int32_t& position, int32_t k, int32_t& counter) {
  // The search starts after position and looks for the k-th set record. Position changes on
  // success alone, but counter moves for each set record passed, even on failure. With records 2
  // and 5 set, position 0 and counter 0, k = 2 gives position 5 and counter 2; k = 3 fails with
  // position 0 and counter 2.
  int32_t n = static_cast<int32_t>(bits.size());
  for (int32_t r = std::max(position, 0) + 1; r <= n; ++r) {
    if (bits[r - 1]) {
      ++counter;
      if (--k == 0) {
        position = r;
        return true;
      }
    }
  }
  return false;
}

// Mirror of NaiveNext: it starts before position, and counter goes down. A position past the end
// is taken as n + 1, so that record n is the first one looked at.
bool NaivePrior(const std::vector<bool>& bits, int32_t& position, int32_t k, int32_t& counter) {
  int32_t n = static_cast<int32_t>(bits.size());
  for (int32_t r = std::min(position, n + 1) - 1; r >= 1; --r) {
    if (bits[r - 1]) {
      --counter;
      if (--k == 0) {
        position = r;
        return true;
      }
    }
  }
  return false;
}

TEST(RecordsBitmap, FindNextAndPriorMatchBitByBitSearch) {
  std::mt19937 random(7);
  TRecordsBitmap b;
  for (int round = 0; round < 40; ++round) {
    int32_t n = 1 + static_cast<int32_t>(random() % 300);
    std::vector<bool> bits(n);
    // Without this the bits of the last round would survive the new size and disagree with the
    // fresh vector.
    b.SetSize(0);
    b.SetSize(n);
    // Runs of ones, runs of zeros and scattered bits, so whole words of each kind occur.
    int32_t r = 1;
    while (r <= n) {
      // A run of 63 or more covers at least one whole word wherever it starts, and runs go up to
      // 80.
      int32_t run = 1 + static_cast<int32_t>(random() % 80);
      int kind = static_cast<int>(random() % 3);
      for (int32_t i = 0; i < run && r <= n; ++i, ++r) {
        bool on = kind == 0 || (kind == 2 && random() % 4 == 0);
        bits[r - 1] = on;
        if (on) b.SetBit(r);
      }
    }
    for (int trial = 0; trial < 60; ++trial) {
      // Starts run from 0 to n + 1, one beyond either end. The counters begin at 1000 to show that
      // a search adjusts the caller's value instead of setting it.
      int32_t start = static_cast<int32_t>(random() % (n + 2));
      int32_t k = 1 + static_cast<int32_t>(random() % 100);
      int32_t p1 = start, p2 = start, c1 = 1000, c2 = 1000;
      ASSERT_EQ(b.FindNext(p1, k, c1), NaiveNext(bits, p2, k, c2)) << n << " " << start << " " << k;
      ASSERT_EQ(p1, p2);
      ASSERT_EQ(c1, c2);
      p1 = p2 = start;
      c1 = c2 = 1000;
      ASSERT_EQ(b.FindPrior(p1, k, c1), NaivePrior(bits, p2, k, c2))
          << n << " " << start << " " << k;
      ASSERT_EQ(p1, p2);
      ASSERT_EQ(c1, c2);
    }
  }
}

TEST(RecordsBitmap, FindBeyondTheLastSetRecord) {
  TRecordsBitmap b;
  b.SetSize(70);
  b.SetAll();  // bits past record 70 are set too and must not be found
  // Records 61 to 70 are the ones left after 60, so a search for the 20th fails with counter at 10
  // and position untouched.
  int32_t position = 60, counter = 0;
  EXPECT_FALSE(b.FindNext(position, 20, counter));
  EXPECT_EQ(counter, 10);
  EXPECT_EQ(position, 60);
  position = 0;
  counter = 0;
  EXPECT_TRUE(b.FindNext(position, 70, counter));
  EXPECT_EQ(position, 70);
  EXPECT_EQ(counter, 70);
  position = 71;
  // Counter is still 70 from the search before, and stepping back over one set record makes it 69.
  EXPECT_TRUE(b.FindPrior(position, 1, counter));
  EXPECT_EQ(position, 70);
  EXPECT_EQ(counter, 69);
  position = 1;
  EXPECT_FALSE(b.FindPrior(position, 1, counter));
}

TEST(RecordsBitmap, SetOperations) {
  TRecordsBitmap a, b;
  Fill(a, 100, {1, 2, 3, 40, 99});
  Fill(b, 100, {2, 40, 50, 100});
  TRecordsBitmap both;
  both.Assign(a);
  both.AndWith(b);
  EXPECT_EQ(both.CountSet(), 2);
  EXPECT_TRUE(both.GetBit(2) && both.GetBit(40));
  TRecordsBitmap either;
  either.Assign(a);
  either.OrWith(b);
  // The union is 1, 2, 3, 40, 50, 99 and 100. Inverting leaves 100 - 7 = 93, so the bits between
  // record 100 and the rounded 128 must not count.
  EXPECT_EQ(either.CountSet(), 7);
  either.Invert();
  EXPECT_EQ(either.CountSet(), 93);
  EXPECT_FALSE(either.GetBit(1));

  // A smaller other bitmap: its missing records count as clear, bits past its count too.
  TRecordsBitmap small;
  small.SetSize(40);
  small.SetAll();
  TRecordsBitmap full;
  full.SetSize(100);
  full.SetAll();
  // The 40 records of small round up to 64 bits, all of them set; combining whole words unmasked
  // would give 64 here and in the OrWith below.
  full.AndWith(small);
  EXPECT_EQ(full.CountSet(), 40);
  TRecordsBitmap none;
  none.SetSize(100);
  none.OrWith(small);
  EXPECT_EQ(none.CountSet(), 40);
}

TEST(RecordsBitmap, AssignCopiesCountAndBytes) {
  TRecordsBitmap source;
  Fill(source, 3000, {1, 2999, 3000});
  TRecordsBitmap copy;
  copy.SetSize(10);
  copy.Assign(source);
  EXPECT_EQ(copy.RecordCount(), 3000);
  EXPECT_EQ(copy.AllocatedBytes(), source.AllocatedBytes());
  EXPECT_EQ(copy.CountSet(), 3);
  EXPECT_TRUE(copy.GetBit(2999));
  TRecordsBitmap empty;
  copy.Assign(empty);
  EXPECT_EQ(copy.RecordCount(), 0);
  EXPECT_EQ(copy.AllocatedBytes(), 0u);
}

// Random operations on bitmaps that move between the word form, the record list and the
// all-set form, against a plain vector of bits; every read and the word form built from each
// result must agree with it.
TEST(RecordsBitmap, ListAndFullFormsMatchPlainBits) {
  std::mt19937 random(11);
  constexpr int kBitmaps = 3;
  TRecordsBitmap b[kBitmaps];
  std::vector<bool> m[kBitmaps];
  // A fatal assertion in here leaves the lambda alone, not the test, so the loop below asks
  // HasFatalFailure after each call.
  const auto check = [&](int i, int step) {
    const int32_t n = static_cast<int32_t>(m[i].size());
    ASSERT_EQ(b[i].RecordCount(), n) << step;
    int32_t set = 0;
    for (int32_t r = 1; r <= n; ++r) {
      ASSERT_EQ(b[i].GetBit(r), bool(m[i][r - 1])) << "step " << step << " record " << r;
      set += m[i][r - 1];
    }
    ASSERT_EQ(b[i].CountSet(), set) << step;
    for (int probe = 0; probe < 4; ++probe) {
      // Probes run from -1 to n + 1, so positions outside the records are covered for counting and
      // for both searches.
      const int32_t r = static_cast<int32_t>(random() % (n + 3)) - 1;
      int32_t before = 0;
      for (int32_t q = 1; q < r && q <= n; ++q) before += m[i][q - 1];
      ASSERT_EQ(b[i].CountBefore(r), before) << step;
      const int32_t k = 1 + static_cast<int32_t>(random() % 5);
      int32_t p1 = r, p2 = r, c1 = 7, c2 = 7;
      ASSERT_EQ(b[i].FindNext(p1, k, c1), NaiveNext(m[i], p2, k, c2)) << step;
      ASSERT_EQ(p1, p2) << step;
      ASSERT_EQ(c1, c2) << step;
      p1 = p2 = r;
      c1 = c2 = 7;
      ASSERT_EQ(b[i].FindPrior(p1, k, c1), NaivePrior(m[i], p2, k, c2)) << step;
      ASSERT_EQ(p1, p2) << step;
      ASSERT_EQ(c1, c2) << step;
    }
    // The word form built from a copy holds the same bits.
    TRecordsBitmap copy;
    // Words may change the form of the bitmap it is called on. Asking a copy leaves b[i] in its
    // present form, so the next steps go on from there.
    copy.Assign(b[i]);
    const uint32_t* words = copy.Words();
    ASSERT_TRUE(copy.IsDense());
    for (int32_t r = 1; r <= n; ++r)
      ASSERT_EQ(bool((words[(r - 1) / 32] >> ((r - 1) % 32)) & 1u), bool(m[i][r - 1])) << step;
  };
  for (int step = 0; step < 4000; ++step) {
    const int i = static_cast<int>(random() % kBitmaps);
    // The two can be the same bitmap, so combining or assigning a bitmap with itself is tested
    // too.
    const int j = static_cast<int>(random() % kBitmaps);
    std::vector<bool>& x = m[i];
    const int32_t n = static_cast<int32_t>(x.size());
    switch (random() % 12) {
      case 0: {  // sizes from tiny to a list limit of a few hundred records
        const int32_t sizes[] = {0, 1, 33, 700, 5000, 20000};
        // About a third of the calls grow the bitmap by 1 to 40 records; the others jump to a
        // fixed size, which may shrink it.
        const int32_t size = random() % 3 == 0 ? n + 1 + static_cast<int32_t>(random() % 40) : sizes[random() % 6];
        b[i].SetSize(size);
        x.resize(size_t(size), false);
        break;
      }
      case 1:
      case 2:
      case 3: {  // a few bits, often in descending order as index scans set them
        const int32_t many = 1 + static_cast<int32_t>(random() % 120);
        int32_t r = n > 0 ? 1 + static_cast<int32_t>(random() % n) : 1;
        for (int32_t q = 0; q < many; ++q) {
          b[i].SetBit(r);
          // The record can be below 1 or above n here. The bitmap has to ignore it, so the vector
          // skips it.
          if (r >= 1 && r <= n) x[size_t(r - 1)] = true;
          r = random() % 2 ? r - 1 - static_cast<int32_t>(random() % 50) : 1 + static_cast<int32_t>(random() % (n + 2));
        }
        break;
      }
      case 4: {
        for (int q = 0; q < 10; ++q) {
          const int32_t r = static_cast<int32_t>(random() % (n + 2));
          b[i].ClearBit(r);
          if (r >= 1 && r <= n) x[size_t(r - 1)] = false;
        }
        break;
      }
      case 5:
        b[i].AndWith(b[j]);
        for (int32_t r = 1; r <= n; ++r)
          x[size_t(r - 1)] = x[size_t(r - 1)] && r <= int32_t(m[j].size()) && m[j][size_t(r - 1)];
        break;
      case 6:
        b[i].OrWith(b[j]);
        // Records past the other bitmap's count keep their bits, and the count of b[i] doesn't
        // grow. With AndWith those records become clear instead.
        for (int32_t r = 1; r <= n && r <= int32_t(m[j].size()); ++r)
          x[size_t(r - 1)] = x[size_t(r - 1)] || m[j][size_t(r - 1)];
        break;
      case 7:
        b[i].Invert();
        x.flip();
        break;
      case 8:
        b[i].ClearAll();
        std::fill(x.begin(), x.end(), false);
        break;
      case 9:
        b[i].SetAll();
        std::fill(x.begin(), x.end(), true);
        break;
      case 10:
        b[i].Assign(b[j]);
        x = m[j];
        break;
      default:
        (void)b[i].Words();  // to the word form and on from there
        break;
    }
    check(i, step);
    if (HasFatalFailure()) return;
  }
}

TEST(RecordsBitmapStack, PoolHoldsAtMost64AndClearsOnReuse) {
  TRecordsBitmapStack pool;
  std::unique_ptr<TRecordsBitmap> fresh = pool.Acquire();
  EXPECT_EQ(fresh->RecordCount(), 0);
  EXPECT_EQ(fresh->AllocatedBytes(), 0u);

  std::vector<std::unique_ptr<TRecordsBitmap>> taken;
  for (int i = 0; i < 65; ++i) {
    taken.push_back(pool.Acquire());
    // The sizes 500 to 564 tell the bitmaps apart once they are back in the pool.
    taken.back()->SetSize(500 + i);
    taken.back()->SetAll();
  }
  TRecordsBitmap* last = taken.back().get();
  for (auto& b : taken) pool.Release(std::move(b));
  EXPECT_EQ(pool.FreeCount(), TRecordsBitmapStack::kMaxFree);  // the 65th was freed

  std::unique_ptr<TRecordsBitmap> reused = pool.Acquire();
  // The bitmap behind last has been destroyed, so its address may be compared but not followed.
  EXPECT_NE(reused.get(), last);
  EXPECT_EQ(reused->RecordCount(), 500 + 63);  // the most recently pooled one, count kept
  const auto* bytes = reinterpret_cast<const unsigned char*>(reused->Words());
  // This goes through the whole buffer, not just the 563 records, because a later, larger size
  // could bring leftover bits into use.
  for (uint32_t i = 0; i < reused->AllocatedBytes(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(pool.FreeCount(), 63u);
  pool.Release(std::move(reused));
  pool.Clear();
  EXPECT_EQ(pool.FreeCount(), 0u);
}

TEST(RecordsBitmapStack, ConcurrentUseHandsOutClearedBitmaps) {
  TRecordsBitmapStack pool;
  std::vector<std::thread> threads;
  std::vector<int> dirty(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::unique_ptr<TRecordsBitmap> b = pool.Acquire();
        b->SetSize(300);
        // Bitmaps go back with all bits set, so a recycled one that wasn't cleared, or is shared
        // with another thread, can give a count above 0.
        if (b->CountSet() != 0) ++dirty[t];
        b->SetAll();
        pool.Release(std::move(b));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int d : dirty) EXPECT_EQ(d, 0);
  // A thread holds one bitmap at a time, so the 8 threads never need more than 8.
  EXPECT_LE(pool.FreeCount(), 8u);
}

TEST(RecordsBitmapStack, ProcessWidePool) {
  std::unique_ptr<TRecordsBitmap> b = AcquireBitmap();
  b->SetSize(10);
  b->SetBit(3);
  TRecordsBitmap* raw = b.get();
  ReleaseBitmap(std::move(b));
  std::unique_ptr<TRecordsBitmap> again = AcquireBitmap();
  // Getting the same object back relies on the pool handing out the latest release first and on no
  // other thread using it in between.
  EXPECT_EQ(again.get(), raw);
  EXPECT_FALSE(again->GetBit(3));
  ReleaseBitmap(std::move(again));
}

}  // namespace
}  // namespace dorv
