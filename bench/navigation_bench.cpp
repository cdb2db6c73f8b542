// Navigation against SQLite on disk files, in the same run on the same rows, at several table
// sizes: the rows a filter selects read in primary-key order (equality and a 1 % range on an
// indexed field, an unindexed equality), the rows and counts of TEXTSEARCH through Sys Text
// against FTS5 MATCH, random key seeks, and the start of the shell process against sqlite3's.
//
// Each run of a case opens the table afresh (a shared cursor on a new session with the shell's
// cache limits; a new SQLite connection), as a shell command does, and reads every field of every row. Dorv's and SQLite's
// runs alternate and the time of a case is the median of its runs, so that the load of other
// work on the machine falls on both sides alike.
//
//   DORV_BENCH_SIZES=10000,100000   row counts (default 10,000, 100,000 and 1,000,000)
//   DORV_BENCH_TEXT_SIZES=...       text rows (default 10,000 and 100,000)
//   DORV_BENCH_RUNS=N               runs per side and case (default 7)
//   DORV_BENCH_ONLY=text            only the cases whose name holds the text
//   DORV_SHELL=path                 the dorvdb binary (default: beside this program)
#include <sqlite3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"

namespace {

using namespace dorv;

// Unset or empty gives the fallback. "10,20" gives 10 and 20, and a trailing comma is accepted,
// since the loop ends at the string's end. An empty item, as in "10,,20", throws.
std::vector<int32_t> Sizes(const char* name, std::vector<int32_t> fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::vector<int32_t> sizes;
  for (const char* p = v; *p;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    // When strtol consumes nothing, end stays at p and the loop could not advance, hence the
    // throw. The upper bound also catches strtol's clamped overflow and keeps the narrowing to
    // int32_t exact.
    if (end == p || n < 1 || n > 100'000'000) throw std::runtime_error(std::string(name) + " must list counts");
    sizes.push_back(int32_t(n));
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

const char* const kOnly = std::getenv("DORV_BENCH_ONLY");
// A plain, case-sensitive substring test: "seeks" selects both seek cases. An unset or empty
// variable selects everything.
bool Wanted(const std::string& name) { return !kOnly || !*kOnly || name.find(kOnly) != std::string::npos; }
// atoi gives 0 for text that is not a number, so such a value falls back to 7, as zero and
// negative counts do.
const int kRuns = [] {
  const char* v = std::getenv("DORV_BENCH_RUNS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 7;
}();

// Neither multiplier below shares a factor with 10,000, so any 10,000 consecutive i give each
// value exactly once. An equality on k or v therefore selects 1 row of 10,000, 10 of 100,000 and
// 100 of 1,000,000.
constexpr int32_t kDistinct = 10'000;  // values of k and v
// The product is taken in 64 bits because i = 271,182 already overflows 32. KOf(1) is 7919 and
// KOf(2) is 15838 % 10000 = 5838.
int32_t KOf(int32_t i) { return int32_t((int64_t(i) * 7919) % kDistinct); }
int32_t VOf(int32_t i) { return int32_t((int64_t(i) * 104729 + 17) % kDistinct); }

// ---- Timing -------------------------------------------------------------------------------------

struct TSide {
  std::vector<double> times;
  // Holds the count of the latest run, with -1 until there is one. main compares the counts of the
  // two sides, so both functions of a case must count the same thing.
  int64_t rows = -1;
  // Sorts a copy, so times keeps its run order. An even number of runs gives the upper of the two
  // middle values: with 4 times it is the third smallest. No runs give 0.
  double Median() const {
    std::vector<double> t = times;
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
  }
};

struct TCase {
  std::string name;
  int32_t size = 0;
  TSide dorv, sqlite;
};

// Times the whole call, so whatever f opens, prepares and closes is part of the measure. The row
// count goes out through rows.
double Seconds(const std::function<int64_t()>& f, int64_t& rows) {
  const auto start = std::chrono::steady_clock::now();
  rows = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Alternates the two sides run by run.
TCase Compare(const std::string& name, int32_t size, const std::function<int64_t()>& dorv,
              const std::function<int64_t()>& sqlite, int runs = kRuns) {
  TCase c{name, size, {}, {}};
  // The result and time of the warm-up are dropped. An exception from either side leaves Compare
  // and ends the benchmark in main's handler.
  dorv();
  sqlite();  // one warm-up each: the files are in the system's cache for both
  for (int i = 0; i < runs; ++i) {
    c.dorv.times.push_back(Seconds(dorv, c.dorv.rows));
    c.sqlite.times.push_back(Seconds(sqlite, c.sqlite.rows));
  }
  return c;
}

// ---- SQLite -------------------------------------------------------------------------------------

struct TSqliteDb {
  explicit TSqliteDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlite open " + path);
  }
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement is left, so statements from
  // Prepare must be finalized before this object goes out of scope.
  ~TSqliteDb() { sqlite3_close(db); }
  // The object owns the connection; a copy would close the same handle a second time.
  TSqliteDb(const TSqliteDb&) = delete;
  TSqliteDb& operator=(const TSqliteDb&) = delete;
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message belongs to SQLite's allocator: it is copied first, then released with
      // sqlite3_free, and the copy goes into the exception.
      const std::string m = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + m + " in " + sql);
    }
  }
  // The caller owns the statement and must finalize it.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db) + " in " + sql);
    return s;
  }
  sqlite3* db = nullptr;
};

// Steps the statement to its end reading every column; answers the rows.
int64_t ReadRows(sqlite3_stmt* q) {
  int64_t n = 0;
  // Writes to a volatile cannot be optimised away, so the column reads that feed it stay in the
  // measured work.
  volatile int64_t sink = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(q); ++c) {
      // Text is fetched as text and other values as integers; a NULL reads as 0. The type is asked
      // first because a conversion may change what sqlite3_column_type reports.
      if (sqlite3_column_type(q, c) == SQLITE_TEXT)
        sink = sink + sqlite3_column_bytes(q, c) + (sqlite3_column_text(q, c) ? 1 : 0);
      else
        sink = sink + sqlite3_column_int64(q, c);
    }
    ++n;
  }
  return n;
}

// The counterpart of DorvFilteredRows: opening the file and preparing the statement are inside the
// measured call. The statement is finalized before s closes the connection.
int64_t SqliteRows(const std::string& path, const std::string& sql) {
  TSqliteDb s(path);
  sqlite3_stmt* q = s.Prepare(sql);
  const int64_t n = ReadRows(q);
  sqlite3_finalize(q);
  return n;
}

// ---- Dorv ---------------------------------------------------------------------------------------

constexpr int16_t kIdField = 1, kKField = 2, kVField = 3, kNameField = 4;
// The same number as kKField: field numbers count within one table structure, and the two belong
// to different tables. kIdField serves both.
constexpr int16_t kBodyField = 2;

// The fields mirror the columns of LoadNumbers' CREATE TABLE, so that reading a whole row is like
// work on both sides. There is an index on k and none on v, which is what makes the v = 42 case
// unindexed.
TTableStructure NumbersStructure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(kIdField, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(kKField, "k", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(kVField, "v", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(kNameField, "name", field_type::kString, 0, 20));
  s.primaryIndex.SetKeyFields({kIdField});
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  // ByK is not declared unique, because k repeats from the 10,001st row on.
  TIndexDesc byK;
  byK.SetName("ByK");
  byK.SetKeyFields({kKField});
  byK.SetKeyLength(5 + 4);
  s.secondaryIndexes.push_back(byK);
  return s;
}

TTableStructure TextStructure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(kIdField, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(kBodyField, "body", field_type::kBlob, field_subtype::kMemo));
  s.primaryIndex.SetKeyFields({kIdField});
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  // The text index covers body, the field that main's TEXTSEARCH filters name.
  s.textIndex.SetKeyFields({kBodyField});
  return s;
}

// One Dorv disk table in a folder of its own.
class TDorvTable {
 public:
  TDorvTable(const std::string& folder, const std::string& name, const TTableStructure& s)
      : folder_(folder), name_(name) {
    // Also makes the folder for the SQLite file, which the loaders create beside the table. SQLite
    // does not create directories, so a TDorvTable must be constructed before its loader runs.
    std::filesystem::create_directories(folder);
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Bench", folder);
    TDataTable* table = nullptr;
    dir->CreateTable(name, false, false, s, table);
    // Table and directory are closed again here; the object keeps just the two names, and Open
    // starts from a new session.
    dir->CloseTable(table);
    session.CloseDirectory(dir);
  }

  // A cursor on a session of its own, as a shell command opens the table.
  struct TOpen {
    TDataSession session;
    TDataDirectory* dir = nullptr;
    std::unique_ptr<TDataCursor> cursor;
    TOpen(const std::string& folder, const std::string& name, bool exclusive, bool shellLimits) {
      // The shell's cache limits, or the session's defaults as an embedding program has them.
      TBufferLimits limits;
      // 32 << 20 is 33,554,432 bytes, 32 MiB. The other limits stay at their defaults in both
      // variants.
      if (shellLimits) limits.IndexBufferBytes = 32 << 20;
      // The limits are set before the directory and the cursor are opened on the session, so the
      // opening already runs under them.
      session.SetBufferLimits(limits);
      dir = session.OpenDirectory("Bench", folder);
      cursor = std::make_unique<TDataCursor>(dir);
      cursor->SetTableName(name);
      cursor->SetExclusive(exclusive);
      cursor->Open();
    }
    ~TOpen() {
      // Members are destroyed after the destructor's body, so without this reset the cursor would
      // still exist when the directory it was made on is closed.
      cursor.reset();
      session.CloseDirectory(dir);
    }
  };
  // The loaders ask for exclusive use; the measured cases open shared. The table closes when the
  // returned object is destroyed.
  std::unique_ptr<TOpen> Open(bool exclusive = false, bool shellLimits = true) const {
    return std::make_unique<TOpen>(folder_, name_, exclusive, shellLimits);
  }

 private:
  std::string folder_, name_;
};

// Reads every field of the current record, as an export does.
int64_t ReadFields(TDataCursor& c, const uint8_t* image) {
  int64_t sum = 0;
  // GetField is told no size, so a field that is not a blob must fit in 256 bytes; the widest here
  // is the 20-character name.
  uint8_t value[256];
  for (int f = 1; f <= c.FieldCount(); ++f) {
    // Field numbers start at 1 and the descriptions at 0. Blobs are left out here;
    // DorvFilteredRows reads them through the blob calls.
    if (c.FieldDescs()[size_t(f - 1)].Type() == field_type::kBlob) continue;
    bool isNull = false;
    c.GetField(f, image, isNull, value);
    sum += value[0] + (isNull ? 1 : 0);
  }
  return sum;
}

// A blobField of 0 means that no memo is read. For the text table the caller passes the memo's
// number, since the SQL it is compared with returns body too.
int64_t DorvFilteredRows(const TDorvTable& t, const std::string& filter, int blobField = 0) {
  auto open = t.Open();
  TDataCursor& c = *open->cursor;
  TFilter* f = AddFilter(c, nullptr, filter, {});
  ActivateFilter(c, f);
  std::vector<uint8_t> image(size_t(c.RecordSize()));
  std::vector<char> text;
  int64_t n = 0;
  volatile int64_t sink = 0;
  // One read bracket over the walk, as the shell's export takes it.
  c.Table()->BeginRead();
  // Nothing is read between First and the loop, so every counted record comes through Next; a
  // result other than 0 ends the walk.
  c.First();
  while (c.Next(image.data()) == 0) {
    sink = sink + ReadFields(c, image.data());
    // OpenBlob reports the size, which sets the length of the buffer before ReadBlob fills it. The
    // blob is closed before Next reuses the image. text lives outside the loop, so its capacity is
    // reused from row to row.
    if (blobField) {
      uint32_t size = 0;
      if (c.OpenBlob(blobField, image.data(), TBlobOpenMode::kRead, size) == 0) {
        text.resize(size);
        uint32_t read = 0;
        c.ReadBlob(blobField, image.data(), 0, size, text.data(), read);
        sink = sink + read;
        c.CloseBlob(blobField, image.data());
      }
    }
    ++n;
  }
  c.Table()->EndRead();
  // The filter is removed while the cursor is still open; open closes it on return.
  RemoveFilter(c, f);
  return n;
}

int64_t DorvCount(const TDorvTable& t, const std::string& filter) {
  auto open = t.Open();
  TDataCursor& c = *open->cursor;
  TFilter* f = AddFilter(c, nullptr, filter, {});
  ActivateFilter(c, f);
  // Takes the count from the cursor under the active filter, without fetching records, against
  // SQLite's SELECT count(*).
  const int64_t n = c.RecordCount();
  RemoveFilter(c, f);
  return n;
}

// ---- Loading ------------------------------------------------------------------------------------

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const char* n : {"Johnson", "Williams", "Brown", "Jones", "Smith", "Miller", "Davis", "Garcia"})
    names.push_back(n);
  return names;
}

void LoadNumbers(const TDorvTable& t, const std::string& sqlitePath, int32_t rows) {
  const std::vector<std::string> names = Names();
  {
    // Exclusive while loading. The braces close the table before the SQLite load starts and before
    // a measured case opens it shared.
    auto open = t.Open(true);
    TDataCursor& c = *open->cursor;
    std::vector<uint8_t> image(size_t(c.RecordSize()));
    for (int32_t i = 0; i < rows; ++i) {
      // One image serves all rows, so it is initialised afresh for each. id is not set: it is the
      // auto-increment field.
      c.InitRecord(image.data());
      const int32_t k = KOf(i), v = VOf(i);
      c.SetField(kKField, image.data(), &k);
      c.SetField(kVField, image.data(), &v);
      // 20 characters and the terminator. The zeroed buffer leaves no bytes of an earlier name
      // after a shorter one.
      char name[21] = {};
      std::snprintf(name, sizeof name, "%s", names[size_t(i) % names.size()].c_str());
      c.SetField(kNameField, image.data(), name);
      c.InsertRecord(image.data(), false);
    }
  }
  TSqliteDb s(sqlitePath);
  s.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, name TEXT)");
  // One transaction around the inserts; otherwise each would commit to disk on its own.
  s.Exec("BEGIN");
  sqlite3_stmt* ins = s.Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
  for (int32_t i = 0; i < rows; ++i) {
    // i + 1 matches auto-increment ids that count from 1, so both tables hold the same ids and the
    // seeks can draw from 1 to rows.
    sqlite3_bind_int(ins, 1, i + 1);
    sqlite3_bind_int(ins, 2, KOf(i));
    sqlite3_bind_int(ins, 3, VOf(i));
    sqlite3_bind_text(ins, 4, names[size_t(i) % names.size()].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  s.Exec("COMMIT");
  // Built after the rows are in, in one pass rather than row by row. ANALYZE comes last because it
  // gathers statistics on existing indexes for the query planner.
  s.Exec("CREATE INDEX byk ON t (k)");
  s.Exec("ANALYZE");
}

// Texts of 12 to 20 words of a small vocabulary; "common" is in 99 % of them, "alpha" in 1 %.
std::string TextOf(int32_t i, std::mt19937& rng) {
  static const char* const kWords[] = {"river", "stone", "garden", "bridge", "valley", "window", "letter",
                                       "engine", "market", "winter", "summer", "forest", "island", "castle",
                                       "harbor", "museum", "ticket", "station", "village", "journey"};
  std::string text;
  // rng() % 9 is 0 to 8, hence 12 to 20 words.
  const int n = 12 + int(rng() % 9);
  for (int w = 0; w < n; ++w) {
    // The 20 is the length of kWords; change both together.
    text += kWords[rng() % 20];
    text += ' ';
  }
  // The two marker words depend on i and not on chance: 10,000 texts hold "common" 9,900 times and
  // "alpha" 100 times.
  if (i % 100 != 7) text += "common ";
  if (i % 100 == 3) text += "alpha ";
  return text;
}

void LoadTexts(const TDorvTable& t, const std::string& sqlitePath, int32_t rows) {
  // The fixed seed gives the same texts in every run of the program, and both sides load from the
  // one vector.
  std::mt19937 rng(3);
  std::vector<std::string> texts;
  texts.reserve(size_t(rows));
  for (int32_t i = 0; i < rows; ++i) texts.push_back(TextOf(i, rng));
  {
    auto open = t.Open(true);
    TDataCursor& c = *open->cursor;
    std::vector<uint8_t> image(size_t(c.RecordSize()));
    for (const std::string& text : texts) {
      c.InitRecord(image.data());
      uint32_t size = 0;
      // The memo is written into the blob of this record image first; InsertRecord then stores the
      // record.
      if (c.OpenBlob(kBodyField, image.data(), TBlobOpenMode::kWrite, size) != 0 ||
          c.WriteBlob(kBodyField, image.data(), 0, uint32_t(text.size()), text.data()) != 0)
        throw std::runtime_error("memo write");
      c.InsertRecord(image.data(), false);
    }
  }
  TSqliteDb s(sqlitePath);
  s.Exec("CREATE TABLE book (id INTEGER PRIMARY KEY, body TEXT)");
  // With external content the FTS5 table stores the index alone and fetches body from book by id.
  // Inserting into book does not update it, so it is filled explicitly below.
  s.Exec("CREATE VIRTUAL TABLE bookfts USING fts5(body, content='book', content_rowid='id')");
  s.Exec("BEGIN");
  sqlite3_stmt* ins = s.Prepare("INSERT INTO book VALUES (?, ?)");
  for (size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_int(ins, 1, int(i + 1));
    // SQLITE_STATIC makes SQLite use the string without copying it; texts stays unchanged and
    // alive until the statement is finalized.
    sqlite3_bind_text(ins, 2, texts[i].c_str(), int(texts[i].size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  s.Exec("INSERT INTO bookfts (rowid, body) SELECT id, body FROM book");
  s.Exec("COMMIT");
}

// ---- Process start ------------------------------------------------------------------------------

double StartSeconds(const std::string& program) {
  // The time runs from here until the child has exited and been reaped, so it covers the process's
  // whole life and not just the spawn.
  const auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 goes to /dev/null, so the version line does not mix with the results; error
  // output still shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
  // Released before rc is examined, so the failure path frees it too.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(program + ": cannot start");
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed exec may show up only as a child that exits with 127, so the exit status is checked
  // as well as rc.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(program + " --version failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ShellPath(const char* argv0) {
  if (const char* p = std::getenv("DORV_SHELL")) return p;
  // A relative argv0 is resolved against the current directory: build/bench started in /src gives
  // /src/build/dorvdb.
  return (std::filesystem::absolute(argv0).parent_path() / "dorvdb").string();
}

void Print(const std::vector<TCase>& cases) {
  std::printf("\n%-44s %9s %10s %10s %8s %10s %10s\n", "case", "rows", "Dorv ms", "SQLite ms", "ratio", "Dorv out",
              "SQL out");
  // A ratio below 1 means that Dorv was faster: medians of 0.004 s and 0.002 s print as 4.000,
  // 2.000 and 2.00.
  for (const TCase& c : cases)
    std::printf("%-44s %9d %10.3f %10.3f %8.2f %10lld %10lld\n", c.name.c_str(), c.size, c.dorv.Median() * 1e3,
                c.sqlite.Median() * 1e3, c.dorv.Median() / c.sqlite.Median(), static_cast<long long>(c.dorv.rows),
                static_cast<long long>(c.sqlite.rows));
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  try {
    // The process id keeps two benchmarks running at once out of each other's files.
    const std::string root = "/tmp/dorv-navigation-bench-" + std::to_string(getpid());
    std::vector<TCase> cases;
    for (int32_t rows : Sizes("DORV_BENCH_SIZES", {10'000, 100'000, 1'000'000})) {
      // Skips the costly load when no case on this table is wanted. The names must match those of
      // the cases below, or a selected case would never run. The answer does not depend on the
      // size, hence break.
      const bool numbers = Wanted("rows of k = 42, primary order") || Wanted("rows of a 1 % range of k, primary order") ||
                           Wanted("rows of unindexed v = 42") || Wanted("100k random key seeks") ||
                           Wanted("100k random key seeks, default caches");
      if (!numbers) break;
      const std::string folder = root + "/n" + std::to_string(rows);
      const std::string sqlitePath = folder + "/t.db";
      TDorvTable t(folder, "Numbers", NumbersStructure());
      std::fprintf(stderr, "loading %d rows...\n", rows);
      LoadNumbers(t, sqlitePath, rows);
      struct TQuery {
        const char* name;
        const char* filter;
        const char* sql;
      };
      const TQuery queries[] = {
          {"rows of k = 42, primary order", "k = 42", "SELECT * FROM t WHERE k = 42"},
          {"rows of a 1 % range of k, primary order", "k >= 100 AND k < 200", "SELECT * FROM t WHERE k >= 100 AND k < 200"},
          {"rows of unindexed v = 42", "v = 42", "SELECT * FROM t WHERE v = 42"},
      };
      for (const TQuery& q : queries) {
        if (!Wanted(q.name)) continue;
        // Capturing by reference works because Compare calls both functions before it returns and
        // keeps neither.
        cases.push_back(Compare(q.name, rows, [&] { return DorvFilteredRows(t, q.filter); },
                                [&] { return SqliteRows(sqlitePath, q.sql); }));
      }
      // In one read bracket with the shell's caches, and as an embedding program seeks: the
      // session's default caches, each seek in its own bracket.
      for (const bool shell : {true, false}) {
        const std::string seeks = shell ? "100k random key seeks" : "100k random key seeks, default caches";
        if (!Wanted(seeks)) continue;
        std::vector<int32_t> ids(100'000);
        std::mt19937 rng(9);
        // Ids from 1 to rows, repeats allowed, so each one exists and both sides should find
        // 100,000. The fixed seed and the vector outside the timed functions give both sides the
        // same keys in the same order.
        for (int32_t& id : ids) id = int32_t(rng() % uint32_t(rows)) + 1;
        // These cases take at least 3 runs and otherwise half of kRuns: 3 for the default 7, and 5
        // for 10.
        cases.push_back(Compare(
            seeks, rows,
            [&] {
              auto open = t.Open(false, shell);
              TDataCursor& c = *open->cursor;
              std::vector<uint8_t> image(size_t(c.RecordSize())), out(size_t(c.RecordSize()));
              int64_t found = 0;
              volatile int64_t sink = 0;
              if (shell) c.Table()->BeginRead();
              for (int32_t id : ids) {
                // The key image and the output record are separate buffers; the key image is
                // cleared and given the next id for each seek.
                c.InitRecord(image.data());
                c.SetField(kIdField, image.data(), &id, true);
                if (c.SeekKey(image.data(), 0, false, out.data())) ++found;
                sink = sink + ReadFields(c, out.data());
              }
              if (shell) c.Table()->EndRead();
              return found;
            },
            [&] {
              TSqliteDb s(sqlitePath);
              // Prepared once per run and reset after each id, as a statement must be reset before
              // it is bound again. id is unique, so ReadRows adds 0 or 1.
              sqlite3_stmt* q = s.Prepare("SELECT * FROM t WHERE id = ?");
              int64_t found = 0;
              for (int32_t id : ids) {
                sqlite3_bind_int(q, 1, id);
                found += ReadRows(q);
                sqlite3_reset(q);
              }
              sqlite3_finalize(q);
              return found;
            },
            std::max(3, kRuns / 2)));
      }
      // Done before the next size loads, so the disk holds one size at a time. t is still in scope
      // but holds names only, no open table.
      std::filesystem::remove_all(folder);
    }
    for (int32_t rows : Sizes("DORV_BENCH_TEXT_SIZES", {10'000, 100'000})) {
      // The same guard as for the numbers table: these names must match rowsCase and countCase.
      if (!Wanted("TEXTSEARCH rows of alpha (1 %) / FTS5") && !Wanted("TEXTSEARCH count of common (99 %) / FTS5")) break;
      const std::string folder = root + "/t" + std::to_string(rows);
      const std::string sqlitePath = folder + "/t.db";
      TDorvTable t(folder, "Texts", TextStructure());
      std::fprintf(stderr, "loading %d texts...\n", rows);
      LoadTexts(t, sqlitePath, rows);
      const std::string rowsCase = "TEXTSEARCH rows of alpha (1 %) / FTS5";
      if (Wanted(rowsCase))
        cases.push_back(Compare(
            rowsCase, rows, [&] { return DorvFilteredRows(t, "TEXTSEARCH('alpha' IN body)", kBodyField); },
            [&] { return SqliteRows(sqlitePath, "SELECT rowid, body FROM bookfts WHERE bookfts MATCH 'alpha'"); }));
      const std::string countCase = "TEXTSEARCH count of common (99 %) / FTS5";
      if (Wanted(countCase))
        cases.push_back(Compare(
            countCase, rows, [&] { return DorvCount(t, "TEXTSEARCH('common' IN body)"); },
            [&] {
              TSqliteDb s(sqlitePath);
              sqlite3_stmt* q = s.Prepare("SELECT count(*) FROM bookfts WHERE bookfts MATCH 'common'");
              // -1 marks a count that could not be read, as distinct from a count of 0.
              int64_t n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
              sqlite3_finalize(q);
              return n;
            }));
      std::filesystem::remove_all(folder);
    }
    const std::string start = "process start (--version)";
    if (Wanted(start)) {
      const std::string shell = ShellPath(argv[0]);
      // If either program is absent the case is left out with a message, and the benchmark still
      // succeeds.
      if (std::filesystem::exists(shell) && std::filesystem::exists("/usr/bin/sqlite3")) {
        TCase c{start, 0, {}, {}};
        // Five times as many runs as for the other cases, 35 by default, and no warm-up: a slow
        // first start is one value among them and hardly moves the median.
        for (int i = 0; i < 5 * kRuns; ++i) {
          c.dorv.times.push_back(StartSeconds(shell));
          c.sqlite.times.push_back(StartSeconds("/usr/bin/sqlite3"));
        }
        // Starting a process yields no rows; 0 on both sides replaces the initial -1 in the table
        // and passes the comparison below.
        c.dorv.rows = c.sqlite.rows = 0;
        cases.push_back(c);
      } else {
        std::fprintf(stderr, "no %s or no /usr/bin/sqlite3: the process start is left out\n", shell.c_str());
      }
    }
    std::filesystem::remove_all(root);
    std::printf("ratio = Dorv time / SQLite time: medians of %d alternated runs per side (disk files)\n", kRuns);
    Print(cases);
    // Times compare only if both sides found the same rows. The table is printed first, then the
    // first differing case ends the program with status 1.
    for (const TCase& c : cases) {
      if (c.dorv.rows != c.sqlite.rows) {
        std::fprintf(stderr, "navigation_bench: %s at %d: Dorv %lld rows, SQLite %lld\n", c.name.c_str(), c.size,
                     static_cast<long long>(c.dorv.rows), static_cast<long long>(c.sqlite.rows));
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "navigation_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
