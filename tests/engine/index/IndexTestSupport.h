#pragma once
// Shared fixture pieces for the index tests: an in-memory index file in the process registry, a
// byte-order key comparer, key makers and a whole-tree checker.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/Keys.h"
#include "engine/storage/IndexCheck.h"
#include "engine/storage/IndexFile.h"

namespace dorv::testing {

using Bytes = std::vector<uint8_t>;

struct TTestHost : TTableFilesOwner {
  bool ShortReadAllowed() const override { return true; }
  int64_t IndexBufferBytes() const override { return bufferBytes; }
  void SetWrittenSinceOpen() override { ++writes; }
  int64_t bufferBytes = 16384;
  int writes = 0;
};

inline std::string UniqueIndexName() {
  static std::atomic<int> counter{0};
  return "index-test-" + std::to_string(++counter) + ".IDX";
}

// A new empty index file in memory, opened through its own handler.
inline std::unique_ptr<TIndexFile> NewMemoryIndexFile(TTableFilesOwner* host) {
  auto file = std::make_unique<TIndexFile>(host);
  file->SetFileName(UniqueIndexName());
  file->SetInMemory(true);
  file->SetExclusive(true);
  file->CreateFile();
  return file;
}

// Bytes of an index file's image.
inline int64_t ReadFileBytes(TFileHandler& file, int64_t offset, uint8_t* buffer, int32_t count) {
  TFileLockScope lock(file);
  file.Seek(kSeekFromStart, offset);
  return file.ReadBlock(buffer, count, true);
}

// A key of length k: presence byte, the number big-endian, zero padding.
inline Bytes NumberKey(uint32_t n, int k) {
  Bytes key(size_t(k), 0);
  key[0] = 1;
  const int width = std::min(4, k - 1);
  for (int b = 0; b < width; ++b) key[size_t(1 + b)] = uint8_t(n >> (8 * (width - 1 - b)));
  return key;
}

inline Bytes Hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(uint8_t(b));
  return out;
}

// Byte-order key state for index i.
inline TKeyOrder ByteOrder(int i, int keyLength, bool unique = true) {
  TKeyOrder order;
  order.indexNumber = i;
  order.keyLength = keyLength;
  order.unique = unique;
  return order;
}

class IndexFileFixture : public ::testing::Test {
 protected:
  void SetUp() override { Create(); }
  void TearDown() override {
    if (file && file->Opened()) file->Close();
    if (file) file->DeleteFile();
  }

  void Create() {
    file = std::make_unique<TIndexFile>(&host);
    file->SetFileName(UniqueIndexName());
    file->SetInMemory(true);
    file->SetExclusive(true);
    file->CreateFile();
  }

  // Writes pages and header, closes and opens the file again.
  void Reopen(bool exclusive = true) {
    file->WriteDirtyPages(false);
    file->WriteHeader(false);
    std::string name = file->FileName();
    file->Close();
    file = std::make_unique<TIndexFile>(&host);
    file->SetFileName(name);
    file->SetInMemory(true);
    file->SetExclusive(exclusive);
    file->Open();
  }

  void Recreate() {
    if (file->Opened()) file->Close();
    file->DeleteFile();
    Create();
  }

  void DefineIndex(int i, int keyLength, bool unique, uint8_t compression, bool noCounts = false) {
    uint8_t d[index_desc::kSize]{};
    std::string name = "ix" + std::to_string(i);
    d[0] = uint8_t(name.size());
    std::memcpy(d + 1, name.data(), name.size());
    le::PutU16(d + index_desc::kKeyLength, uint16_t(keyLength));
    d[index_desc::kUnique] = unique;
    d[index_desc::kCompression] = compression;
    d[index_desc::kNoRecordCounts] = noCounts;
    file->SetDescriptor(i, d);
    if (i >= 1 && i <= 30 && file->IndexCount() < i) file->SetIndexCount(i);
  }

  Bytes FileBytes(int64_t offset, int32_t n) {
    Bytes out(size_t(n), 0);
    TFileLockScope lock(*file);
    file->Seek(kSeekFromStart, offset);
    int32_t got = file->ReadBlock(out.data(), n, true);
    out.resize(size_t(got));
    return out;
  }

  Bytes PageBytes(int32_t p) { return FileBytes(int64_t(p) * kIndexPageSize, kIndexPageSize); }

  TTestHost host;
  std::unique_ptr<TIndexFile> file;
};

// Walks index i's whole tree with the engine's checker (page types, first keys in parents,
// record counts, key order, level links, equal leaf depth, the fill of uncompressed pages); every
// fault fails the test. Returns the leaf entries in order (key, slot).
inline std::vector<std::pair<Bytes, int32_t>> CheckTree(TIndexFile& file, int i, const TKeyComparer& order,
                                                         std::set<int32_t>* reached = nullptr) {
  TIndexTreeCheck check = CheckIndexTree(file, i, &order, true);
  for (const std::string& fault : check.faults) ADD_FAILURE() << "index " << i << ", " << fault;
  if (reached) reached->insert(check.pages.begin(), check.pages.end());
  return std::move(check.entries);
}

// Checks that every page of a file whose only tree is index i is either in that tree or on the
// index's free list, and on exactly one of them.
inline void CheckPagesAccounted(TIndexFile& file, int i, const TKeyComparer& order) {
  std::set<int32_t> tree;
  CheckTree(file, i, order, &tree);
  std::vector<std::string> faults;
  const std::set<int32_t> free = CheckIndexFreeList(file, i, tree, faults);
  for (const std::string& fault : faults) ADD_FAILURE() << "index " << i << ", " << fault;
  EXPECT_EQ(int64_t(tree.size() + free.size()), int64_t(file.PagesInUse())) << "pages lost";
}

}  // namespace dorv::testing
