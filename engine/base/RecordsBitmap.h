#pragma once
// TRecordsBitmap: a set of record slot numbers of one table, one bit per slot. The bit of record r
// (1-based) is bit (r - 1) mod 32, least significant first, of 32-bit word (r - 1) div 32. Bits
// past the record count in the last word, and words past the word count, may hold anything: every
// operation that counts or searches stops at the record count. Counting and searching work a word
// at a time, passing whole words of ones and skipping words of zeros.
//
// Two lighter forms stand in for the word buffer while they describe the set: a sorted list of
// the set records while there are few of them (a filter result of a hundred records in a table of
// a million), and "every record set". Clearing, setting all, copying, counting and searching such a
// bitmap cost nothing or a step per listed record instead of a pass over the whole table; the
// word buffer is built (once) when an operation needs it. Words() and AllocatedBytes() show the
// word form and build it when asked.
//
// A bitmap belongs to one table object, cursor or filter and is used by one thread at a time.
// Bitmaps are reused through the process-wide pool TRecordsBitmapStack.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/Mutex.h"

namespace dorv {

class TRecordsBitmap {
 public:
  // Buffers grow in steps of this many bytes.
  static constexpr uint32_t kAllocationStep = 256;

  TRecordsBitmap() = default;
  TRecordsBitmap(const TRecordsBitmap&) = delete;
  TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

  // Covers records 1..count. A larger count keeps the existing bits and adds clear ones; the buffer
  // grows, never shrinks, except that a count of 0 releases it.
  void SetSize(int32_t count);

  int32_t RecordCount() const { return count_; }
  int32_t RoundedCount() const { return wordCount_ * 32; }
  int32_t WordCount() const { return wordCount_; }
  uint32_t AllocatedBytes() const {
    MakeDense();
    return allocatedBytes_;
  }
  // The allocated buffer, AllocatedBytes() / 4 words.
  const uint32_t* Words() const {
    MakeDense();
    return words_.get();
  }
  // Whether the set is held in the word buffer (rather than as a list or as all records).
  bool IsDense() const { return form_ == TForm::kDense; }

  // Records outside 1..RecordCount() have no bit: they read as clear and writes to them are
  // ignored.
  bool GetBit(int32_t record) const;
  void SetBit(int32_t record);
  void ClearBit(int32_t record);

  // Set records among 1..RecordCount().
  int32_t CountSet() const;
  // Set records among 1..record - 1; the logical record number of a set record r is this + 1.
  int32_t CountBefore(int32_t record) const;

  // Moves `position` forward to the k-th set record after it, adding 1 to `counter` for every set
  // record passed (the one landed on included). Answers whether k were found; when not, position
  // is left as it was and counter holds the set records that were passed. Position 0 is before the
  // first record.
  bool FindNext(int32_t& position, int32_t k, int32_t& counter) const;
  // The same backward, subtracting from counter. Position RecordCount() + 1 is after the last.
  bool FindPrior(int32_t& position, int32_t k, int32_t& counter) const;

  // Word-wise over this bitmap's words; records the other bitmap does not cover count as clear.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  void Invert();
  // Every allocated byte to 0x00 / 0xFF.
  void ClearAll();
  void SetAll();
  // Takes the other bitmap's record count and all its allocated bytes.
  void Assign(const TRecordsBitmap& other);

 private:
  enum class TForm : uint8_t {
    kDense,  // the word buffer holds the set
    kList,   // list_ holds the set records (sorted and unique once Sorted() ran)
    kFull,   // every record 1..count_ is set
  };

  uint32_t LastWordMask() const;
  uint32_t AllocatedWords() const { return allocatedBytes_ / 4; }
  void Reserve(uint32_t bytes) const;
  void ClearRecords(int32_t first, int32_t last);
  // The most records the list form holds before the word buffer is cheaper to work with.
  size_t ListLimit() const { return size_t(wordCount_) / 8; }
  // The list sorted and without repeats; list form only.
  const std::vector<int32_t>& Sorted() const;
  // Builds the word buffer from the list or full form: every allocated byte is cleared (list) or
  // set (full) first, as ClearAll and SetAll would have left it.
  void MakeDense() const;
  void SetList(std::vector<int32_t> records);

  // The word buffer and the list are built on demand by const readers, hence mutable.
  mutable std::unique_ptr<uint32_t[]> words_;  // owned buffer of allocatedBytes_ bytes
  mutable uint32_t allocatedBytes_ = 0;
  mutable TForm form_ = TForm::kList;
  mutable std::vector<int32_t> list_;          // list form: records in 1..count_
  mutable bool listSorted_ = true;
  int32_t count_ = 0;
  int32_t wordCount_ = 0;
};

// Process-wide pool of free bitmaps, at most kMaxFree, behind one lock that is held only while one
// bitmap is taken or returned. Created with the engine; Clear frees the pooled bitmaps when it
// stops.
class TRecordsBitmapStack {
 public:
  static constexpr size_t kMaxFree = 64;

  static TRecordsBitmapStack& Instance();

  TRecordsBitmapStack() = default;
  TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
  TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

  // The most recently released bitmap with all its allocated bytes cleared (its record count stays
  // as it was), or a new empty one.
  std::unique_ptr<TRecordsBitmap> Acquire();
  // Keeps the bitmap when fewer than kMaxFree are pooled, else frees it.
  void Release(std::unique_ptr<TRecordsBitmap> bitmap);

  size_t FreeCount() const;
  void Clear();

 private:
  mutable os::TMutex mutex_;
  std::vector<std::unique_ptr<TRecordsBitmap>> free_ DORV_GUARDED_BY(mutex_);
};

// Acquire and release through the process-wide pool.
std::unique_ptr<TRecordsBitmap> AcquireBitmap();
void ReleaseBitmap(std::unique_ptr<TRecordsBitmap> bitmap);

}  // namespace dorv
