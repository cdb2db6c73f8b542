#pragma once
// The parameter chain of an index: a sequence of items (int32 lengths and byte strings) kept in
// the 4,083-byte payloads of raw pages (type 4) linked through their next-page field, starting at
// the page in the index's descriptor (+96). Each item lies whole on one page: an item of S bytes
// at offset P stays on the page when P + S < 4,084, else it starts at offset 0 of the next page.
// Only the full-text index keeps a chain (its stop words and character sets).
//
// Writer and reader work on one TIndexFile for the thread that holds its table; pages are pinned
// only while they are being filled or read.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/IndexFile.h"

namespace dorv {

// Largest end offset (exclusive) of an item on a page: P + S < 4,084.
inline constexpr int kParameterAreaLimit = 4084;

class TParameterWriter {
 public:
  // Starts at the chain's first page, or allocates one and records it in the descriptor.
  TParameterWriter(TIndexFile& file, int index);
  ~TParameterWriter();
  TParameterWriter(const TParameterWriter&) = delete;
  TParameterWriter& operator=(const TParameterWriter&) = delete;

  void WriteInt32(int32_t v);
  void WriteBytes(const void* data, int n);  // n at most 4,083
  // A whole data area placed by the caller's own stream writer: fills the next page.
  void WriteArea(const std::vector<uint8_t>& area);
  // Ends the chain at the current page; pages the chain had beyond it are freed.
  void Finish();

 private:
  void Place(int n);
  void NextPage();

  TIndexFile& file_;
  int index_;
  TPage* page_ = nullptr;
  int offset_ = 0;
  bool areaWritten_ = false;
  bool finished_ = false;
};

class TParameterReader {
 public:
  TParameterReader(TIndexFile& file, int index);
  ~TParameterReader();
  TParameterReader(const TParameterReader&) = delete;
  TParameterReader& operator=(const TParameterReader&) = delete;

  bool Exists() const { return page_ != nullptr; }  // false: the index has no chain
  int32_t ReadInt32();
  void ReadBytes(void* data, int n);
  // Data area of the current page and then of each next page, for stream decoders that place
  // items themselves: 4,084 bytes (the last always zero), or null at the end of the chain.
  const uint8_t* NextArea();

 private:
  void Place(int n);
  void Follow();
  void Check() const;

  TIndexFile& file_;
  int index_;
  TPage* page_ = nullptr;
  int offset_ = 0;
  bool areaStarted_ = false;
  std::vector<uint8_t> area_;
};

// Replaces index i's chain with whole data areas (as encoded by a stream writer that places its
// own items): area k goes to the k-th page of the chain, reusing pages before allocating.
void WriteParameterAreas(TIndexFile& file, int index, const std::vector<std::vector<uint8_t>>& areas);

}  // namespace dorv
