// Storage layer rates on disk files, each next to SQLite doing the same work in the same run:
//   IndexInsert  1,000,000 random 32-bit keys into an empty index (TIndexFile through the keys
//                layer) / into a rowid table, then everything written;
//   IndexFind    random point look-ups in that index of 1,000,000 keys;
//   SlotAppend   1,000,000 120-byte record slots appended to a data file (TDataFile) / rows
//                of a 120-byte BLOB appended to a table, then everything written;
//   SlotRead     the slots read back in order (with read-ahead) and at random.
// Both sides open their file exclusively, without journal or sync. The index pair gives both a
// 64 MiB cache; the slot pair runs each side with its default cache (the engine session's 16 KiB
// record cache, which relies on read-ahead and the system's file cache, and SQLite's 2 MB).
// After the usual table the run prints the engine/SQLite ratio of items per second per pair.
//
//   storage_bench                       (or --benchmark_filter=Index, =Slot)

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/base/Collation.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/FileList.h"
#include "engine/storage/IndexFile.h"

namespace {

using namespace dorv;

constexpr int kCount = 1'000'000;
constexpr int64_t kCacheBytes = bench::TIntKeyIndex::kCacheBytes;
constexpr int kRecordSize = 120;  // the book table's record

std::string TempName(const char* suffix) {
  return bench::TempPath("storage", suffix);
}

const std::vector<int32_t>& ShuffledKeys() {
  static const std::vector<int32_t> keys = [] {
    std::vector<int32_t> k(kCount);
    for (int i = 0; i < kCount; ++i) k[size_t(i)] = i;
    std::shuffle(k.begin(), k.end(), std::mt19937(42));
    return k;
  }();
  return keys;
}

// --- engine side -------------------------------------------------------------------------------

// An index file on disk with index 1 over 5-byte integer keys (the book table's primary key).
struct EngineIndex : bench::TIntKeyIndex {
  EngineIndex() : TIntKeyIndex(TempName(".IDX"), false) {}
};

// A data file on disk of the book table's 120-byte records.
class EngineSlots {
 public:
  EngineSlots() {
    owner_.tableName = TempName(".DAT");  // session default buffer limits
    file_ = std::make_unique<TDataFile>(&owner_);
    file_->SetFileName(owner_.tableName);
    file_->SetExclusive(true);
    file_->PrepareStructure(bench::BookStructure());
    file_->CreateFile();
  }
  ~EngineSlots() {
    file_->Close();
    TFileList::Global().DeleteSharedFile(owner_.tableName, false);
  }
  void Append(int count) {
    for (int i = 0; i < count; ++i) {
      TRecord* r = nullptr;
      file_->AllocateRecord(nullptr, r);
      r->Clear(true);
      r->Image()[9] = 1;
      std::memset(r->Image() + 10, 'a' + i % 26, 60);
      r->SetDirty(true);
      file_->UnpinRecord(r);
    }
  }
  void Flush() {
    file_->WriteDirtyRecords();
    file_->WriteHeader(false);
    file_->WriteDescriptors();
  }
  uint8_t Read(int32_t slot, bool readAhead) {
    TRecord* r = nullptr;
    file_->GetRecord(nullptr, slot, data_file::kForward, false, readAhead, r);
    uint8_t b = r->Image()[10];
    file_->UnpinRecord(r);
    return b;
  }
  void DropCache() { file_->DropCache(); }

 private:
  TTableFilesSettings owner_;
  std::unique_ptr<TDataFile> file_;
};

// --- SQLite side -------------------------------------------------------------------------------

class SqliteTable {
 public:
  // Keys: (k INTEGER PRIMARY KEY, v INTEGER); slots: (id INTEGER PRIMARY KEY, img BLOB).
  explicit SqliteTable(bool slots) : path_(TempName(".sqlite")) {
    sqlite3_open(path_.c_str(), &db_);
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("PRAGMA journal_mode=OFF");
    Exec("PRAGMA synchronous=OFF");
    if (!slots) Exec(("PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024)).c_str());
    if (slots) {
      Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, img BLOB)");
      sqlite3_prepare_v2(db_, "INSERT INTO t(img) VALUES(?)", -1, &insert_, nullptr);
      sqlite3_prepare_v2(db_, "SELECT img FROM t WHERE id = ?", -1, &select_, nullptr);
      sqlite3_prepare_v2(db_, "SELECT img FROM t ORDER BY id", -1, &scan_, nullptr);
    } else {
      Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)");
      sqlite3_prepare_v2(db_, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &insert_, nullptr);
      sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?", -1, &select_, nullptr);
    }
  }
  ~SqliteTable() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
    std::remove(path_.c_str());
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  void InsertKey(int32_t v) {
    sqlite3_bind_int(insert_, 1, v);
    sqlite3_bind_int(insert_, 2, v + 1);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
  }
  bool FindKey(int32_t v) {
    sqlite3_bind_int(select_, 1, v);
    bool ok = sqlite3_step(select_) == SQLITE_ROW && sqlite3_column_int(select_, 0) == v + 1;
    sqlite3_reset(select_);
    return ok;
  }
  void Append(int count) {
    uint8_t img[kRecordSize] = {};
    for (int i = 0; i < count; ++i) {
      img[9] = 1;
      std::memset(img + 10, 'a' + i % 26, 60);
      sqlite3_bind_blob(insert_, 1, img, sizeof img, SQLITE_STATIC);
      sqlite3_step(insert_);
      sqlite3_reset(insert_);
    }
  }
  uint8_t Read(int32_t id) {
    sqlite3_bind_int(select_, 1, id);
    uint8_t b = 0;
    if (sqlite3_step(select_) == SQLITE_ROW)
      b = static_cast<const uint8_t*>(sqlite3_column_blob(select_, 0))[10];
    sqlite3_reset(select_);
    return b;
  }
  uint64_t Scan() {
    uint64_t sum = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW)
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 0))[10];
    sqlite3_reset(scan_);
    return sum;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// --- benchmarks --------------------------------------------------------------------------------

void IndexInsertEngine(benchmark::State& state) {
  for (auto _ : state) {
    EngineIndex index;
    for (int32_t k : ShuffledKeys()) index.Insert(k);
    index.Flush();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void IndexInsertSqlite(benchmark::State& state) {
  for (auto _ : state) {
    SqliteTable t(false);
    t.Exec("BEGIN");
    for (int32_t k : ShuffledKeys()) t.InsertKey(k);
    t.Exec("COMMIT");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void IndexFindEngine(benchmark::State& state) {
  EngineIndex index;
  for (int32_t k : ShuffledKeys()) index.Insert(k);
  index.Flush();
  std::mt19937 rng(7);
  int64_t found = 0;
  for (auto _ : state) found += index.Find(int32_t(rng() % kCount));
  if (found != int64_t(state.iterations())) state.SkipWithError("key not found");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void IndexFindSqlite(benchmark::State& state) {
  SqliteTable t(false);
  t.Exec("BEGIN");
  for (int32_t k : ShuffledKeys()) t.InsertKey(k);
  t.Exec("COMMIT");
  std::mt19937 rng(7);
  int64_t found = 0;
  for (auto _ : state) found += t.FindKey(int32_t(rng() % kCount));
  if (found != int64_t(state.iterations())) state.SkipWithError("key not found");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void SlotAppendEngine(benchmark::State& state) {
  for (auto _ : state) {
    EngineSlots slots;
    slots.Append(kCount);
    slots.Flush();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void SlotAppendSqlite(benchmark::State& state) {
  for (auto _ : state) {
    SqliteTable t(true);
    t.Exec("BEGIN");
    t.Append(kCount);
    t.Exec("COMMIT");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void SlotReadSequentialEngine(benchmark::State& state) {
  EngineSlots slots;
  slots.Append(kCount);
  slots.Flush();
  uint64_t sum = 0;
  for (auto _ : state) {
    slots.DropCache();
    for (int32_t n = 1; n <= kCount; ++n) sum += slots.Read(n, true);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void SlotReadSequentialSqlite(benchmark::State& state) {
  SqliteTable t(true);
  t.Exec("BEGIN");
  t.Append(kCount);
  t.Exec("COMMIT");
  uint64_t sum = 0;
  for (auto _ : state) sum += t.Scan();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void SlotReadRandomEngine(benchmark::State& state) {
  EngineSlots slots;
  slots.Append(kCount);
  slots.Flush();
  std::mt19937 rng(7);
  uint64_t sum = 0;
  for (auto _ : state) sum += slots.Read(int32_t(rng() % kCount) + 1, false);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void SlotReadRandomSqlite(benchmark::State& state) {
  SqliteTable t(true);
  t.Exec("BEGIN");
  t.Append(kCount);
  t.Exec("COMMIT");
  std::mt19937 rng(7);
  uint64_t sum = 0;
  for (auto _ : state) sum += t.Read(int32_t(rng() % kCount) + 1);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The console table, then one line per pair: engine and SQLite items per second and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      // "Operation/side" with the run's own suffixes ("/iterations:2", "/real_time") after it.
      const std::string name = run.benchmark_name();
      const size_t cut = name.find('/');
      if (cut == std::string::npos) continue;
      const size_t end = name.find('/', cut + 1);
      rates_[name.substr(0, cut)][name.substr(
          cut + 1, end == std::string::npos ? end : end - cut - 1)] = rate->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nengine / SQLite, items per second:\n";
    char line[160];
    for (const auto& [op, sides] : rates_) {
      auto e = sides.find("engine");
      auto s = sides.find("sqlite");
      if (e == sides.end() || s == sides.end() || s->second <= 0) continue;
      std::snprintf(line, sizeof line, "  %-20s engine %12.0f/s  SQLite %12.0f/s  ratio %.2f\n",
                    op.c_str(), e->second, s->second, e->second / s->second);
      out << line;
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> rates_;
};

void Register() {
  struct Pair {
    const char* op;
    void (*engine)(benchmark::State&);
    void (*sqlite)(benchmark::State&);
    bool bulk;  // one iteration does all kCount items
  } pairs[] = {
      {"IndexInsert", IndexInsertEngine, IndexInsertSqlite, true},
      {"IndexFind", IndexFindEngine, IndexFindSqlite, false},
      {"SlotAppend", SlotAppendEngine, SlotAppendSqlite, true},
      {"SlotReadSequential", SlotReadSequentialEngine, SlotReadSequentialSqlite, true},
      {"SlotReadRandom", SlotReadRandomEngine, SlotReadRandomSqlite, false},
  };
  for (const Pair& p : pairs) {
    for (const auto& [side, fn] : {std::pair{"engine", p.engine}, std::pair{"sqlite", p.sqlite}}) {
      // Disk work: rates are per second of wall time.
      auto* b =
          benchmark::RegisterBenchmark((std::string(p.op) + "/" + side).c_str(), fn)->UseRealTime();
      if (p.bulk) b->Unit(benchmark::kMillisecond)->Iterations(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
