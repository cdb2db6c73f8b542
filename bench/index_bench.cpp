// Index inserts and point look-ups: the engine's B-tree (memory file and disk file) against
// SQLite (in-memory and file databases) over the same random 32-bit keys.
//
//   index_bench --benchmark_filter=Insert   (or Lookup)
// Items per second are comparable across rows of the same key count.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/base/Collation.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/IndexFile.h"

namespace {

using namespace dorv;

// The keys are 0..n-1 in shuffled order, not arbitrary 32-bit values. They are therefore distinct,
// so no insert meets a duplicate, and the fixed seed gives both engines the same order.
std::vector<int32_t> RandomKeys(size_t n) {
  std::vector<int32_t> keys(n);
  for (size_t k = 0; k < n; ++k) keys[k] = int32_t(k);
  std::mt19937 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

std::string TempName(const char* what) {
  return bench::TempPath("index", what);
}

// The engine's index file, in memory or on disk.
class EngineIndex : public bench::TIntKeyIndex {
 public:
  explicit EngineIndex(bool inMemory) : TIntKeyIndex(FileName(inMemory), inMemory) {}

 private:
  // Static because it runs while the base class is still being constructed. The memory variant
  // drops the first five characters of the generated name.
  static std::string FileName(bool inMemory) {
    return inMemory ? TempName("-mem.IDX").substr(5) : TempName(".IDX");
  }
};

// Prepares both statements once, so the loops measure binding and stepping rather than SQL
// parsing.
class SqliteIndex {
 public:
  explicit SqliteIndex(bool inMemory) {
    // The special name also tells the destructor that there is no file to remove.
    path_ = inMemory ? ":memory:" : TempName(".sqlite");
    sqlite3_open(path_.c_str(), &db_);
    Exec("PRAGMA locking_mode=EXCLUSIVE");  // the engine's file is opened exclusively as well
    Exec("PRAGMA journal_mode=OFF");
    Exec("PRAGMA synchronous=OFF");
    // A negative size is in KiB, so this allows a page cache of 64 MiB.
    Exec("PRAGMA cache_size=-65536");
    Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)");
    // Preparing resolves the table name, so this has to follow CREATE TABLE.
    sqlite3_prepare_v2(db_, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?", -1, &select_, nullptr);
  }
  ~SqliteIndex() {
    // Statements go first, because sqlite3_close fails while one is open. The file is removed
    // last, once the connection has let go of it.
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
    if (path_ != ":memory:") std::remove(path_.c_str());
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  void Insert(int32_t v) {
    sqlite3_bind_int(insert_, 1, v);
    // Key 41 is stored with 42. Find recomputes the sum, so a row with a wrong value counts as a
    // miss.
    sqlite3_bind_int(insert_, 2, v + 1);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
  }
  bool Find(int32_t v) {
    sqlite3_bind_int(select_, 1, v);
    // The column is read only if the step gave a row, and before the reset, which ends access to
    // that row.
    bool ok = sqlite3_step(select_) == SQLITE_ROW && sqlite3_column_int(select_, 0) == v + 1;
    sqlite3_reset(select_);
    return ok;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Each iteration builds a new index, so its construction and destruction are timed along with the
// inserts. The flush counts too, as the commit does for SQLite.
void EngineInsert(benchmark::State& state, bool inMemory) {
  const auto keys = RandomKeys(size_t(state.range(0)));
  for (auto _ : state) {
    EngineIndex index(inMemory);
    for (int32_t k : keys) index.Insert(k);
    index.Flush();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void SqliteInsert(benchmark::State& state, bool inMemory) {
  const auto keys = RandomKeys(size_t(state.range(0)));
  for (auto _ : state) {
    SqliteIndex index(inMemory);
    // One transaction for all keys, so the commit is paid once per iteration, not once per key.
    index.Exec("BEGIN");
    for (int32_t k : keys) index.Insert(k);
    index.Exec("COMMIT");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// Loading happens before the timed loop, so only look-ups are measured.
void EngineLookup(benchmark::State& state, bool inMemory) {
  const auto keys = RandomKeys(size_t(state.range(0)));
  EngineIndex index(inMemory);
  for (int32_t k : keys) index.Insert(k);
  index.Flush();
  // The seed is separate from the one for the keys, so probes don't follow insertion order.
  // SqliteLookup uses the same seed and so probes the same sequence.
  std::mt19937 rng(7);
  int64_t found = 0;
  for (auto _ : state) found += index.Find(keys[rng() % keys.size()]);
  // Probes come from the inserted keys, so hits must equal iterations. The check also uses the
  // results, which keeps the compiler from dropping the look-ups.
  if (found != int64_t(state.iterations())) state.SkipWithError("key not found");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void SqliteLookup(benchmark::State& state, bool inMemory) {
  const auto keys = RandomKeys(size_t(state.range(0)));
  SqliteIndex index(inMemory);
  index.Exec("BEGIN");
  for (int32_t k : keys) index.Insert(k);
  index.Exec("COMMIT");
  std::mt19937 rng(7);
  int64_t found = 0;
  for (auto _ : state) found += index.Find(keys[rng() % keys.size()]);
  if (found != int64_t(state.iterations())) state.SkipWithError("key not found");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The second argument becomes part of the benchmark's name and the third is passed as inMemory.
BENCHMARK_CAPTURE(EngineInsert, memory, true)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SqliteInsert, memory, true)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EngineInsert, file, false)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SqliteInsert, file, false)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EngineLookup, memory, true)->Arg(100000)->Arg(1000000);
BENCHMARK_CAPTURE(SqliteLookup, memory, true)->Arg(100000)->Arg(1000000);
BENCHMARK_CAPTURE(EngineLookup, file, false)->Arg(100000)->Arg(1000000);
BENCHMARK_CAPTURE(SqliteLookup, file, false)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
