// What the rollback journal costs: an import of 50,000 records into a disk table that holds
// 50,000 already (one flush point at the end, buffers written along the way) and single-record
// posts on a shared disk table (a flush point after each), with durability none, process and full;
// SQLite does the same with journal_mode=DELETE and synchronous=OFF and FULL (the import in one
// transaction, each post its own). Rows: (integer key, a 40-character name, a 200-byte memo).
//
// Arguments: durability 0 none, 1 process, 2 full; SQLite synchronous 0 OFF, 2 FULL.
// DORV_BENCH_ROWS overrides the import size, DORV_BENCH_POSTS the number of posts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"

namespace {

using namespace dorv;

const int32_t kRows = bench::BenchRows(50'000);
const int32_t kPosts = std::getenv("DORV_BENCH_POSTS") ? std::atoi(std::getenv("DORV_BENCH_POSTS")) : 300;
const std::string kMemo(200, 'm');

std::string NameOf(int32_t k) { return "name " + std::to_string(k); }

// A folder on the disk (not a memory file system), so that syncs cost what they cost.
std::string DiskFolder() {
  const std::string dir = bench::TempPath("journal", "");
  std::filesystem::create_directories(dir);
  return dir;
}

class TEngineTable {
 public:
  explicit TEngineTable(TDurability durability) : folder_(DiskFolder()) {
    session_.SetDurability(durability);
    TBufferLimits limits;
    limits.IndexBufferBytes = 64 << 20;
    session_.SetBufferLimits(limits);
    dir_ = session_.OpenDirectory("JournalBench", folder_);
    TTableStructure s;
    s.fields.push_back(TFieldDesc::Make(1, "k", field_type::kInteger, 0));
    s.fields.push_back(TFieldDesc::Make(2, "name", field_type::kString, 0, 40));
    s.fields.push_back(TFieldDesc::Make(3, "notes", field_type::kBlob, field_subtype::kMemo));
    s.primaryIndex.SetKeyFields({1});
    s.primaryIndex.SetKeyLength(5);
    s.primaryIndex.SetUnique(true);
    TDataTable* table = nullptr;
    dir_->CreateTable("Journal", false, false, s, table);
    dir_->CloseTable(table);
  }
  ~TEngineTable() {
    Close();
    session_.CloseDirectory(dir_);
    std::filesystem::remove_all(folder_);
  }
  void Open(bool exclusive) {
    cursor_ = std::make_unique<TDataCursor>(dir_);
    cursor_->SetTableName("Journal");
    cursor_->SetExclusive(exclusive);
    cursor_->Open();
  }
  void Close() {
    if (cursor_) cursor_->Close();
    cursor_.reset();
  }
  void Insert(int32_t k) {
    std::vector<uint8_t>& image = image_;
    image.assign(size_t(cursor_->RecordSize()), 0);
    cursor_->InitRecord(image.data());
    cursor_->SetField(1, image.data(), &k);
    cursor_->SetField(2, image.data(), NameOf(k).c_str());
    uint32_t size = 0;
    cursor_->OpenBlob(3, image.data(), TBlobOpenMode::kWrite, size);
    cursor_->WriteBlob(3, image.data(), 0, uint32_t(kMemo.size()), kMemo.data());
    cursor_->InsertRecord(image.data(), false);
  }
  // Keys in a scattered order, so that the import changes pages all over the tree.
  void Import(int32_t from, int32_t count) {
    for (int32_t i = 0; i < count; ++i) Insert(from + int32_t((int64_t(i) * 7919) % count));
  }

 private:
  std::string folder_;
  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> image_;
};

class TSqliteTable {
 public:
  explicit TSqliteTable(int synchronous) : folder_(DiskFolder()) {
    if (sqlite3_open((folder_ + "/bench.db").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    bench::Exec(db_, "PRAGMA journal_mode=DELETE");
    bench::Exec(db_, synchronous == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    bench::Exec(db_, "CREATE TABLE t (k INTEGER PRIMARY KEY, name TEXT, notes TEXT)");
    sqlite3_prepare_v2(db_, "INSERT INTO t (k, name, notes) VALUES (?, ?, ?)", -1, &insert_, nullptr);
  }
  ~TSqliteTable() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    std::filesystem::remove_all(folder_);
  }
  void Insert(int32_t k) {
    const std::string name = NameOf(k);
    sqlite3_bind_int(insert_, 1, k);
    sqlite3_bind_text(insert_, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 3, kMemo.c_str(), int(kMemo.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }
  void Import(int32_t from, int32_t count) {
    bench::Exec(db_, "BEGIN");
    for (int32_t i = 0; i < count; ++i) Insert(from + int32_t((int64_t(i) * 7919) % count));
    bench::Exec(db_, "COMMIT");
  }

 private:
  std::string folder_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

TDurability DurabilityOf(int64_t arg) {
  return arg == 0 ? TDurability::kNone : arg == 1 ? TDurability::kProcess : TDurability::kFull;
}

void BM_ImportEngine(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TEngineTable>(DurabilityOf(state.range(0)));
    t->Open(true);
    t->Import(0, kRows);
    t->Close();
    t->Open(true);
    state.ResumeTiming();
    t->Import(kRows, kRows);
    t->Close();  // the flush point
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_ImportSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TSqliteTable>(int(state.range(0)));
    t->Import(0, kRows);
    state.ResumeTiming();
    t->Import(kRows, kRows);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_PostEngine(benchmark::State& state) {
  auto t = std::make_unique<TEngineTable>(DurabilityOf(state.range(0)));
  t->Open(true);
  t->Import(0, 10'000);
  t->Close();
  t->Open(false);  // shared: every post ends with a flush point
  int32_t k = 10'000;
  for (auto _ : state) t->Insert(k++);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PostSqlite(benchmark::State& state) {
  auto t = std::make_unique<TSqliteTable>(int(state.range(0)));
  t->Import(0, 10'000);
  int32_t k = 10'000;
  for (auto _ : state) t->Insert(k++);  // one transaction each
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ImportEngine)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportSqlite)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostEngine)->Arg(0)->Arg(1)->Arg(2)->Iterations(kPosts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PostSqlite)->Arg(0)->Arg(2)->Iterations(kPosts)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
