// A typical record-by-record filter evaluated over 1e6 fake records, with SQLite evaluating the
// same WHERE clause over an in-memory table as the peer.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/expr/ColumnResolver.h"
#include "engine/expr/Evaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/TypeChecker.h"

namespace {

using namespace dorv;

constexpr int kRecords = 1'000'000;
// Of the quantities 0 to 999, 499 pass; four of the eight names start with S; half of the prices,
// 0.00 to 99.99, are below 50. About 0.499 * 0.5 * 0.5 of a million records, near 124,750, should
// match. kSql must state the same condition for the hit counters to agree.
const char kFilter[] = "Qty > 500 AND Name LIKE 'S%' AND Price < 50.0";
const char kSql[] = "SELECT count(*) FROM t WHERE qty > 500 AND name LIKE 'S%' AND price < 50.0";

// Record image: Qty (4 bytes), Name (21 bytes), Price (8 bytes).
constexpr size_t kQtyOffset = 0;
constexpr size_t kNameOffset = 4;
constexpr size_t kNameSize = 21;
// The fields are packed without padding or null markers: Price starts at 25 and a record takes 33
// bytes. The double is therefore unaligned and is accessed through memcpy or the le helpers.
constexpr size_t kPriceOffset = kNameOffset + kNameSize;
constexpr size_t kRecordSize = kPriceOffset + 8;

// The records are generated on the first call and kept until exit. Both benchmarks read this one
// buffer, so they filter identical data, and the call comes before their timed loops.
const std::vector<uint8_t>& Records() {
  static const std::vector<uint8_t> records = [] {
    const char* names[] = {"Smith", "Jones", "Stone", "Brown", "Sanders", "Taylor", "Scott", "Wilson"};
    std::mt19937 rng(11);
    // The vector starts zeroed and strncpy writes at most 20 of the 21 name bytes, so each name
    // ends in a zero. The SQLite side relies on that when it binds names without a length.
    std::vector<uint8_t> out(kRecords * kRecordSize);
    for (int i = 0; i < kRecords; ++i) {
      uint8_t* r = out.data() + i * kRecordSize;
      le::PutI32(r + kQtyOffset, static_cast<int32_t>(rng() % 1000));
      std::strncpy(reinterpret_cast<char*>(r + kNameOffset), names[rng() % 8], kNameSize - 1);
      le::PutF64(r + kPriceOffset, static_cast<double>(rng() % 10000) / 100.0);
    }
    return out;
  }();
  return records;
}

// Plays two roles for the engine: CheckTypes asks it what a column name means, and the evaluator
// later asks it for that column's value in a given record.
class TBenchTable : public TColumnResolver, public TRecordSource {
 public:
  bool FindColumn(std::string_view name, TColumnInfo& info) const override {
    // The field number assigned here is what ColumnValue switches on, so the two must change
    // together. Names are compared with their case, and an unknown one answers false.
    if (name == "Qty") info = {1, ExpType::Integer, 0, 4, 0};
    else if (name == "Name") info = {2, ExpType::String, 0, kNameSize, 0};
    else if (name == "Price") info = {3, ExpType::Float, 0, 8, 0};
    else return false;
    return true;
  }
  void ColumnValue(const uint8_t* record, TExpToken& node) override {
    // No column is ever null here. The bytes copied match the sizes reported by FindColumn: 4, 21
    // and 8.
    node.IsNull = 0;
    switch (node.FieldNumber) {
      case 1: std::memcpy(node.Value.get(), record + kQtyOffset, 4); break;
      case 2: std::memcpy(node.Value.get(), record + kNameOffset, kNameSize); break;
      default: std::memcpy(node.Value.get(), record + kPriceOffset, 8); break;
    }
  }
  const TextIndexSettings& TextSettings() override { return settings_; }
  // The filter has no text search condition, so an empty text is enough.
  void ColumnText(const uint8_t*, const TExpToken&, std::string& text) override { text.clear(); }

 private:
  TextIndexSettings settings_;
};

void BM_DorvEvaluateFilter(benchmark::State& state) {
  TBenchTable table;
  TExpressionParser parser;
  parser.ErrorCode = 10051;
  parser.ContextName = "filter expression";
  TExpToken* root = parser.Parse(kFilter, pfExtendedPredicates);
  TCheckOptions options;
  options.ErrorCode = 10051;
  options.ContextName = "filter expression";
  options.StringsAsColumns = true;
  options.WrapBooleans = true;
  // Checking comes after parsing and before the tree is wrapped, so the evaluator works on the
  // tree as the checker leaves it. Parsing and checking are both outside the timed loop.
  CheckTypes(options, &table, nullptr, root);
  TNodeTree tree(root);
  TExpressionEvaluator evaluator(&table, 0, 0);
  const uint8_t* records = Records().data();
  int hits = 0;
  for (auto _ : state) {
    // Cleared per pass, so the counter reports the matches of one pass and can be compared with
    // SQLite's count(*).
    hits = 0;
    for (int i = 0; i < kRecords; ++i) hits += evaluator.IsTrue(*tree, records + i * kRecordSize);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = hits;
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DorvEvaluateFilter)->Unit(benchmark::kMillisecond);

void BM_SqliteWhere(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "PRAGMA case_sensitive_like = ON; CREATE TABLE t(qty INTEGER, name TEXT, price REAL);"
                   "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  const uint8_t* records = Records().data();
  for (int i = 0; i < kRecords; ++i) {
    const uint8_t* r = records + i * kRecordSize;
    sqlite3_bind_int(insert, 1, le::I32(r + kQtyOffset));
    // A length of -1 reads up to the terminating zero. SQLITE_STATIC is valid because the record
    // buffer lives until the program ends.
    sqlite3_bind_text(insert, 2, reinterpret_cast<const char*>(r + kNameOffset), -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 3, le::F64(r + kPriceOffset));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, kSql, -1, &query, nullptr);
  int hits = 0;
  for (auto _ : state) {
    // count(*) yields exactly one row, so one step does the whole scan. The column must be read
    // before the reset.
    sqlite3_step(query);
    hits = sqlite3_column_int(query, 0);
    sqlite3_reset(query);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = hits;
  state.SetItemsProcessed(state.iterations() * kRecords);
  sqlite3_finalize(query);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteWhere)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
