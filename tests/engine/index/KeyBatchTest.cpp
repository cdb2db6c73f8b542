// Sorted batches of key changes (TIndexFile::ApplyKeyChanges, fed by the word index's
// write-behind) against the same changes made one by one through the active index in key order:
// the same entries, the same missing deletes, a sound tree and the same file bytes, over random
// inserts and deletes with splits, merges, redistribution and emptied leaves.

#include <random>

#include "engine/base/EngineError.h"
#include "engine/base/KeyEncoding.h"
#include "tests/engine/index/IndexTestSupport.h"

namespace dorv::testing {
namespace {

struct TBatchCase {
  const char* name;
  int index;             // 32: word keys; 1: plain keys with record counts
  uint16_t languageId;   // word keys only
  int wordLength;        // longest word (word keys) or value range (plain keys)
};

struct TMade {
  Bytes key;
  int32_t value;
  bool insert;
};

class KeyBatchTest : public ::testing::TestWithParam<TBatchCase> {
 protected:
  void SetUp() override {
    const TBatchCase& c = GetParam();
    host.bufferBytes = 8192;  // one page per index before it grows: pages travel to the file
    for (auto* f : {&batched, &single}) {
      *f = NewMemoryIndexFile(&host);
      if (c.index != kTextIndex) {
        uint8_t d[index_desc::kSize]{};
        d[0] = 3;
        std::memcpy(d + 1, "ix1", 3);
        le::PutU16(d + index_desc::kKeyLength, 10);
        d[index_desc::kUnique] = 1;
        (*f)->SetDescriptor(1, d);
        (*f)->SetIndexCount(1);
      }
    }
    if (c.index == kTextIndex) {
      order.indexNumber = kTextIndex;
      order.keyLength = kTextKeyLength;
      order.language.languageId = c.languageId;
    } else {
      order = ByteOrder(1, 10);
    }
    order.name = c.index == kTextIndex ? "Sys Text" : "ix1";
    shared = std::make_shared<TKeyOrder>(order);
  }

  void TearDown() override {
    for (auto* f : {&batched, &single}) {
      (*f)->Close();
      (*f)->DeleteFile();
    }
  }

  // A word key (field 1 or 2, a word of the vocabulary, the identity) or a plain number key.
  Bytes MakeKey(std::mt19937& rng, int32_t identity) {
    const TBatchCase& c = GetParam();
    if (c.index != kTextIndex) return NumberKey(rng() % uint32_t(c.wordLength), 10);
    // Words share long prefixes (leading compression) and vary in length (trailing zeros); the
    // German case adds letters the language sorts apart from their bytes.
    static const char* stems[] = {"harbour", "HARBOURMASTER", "light", "lighthouse", "tide", "walk", "\xC4pfel",
                                  "apfel", "Ast", "stra\xDF" "e", "zebra", "\x90red", "red"};
    std::string word = stems[rng() % std::size(stems)];
    const int extra = int(rng() % 4);
    for (int n = 0; n < extra; ++n) word += char('a' + rng() % 3);
    if (rng() % 16 == 0) word.append(size_t(c.wordLength), 'x');
    Bytes key(kTextKeyLength, 0);
    order.BuildTextKey(1 + int(rng() % 2), word.data(), int(word.size()), identity, key.data());
    return key;
  }

  // Applies `made` one by one in key order (equal keys as made) through the active index and,
  // through the write-behind, as one batch; answers the missing deletes of the one-by-one run.
  int64_t ApplyBoth(const std::vector<TMade>& made) {
    const int i = GetParam().index;
    std::vector<size_t> sorted(made.size());
    for (size_t k = 0; k < made.size(); ++k) sorted[k] = k;
    std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
      return order.CompareKeys(made[a].key.data(), made[b].key.data(), order.keyLength) < 0;
    });
    TActiveIndex active(*single);
    active.Select(order);
    int64_t missing = 0;
    for (size_t k : sorted) {
      if (made[k].insert)
        active.InsertKey(made[k].key.data(), made[k].value);
      else if (active.FindKey(made[k].key.data()))
        active.DeleteKey(made[k].key.data());
      else
        ++missing;
    }
    batched->BeginDeferredDeletes();
    for (const TMade& m : made) batched->DeferKeyChange(i, shared, m.key.data(), m.value, m.insert);
    batched->EndDeferredDeletes();
    EXPECT_EQ(batched->DeferredKeyCount(), made.size());
    int code = 0;
    try {
      batched->ApplyDeferredKeys();
    } catch (const EDorvEngineError& e) {
      code = e.ErrorCode;
    }
    EXPECT_EQ(code, missing > 0 ? DORV_INDEXCORRUPT : 0);
    EXPECT_EQ(batched->DeferredKeyCount(), 0u);
    return missing;
  }

  // Both files hold the same tree, page for page, and it keeps every rule.
  void ExpectSameTrees() {
    const int i = GetParam().index;
    auto a = CheckTree(*batched, i, order);
    auto b = CheckTree(*single, i, order);
    ASSERT_EQ(a.size(), b.size());
    for (size_t n = 0; n < a.size(); ++n) {
      ASSERT_EQ(a[n].first, b[n].first) << n;
      ASSERT_EQ(a[n].second, b[n].second) << n;
    }
    ASSERT_NO_FATAL_FAILURE(CheckPagesAccounted(*batched, i, order));
    ASSERT_EQ(batched->PagesInUse(), single->PagesInUse());
    ASSERT_EQ(batched->RootPage(i), single->RootPage(i));
    ASSERT_EQ(batched->FreeListHead(i), single->FreeListHead(i));
    batched->WriteDirtyPages(false);
    single->WriteDirtyPages(false);
    const int64_t bytes = int64_t(batched->PagesInUse()) * kIndexPageSize;
    Bytes x(static_cast<size_t>(bytes)), y(static_cast<size_t>(bytes));
    ReadFileBytes(*batched, kIndexPageSize, x.data(), int32_t(bytes));
    ReadFileBytes(*single, kIndexPageSize, y.data(), int32_t(bytes));
    for (size_t at = 0; at < x.size(); ++at)
      ASSERT_EQ(int(x[at]), int(y[at])) << "page " << at / kIndexPageSize + 1 << " byte " << at % kIndexPageSize
                                        << " type " << int(x[at / kIndexPageSize * kIndexPageSize]);
  }

  TTestHost host;
  std::unique_ptr<TIndexFile> batched, single;
  TKeyOrder order;
  std::shared_ptr<TKeyOrder> shared;
};

// Rounds of random changes: records of new (and a few reused) identities with their words,
// deletes of live keys, of keys made earlier in the same batch, of missing keys, a key deleted
// and inserted again with a new value; growing first, then shrinking to an empty index.
TEST_P(KeyBatchTest, BatchInKeyOrderMatchesOneByOne) {
  const bool words = GetParam().index == kTextIndex;
  std::mt19937 rng(77);
  // The keys in the index, as the index's order tells keys apart (a German word with a character
  // the language ignores equals the word without it).
  struct TLess {
    const TKeyOrder* order;
    bool operator()(const Bytes& a, const Bytes& b) const {
      return order->CompareKeys(a.data(), b.data(), order->keyLength) < 0;
    }
  };
  const TLess less{&order};
  using TKeySet = std::set<Bytes, TLess>;
  std::vector<Bytes> live;
  TKeySet liveSet(less);
  int32_t identity = 0;
  int64_t missingSeen = 0;
  for (int round = 0; round < 14; ++round) {
    SCOPED_TRACE(round);
    const bool shrink = round >= 9;
    std::vector<TMade> made;
    TKeySet madeLive = liveSet;
    std::vector<Bytes> madeKeys = live;
    const int changes = round == 0 ? 4000 : 1500;
    for (int n = 0; n < changes; ++n) {
      const unsigned roll = rng() % 100;
      if (!shrink && roll < 70) {
        // A record's keys: a new identity, now and then an old one again.
        const int32_t id = rng() % 10 == 0 && identity > 0 ? int32_t(rng() % uint32_t(identity)) + 1 : ++identity;
        const int count = words ? 1 + int(rng() % 12) : 1;
        for (int w = 0; w < count; ++w) {
          Bytes key = MakeKey(rng, id);
          if (madeLive.count(key)) continue;
          made.push_back({key, int32_t(rng() % 50000) + 1, true});
          madeLive.insert(key);
          madeKeys.push_back(key);
        }
      } else if (roll < 97 && !madeKeys.empty()) {
        // A live key goes; now and then it comes back with another value.
        const size_t at = rng() % madeKeys.size();
        Bytes key = madeKeys[at];
        if (!madeLive.count(key)) continue;
        made.push_back({key, 0, false});
        madeLive.erase(key);
        if (rng() % 8 == 0) {
          made.push_back({key, int32_t(rng() % 50000) + 1, true});
          madeLive.insert(key);
        }
      } else {
        // A key that is not there.
        Bytes key = MakeKey(rng, identity + 1000);
        if (!madeLive.count(key)) made.push_back({key, 0, false});
      }
    }
    if (round == 13) {
      for (const Bytes& key : madeLive) made.push_back({key, 0, false});
      madeLive.clear();
    }
    missingSeen += ApplyBoth(made);
    liveSet = madeLive;
    live.assign(liveSet.begin(), liveSet.end());
    ASSERT_NO_FATAL_FAILURE(ExpectSameTrees());
    EXPECT_EQ(int64_t(CheckTree(*batched, GetParam().index, order).size()), int64_t(liveSet.size()));
  }
  EXPECT_GT(missingSeen, 0);
  EXPECT_EQ(batched->RootPage(GetParam().index), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyBatchTest,
                         ::testing::Values(TBatchCase{"words", kTextIndex, 0, 61},
                                           TBatchCase{"german_words", kTextIndex, 1031, 61},
                                           TBatchCase{"plain_counts", 1, 0, 30000}),
                         [](const ::testing::TestParamInfo<TBatchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv::testing
