// Altering an in-memory table of N records: a full restructure (a string field changes its
// size, so every record is copied into a new table with its keys) and an index rebuild (a
// secondary index turns unique and back, so it is emptied and keyed again). SQLite's peer for the
// restructure is its documented general alteration: a new table filled by INSERT ... SELECT, the
// old one dropped, the new one renamed and its index created again.
//
// Argument: record count. The memo case restructures tables of 100,000 and 1,000,000 records that
// each carry a 200-byte memo, to show how the time grows with the table.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/Engine.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableAlteration.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace {

using namespace dorv;
using bench::Exec;
using bench::ScatteredName;

TStructureParams Structure(uint8_t nameSize, bool uniqueName, bool memo = false) {
  TStructureParams p;
  p.fields = {{TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc), "id"},
              {TFieldDesc::Make(2, "name", field_type::kString, 0, nameSize), "name"},
              {TFieldDesc::Make(3, "amount", field_type::kInteger, 0), "amount"}};
  if (memo) p.fields.push_back({TFieldDesc::Make(4, "body", field_type::kBlob, field_subtype::kMemo), "body"});
  p.primaryIndex.SetKeyFields({1});
  p.primaryIndex.SetUnique(true);
  TIndexDesc byName;
  byName.SetName("ByName");
  byName.SetKeyFields({2});
  byName.SetUnique(uniqueName);
  p.secondaryIndexes.push_back(byName);
  return p;
}

struct TTableFixture {
  explicit TTableFixture(int records, bool memo = false) {
    StartEngine();
    memory = session.OpenDirectory("Memory", "");
    target = {.directory = memory, .tableName = "alter_bench", .inMemory = true};
    TStructureParams p = Structure(20, false, memo);
    p.overwrite = true;
    CreateTable(target, p);
    TDataCursor cursor(memory);
    cursor.SetTableName(target.tableName);
    cursor.SetInMemory(true);
    cursor.SetExclusive(true);
    cursor.Open();
    std::vector<uint8_t> image(size_t(cursor.RecordSize()));
    for (int i = 0; i < records; ++i) {
      cursor.InitRecord(image.data());
      const std::string name = ScatteredName(i);
      cursor.SetField(2, image.data(), name.c_str());
      const int32_t amount = i % 1000;
      cursor.SetField(3, image.data(), &amount);
      if (memo) {
        static const std::string body(200, 'm');
        uint32_t size = 0;
        cursor.OpenBlob(4, image.data(), TBlobOpenMode::kWrite, size);
        cursor.WriteBlob(4, image.data(), 0, uint32_t(body.size()), body.data());
      }
      cursor.InsertRecord(image.data(), false);
    }
    cursor.Close();
  }
  ~TTableFixture() {
    DeleteTable(target);
    session.CloseDirectory(memory);
  }

  TDataSession session;
  TDataDirectory* memory = nullptr;
  TTableTarget target;
};

void BM_DorvAlterFullRestructure(benchmark::State& state) {
  TTableFixture fixture(int(state.range(0)));
  uint8_t size = 20;
  for (auto _ : state) {
    size = size == 20 ? 21 : 20;
    const TAlterResult r = AlterTable(fixture.target, Structure(size, false));
    benchmark::DoNotOptimize(r.level);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DorvAlterFullRestructure)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DorvAlterFullRestructureWithMemos(benchmark::State& state) {
  TTableFixture fixture(int(state.range(0)), true);
  uint8_t size = 20;
  for (auto _ : state) {
    size = size == 20 ? 21 : 20;
    const TAlterResult r = AlterTable(fixture.target, Structure(size, false, true));
    benchmark::DoNotOptimize(r.level);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DorvAlterFullRestructureWithMemos)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_DorvAlterIndexRebuild(benchmark::State& state) {
  TTableFixture fixture(int(state.range(0)));
  bool unique = false;
  for (auto _ : state) {
    unique = !unique;
    const TAlterResult r = AlterTable(fixture.target, Structure(20, unique));
    benchmark::DoNotOptimize(r.level);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DorvAlterIndexRebuild)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SqliteRebuildTable(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  Exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20), amount INTEGER)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (name, amount) VALUES (?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < state.range(0); ++i) {
    const std::string name = ScatteredName(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, i % 1000);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "CREATE INDEX ByName ON t (name)");
  Exec(db, "COMMIT");
  for (auto _ : state) {
    Exec(db, "BEGIN");
    Exec(db, "CREATE TABLE n (id INTEGER PRIMARY KEY, name VARCHAR(21), amount INTEGER)");
    Exec(db, "INSERT INTO n SELECT id, name, amount FROM t");
    Exec(db, "DROP TABLE t");
    Exec(db, "ALTER TABLE n RENAME TO t");
    Exec(db, "CREATE INDEX ByName ON t (name)");
    Exec(db, "COMMIT");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteRebuildTable)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
