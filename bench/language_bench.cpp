// Language comparison and case mapping: the hot paths of index keys, word lists and filters.
// Peers: memcmp/strcasecmp for the byte paths, SQLite's NOCASE collation for case-insensitive
// comparison.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/Collation.h"

namespace {

constexpr uint16_t kGerman = 0x0407;
constexpr uint16_t kFrench = 0x040C;

// Holds borrowed pointers. The pairs below point at string literals, which live as long as the
// program.
struct TPair {
  const char* A;
  const char* B;
};

// Word-sized pairs as they occur in full-text keys and stop-word lookups.
const std::vector<TPair>& ShortPairs() {
  // Bytes above 0x7F are written as escapes, one byte per character. The literal after \xDF is
  // split because a hex escape takes in all hex digits that follow, and the next letter is an e.
  // Being static, the list is built once and costs the loops no allocation.
  static const std::vector<TPair> pairs = {{"house", "House"},
                                           {"M\xFCller", "Mueller"},
                                           {"apple", "apply"},
                                           {"Stra\xDF"
                                            "e",
                                            "STRASSE"},
                                           {"caf\xE9", "cafe"},
                                           {"zebra", "\xE4pple"},
                                           {"the", "them"},
                                           {"guide", "guided"}};
  return pairs;
}

const std::string& LongText() {
  // The phrase is 47 bytes long. Four copies make 188, still below 200, so the text ends up with
  // five copies and 235 bytes.
  static const std::string text = [] {
    std::string t;
    while (t.size() < 200)
      t += "Die Br\xFC"
           "cke \xFC"
           "ber den Flu\xDF f\xFChrt zum Stra\xDF"
           "enrand ";
    return t;
  }();
  return text;
}

// Walks through the eight pairs in turn, so the time is an average over early, late and accented
// differences. DoNotOptimize keeps the otherwise unused result, and with it the call.
void BM_CompareByLanguage(benchmark::State& state, uint16_t language, bool caseInsensitive) {
  const auto& pairs = ShortPairs();
  size_t i = 0;
  for (auto _ : state) {
    const TPair& p = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(dorv::CompareByLanguage(language, 0, p.A, caseInsensitive, 0, p.B));
  }
  state.SetItemsProcessed(state.iterations());
}
// Language 0 stands beside German and French as the baseline, with and without case.
BENCHMARK_CAPTURE(BM_CompareByLanguage, none_case, 0, false);
BENCHMARK_CAPTURE(BM_CompareByLanguage, none_nocase, 0, true);
BENCHMARK_CAPTURE(BM_CompareByLanguage, german_case, kGerman, false);
BENCHMARK_CAPTURE(BM_CompareByLanguage, german_nocase, kGerman, true);
BENCHMARK_CAPTURE(BM_CompareByLanguage, french_nocase, kFrench, true);

void BM_CompareByLanguageLong(benchmark::State& state, uint16_t language) {
  std::string a = LongText();
  std::string b = LongText();
  // This is index 232 of 235, an 'n' in both copies until now, so the comparison has 232 equal
  // bytes to get through first.
  b[b.size() - 3] = 'X';  // differ near the end
  for (auto _ : state)
    benchmark::DoNotOptimize(dorv::CompareByLanguage(language, 0, a.c_str(), true, 0, b.c_str()));
  // Counts the bytes of one string, not both, so the rate is 235 bytes per comparison.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK_CAPTURE(BM_CompareByLanguageLong, none, 0);
BENCHMARK_CAPTURE(BM_CompareByLanguageLong, german, kGerman);

// Equal words offer no difference to stop at, unlike most of the short pairs.
void BM_CompareIdentical(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        dorv::CompareByLanguage(kGerman, 0, "household", true, 0, "household"));
}
BENCHMARK(BM_CompareIdentical);

void BM_CompareCharsByLanguage(benchmark::State& state) {
  unsigned char c = 0;
  for (auto _ : state) {
    // The cast wraps the neighbour back into a byte: after 254 with 255 comes 255 with 0. With c
    // wrapping as well, 256 iterations cover all adjacent byte pairs.
    benchmark::DoNotOptimize(
        dorv::CompareCharsByLanguage(kGerman, 0, c, static_cast<unsigned char>(c + 1)));
    ++c;
  }
}
BENCHMARK(BM_CompareCharsByLanguage);

// Same pairs and same rotation as the language comparison, but by plain byte value, so it serves
// as a lower reference for the cost.
void BM_PeerStrcmp(benchmark::State& state) {
  const auto& pairs = ShortPairs();
  size_t i = 0;
  for (auto _ : state) {
    const TPair& p = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(std::strcmp(p.A, p.B));
  }
}
BENCHMARK(BM_PeerStrcmp);

void BM_PeerStrcasecmp(benchmark::State& state) {
  const auto& pairs = ShortPairs();
  size_t i = 0;
  for (auto _ : state) {
    const TPair& p = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(strcasecmp(p.A, p.B));
  }
}
BENCHMARK(BM_PeerStrcasecmp);

// Calls the comparison function directly, without a database. It folds only ASCII letters, so \xFC
// and \xDC stay different and it does less than the German rules.
void BM_PeerSqliteNocase(benchmark::State& state) {
  const auto& pairs = ShortPairs();
  size_t i = 0;
  for (auto _ : state) {
    const TPair& p = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(sqlite3_stricmp(p.A, p.B));
  }
}
BENCHMARK(BM_PeerSqliteNocase);

void BM_ToUpperByLanguage(benchmark::State& state, uint16_t language) {
  const std::string source = LongText();
  std::string text;
  for (auto _ : state) {
    // The conversion works in place, so the source is restored each time; otherwise later passes
    // would get text that is already upper case. The copy is part of the measured time.
    text = source;
    dorv::ToUpperByLanguage(language, 0, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK_CAPTURE(BM_ToUpperByLanguage, none, 0);
BENCHMARK_CAPTURE(BM_ToUpperByLanguage, german, kGerman);

void BM_ToUpperWord(benchmark::State& state) {
  char word[62];
  for (auto _ : state) {
    // The word and its terminator take 6 of the 62 bytes. It is copied again on each pass for the
    // same reason as the long text.
    std::strcpy(word, "f\xFChrt");
    dorv::ToUpperByLanguage(0, 0, word);
    benchmark::DoNotOptimize(word);
  }
}
BENCHMARK(BM_ToUpperWord);

void BM_GetCharMapCached(benchmark::State& state) {
  // Done once before the loop, so that work needed only by the first call stays out of the
  // measurement.
  dorv::GetCharMap(kGerman, 0);
  for (auto _ : state) benchmark::DoNotOptimize(dorv::GetCharMap(kGerman, 0));
}
BENCHMARK(BM_GetCharMapCached);

// The counterpart to the cached case: it builds the map in each iteration, and so is reported in
// microseconds.
void BM_BuildCharMap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dorv::BuildCharMap(kGerman, 0));
}
BENCHMARK(BM_BuildCharMap)->Unit(benchmark::kMicrosecond);

void BM_CompareByLanguageThreads(benchmark::State& state) {
  const auto& pairs = ShortPairs();
  // Threads start on different pairs, thread 3 on the fourth, for example. The index is local and
  // the pair list is only read, so the threads share no changing data of the benchmark itself.
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const TPair& p = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(dorv::CompareByLanguage(kGerman, 0, p.A, true, 0, p.B));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareByLanguageThreads)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
