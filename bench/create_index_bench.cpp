// Building a secondary index over the records of an in-memory table (CreateIndex: every live
// record read once, its key built and inserted), with SQLite's CREATE INDEX over the same rows of
// an in-memory database as the peer. The index is dropped again outside the timed part.
//
// Arguments: record count, 1 for a unique index.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/cursor/TableCreation.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"

namespace {

using namespace dorv;
using bench::Exec;
using bench::ScatteredName;

// Owns the session, the directory and the table for one run. The constructor creates the table,
// fills it and closes it again, so CreateIndex and DropIndex reach it through target and not
// through an open handle.
struct TTableFixture {
  explicit TTableFixture(int records) {
    memory = session.OpenDirectory("Memory", "");
    target = {.directory = memory, .tableName = "create_index_bench", .inMemory = true};
    TStructureParams p;
    p.fields = {{TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc), "id"},
                {TFieldDesc::Make(2, "name", field_type::kString, 0, 20), "name"},
                {TFieldDesc::Make(3, "amount", field_type::kInteger, 0), "amount"}};
    p.primaryIndex.SetKeyFields({1});
    p.overwrite = true;
    CreateTable(target, p);
    TDataTable* table = nullptr;
    memory->OpenTable(target.tableName, {.InMemory = true, .Exclusive = true}, table);
    // The place of the name field in the record image comes from the created table, since the
    // field list above gives no offsets.
    const uint16_t offset = table->GetFieldDesc(2).Offset();
    for (int i = 0; i < records; ++i) {
      TRecord* r = nullptr;
      table->DataFile().AllocateRecord(nullptr, r);
      r->Clear(true);
      r->SetStatus(0);
      const std::string name = ScatteredName(i);
      // The byte at the field's offset is set to 1 to mark a value, and the text starts one byte
      // later. Just name.size() bytes are copied, so a name must fit the 20 characters declared
      // for the field.
      r->Image()[offset] = 1;
      std::memcpy(r->Image() + offset + 1, name.data(), name.size());
      r->SetDirty(true);
      table->DataFile().UnpinRecord(r);
    }
    memory->CloseTable(table);
  }
  ~TTableFixture() {
    // The table has to go first, because target still points to the directory that is closed next.
    DeleteTable(target);
    session.CloseDirectory(memory);
  }

  TDataSession session;
  TDataDirectory* memory = nullptr;
  TTableTarget target;
};

void BM_CreateIndex(benchmark::State& state) {
  TTableFixture fixture(int(state.range(0)));
  TIndexDesc desc;
  desc.SetName("ByName");
  desc.SetKeyFields({2});
  // The unique case depends on ScatteredName giving a different name for each row.
  desc.SetUnique(state.range(1) != 0);
  for (auto _ : state) {
    // The returned index number is what DropIndex needs. Dropping the index while the timer is
    // paused lets the next iteration start again from a table without it.
    const int n = CreateIndex(fixture.target, desc);
    state.PauseTiming();
    DropIndex(fixture.target, n);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateIndex)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_SqliteCreateIndex(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // An INTEGER PRIMARY KEY is SQLite's rowid, so the insert below can leave id out and have it
  // assigned.
  Exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount INTEGER)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (name) VALUES (?)", -1, &insert, nullptr);
  for (int i = 0; i < state.range(0); ++i) {
    const std::string name = ScatteredName(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, as the binding outlives the string, which is
    // destroyed at the end of each pass.
    sqlite3_bind_text(insert, 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  // The statement must be finalized before the connection is closed, or sqlite3_close refuses with
  // SQLITE_BUSY.
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  const std::string create =
      state.range(1) ? "CREATE UNIQUE INDEX i ON t (name)" : "CREATE INDEX i ON t (name)";
  for (auto _ : state) {
    Exec(db, create);
    state.PauseTiming();
    Exec(db, "DROP INDEX i");
    state.ResumeTiming();
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteCreateIndex)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
