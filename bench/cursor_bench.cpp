// Cursor navigation on a 1,000,000-record in-memory table against SQLite's in-memory database
// with the same rows: a full scan in primary-key order and 100,000 random key seeks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"

namespace {

using namespace dorv;

// Both engines load this many rows, and the scans compare their row count with it.
const int32_t kRows = bench::BenchRows(1'000'000);
constexpr int kSeeks = 100'000;

// Row k (0-based) has key k * 7 + 1 and a payload of k.
int32_t KeyOf(int32_t k) {
  // Rows 0, 1 and 2 get keys 1, 8 and 15. With 1,000,000 rows the largest key is 6,999,994; the
  // product would overflow int32_t at somewhat over 306 million rows.
  return k * 7 + 1;
}

// The primary key is field 2, the computed k, and not the auto-increment id, so key order differs
// from the order in which rows are appended.
TTableStructure Structure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(2, "k", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(3, "v", field_type::kInteger, 0));
  s.primaryIndex.SetKeyFields({2});
  // Five bytes: one for the marker in front of the value and four for the integer.
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  return s;
}

// The base class is given the structure and sets up the cursor; Load then fills the table through
// that cursor's table object, so it can run only after the base is constructed.
struct TEngineTable : bench::TMemoryCursorTable {
  TEngineTable() : TMemoryCursorTable("CursorBench", Structure()) { Load(); }

  // Appends the rows the way record maintenance does: record slot, primary key, status key.
  void Load() {
    TDataTable& t = *cursor->Table();
    // Each index gets its own TActiveIndex, so inserts can alternate between the two without
    // selecting an order again for every row.
    TActiveIndex primary(t.IndexFile()), deleted(t.IndexFile());
    primary.Select(Order(kPrimaryIndex));
    deleted.Select(Order(kDeletedIndex));
    // FieldDescs is indexed from 0 while field numbers start at 1, so entry 1 is field 2 (k) and
    // entry 2 is field 3 (v).
    const TFieldDesc& k = cursor->FieldDescs()[1];
    const TFieldDesc& v = cursor->FieldDescs()[2];
    std::vector<int32_t> rows(kRows);
    for (int32_t i = 0; i < kRows; ++i) rows[size_t(i)] = i;
    // The fixed seed gives a repeatable random insertion order. TSqliteTable shuffles with the
    // same seed, so both sides receive the keys in the same order.
    std::shuffle(rows.begin(), rows.end(), std::mt19937(1));
    uint8_t key[kMaxKeyLength], status[kDeletedKeyLength];
    for (int32_t i : rows) {
      TRecord* r = nullptr;
      t.DataFile().AllocateRecord(nullptr, r);
      r->Clear(true);
      uint8_t* image = r->Image();
      const int32_t kv = KeyOf(i);
      image[k.Offset()] = 1;
      std::memcpy(image + k.Offset() + 1, &kv, 4);
      image[v.Offset()] = 1;
      std::memcpy(image + v.Offset() + 1, &i, 4);
      // The status has to be set before BuildStatusKey runs, because that key is built from the
      // image.
      r->SetStatus(record_image::kLive);
      r->SetDirty(true);
      // Both keys are built, and the slot number is read, while the record is still pinned. After
      // UnpinRecord the code uses just these copies and no longer touches the image.
      primary.Order().BuildKey(image, key);
      TKeyOrder::BuildStatusKey(image, status);
      const int32_t slot = r->SlotNumber();
      t.DataFile().UnpinRecord(r);
      primary.InsertKey(key, slot);
      deleted.InsertKey(status, slot);
      // The rows bypass the usual record maintenance, so the live count is raised by hand, once
      // per row.
      t.IndexFile().IncLiveCount();
      // Flushing at every slot divisible by 4096 spreads the writes over the load, about 244 times
      // for a million rows, and does not leave them all to the final flush.
      if (slot % 4096 == 0) t.FlushBuffers({.Trim = true});
    }
    t.FlushBuffers({.Trim = true, .ForceDataHeader = true, .ForceIndexHeader = true});
  }
};

struct TSqliteTable {
  sqlite3* db = nullptr;
  TSqliteTable() {
    sqlite3_open(":memory:", &db);
    // WITHOUT ROWID stores the rows in the b-tree of k itself, so the ordered scan needs no sort
    // and a seek needs no second lookup by rowid.
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER, k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
    std::vector<int32_t> rows(kRows);
    for (int32_t i = 0; i < kRows; ++i) rows[size_t(i)] = i;
    std::shuffle(rows.begin(), rows.end(), std::mt19937(1));
    int32_t id = 0;
    for (int32_t i : rows) {
      // The id counts insertions from 1, while k and v follow the shuffled row number.
      sqlite3_bind_int(ins, 1, ++id);
      sqlite3_bind_int(ins, 2, KeyOf(i));
      sqlite3_bind_int(ins, 3, i);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqliteTable() { sqlite3_close(db); }
};

TEngineTable& Engine() {
  // Built on the first call and then shared by the scan and seek benchmarks. They call this before
  // their timed loops, so the load is not measured.
  static TEngineTable table;
  return table;
}
TSqliteTable& Sqlite() {
  static TSqliteTable table;
  return table;
}

void BM_CursorFullScan(benchmark::State& state) {
  TDataCursor& c = *Engine().cursor;
  std::vector<uint8_t> image(size_t(c.RecordSize()));
  const TFieldDesc& v = c.FieldDescs()[2];
  for (auto _ : state) {
    int64_t sum = 0;
    int32_t n = 0;
    // The previous iteration left the cursor at the end, so each scan repositions it. Next returns
    // 0 as long as it delivers a record.
    c.First();
    while (c.Next(image.data()) == 0) {
      int32_t x;
      // The value sits one byte after the field's offset and may be unaligned, hence memcpy and
      // not a pointer cast.
      std::memcpy(&x, image.data() + v.Offset() + 1, 4);
      sum += x;
      ++n;
    }
    // A scan that stopped early would look fast, so a wrong row count is reported as an error.
    if (n != kRows) state.SkipWithError("short scan");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CursorFullScan)->Unit(benchmark::kMillisecond);

void BM_SqliteFullScan(benchmark::State& state) {
  sqlite3* db = Sqlite().db;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, k, v FROM t ORDER BY k", -1, &q, nullptr);
  for (auto _ : state) {
    int64_t sum = 0;
    int32_t n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      sum += sqlite3_column_int(q, 2);
      ++n;
    }
    // Reset rewinds the statement so that the next iteration can step through it from the first
    // row.
    sqlite3_reset(q);
    if (n != kRows) state.SkipWithError("short scan");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteFullScan)->Unit(benchmark::kMillisecond);

void BM_CursorRandomSeek(benchmark::State& state) {
  TDataCursor& c = *Engine().cursor;
  std::vector<uint8_t> image(size_t(c.RecordSize())), out(image.size());
  const TFieldDesc& k = c.FieldDescs()[1];
  // The marker byte is set once; the seeks below overwrite just the four value bytes after it.
  image[k.Offset()] = 1;
  // The SQLite benchmark uses the same seed and the same modulus, so both look up the same
  // sequence of keys.
  std::mt19937 rng(3);
  for (auto _ : state) {
    int found = 0;
    for (int s = 0; s < kSeeks; ++s) {
      const int32_t kv = KeyOf(int32_t(rng() % kRows));
      std::memcpy(image.data() + k.Offset() + 1, &kv, 4);
      // Row numbers are drawn from 0 to kRows - 1, so each key exists and a miss is an error. The
      // record found goes to a separate buffer, which leaves the key image intact.
      found += c.SeekKey(image.data(), 0, false, out.data()) ? 1 : 0;
    }
    if (found != kSeeks) state.SkipWithError("missed keys");
  }
  state.SetItemsProcessed(state.iterations() * kSeeks);
}
BENCHMARK(BM_CursorRandomSeek)->Unit(benchmark::kMillisecond);

void BM_SqliteRandomSeek(benchmark::State& state) {
  sqlite3* db = Sqlite().db;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, k, v FROM t WHERE k = ?", -1, &q, nullptr);
  std::mt19937 rng(3);
  for (auto _ : state) {
    int found = 0;
    for (int s = 0; s < kSeeks; ++s) {
      sqlite3_bind_int(q, 1, KeyOf(int32_t(rng() % kRows)));
      if (sqlite3_step(q) == SQLITE_ROW) ++found;
      sqlite3_reset(q);
    }
    if (found != kSeeks) state.SkipWithError("missed keys");
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations() * kSeeks);
}
BENCHMARK(BM_SqliteRandomSeek)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
