// Data file record cache: appends with write-back, scans with read-ahead in both directions and
// random reads over an in-memory table of 120-byte records, with SQLite as a peer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/FileList.h"

namespace {

using namespace dorv;

// An in-memory book table with `count` records written to the file.
struct BenchTable {
  // Leaves a table whose records are all written and whose cache is empty, so the first reads of a
  // benchmark go to the file. A count of 0 gives an empty table, which BM_DataFileAppend then
  // fills itself.
  explicit BenchTable(int count, const std::string& name) : name(name) {
    owner.tableName = name;
    file = std::make_unique<TDataFile>(&owner);
    file->SetFileName(name);
    file->SetInMemory(true);
    file->SetExclusive(true);
    file->PrepareStructure(bench::BookStructure());
    file->CreateFile();
    Append(count);
    file->WriteDirtyRecords();
    file->WriteHeader(false);
    file->WriteDescriptors();
    // Must follow the writes above, which put the appended records into the file before their
    // cached copies go.
    file->DropCache();
  }
  ~BenchTable() {
    // The file object, which was given a pointer to owner, is destroyed before its in-memory file
    // is deleted by name.
    file.reset();
    TFileList::Global().DeleteSharedFile(name, true);
  }
  // Each record is filled while it is pinned, marked dirty so that write-back includes it, and
  // only then unpinned; r must not be used after that. Bytes 10 to 69 hold one letter, 'a' for
  // record 0, 'z' for 25 and 'a' again for 26.
  void Append(int count) {
    for (int i = 0; i < count; ++i) {
      TRecord* r = nullptr;
      file->AllocateRecord(nullptr, r);
      r->Clear(true);
      std::memset(r->Image() + 10, 'a' + i % 26, 60);
      r->SetDirty(true);
      file->UnpinRecord(r);
    }
  }
  std::string name;
  TTableFilesSettings owner;
  std::unique_ptr<TDataFile> file;
};

void BM_DataFileAppend(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    // Building and removing the empty table is timed along with the appends.
    BenchTable t(0, "bench_append.DAT");
    t.Append(n);
    // Writes the records that are still dirty after the last append, so the timing covers the
    // whole write-back.
    t.file->WriteDirtyRecords();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DataFileAppend)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DataFileScan(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool forward = state.range(1) != 0;
  BenchTable t(n, "bench_scan.DAT");
  uint64_t sum = 0;
  for (auto _ : state) {
    // Without this, passes after the first could find records in the cache instead of reading them
    // from the file.
    t.file->DropCache();
    for (int i = 1; i <= n; ++i) {
      // Slots count from 1. With n = 100000 the backward scan starts at 100000 and ends at 1, and
      // the direction passed to GetRecord agrees, so that read-ahead fetches the records needed
      // next.
      const int32_t slot = forward ? i : n + 1 - i;
      TRecord* r = nullptr;
      t.file->GetRecord(nullptr, slot, forward ? data_file::kForward : data_file::kBackward, false,
                        true, r);
      // Reads the first filled byte of the image; the sum is handed to DoNotOptimize so the
      // compiler can't discard the reads.
      sum += r->Image()[10];
      t.file->UnpinRecord(r);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["disk_reads"] = double(t.file->DiskReads()) / double(state.iterations());
}
BENCHMARK(BM_DataFileScan)->Args({100000, 1})->Args({100000, 0})->Unit(benchmark::kMillisecond);

void BM_DataFileRandomRead(benchmark::State& state) {
  const int n = int(state.range(0));
  BenchTable t(n, "bench_random.DAT");
  // The fixed seed repeats the same slot sequence in every run. BM_SqliteRandomRead uses the same
  // seed and range, so both sides look up the same numbers in the same order.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> pick(1, n);
  uint64_t sum = 0;
  for (auto _ : state) {
    TRecord* r = nullptr;
    // The cache isn't dropped between reads, so a record may already be there from an earlier
    // iteration. One iteration is one read.
    t.file->GetRecord(nullptr, pick(rng), data_file::kForward, false, false, r);
    sum += r->Image()[10];
    t.file->UnpinRecord(r);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataFileRandomRead)->Arg(100000);

// SQLite peer: the same rows as 120-byte BLOBs in an in-memory database.
struct SqliteTable {
  explicit SqliteTable(int count) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, img BLOB)", nullptr, nullptr, nullptr);
    Append(count);
  }
  ~SqliteTable() { sqlite3_close(db); }
  // The rows get ids 1 to count, matching the slot numbers of the data file. One transaction spans
  // all inserts, which spares a commit per row.
  void Append(int count) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(img) VALUES(?)", -1, &st, nullptr);
    uint8_t img[120] = {};
    for (int i = 0; i < count; ++i) {
      std::memset(img + 10, 'a' + i % 26, 60);
      // img can be bound without a copy because it outlives the statement, and it is changed only
      // after the previous row has been stepped and reset.
      sqlite3_bind_blob(st, 1, img, sizeof img, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
};

void BM_SqliteAppend(benchmark::State& state) {
  const int n = int(state.range(0));
  // Each iteration opens, fills and closes a database, so setup and teardown count here too.
  for (auto _ : state) SqliteTable t(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SqliteAppend)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SqliteScan(benchmark::State& state) {
  const int n = int(state.range(0));
  SqliteTable t(n);
  sqlite3_stmt* st = nullptr;
  // id is the table's rowid, so this order follows the table's own B-tree and needs no sort.
  sqlite3_prepare_v2(t.db, "SELECT img FROM t ORDER BY id", -1, &st, nullptr);
  uint64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(st) == SQLITE_ROW)
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(st, 0))[10];
    // Rewinds the statement so that the next iteration scans from the first row again.
    sqlite3_reset(st);
  }
  // Has to come before t is destroyed, as its destructor closes the database and that fails while
  // a statement is open.
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SqliteScan)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SqliteRandomRead(benchmark::State& state) {
  const int n = int(state.range(0));
  SqliteTable t(n);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(t.db, "SELECT img FROM t WHERE id = ?", -1, &st, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> pick(1, n);
  uint64_t sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int(st, 1, pick(rng));
    if (sqlite3_step(st) == SQLITE_ROW)
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(st, 0))[10];
    // Needed before the next bind, which SQLite rejects on a statement that has been stepped to a
    // row and not reset.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteRandomRead)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
