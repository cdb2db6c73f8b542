// BLOB values written as block chains and read back with read-ahead, in an in-memory BLOB file,
// with SQLite storing and reading the same values in an in-memory table as the peer.
//
// Arguments: value size in bytes, BLOB block size (64 is what the book table uses).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/BlobBuffer.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/FileList.h"

namespace {

using namespace dorv;

// Each timed pass handles this many values, and the item and byte totals multiply by it, so a loop
// that ran a different count would skew the reported rates. At 3000 bytes a value, one pass counts
// 600,000 bytes.
constexpr int kValues = 200;

// Repeatable lower-case text: seed 0 gives a, h, o, v, c and so on. Since 7 and 26 share no
// factor, all 26 letters appear before the pattern repeats. Seeds that differ by a multiple of 26
// give equal bytes.
std::vector<uint8_t> Value(size_t size, int seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t('a' + (i * 7 + size_t(seed)) % 26);
  return v;
}

// A BLOB file holding kValues values of one size.
struct TBlobFixture {
  TBlobFixture(size_t valueSize, uint32_t blockSize) : file(owner) {
    owner.tableName = "bench";
    file.SetInMemory(true);
    file.SetFileName("blob_bench.BLB");
    file.SetBlockSize(blockSize);
    file.CreateFile();
    // A size of 0 leaves the file empty and firsts without entries; BM_BlobStore relies on this to
    // time its own stores.
    if (valueSize == 0) return;
    // firsts[i] goes with value number i + 1. BM_BlobLoadCold passes the same pair to find the
    // value again, so the two must change together.
    for (int i = 0; i < kValues; ++i) firsts.push_back(Store(0, i + 1, Value(valueSize, i)));
    // The values have to be in the file when the constructor returns, because BM_BlobLoadCold
    // drops the cache before every load.
    file.WriteDirtyBlocks();
    file.WriteHeader(false);
  }
  // All fixtures use one file name, so the in-memory file is deleted here before the next fixture
  // creates its own. Two fixtures alive at once would share that name.
  ~TBlobFixture() {
    file.Close();
    TFileList::Global().DeleteSharedFile("blob_bench.BLB", true);
  }

  // Callers pass 0 as first for a new value, or an earlier result to rewrite that value. The first
  // block is read from the buffer only after Store has run.
  int32_t Store(int32_t first, int32_t value, const std::vector<uint8_t>& bytes) {
    TBlobBuffer buffer(file, nullptr);
    buffer.SetReference(first, value);
    // The size is set before the copy, which writes bytes.size() bytes through Data() and needs
    // the room.
    buffer.SetSize(uint32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    buffer.Store();
    return buffer.FirstBlock();
  }

  // Declared before file, which is constructed from it; members are destroyed in reverse order, so
  // owner also outlives file.
  TTableFilesSettings owner;
  TBlobFile file;
  std::vector<int32_t> firsts;
};

void BM_BlobStore(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint32_t blockSize = uint32_t(state.range(1));
  std::vector<std::vector<uint8_t>> values;
  for (int i = 0; i < kValues; ++i) values.push_back(Value(size, i));
  for (auto _ : state) {
    // A new fixture for each pass means every store goes into an empty file. Creating and deleting
    // that file is part of the measured time, while the values are made before the loop.
    TBlobFixture f(0, blockSize);
    for (int i = 0; i < kValues; ++i) f.Store(0, 1000 + i, values[size_t(i)]);
    f.file.WriteDirtyBlocks();
    f.file.WriteHeader(false);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(state.iterations() * kValues * int64_t(size));
}
// At 3000 bytes a value needs at least 47 blocks of 64 bytes but only 6 or more of 512, so the
// first two cases compare long and short chains.
BENCHMARK(BM_BlobStore)->Args({3000, 64})->Args({3000, 512})->Args({100000, 512});

void BM_BlobRewriteSameLength(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  TBlobFixture f(size, uint32_t(state.range(1)));
  const std::vector<uint8_t> other = Value(size, 99);
  int32_t number = 1000;
  for (auto _ : state) {
    // The result of Store is dropped and the next pass starts from firsts again, so this depends
    // on a rewrite of equal length keeping its first block. The value number rises with every
    // store, starting at 1001.
    for (int i = 0; i < kValues; ++i) f.Store(f.firsts[size_t(i)], ++number, other);
    f.file.WriteDirtyBlocks();
  }
  // Read after the last pass, so growth caused by the rewrites would show in this figure.
  state.counters["blocks"] = double(f.file.BlocksInUse());
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(state.iterations() * kValues * int64_t(size));
}
BENCHMARK(BM_BlobRewriteSameLength)->Args({3000, 64})->Args({3000, 512});

// Cold: every value read from the file bytes, the way a new table object reads them.
void BM_BlobLoadCold(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  TBlobFixture f(size, uint32_t(state.range(1)));
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      // Dropped for every value, not once per pass, so no load profits from blocks that the
      // previous one read. The cost of dropping is inside the timing.
      f.file.DropCache();
      TBlobBuffer buffer(f.file, nullptr);
      buffer.SetReference(f.firsts[size_t(i)], i + 1);
      buffer.Load();
      benchmark::DoNotOptimize(buffer.Data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(state.iterations() * kValues * int64_t(size));
}
BENCHMARK(BM_BlobLoadCold)->Args({3000, 64})->Args({3000, 512})->Args({100000, 512});

struct TSqliteFixture {
  explicit TSqliteFixture(size_t size) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t(id, data) VALUES(?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT data FROM t WHERE id = ?", -1, &select, nullptr);
    if (size > 0) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (int i = 0; i < kValues; ++i) Insert(i + 1, Value(size, i));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  // Both statements are finalized first: sqlite3_close refuses to close a connection that still
  // has prepared statements.
  ~TSqliteFixture() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void Insert(int id, const std::vector<uint8_t>& bytes) {
    sqlite3_bind_int(insert, 1, id);
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must live until
    // the step is done. The temporary passed by the constructor does, and the next call binds both
    // parameters again before it steps.
    sqlite3_bind_blob(insert, 2, bytes.data(), int(bytes.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
};

void BM_SqliteBlobInsert(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  std::vector<std::vector<uint8_t>> values;
  for (int i = 0; i < kValues; ++i) values.push_back(Value(size, i));
  for (auto _ : state) {
    // Opening the database, creating the table and preparing the statements are timed in each
    // pass, as the file creation is in BM_BlobStore.
    TSqliteFixture f(0);
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kValues; ++i) f.Insert(i + 1, values[size_t(i)]);
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(state.iterations() * kValues * int64_t(size));
}
BENCHMARK(BM_SqliteBlobInsert)->Arg(3000)->Arg(100000);

void BM_SqliteBlobSelect(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  TSqliteFixture f(size);
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      sqlite3_bind_int(f.select, 1, i + 1);
      sqlite3_step(f.select);
      std::vector<uint8_t> copy(size);
      // The column's memory belongs to SQLite and is valid only until the statement is stepped or
      // reset, so the copy comes before the reset.
      std::memcpy(copy.data(), sqlite3_column_blob(f.select, 0), size_t(sqlite3_column_bytes(f.select, 0)));
      benchmark::DoNotOptimize(copy.data());
      sqlite3_reset(f.select);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(state.iterations() * kValues * int64_t(size));
}
BENCHMARK(BM_SqliteBlobSelect)->Arg(3000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
