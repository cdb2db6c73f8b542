// Filters on a 1,000,000-record in-memory table against SQLite's in-memory database with the same
// rows: an equality filter that an index serves, and a LIKE filter evaluated record by record.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"

namespace {

using namespace dorv;

const int32_t kRows = bench::BenchRows(1'000'000);
constexpr int32_t kDistinctK = 10'000;  // about 100 rows per value of k

// Row i: k = a shuffled value in 0..kDistinctK-1, name = "name" + i.
int32_t KOf(int32_t i) {
  // 7919 and 10,000 share no factor, so 10,000 consecutive rows cover each k once: rows 0, 1 and 2
  // give 0, 7919 and 5838. The product passes 7.9 billion for the last of a million rows, hence
  // the 64-bit arithmetic. With fewer than 10,000 rows some values would have no match and the
  // equality benchmarks would report an error.
  return int32_t((int64_t(i) * 7919) % kDistinctK);
}
std::string NameOf(int32_t i) {
  return "name" + std::to_string(i);
}

TTableStructure Structure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(2, "k", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(3, "name", field_type::kString, 0, 20));
  s.primaryIndex.SetKeyFields({1});
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  TIndexDesc byK;
  byK.SetName("ByK");
  byK.SetKeyFields({2});
  // Five bytes for k, its marker and the integer, plus four more that the unique primary key above
  // does not have. This index is not unique, as about 100 rows share each k.
  byK.SetKeyLength(5 + 4);
  s.secondaryIndexes.push_back(byK);
  return s;
}

// Keeps one loaded table and its cursor for all the engine benchmarks. Load fills it once, and
// Count then runs one filter at a time over it.
struct TEngineTable : bench::TMemoryCursorTable {
  TEngineTable() : TMemoryCursorTable("FilterBench", Structure()) { Load(); }

  // Appends the rows the way record maintenance does: record slot, index keys, status key.
  void Load() {
    TDataTable& t = *cursor->Table();
    TActiveIndex primary(t.IndexFile()), byK(t.IndexFile()), deleted(t.IndexFile());
    primary.Select(Order(kPrimaryIndex));
    // Order 1 is ByK, the first and only secondary index.
    byK.Select(Order(1));
    deleted.Select(Order(kDeletedIndex));
    const TFieldDesc& k = cursor->FieldDescs()[1];
    const TFieldDesc& name = cursor->FieldDescs()[2];
    uint8_t key[kMaxKeyLength], status[kDeletedKeyLength];
    for (int32_t i = 0; i < kRows; ++i) {
      TRecord* r = nullptr;
      t.DataFile().AllocateRecord(nullptr, r);
      r->Clear(true);
      uint8_t* image = r->Image();
      const int32_t kv = KOf(i);
      // The marker byte is set to 1 and the value follows it, for k as for name. A name such as
      // "name999999" takes 10 of the 20 characters available.
      image[k.Offset()] = 1;
      std::memcpy(image + k.Offset() + 1, &kv, 4);
      const std::string n = NameOf(i);
      image[name.Offset()] = 1;
      std::memcpy(image + name.Offset() + 1, n.data(), n.size());
      r->SetStatus(record_image::kLive);
      r->SetDirty(true);
      const int32_t slot = r->SlotNumber();
      primary.Order().BuildKey(image, key);
      // Both index keys use the same buffer, so the primary key has to be inserted before the key
      // for ByK is built over it.
      primary.InsertKey(key, slot);
      byK.Order().BuildKey(image, key);
      byK.InsertKey(key, slot);
      // The status key is the last thing read from the image; after the unpin just the copied key
      // and slot number are used.
      TKeyOrder::BuildStatusKey(image, status);
      t.DataFile().UnpinRecord(r);
      deleted.InsertKey(status, slot);
      t.IndexFile().IncLiveCount();
      // Writes out the buffers at every slot divisible by 4096, so that the load does not gather a
      // million changed records before the final flush.
      if (slot % 4096 == 0) t.FlushBuffers({.Trim = true});
    }
    t.FlushBuffers({.Trim = true, .ForceDataHeader = true, .ForceIndexHeader = true});
  }

  // Adds and activates the filter, answers the visible count and removes the filter.
  int32_t Count(const std::string& text) {
    // Creating the filter from its text is part of each call, so the engine's timings include that
    // work. The count is taken while the filter is active, and removing it afterwards keeps it
    // from restricting the next count.
    TFilter* f = AddFilter(*cursor, nullptr, text, {});
    ActivateFilter(*cursor, f);
    const int32_t n = cursor->RecordCount();
    RemoveFilter(*cursor, f);
    return n;
  }
};

struct TSqliteTable {
  sqlite3* db = nullptr;
  TSqliteTable() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, name TEXT)", nullptr,
                 nullptr, nullptr);
    // The index exists before the rows arrive, so SQLite maintains it insert by insert, as Load
    // does for ByK.
    sqlite3_exec(db, "CREATE INDEX byk ON t (k)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (int32_t i = 0; i < kRows; ++i) {
      const std::string n = NameOf(i);
      sqlite3_bind_int(ins, 1, i + 1);
      sqlite3_bind_int(ins, 2, KOf(i));
      // SQLITE_TRANSIENT makes SQLite copy the name, because the string is destroyed at the end of
      // each pass while the binding remains.
      sqlite3_bind_text(ins, 3, n.c_str(), int(n.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqliteTable() { sqlite3_close(db); }

  // The ids of the matching rows, counted.
  int32_t Count(sqlite3_stmt* q) {
    int32_t n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      // Each id is fetched and kept alive, so the row has to be produced and not merely counted.
      benchmark::DoNotOptimize(sqlite3_column_int(q, 0));
      ++n;
    }
    // Reset makes the statement ready to run again with a new binding.
    sqlite3_reset(q);
    return n;
  }
};

TEngineTable& Engine() {
  // Loaded on the first call and shared by the benchmarks, which call this before their timed
  // loops.
  static TEngineTable table;
  return table;
}
TSqliteTable& Sqlite() {
  static TSqliteTable table;
  return table;
}

// Argument 0: the cursor walks in record-number order; 1: in primary-index order, where finding
// the first visible record walks the primary index.
void BM_FilterIndexedEquality(benchmark::State& state) {
  TEngineTable& e = Engine();
  // The cursor is shared and keeps its selected order between benchmarks, so each one selects the
  // order it needs.
  e.cursor->SelectIndexByNumber(state.range(0) ? kPrimaryIndex : kNoIndex);
  std::mt19937 rng(5);
  for (auto _ : state) {
    // The value changes with each iteration, so no run repeats the filter before it except by
    // chance. The SQLite side draws from the same seed and modulus.
    const int32_t n = e.Count("k = " + std::to_string(rng() % kDistinctK));
    if (n == 0) state.SkipWithError("no rows");
  }
}
BENCHMARK(BM_FilterIndexedEquality)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SqliteIndexedEquality(benchmark::State& state) {
  TSqliteTable& s = Sqlite();
  sqlite3_stmt* q = nullptr;
  // Prepared once outside the loop; each iteration binds a new value, so parsing is not part of
  // SQLite's time here.
  sqlite3_prepare_v2(s.db, "SELECT id FROM t WHERE k = ?", -1, &q, nullptr);
  std::mt19937 rng(5);
  for (auto _ : state) {
    sqlite3_bind_int(q, 1, int(rng() % kDistinctK));
    if (s.Count(q) == 0) state.SkipWithError("no rows");
  }
  sqlite3_finalize(q);
}
BENCHMARK(BM_SqliteIndexedEquality)->Unit(benchmark::kMicrosecond);

void BM_FilterLikeRecordByRecord(benchmark::State& state) {
  TEngineTable& e = Engine();
  // An earlier benchmark may have left the primary index selected.
  e.cursor->SelectIndexByNumber(kNoIndex);
  for (auto _ : state) {
    // The leading % means no index on name could narrow the search. Among a million rows numbered
    // from 0, 280 contain 7777, so an empty result points to an error.
    if (e.Count("name LIKE '%7777%'") == 0) state.SkipWithError("no rows");
  }
  // Items are the rows of the table, not the matches, which gives a rate of records examined.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FilterLikeRecordByRecord)->Unit(benchmark::kMillisecond);

void BM_SqliteLike(benchmark::State& state) {
  TSqliteTable& s = Sqlite();
  sqlite3_stmt* q = nullptr;
  // No index covers name, so SQLite also tests the pattern row by row.
  sqlite3_prepare_v2(s.db, "SELECT id FROM t WHERE name LIKE '%7777%'", -1, &q, nullptr);
  for (auto _ : state) {
    if (s.Count(q) == 0) state.SkipWithError("no rows");
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteLike)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
