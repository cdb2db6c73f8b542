// Record updates against SQLite: 100,000 inserts of (integer key, two strings, a memo) and then
// 100,000 modifies of one string each, on an in-memory and an on-disk table; SQLite runs the same
// rows in one transaction per phase with prepared statements. Each engine phase ends with a flush
// that syncs the files, as SQLite's COMMIT does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"

namespace {

using namespace dorv;

// DORV_BENCH_ROWS overrides the row count for quick runs.
const int32_t kRows =
    std::getenv("DORV_BENCH_ROWS") ? std::atoi(std::getenv("DORV_BENCH_ROWS")) : 100'000;
// The same 200 characters go into each row on both sides, so the memo costs differ only in how
// each store writes them.
const std::string kMemo(200, 'm');

std::string NameOf(int32_t k) {
  return "name " + std::to_string(k);
}
// Cities repeat every 977 rows: k = 976 gives "city 976", k = 977 gives "city 0" again and k =
// 1000 gives "city 23".
std::string CityOf(int32_t k) {
  return "city " + std::to_string(k % 977);
}

// The process id keeps two runs at the same time apart. What an earlier process with the same id
// left behind is removed first, so the tables start from an empty directory.
std::string TempDir(const char* tag) {
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("dorv_update_bench_" + std::string(tag) + "_" + std::to_string(getpid())))
                        .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One engine table with the session, directory and cursor it needs. The constructor creates and
// opens it; InsertAll has to run once before ModifyAll, which expects exactly kRows records.
// BM_Insert and BM_Modify use it through the same constructor argument and method names as
// TSqliteTable.
struct TEngineTable {
  TDataSession session;
  TDataDirectory* dir = nullptr;
  std::unique_ptr<TDataCursor> cursor;
  std::string path;
  bool inMemory;

  explicit TEngineTable(bool memory) : inMemory(memory) {
    TBufferLimits limits;
    // 64 << 20 is 67,108,864 bytes, that is 64 MiB of index buffers.
    limits.IndexBufferBytes = 64 << 20;
    session.SetBufferLimits(limits);
    // For a table in memory path stays empty, which tells the destructor that there is no
    // directory to remove.
    if (!memory) path = TempDir("engine");
    dir = session.OpenDirectory(memory ? "Memory" : "BenchDisk", path);
    TTableStructure s;
    s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
    s.fields.push_back(TFieldDesc::Make(2, "k", field_type::kInteger, 0));
    s.fields.push_back(TFieldDesc::Make(3, "name", field_type::kString, 0, 40));
    s.fields.push_back(TFieldDesc::Make(4, "city", field_type::kString, 0, 40));
    s.fields.push_back(TFieldDesc::Make(5, "notes", field_type::kBlob, field_subtype::kMemo));
    // The unique key is field 2, k, and not the auto-increment id, to match the UNIQUE constraint
    // on k in the SQLite table.
    s.primaryIndex.SetKeyFields({2});
    s.primaryIndex.SetKeyLength(5);
    s.primaryIndex.SetUnique(true);
    TDataTable* table = nullptr;
    dir->CreateTable("UpdateBench", memory, false, s, table);
    // The table handed back by CreateTable is closed before the cursor opens it again by name,
    // because the cursor asks for exclusive access.
    dir->CloseTable(table);
    cursor = std::make_unique<TDataCursor>(dir);
    cursor->SetTableName("UpdateBench");
    cursor->SetInMemory(memory);
    cursor->SetExclusive(true);
    cursor->Open();
  }
  // The order matters: the cursor lets go of the table, then the table is deleted, then the
  // directory is closed, and the files go last.
  ~TEngineTable() {
    cursor->Close();
    dir->DeleteTable("UpdateBench", inMemory);
    session.CloseDirectory(dir);
    if (!path.empty()) std::filesystem::remove_all(path);
  }

  void InsertAll() {
    std::vector<uint8_t> image(size_t(cursor->RecordSize()));
    for (int32_t k = 0; k < kRows; ++k) {
      // One image serves all rows, so it is initialised for each of them; otherwise a row would
      // start with the values and the memo reference of the row before.
      cursor->InitRecord(image.data());
      cursor->SetField(2, image.data(), &k);
      cursor->SetField(3, image.data(), NameOf(k).c_str());
      cursor->SetField(4, image.data(), CityOf(k).c_str());
      uint32_t size = 0;
      cursor->OpenBlob(5, image.data(), TBlobOpenMode::kWrite, size);
      cursor->WriteBlob(5, image.data(), 0, uint32_t(kMemo.size()), kMemo.data());
      cursor->InsertRecord(image.data(), false);
    }
    Flush();
  }

  // Everything on file and synced, as SQLite's COMMIT leaves it.
  void Flush() {
    cursor->Table()->FlushBuffers({.ForceDataHeader = true,
                                   .ForceFlush = true,
                                   .ForceBlobHeader = true,
                                   .ForceIndexHeader = true});
  }

  // Only the name changes, never the key k, so a modified record keeps its place in the primary
  // index while the cursor walks on.
  void ModifyAll() {
    std::vector<uint8_t> image(size_t(cursor->RecordSize()));
    cursor->First();
    int32_t k = 0;
    while (cursor->Next(image.data()) == 0) {
      cursor->SetField(3, image.data(), ("changed " + std::to_string(k++)).c_str());
      cursor->ModifyRecord(image.data(), true, false);
    }
    // A walk that skipped records or met some twice would make the timing meaningless, so a wrong
    // count ends the run.
    if (k != kRows) throw std::runtime_error("modify count");
    Flush();
  }
};

struct TSqliteTable {
  sqlite3* db = nullptr;
  std::string path;

  explicit TSqliteTable(bool memory) {
    // The database gets a directory of its own, so removing the parent path in the destructor also
    // takes files SQLite puts next to it.
    if (!memory) path = TempDir("sqlite") + "/bench.db";
    if (sqlite3_open(memory ? ":memory:" : path.c_str(), &db) != SQLITE_OK)
      throw std::runtime_error("open");
    // UNIQUE makes SQLite keep an index on k besides the table, and ModifyAll finds its rows
    // through it.
    Exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, k INTEGER UNIQUE, name TEXT, city "
        "TEXT, notes TEXT)");
  }
  ~TSqliteTable() {
    sqlite3_close(db);
    if (!path.empty()) std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }

  void InsertAll() {
    // Without an explicit transaction SQLite would commit, and on disk sync, after each row.
    Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (k, name, city, notes) VALUES (?, ?, ?, ?)", -1, &st,
                       nullptr);
    for (int32_t k = 0; k < kRows; ++k) {
      const std::string name = NameOf(k), city = CityOf(k);
      sqlite3_bind_int(st, 1, k);
      // SQLITE_TRANSIENT makes SQLite copy the text, since name and city end with this pass of the
      // loop. The memo is bound as SQLITE_STATIC, without a copy, because kMemo outlives the
      // statement.
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, city.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, kMemo.c_str(), int(kMemo.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert");
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  }

  void ModifyAll() {
    Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE t SET name = ? WHERE k = ?", -1, &st, nullptr);
    for (int32_t k = 0; k < kRows; ++k) {
      const std::string name = "changed " + std::to_string(k);
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, k);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("update");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  }
};

// Each iteration works on a fresh table. Building it and taking it down happen with the timer
// paused, so only InsertAll with its final flush or COMMIT is measured.
template <typename Table>
void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>(state.range(0) != 0);
    state.ResumeTiming();
    t->InsertAll();
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  // Gives rows per second: 3 iterations of 100,000 rows count as 300,000 items.
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

template <typename Table>
void BM_Modify(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>(state.range(0) != 0);
    // The rows to modify are inserted while the timer is still paused.
    t->InsertAll();
    state.ResumeTiming();
    t->ModifyAll();
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

// Argument 1: in memory; 0: on disk.
BENCHMARK_TEMPLATE(BM_Insert, TEngineTable)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Real time is reported because waiting for a disk sync uses hardly any CPU time.
BENCHMARK_TEMPLATE(BM_Insert, TSqliteTable)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Modify, TEngineTable)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Modify, TSqliteTable)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
