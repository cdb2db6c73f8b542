// TEXTSEARCH record by record: the one-pass matcher against the sorted-list form of the same rule,
// with SQLite scanning the same pages with LIKE as the peer.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "engine/expr/TextMatch.h"

namespace {

using namespace dorv;

// The pages are built once, on the first call, and shared by all three benchmarks. They live until
// the program ends, which the SQLite benchmark relies on when it binds them without a copy.
const std::vector<std::string>& Pages() {
  static const std::vector<std::string> pages = [] {
    const char* words[] = {"harbour", "lighthouse", "walk",  "coast",  "path",   "village", "church", "the",
                           "and",     "of",         "cliff", "beach",  "tide",   "ferry",   "market", "bridge",
                           "castle",  "garden",     "river", "valley", "summit", "station", "inn",    "museum"};
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (int p = 0; p < 500; ++p) {
      std::string text;
      // Words are added until the text reaches 3,000 characters, so a page ends a little above
      // that and never cuts a word.
      while (text.size() < 3000) {
        std::string w = words[rng() % std::size(words)];
        // Subtracting 32 turns a lower-case ASCII letter into its capital: `f` (102) becomes `F`
        // (70). About one word in seven gets one, so matching has to deal with case.
        if (rng() % 7 == 0) w[0] = static_cast<char>(w[0] - 32);
        text += w;
        text += rng() % 9 == 0 ? ". " : " ";
      }
      out.push_back(text);
    }
    return out;
  }();
  return pages;
}

// One whole word and one prefix, so both kinds of look-up are used. `ferry` is the only word in
// the list that the prefix fits.
const char kSearch[] = "lighthouse ferr*";

void BM_OnePassMatcher(benchmark::State& state) {
  TextIndexSettings settings;
  const uint16_t lang = static_cast<uint16_t>(state.range(0));
  // Built once before the loop, so preparing the search isn't timed. `sizeof` counts the closing
  // zero, hence the - 1: 16 characters.
  TTextSearch search(settings, lang, 0, kSearch, sizeof kSearch - 1);
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& page : Pages()) hits += search.Matches(page.data(), page.size());
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * Pages().size());
}
BENCHMARK(BM_OnePassMatcher)->Arg(0)->Arg(0x0409);

// Splits both the search and the page into word lists for every page and then looks up each search
// word, all of it timed. A page counts as a hit only if no search word is missing.
void BM_SortedListMatcher(benchmark::State& state) {
  TextIndexSettings settings;
  const uint16_t lang = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& page : Pages()) {
      TLanguageStringList searchWords = MakeWordList(lang, 0);
      SplitWords(kSearch, sizeof kSearch - 1, searchWords, true, true, settings.IncludeChars, settings.SpaceChars);
      TLanguageStringList textWords = MakeWordList(lang, 0);
      SplitWords(page.data(), page.size(), textWords, false, true, settings.IncludeChars, settings.SpaceChars);
      bool ok = true;
      for (const auto& e : searchWords) {
        int index = 0;
        std::string w = e.Text;
        // The star is removed before the look-up, so `ferr*` searches for an entry whose first 4
        // characters are `ferr`.
        if (w.back() == '*') {
          w.pop_back();
          ok = ok && textWords.FindPrefix(w, index, w.size());
        } else if (!settings.IsStopWord(w)) {
          ok = ok && textWords.Find(w, index);
        }
      }
      hits += ok;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * Pages().size());
}
BENCHMARK(BM_SortedListMatcher)->Arg(0)->Arg(0x0409);

void BM_SqliteLikeScan(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE pages(id INTEGER PRIMARY KEY, text TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO pages(text) VALUES (?)", -1, &insert, nullptr);
  for (const std::string& page : Pages()) {
    sqlite3_bind_text(insert, 1, page.data(), static_cast<int>(page.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* query = nullptr;
  // LIKE finds parts of words and ignores ASCII case, so `Lighthouse` matches as well. With this
  // word list the two patterns fit only `lighthouse` and `ferry`, which makes the substring test
  // agree with the word search.
  sqlite3_prepare_v2(db, "SELECT count(*) FROM pages WHERE text LIKE '%lighthouse%' AND text LIKE '%ferr%'", -1,
                     &query, nullptr);
  for (auto _ : state) {
    // The count comes back as a single row, so one step does the whole scan; the reset makes the
    // next iteration scan again.
    sqlite3_step(query);
    benchmark::DoNotOptimize(sqlite3_column_int(query, 0));
    sqlite3_reset(query);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * Pages().size());
}
BENCHMARK(BM_SqliteLikeScan);

}  // namespace

BENCHMARK_MAIN();
