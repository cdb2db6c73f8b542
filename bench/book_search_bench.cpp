// Book search benchmark: a generated book of about 6,000 pages (11 MB of text), searched through
// the session object as a request does with five searches cycled (many hits, three words, a
// prefix, a rare word, no hit), against grep over the same page files; session start time and
// memory per session with a book per session and with the shared book, against SQLite loading the
// same files into an in-memory table; searches per second with 32 sessions searching at once;
// the same searches in exact and in reader mode (the word index: its load time, memory and
// search times).
// Usage: book_search_bench [pages] [seconds of the concurrent run] [sessions searching at once]
//        book_search_bench --write-book FOLDER PAGES
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "app/UserSessionUnit.h"
#include "components/Components.h"
#include "components/DorvTable.h"

namespace fs = std::filesystem;
using dorv::TWebUserSession;
using Clock = std::chrono::steady_clock;

namespace {

// The program writes a generated book into a temporary directory and measures it in stages:
// sessions that each load their own copy, single searches, grep over the same files, sessions on
// one shared copy, and many threads searching at once. Sessions stay alive in two vectors, so that
// the growth in resident memory can be divided by their number and the concurrent runs can use
// them again. This word list holds none of the searched words, which leaves MakePage's page-number
// rules to decide the hits.
const char* const kWords[] = {
    "the",     "of",      "and",    "town",    "road",     "walk",    "church",  "market",
    "square",  "bridge",  "river",  "hill",    "castle",   "garden",  "museum",  "street",
    "old",     "new",     "north",  "south",   "east",     "west",    "open",    "daily",
    "summer",  "winter",  "boat",   "beach",   "cliff",    "path",    "view",    "tower",
    "station", "bus",     "train",  "ticket",  "inn",      "room",    "food",    "fish",
    "bread",   "wine",    "coffee", "shop",    "gallery",  "painting", "stone",  "wall",
    "gate",    "hour",    "minute", "mile",    "left",     "right",   "after",   "before",
    "quiet",   "busy",    "famous", "local",   "history",  "century", "king",    "queen"};

// A page of about 1,900 bytes; some pages carry the searched words.
std::string MakePage(std::mt19937& rng, int page) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  while (text.size() < 1900) {
    for (int i = 0; i < 12 && text.size() < 1900; ++i) {
      if (!text.empty() && text.back() != '\n') text.push_back(' ');
      text += kWords[pick(rng)];
    }
    text += ".\n";
  }
  if (page % 97 == 0) text += "The lighthouse stands on the point.\n";
  if (page % 13 == 0) text += "Harbour walks start here.\n";
  if (page % 17 == 0) text += "The ferry leaves twice a day.\n";
  if (page % 19 == 0) text += "Mind the tide on the causeway.\n";
  if (page % 15 < 4) text += "Each package tour stops here.\n";
  if (page % 7 == 0) text += "The network of paths is marked.\n";
  if (page % 11 == 0) text += "The interface of old and new town.\n";
  if (page % 5 == 0) text += "A configuration of three towers.\n";
  if (page % 23 == 0) text += "Configured for visitors, the config desk helps.\n";
  if (page % 41 == 0) text += "Ask for the network interface configuration of the kiosk.\n";
  return text;
}

std::size_t WriteBook(const std::string& root, int pages) {
  fs::path txt = fs::path(root) / "files/book/txt";
  fs::create_directories(txt);
  // The fixed seed gives the same book on each run, so results can be compared between runs.
  std::mt19937 rng(20261226);
  std::size_t bytes = 0;
  for (int p = 0; p < pages; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "p%05d.txt", p);
    std::string page = MakePage(rng, p);
    bytes += page.size();
    // The temporary stream closes at the end of the statement, so each page is written out before
    // the next begins.
    std::ofstream(txt / name, std::ios::binary) << page;
  }
  return bytes;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs f the given number of times, at least once, and keeps its side effects: main's callbacks
// add a session per call. Of 5 times it returns the third smallest, of 100 the 51st.
template <typename F>
double MedianMs(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(Ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Resident memory of this process in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The second number in statm is the resident set, counted in memory pages.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int Run(const std::string& command) {
  int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code; a command that did not exit normally
  // gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes each list item in the answer as one page found.
std::size_t Matches(const std::string& answer) {
  std::size_t n = 0;
  for (std::size_t at = answer.find("<li>"); at != std::string::npos; at = answer.find("<li>", at + 1))
    ++n;
  return n;
}

// The peer of a session start: SQLite reading the same files into a table of an in-memory
// database, one row per file, in one transaction.
void SqliteLoad(const std::string& folder) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE book(id INTEGER PRIMARY KEY, pdfname TEXT, text TEXT)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO book(pdfname, text) VALUES(?, ?)", -1, &insert, nullptr);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  std::string text;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::string name = f.filename().string();
    sqlite3_bind_text(insert, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  // --write-book FOLDER PAGES: only writes the book's page files under FOLDER/files/book/txt (the
  // HTTP bench serves them).
  if (argc == 4 && std::string(argv[1]) == "--write-book") {
    const std::size_t written = WriteBook(argv[2], std::atoi(argv[3]));
    std::printf("%.1f MB of text\n", written / 1e6);
    return 0;
  }
  const int pages = argc > 1 ? std::atoi(argv[1]) : 6000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const int sessions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 32;
  char tmpl[] = "/tmp/dorv-book-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::size_t bytes = WriteBook(root, pages);
  std::printf("book: %d pages, %.1f MB of text in %s\n", pages, bytes / 1e6, root.c_str());
  dorv::StartComponents();

  // Five searches cycled, so every timed search parses a new filter and scans the book.
  const std::vector<std::string> queries = {"package", "network interface configuration",
                                            "config*", "lighthouse", "zeppelin"};
  const std::string txt = root + "/files/book/txt";

  // A book per session.
  std::vector<std::unique_ptr<TWebUserSession>> own;
  const std::size_t residentBefore = ResidentBytes();
  double startMs = MedianMs(5, [&] {
    auto s = std::make_unique<TWebUserSession>();
    s->AppPath = root + "/";
    s->LoadBook("SBENCH" + std::to_string(own.size()));
    own.push_back(std::move(s));
  });
  const double ownPerSession = double(ResidentBytes() - residentBefore) / own.size();
  const double sqliteStartMs = MedianMs(5, [&] { SqliteLoad(txt); });
  TWebUserSession& session = *own.front();
  std::vector<std::size_t> hits(queries.size());
  std::vector<std::vector<double>> times(queries.size());
  for (int i = 0; i < 9; ++i) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto s1 = Clock::now();
      hits[q] = Matches(session.SearchBook(queries[q]));
      times[q].push_back(Ms(Clock::now() - s1));
    }
  }
  // grep over the files: a search of several words keeps the files holding each in turn.
  auto grepCommand = [&](const std::string& query) {
    std::string command;
    std::size_t at = 0;
    while (at < query.size()) {
      std::size_t end = query.find(' ', at);
      if (end == std::string::npos) end = query.size();
      std::string word = query.substr(at, end - at);
      at = end + 1;
      if (!word.empty() && word.back() == '*') word = word.substr(0, word.size() - 1) + "[[:alnum:]_]*";
      command += command.empty() ? "grep -rliw '" + word + "' " + txt
                                 : " | xargs -r -d '\\n' grep -liw '" + word + "'";
    }
    return command + " > /dev/null";
  };
  Run(grepCommand(queries[0]));  // warm the page cache
  std::vector<double> grepMs(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q)
    grepMs[q] = MedianMs(5, [&] { Run(grepCommand(queries[q])); });

  // The shared book.
  TWebUserSession loader;
  loader.AppPath = root + "/";
  loader.BuildsExactIndex = true;
  auto loadStart = Clock::now();
  loader.LoadBook("DorvBookShared");
  loader.SealBookTable();
  const double sharedLoadMs = Ms(Clock::now() - loadStart);
  std::vector<std::unique_ptr<TWebUserSession>> shared;
  const std::size_t sharedBefore = ResidentBytes();
  const double sharedStartMs = MedianMs(std::max(100, sessions), [&] {
    auto s = std::make_unique<TWebUserSession>();
    s->OpenSharedBook("DorvBookShared");
    s->ExactIndex = loader.ExactIndex;
    shared.push_back(std::move(s));
  });
  const double sharedPerSession = double(ResidentBytes() - sharedBefore) / shared.size();
  bool same = true;
  for (const std::string& q : queries) same = same && shared.front()->SearchBook(q) == session.SearchBook(q);
  // One search at a time on the shared book, whose searches take their pages from its index.
  std::vector<std::vector<double>> sharedTimes(queries.size());
  for (int i = 0; i < 9; ++i) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto s1 = Clock::now();
      shared.front()->SearchBook(queries[q]);
      sharedTimes[q].push_back(Ms(Clock::now() - s1));
    }
  }

  // Reader mode: the shared book with its word index, and the same searches in both modes.
  TWebUserSession readerLoader;
  readerLoader.AppPath = root + "/";
  readerLoader.SearchMode = dorv::TBookSearchMode::Reader;
  const std::size_t readerBefore = ResidentBytes();
  auto readerLoadStart = Clock::now();
  readerLoader.LoadBook("DorvBookReader");
  readerLoader.CloseBookTable();
  const double readerLoadMs = Ms(Clock::now() - readerLoadStart);
  const double readerBytes = double(ResidentBytes() - readerBefore);
  const std::string modeSearches[] = {"lighthouse", "harbour ferry tide", "walk*", "\"harbour walks\"", "town"};
  std::vector<std::vector<double>> exactMs(std::size(modeSearches)), readerMs(std::size(modeSearches));
  std::vector<std::size_t> exactHits(std::size(modeSearches)), readerHits(std::size(modeSearches));
  for (int round = 0; round < 7; ++round) {
    // One after the other, so every exact search parses its filter and scans the book.
    for (std::size_t q = 0; q < std::size(modeSearches); ++q) {
      auto s1 = Clock::now();
      exactHits[q] = Matches(session.SearchBook(modeSearches[q]));
      exactMs[q].push_back(Ms(Clock::now() - s1));
      auto s2 = Clock::now();
      readerHits[q] = Matches(readerLoader.SearchBook(modeSearches[q]));
      readerMs[q].push_back(Ms(Clock::now() - s2));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  // 32 sessions searching at once, on the shared book and on books of their own.
  auto concurrent = [&](auto sessionOf) {
    std::atomic<long> searches{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < sessions; ++t) {
      threads.emplace_back([&, t] {
        TWebUserSession& s = sessionOf(t);
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          s.SearchBook(queries[std::size_t(n + t) % queries.size()]);
          ++n;
        }
        searches += n;
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    return searches.load() / seconds;
  };
  const double perSecond = concurrent([&](int t) -> TWebUserSession& { return *shared[std::size_t(t)]; });
  while (own.size() < std::size_t(sessions)) {
    auto s = std::make_unique<TWebUserSession>();
    s->AppPath = root + "/";
    s->LoadBook("SBENCH" + std::to_string(own.size()));
    own.push_back(std::move(s));
  }
  const double ownPerSecond = concurrent([&](int t) -> TWebUserSession& { return *own[std::size_t(t)]; });

  std::printf("\n| search | pages | own book | shared book (index) | grep -rliw | own/grep | "
              "shared/grep |\n|---|---|---|---|---|---|---|\n");
  std::vector<double> ratios, sharedRatios;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const double ms = median(times[q]);
    const double sharedMs = median(sharedTimes[q]);
    ratios.push_back(ms / grepMs[q]);
    sharedRatios.push_back(sharedMs / grepMs[q]);
    std::printf("| '%s' | %zu | %.2f ms | %.2f ms | %.2f ms | %.3f | %.3f |\n", queries[q].c_str(),
                hits[q], ms, sharedMs, grepMs[q], ms / grepMs[q], sharedMs / grepMs[q]);
  }
  std::printf("median ratio to grep: own %.3f, shared %.3f\n", median(ratios), median(sharedRatios));
  std::printf("\n| session | start | memory per session |\n|---|---|---|\n");
  std::printf("| own book | %.1f ms | %.1f MB |\n", startMs, ownPerSession / 1e6);
  std::printf("| SQLite, the same files into memory | %.1f ms (ratio %.2f) | |\n", sqliteStartMs,
              startMs / sqliteStartMs);
  std::printf("| shared book (loaded once in %.1f ms) | %.3f ms | %.1f KB |\n", sharedLoadMs,
              sharedStartMs, sharedPerSession / 1e3);
  std::printf("\nanswers of both modes identical: %s\n", same ? "yes" : "NO");
  std::printf("\nreader mode: book and word index loaded in %.1f ms, %.1f MB (table, texts, index)\n",
              readerLoadMs, readerBytes / 1e6);
  std::printf("\n| search | exact mode | reader mode | ratio |\n|---|---|---|---|\n");
  for (std::size_t q = 0; q < std::size(modeSearches); ++q) {
    std::printf("| %s | %.2f ms (%zu pages) | %.3f ms (%zu pages) | %.1f |\n",
                modeSearches[q].c_str(), median(exactMs[q]), exactHits[q], median(readerMs[q]),
                readerHits[q], median(exactMs[q]) / median(readerMs[q]));
  }
  std::printf("%d sessions searching at once (%u cores): shared book %.0f searches/s, "
              "own books %.0f searches/s (shared/own %.2f)\n",
              sessions, std::thread::hardware_concurrency(), perSecond, ownPerSecond,
              perSecond / ownPerSecond);
  shared.clear();
  own.clear();
  std::error_code ec;
  fs::remove_all(root, ec);
  return same ? 0 : 1;
}
