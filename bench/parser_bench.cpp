// Parsing typical filter texts, with SQLite's statement preparation of the same condition as a
// point of reference (it also resolves names and generates code, so it does more per call).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "engine/base/EngineError.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionParser.h"

namespace {

using namespace dorv;

const char* const kBookFilter = "TEXTSEARCH('red car*' IN text)";
// Both sides parse this text, so it must stay valid in both grammars and name only columns of the
// table that SqlitePrepare creates.
const char* const kCompoundFilter =
    "(Name LIKE 'Sm%' OR UPPER(City) = 'PARIS') AND Amount BETWEEN 10 AND 200 "
    "AND Code IN (1, 2, 3) AND Created >= '2003-01-31'";

// One parser is set up before the loop and reused, so its construction isn't measured. The caller
// has to free the returned tree, and doing so in each iteration makes the release part of the
// time.
void ParseFilter(benchmark::State& state, const char* text) {
  TExpressionParser parser;
  parser.ErrorCode = DORV_INVALIDFILTER;
  parser.TableName = "Book";
  parser.ContextName = "filter expression";
  for (auto _ : state) {
    TExpToken* tree = parser.Parse(text, pfExtendedPredicates);
    benchmark::DoNotOptimize(tree);
    FreeNodeTree(tree);
  }
}

void BM_ParseBookFilter(benchmark::State& state) { ParseFilter(state, kBookFilter); }
void BM_ParseCompoundFilter(benchmark::State& state) { ParseFilter(state, kCompoundFilter); }

void SqlitePrepare(benchmark::State& state, const std::string& where) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Preparing resolves column names, so a column used in a filter has to be declared here. The
  // table stays empty, because the statements are never run.
  sqlite3_exec(db,
               "CREATE TABLE Book(id INTEGER PRIMARY KEY, pdfname TEXT, text TEXT, Name TEXT, "
               "City TEXT, Amount REAL, Code INTEGER, Created TEXT)",
               nullptr, nullptr, nullptr);
  const std::string sql = "SELECT id FROM Book WHERE " + where;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      // The library requires leaving the loop after SkipWithError. Breaking rather than returning
      // still closes the database.
      break;
    }
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

void BM_SqlitePrepareBookFilter(benchmark::State& state) {
  // SQLite has no TEXTSEARCH, so two substring tests stand in for the two words. The condition is
  // similar in shape, not in meaning.
  SqlitePrepare(state, "text LIKE '%red%' AND text LIKE '%car%'");
}
void BM_SqlitePrepareCompoundFilter(benchmark::State& state) {
  SqlitePrepare(state, kCompoundFilter);
}

// One value node per operation per record during evaluation: the pool's round trip.
void BM_PoolAcquireRelease(benchmark::State& state) {
  // Each node goes back before the next is taken, so at most one is out at a time.
  for (auto _ : state) {
    TExpToken* node = AcquireToken();
    benchmark::DoNotOptimize(node);
    ReleaseToken(node);
  }
}

BENCHMARK(BM_ParseBookFilter);
BENCHMARK(BM_ParseCompoundFilter);
BENCHMARK(BM_SqlitePrepareBookFilter);
BENCHMARK(BM_SqlitePrepareCompoundFilter);
BENCHMARK(BM_PoolAcquireRelease);

}  // namespace

BENCHMARK_MAIN();
