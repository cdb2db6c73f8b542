#include "engine/base/RecordsBitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dorv {
namespace {

constexpr uint32_t kAllOnes = ~uint32_t{0};
constexpr int32_t kBitsPerWord = 32;

// Bits 0..n-1 of a word (n in 1..32).
constexpr uint32_t LowBits(int32_t n) {
  // A 32-bit shift by 32 is undefined, so the whole word is a separate case. An n of 0 gives an
  // empty mask, which callers use when a range starts on a word boundary.
  return n >= kBitsPerWord ? kAllOnes : (uint32_t{1} << n) - 1;
}

// The word must not be zero, which would give -1.
int HighestBit(uint32_t word) {
  return 31 - std::countl_zero(word);
}

}  // namespace

// With count_ 40 there are two words and the mask keeps 40 - 32 = 8 bits; with 64 it keeps all 32.
// Needs count_ above 0.
uint32_t TRecordsBitmap::LastWordMask() const {
  return LowBits(count_ - (wordCount_ - 1) * kBitsPerWord);
}

// Only grows the buffer, rounding up to a multiple of kAllocationStep. Existing words are carried
// over and the added ones are zero, which SetSize depends on.
void TRecordsBitmap::Reserve(uint32_t bytes) const {
  if (bytes <= allocatedBytes_) return;
  uint32_t size = (bytes + kAllocationStep - 1) / kAllocationStep * kAllocationStep;
  auto grown = std::make_unique<uint32_t[]>(size / 4);  // zeroed
  if (allocatedBytes_ > 0) std::memcpy(grown.get(), words_.get(), allocatedBytes_);
  words_ = std::move(grown);
  allocatedBytes_ = size;
}

// Works on the words directly, so the bitmap must be dense and the range inside the buffer.
// Clearing 30 to 70 takes bits 29 to 31 of word 0, the whole of word 1 and bits 0 to 5 of word 2.
void TRecordsBitmap::ClearRecords(int32_t first, int32_t last) {
  if (first > last) return;
  int32_t firstBit = first - 1;
  int32_t lastBit = last - 1;
  int32_t firstWord = firstBit / kBitsPerWord;
  int32_t lastWord = lastBit / kBitsPerWord;
  uint32_t head = ~LowBits(firstBit % kBitsPerWord);    // bits from firstBit up
  uint32_t tail = LowBits(lastBit % kBitsPerWord + 1);  // bits up to lastBit
  if (firstWord == lastWord) {
    words_[firstWord] &= ~(head & tail);
    return;
  }
  words_[firstWord] &= ~head;
  if (lastWord > firstWord + 1) {
    std::memset(&words_[firstWord + 1], 0, static_cast<size_t>(lastWord - firstWord - 1) * 4);
  }
  words_[lastWord] &= ~tail;
}

// SetBit may append out of order and repeat a number, so {5, 9, 3, 9} becomes {3, 5, 9} here.
// Counting and binary search need this order and uniqueness, so they go through this method rather
// than list_.
const std::vector<int32_t>& TRecordsBitmap::Sorted() const {
  if (!listSorted_) {
    std::sort(list_.begin(), list_.end());
    list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
    listSorted_ = true;
  }
  return list_;
}

void TRecordsBitmap::MakeDense() const {
  if (form_ == TForm::kDense) return;
  Reserve(static_cast<uint32_t>(wordCount_) * 4);
  // The whole buffer is filled, since it may hold words from an earlier dense use. The old form is
  // still needed here and below, so form_ changes last.
  if (allocatedBytes_ > 0) std::memset(words_.get(), form_ == TForm::kFull ? 0xFF : 0x00, allocatedBytes_);
  if (form_ == TForm::kList) {
    for (int32_t record : list_) {
      const int32_t bit = record - 1;
      words_[bit / kBitsPerWord] |= uint32_t{1} << (bit % kBitsPerWord);
    }
  }
  list_.clear();
  listSorted_ = true;
  form_ = TForm::kDense;
}

// The records must already be ascending and free of duplicates, because the list is marked sorted
// without a check.
void TRecordsBitmap::SetList(std::vector<int32_t> records) {
  list_ = std::move(records);
  listSorted_ = true;
  form_ = TForm::kList;
}

// Records up to the smaller of the two counts keep their state and gained ones start clear. A
// count of zero or less also frees the buffer and leaves an empty list.
void TRecordsBitmap::SetSize(int32_t count) {
  if (count < 0) count = 0;
  if (count == count_) return;
  if (count == 0) {
    words_.reset();
    allocatedBytes_ = 0;
    count_ = 0;
    wordCount_ = 0;
    SetList({});
    return;
  }
  int32_t old = count_;
  // The records a full bitmap gains are clear.
  if (form_ == TForm::kFull && count > old) MakeDense();
  if (form_ != TForm::kDense) {
    // Numbers above the new count are dropped, or they would come back as set if the bitmap grew
    // again.
    if (form_ == TForm::kList && count < old) {
      Sorted();
      list_.erase(std::upper_bound(list_.begin(), list_.end(), count), list_.end());
    }
    count_ = count;
    wordCount_ = (count + kBitsPerWord - 1) / kBitsPerWord;
    return;
  }
  // Bits of the old buffer past the old count may hold anything; newly allocated bytes are zero.
  int64_t oldBits = int64_t{allocatedBytes_} * 8;
  count_ = count;
  wordCount_ = (count + kBitsPerWord - 1) / kBitsPerWord;
  Reserve(static_cast<uint32_t>(wordCount_) * 4);
  if (count > old) ClearRecords(old + 1, static_cast<int32_t>(std::min<int64_t>(count, oldBits)));
}

bool TRecordsBitmap::GetBit(int32_t record) const {
  if (record < 1 || record > count_) return false;
  if (form_ == TForm::kFull) return true;
  if (form_ == TForm::kList) {
    const std::vector<int32_t>& list = Sorted();
    return std::binary_search(list.begin(), list.end(), record);
  }
  int32_t bit = record - 1;
  return (words_[bit / kBitsPerWord] >> (bit % kBitsPerWord)) & 1u;
}

void TRecordsBitmap::SetBit(int32_t record) {
  if (record < 1 || record > count_ || form_ == TForm::kFull) return;
  if (form_ == TForm::kList) {
    // Duplicates not yet removed count towards the limit too, so a repetitive scan can turn dense
    // early.
    if (list_.size() < ListLimit()) {
      if (!list_.empty() && record <= list_.back()) {
        if (record == list_.back()) return;
        listSorted_ = false;  // an index scan sets its records in key order, not slot order
      }
      list_.push_back(record);
      return;
    }
    MakeDense();
  }
  int32_t bit = record - 1;
  words_[bit / kBitsPerWord] |= uint32_t{1} << (bit % kBitsPerWord);
}

void TRecordsBitmap::ClearBit(int32_t record) {
  if (record < 1 || record > count_) return;
  // Neither the full form nor its empty list can express a single gap, so the words are built
  // first.
  if (form_ == TForm::kFull) MakeDense();
  if (form_ == TForm::kList) {
    Sorted();
    auto it = std::lower_bound(list_.begin(), list_.end(), record);
    if (it != list_.end() && *it == record) list_.erase(it);
    return;
  }
  int32_t bit = record - 1;
  words_[bit / kBitsPerWord] &= ~(uint32_t{1} << (bit % kBitsPerWord));
}

int32_t TRecordsBitmap::CountSet() const {
  return CountBefore(count_ + 1);
}

// Counts the set records from 1 to record - 1. In dense form, record 41 means 40 bits: all of word
// 0 plus the low 8 bits of word 1.
int32_t TRecordsBitmap::CountBefore(int32_t record) const {
  if (record < 2 || count_ == 0) return 0;
  int32_t bits = std::min(record - 1, count_);
  if (form_ == TForm::kFull) return bits;
  if (form_ == TForm::kList) {
    const std::vector<int32_t>& list = Sorted();
    return static_cast<int32_t>(std::upper_bound(list.begin(), list.end(), bits) - list.begin());
  }
  int32_t full = bits / kBitsPerWord;
  int32_t total = 0;
  for (int32_t w = 0; w < full; ++w) {
    uint32_t word = words_[w];
    if (word == kAllOnes) {
      total += kBitsPerWord;
    } else if (word != 0) {
      total += std::popcount(word);
    }
  }
  // When bits is a multiple of 32 there is no partial word, and words_[full] could lie past the
  // end of the buffer.
  if (int32_t rest = bits % kBitsPerWord) total += std::popcount(words_[full] & LowBits(rest));
  return total;
}

// Moves position to the k-th set record after it and adds k to counter. If fewer remain, it
// returns false with position unchanged and counter raised by the number that were found. A k of
// zero or less succeeds without moving.
bool TRecordsBitmap::FindNext(int32_t& position, int32_t k, int32_t& counter) const {
  if (k <= 0) return true;
  int32_t start = std::max(position, 0);  // bit index of the first record after position
  if (start >= count_) return false;
  if (form_ != TForm::kDense) {
    // The set records after position: start + 1 .. count_, or the listed ones above start.
    const std::vector<int32_t>* list = form_ == TForm::kList ? &Sorted() : nullptr;
    const size_t from = list ? size_t(std::upper_bound(list->begin(), list->end(), start) - list->begin()) : 0;
    const int64_t available = list ? int64_t(list->size() - from) : int64_t(count_) - start;
    if (available < k) {
      counter += static_cast<int32_t>(available);
      return false;
    }
    counter += k;
    position = list ? (*list)[from + size_t(k) - 1] : start + k;
    return true;
  }
  int32_t w = start / kBitsPerWord;
  // Drops the bits up to and including position. With position 3 and records 5, 7 and 10 set, k =
  // 2 removes bit 4, finds bit 6 and gives record 7.
  uint32_t word = words_[w] & ~LowBits(start % kBitsPerWord);
  for (;;) {
    if (w == wordCount_ - 1) word &= LastWordMask();
    // A full word can be skipped whole only while k exceeds 32; at exactly 32 the target is this
    // word's last bit.
    if (word == kAllOnes && k > kBitsPerWord) {
      counter += kBitsPerWord;
      k -= kBitsPerWord;
    } else if (word != 0) {
      int32_t set = std::popcount(word);
      if (set < k) {
        counter += set;
        k -= set;
      } else {
        for (int32_t i = 1; i < k; ++i) word &= word - 1;  // drop the lowest set bits
        counter += k;
        position = w * kBitsPerWord + std::countr_zero(word) + 1;
        return true;
      }
    }
    if (++w >= wordCount_) return false;
    word = words_[w];
  }
}

// Mirror of FindNext: walks down and subtracts from counter. A position past the end is treated as
// count_ + 1, so the search can start from the last record.
bool TRecordsBitmap::FindPrior(int32_t& position, int32_t k, int32_t& counter) const {
  if (k <= 0) return true;
  int32_t end = std::min(position, count_ + 1) - 2;  // bit index of the last record before position
  if (end < 0) return false;
  if (form_ != TForm::kDense) {
    // The set records up to end + 1: all of 1 .. end + 1, or the listed ones among them.
    const std::vector<int32_t>* list = form_ == TForm::kList ? &Sorted() : nullptr;
    const int64_t available =
        list ? int64_t(std::upper_bound(list->begin(), list->end(), end + 1) - list->begin()) : int64_t(end) + 1;
    if (available < k) {
      counter -= static_cast<int32_t>(available);
      return false;
    }
    counter -= k;
    // For the list {2, 5, 9}, position 9 and k = 2, two records lie below, so index 0 gives record
    // 2. A full bitmap gives 7 + 2 - 2 = 7.
    position = list ? (*list)[size_t(available - k)] : static_cast<int32_t>(end + 2 - k);
    return true;
  }
  int32_t w = end / kBitsPerWord;
  // The starting bit never lies past count_, so this mask also removes the stray bits and
  // LastWordMask is not needed.
  uint32_t word = words_[w] & LowBits(end % kBitsPerWord + 1);
  for (;;) {
    if (word == kAllOnes && k > kBitsPerWord) {
      counter -= kBitsPerWord;
      k -= kBitsPerWord;
    } else if (word != 0) {
      int32_t set = std::popcount(word);
      if (set < k) {
        counter -= set;
        k -= set;
      } else {
        for (int32_t i = 1; i < k; ++i) word &= ~(uint32_t{1} << HighestBit(word));
        counter -= k;
        position = w * kBitsPerWord + HighestBit(word) + 1;
        return true;
      }
    }
    if (--w < 0) return false;
    word = words_[w];
  }
}

// Keeps this bitmap's count and treats records beyond the other's count as clear.
void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  if (&other == this || count_ == 0) return;
  if (other.form_ == TForm::kFull) {
    // Records past the other's count are clear.
    if (other.count_ >= count_) return;
    if (form_ == TForm::kFull) MakeDense();
    if (form_ == TForm::kList) {
      Sorted();
      list_.erase(std::upper_bound(list_.begin(), list_.end(), other.count_), list_.end());
    } else {
      ClearRecords(other.count_ + 1, count_);
    }
    return;
  }
  if (form_ == TForm::kFull) {
    // Assign overwrites count_, so it is saved and restored through SetSize, which clears any
    // records gained.
    const int32_t count = count_;
    Assign(other);
    SetSize(count);
    return;
  }
  if (other.form_ == TForm::kList) {
    // The result lies within the other's few records.
    std::vector<int32_t> kept;
    for (int32_t r : other.Sorted()) {
      if (r > count_) break;
      if (GetBit(r)) kept.push_back(r);
    }
    SetList(std::move(kept));
    return;
  }
  if (form_ == TForm::kList) {
    Sorted();
    // remove_if keeps the remaining order, so the list stays sorted.
    list_.erase(std::remove_if(list_.begin(), list_.end(), [&](int32_t r) { return !other.GetBit(r); }), list_.end());
    return;
  }
  for (int32_t w = 0; w < wordCount_; ++w) {
    uint32_t o = 0;
    if (w < other.wordCount_)
      o = other.words_[w] & (w == other.wordCount_ - 1 ? other.LastWordMask() : kAllOnes);
    words_[w] &= o;
  }
}

// Records of the other beyond this bitmap's count are ignored; the count does not change.
void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  if (&other == this || count_ == 0 || form_ == TForm::kFull) return;
  if (other.form_ == TForm::kFull) {
    if (other.count_ >= count_) {
      SetAll();
      return;
    }
    MakeDense();
    for (int32_t r = 1; r <= other.count_; ++r) SetBit(r);
    return;
  }
  if (other.form_ == TForm::kList) {
    for (int32_t r : other.Sorted()) {
      if (r > count_) break;
      SetBit(r);
    }
    return;
  }
  if (other.count_ == 0) return;
  MakeDense();
  int32_t n = std::min(wordCount_, other.wordCount_);
  for (int32_t w = 0; w < n; ++w) {
    // Without the mask, stray bits past a shorter other's count would become set records here.
    words_[w] |= other.words_[w] & (w == other.wordCount_ - 1 ? other.LastWordMask() : kAllOnes);
  }
}

void TRecordsBitmap::Invert() {
  if (form_ == TForm::kFull) {
    SetList({});
    return;
  }
  MakeDense();
  // This may also set bits past count_, which is harmless because readers mask or bound them.
  for (uint32_t w = 0; w < AllocatedWords(); ++w) words_[w] = ~words_[w];
}

void TRecordsBitmap::ClearAll() {
  // The buffer is cleared when the word form is built again.
  list_.clear();
  listSorted_ = true;
  form_ = TForm::kList;
}

// Costs the same for any count, since the words are left stale until MakeDense refills them.
void TRecordsBitmap::SetAll() {
  list_.clear();
  listSorted_ = true;
  form_ = TForm::kFull;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  if (other.count_ == 0) {
    SetSize(0);
    return;
  }
  count_ = other.count_;
  wordCount_ = other.wordCount_;
  // The own buffer keeps its old words and may be too small for the new count; MakeDense enlarges
  // and refills it when needed.
  if (other.form_ != TForm::kDense) {
    form_ = other.form_;
    list_ = other.list_;
    listSorted_ = other.listSorted_;
    return;
  }
  Reserve(other.allocatedBytes_);
  std::memcpy(words_.get(), other.words_.get(), other.allocatedBytes_);
  list_.clear();
  listSorted_ = true;
  form_ = TForm::kDense;
}

// ---- Pool ------------------------------------------------------------------------------------

TRecordsBitmapStack& TRecordsBitmapStack::Instance() {
  static TRecordsBitmapStack instance;
  return instance;
}

std::unique_ptr<TRecordsBitmap> TRecordsBitmapStack::Acquire() {
  std::unique_ptr<TRecordsBitmap> bitmap;
  {
    os::TLockGuard lock(mutex_);
    if (!free_.empty()) {
      bitmap = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!bitmap) return std::make_unique<TRecordsBitmap>();
  bitmap->ClearAll();
  return bitmap;
}

void TRecordsBitmapStack::Release(std::unique_ptr<TRecordsBitmap> bitmap) {
  if (!bitmap) return;
  os::TLockGuard lock(mutex_);
  if (free_.size() < kMaxFree) free_.push_back(std::move(bitmap));
  // else the bitmap is freed on leaving
}

size_t TRecordsBitmapStack::FreeCount() const {
  os::TLockGuard lock(mutex_);
  return free_.size();
}

void TRecordsBitmapStack::Clear() {
  std::vector<std::unique_ptr<TRecordsBitmap>> freed;
  os::TLockGuard lock(mutex_);
  freed.swap(free_);
}

std::unique_ptr<TRecordsBitmap> AcquireBitmap() {
  return TRecordsBitmapStack::Instance().Acquire();
}
void ReleaseBitmap(std::unique_ptr<TRecordsBitmap> bitmap) {
  TRecordsBitmapStack::Instance().Release(std::move(bitmap));
}

}  // namespace dorv
