// BLOB values of a shared in-memory table used by two sessions: the writer's header change
// makes the reader drop its cached blocks, and a reader holding a replaced value number is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/BlobBuffer.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tests/engine/storage/BlobTestFixture.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv::blobtest {
namespace {

// A cursor's part in block reads: the table's read lock and its change detection.
class TTableReader : public TBlobCursorLink {
 public:
  explicit TTableReader(TDataTable* table) : table_(table) {}
  bool StrictChangeDetection() const override { return false; }
  bool ReadLockAndDetectChanges() override { return table_->BeginRead(); }

 private:
  TDataTable* table_;
};

std::vector<uint8_t> Text(size_t n, char seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i % 23);
  return v;
}

class BlobTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirA = sessionA.OpenDirectory("Memory", "");
    dirB = sessionB.OpenDirectory("Memory", "");
    TDataTable* created = nullptr;
    ASSERT_NO_THROW(dirA->CreateTable(kName, true, false, test::BookStructure(), created));
    ASSERT_NO_THROW(dirA->CloseTable(created));
    ASSERT_NO_THROW(dirA->OpenTable(kName, {.InMemory = true}, a));
    ASSERT_NO_THROW(dirB->OpenTable(kName, {.InMemory = true}, b));
  }
  void TearDown() override {
    dirA->CloseTable(a);
    dirB->CloseTable(b);
    dirA->DeleteTable(kName, true);
  }

  // Writes `text` as the value at `first` (0 for a new one) the way a post does: under the
  // write lock, with a fresh value number, flushed at the end. Returns the number.
  int32_t Write(TDataTable* table, int32_t& first, int32_t oldValue,
                const std::vector<uint8_t>& text) {
    table->BeginWrite();
    TTableReader reader(table);
    TBlobBuffer buffer(table->BlobFile(), &reader);
    buffer.SetReference(first, oldValue);
    const int32_t value = table->NextBlobNumber();
    buffer.SetValueNumber(value);
    buffer.SetSize(uint32_t(text.size()));
    std::copy(text.begin(), text.end(), buffer.Data());
    buffer.Store();
    first = buffer.FirstBlock();
    // Changed BLOB data forces the BLOB header out, so other table objects drop their blocks.
    table->FlushBuffers({.ForceBlobHeader = true});
    table->EndWrite();
    return value;
  }

  // Reads the value inside a read bracket, as a cursor reads the record that refers to it.
  std::vector<uint8_t> Read(TDataTable* table, int32_t first, int32_t value) {
    table->BeginRead();
    TTableReader reader(table);
    TBlobBuffer buffer(table->BlobFile(), &reader);
    buffer.SetReference(first, value);
    struct TEnd {
      TDataTable* t;
      ~TEnd() { t->EndRead(); }
    } end{table};
    buffer.Load();
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
  }

  static constexpr const char* kName = "BlobTableBooks";
  TDataSession sessionA, sessionB;
  TDataDirectory* dirA = nullptr;
  TDataDirectory* dirB = nullptr;
  TDataTable* a = nullptr;
  TDataTable* b = nullptr;
};

TEST_F(BlobTableTest, ReaderSeesTheWritersNewValueAndIsToldOfReplacedOnes) {
  ASSERT_EQ(512u, a->BlobFile().BlockSize());
  // The reader's stale cached blocks are the subject here.
  b->BlobFile().SetReadInPlace(false);
  int32_t first = 0;
  const std::vector<uint8_t> v1 = Text(1000, 'a');
  const int32_t n1 = Write(a, first, 0, v1);
  EXPECT_EQ(1, first);
  EXPECT_EQ(v1, Read(b, first, n1));
  EXPECT_EQ(3u, b->BlobFile().CachedBlocks());

  // The writer shrinks the value in place; the reader's cached blocks are stale now and its
  // next read bracket drops them.
  const std::vector<uint8_t> v2 = Text(300, 'k');
  const int32_t n2 = Write(a, first, n1, v2);
  EXPECT_EQ(1, first);
  EXPECT_EQ(v2, Read(b, first, n2));
  EXPECT_EQ(3, b->BlobFile().FreeHead());

  // A reader still holding the old value number learns that the value was replaced.
  EXPECT_EQ(DORV_KEYORRECDELETED, CodeOf([&] { Read(b, first, n1); }));

  // Without a bracket a stale cached block gives itself away by its value number.
  const std::vector<uint8_t> v2b = Text(300, 'm');
  const int32_t n2b = Write(a, first, n2, v2b);
  TTableReader reader(b);
  TBlobBuffer stale(b->BlobFile(), &reader);
  stale.SetReference(first, n2b);
  EXPECT_EQ(DORV_KEYORRECDELETED, CodeOf([&] { stale.Load(); }));
  EXPECT_EQ(v2b, Read(b, first, n2b));

  // The second session writes a new value into the blocks the first one freed.
  int32_t other = 0;
  const std::vector<uint8_t> v3 = Text(900, 'q');
  const int32_t n3 = Write(b, other, 0, v3);
  EXPECT_EQ(3, other);
  EXPECT_EQ(v3, Read(a, other, n3));
  EXPECT_EQ(v2b, Read(a, first, n2b));
  EXPECT_EQ(0, a->BlobFile().FreeHead());
  EXPECT_EQ(3, a->BlobFile().BlocksInUse());
}

}  // namespace
}  // namespace dorv::blobtest
