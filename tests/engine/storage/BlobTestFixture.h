// Shared fixture of the BLOB file tests: a table stand-in with plain settings, a cursor stand-in
// that can report changes, and helpers that read and patch the raw bytes of the file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/FileList.h"
#include "tests/engine/EngineTestUtil.h"

namespace dorv::blobtest {

// Settings plus the table's cipher, a real AES key stream with a key of the test's own.
class TTestOwner : public TTableFilesSettings {
 public:
  TTestOwner() { tableName = "Books"; }
  bool IsEncrypted() const override { return encrypted; }
  // Every byte of a BLOB file, header and blocks, is of the block-data area.
  void Encipher(TCipherArea area, uint8_t* bytes, size_t count, uint64_t fileOffset) override {
    EXPECT_EQ(area, TCipherArea::kBlobBlockData);
    cipher.Encipher(bytes, count, area, fileOffset);
  }
  void Decipher(TCipherArea area, uint8_t* bytes, size_t count, uint64_t fileOffset) override {
    EXPECT_EQ(area, TCipherArea::kBlobBlockData);
    cipher.Decipher(bytes, count, area, fileOffset);
  }

  bool encrypted = false;
  TCipher cipher{TCipher::Key{0x11, 0x22, 0x33}};
};

class TTestCursor : public TBlobCursorLink {
 public:
  bool StrictChangeDetection() const override { return strict; }
  bool ReadLockAndDetectChanges() override {
    ++checks;
    if (onCheck) onCheck(checks);
    if (changeOnCheck.count(checks)) return true;
    if (changesToReport > 0) {
      --changesToReport;
      return true;
    }
    return false;
  }

  bool strict = false;
  int changesToReport = 0;      // the next checks that report a change
  std::set<int> changeOnCheck;  // checks (counted from 1) that report a change
  int checks = 0;
  std::function<void(int)> onCheck;  // what the table does on a check (refreshing caches)
};

using testing::CodeOf;

inline std::vector<uint8_t> ReadAll(TFileHandler& file) {
  const int64_t size = file.GetFileSize();
  std::vector<uint8_t> bytes(size_t(size), 0);
  file.Seek(kSeekFromStart, 0);
  if (size > 0) file.ReadBlock(bytes.data(), int32_t(size), false);
  return bytes;
}

inline void Patch(TFileHandler& file, int64_t offset, const std::vector<uint8_t>& bytes) {
  file.Seek(kSeekFromStart, offset);
  file.WriteBlock(bytes.data(), int32_t(bytes.size()));
}

inline std::vector<uint8_t> I32Bytes(int32_t v) {
  uint32_t u = uint32_t(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

inline int32_t I32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return int32_t(uint32_t(bytes[offset]) | (uint32_t(bytes[offset + 1]) << 8) |
                 (uint32_t(bytes[offset + 2]) << 16) | (uint32_t(bytes[offset + 3]) << 24));
}

inline uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint16_t(bytes[offset] | (bytes[offset + 1] << 8));
}

// Writes everything the file holds in memory, as a buffer flush does.
inline void Flush(TBlobFile& file) {
  file.WriteDirtyBlocks();
  file.WriteHeader(false);
}

// A fresh in-memory BLOB file per test, named after the test.
class BlobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fileName = std::string("blobtest_") + info->test_suite_name() + "_" + info->name() + ".BLB";
    file.SetInMemory(true);
    file.SetFileName(fileName);
    // These tests watch the block cache; the in-place walk has tests of its own.
    file.SetReadInPlace(false);
  }
  void TearDown() override {
    file.Close();
    TFileList::Global().DeleteSharedFile(fileName, true);
  }

  void Create(uint32_t blockSize) {
    file.SetBlockSize(blockSize);
    file.CreateFile();
  }

  // Closes and opens the file again, so that everything is read back from its bytes.
  void Reopen() {
    Flush(file);
    file.Close();
    file.SetExclusive(false);
    file.Open();
  }

  // A byte pattern that shows misplaced copies.
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
  }

  std::string fileName;
  TTestOwner owner;
  TTestCursor cursor;
  TBlobFile file{owner};
};

}  // namespace dorv::blobtest
