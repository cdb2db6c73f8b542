// Table alterations, large deletes and memo scans of `dorvdb` on disk tables against SQLite
// doing the same on a disk database, in one run over the same rows: DORV_BENCH_ROWS rows
// (10,000 by default) of an auto-increment id, a 20-character title (indexed), a 20-character
// place (not indexed) and a memo of about 40 words (~300 bytes). DORV_BENCH_RUNS runs (3 by default) per measure, Dorv and SQLite
// alternating which goes first; each run works on a fresh copy of a table built once, and the
// copy is not timed. Prints the median of each side and the ratio Dorv / SQLite.
//
// The measures and their SQLite peers:
// - add a field: SQLite's documented general alteration (a new table filled by INSERT ...
//   SELECT, the old one dropped, the new one renamed, its index made again); also printed:
//   SQLite's ALTER TABLE ADD COLUMN and a plain copy of the Dorv data file;
// - the same with a text index on the memo: the FTS5 index built again from the new table;
// - restructure (the place widened; the title, a key, widened) with the text index: as above;
// - delete every second record with and without a text index: one DELETE in one transaction
//   (with the FTS5 delete trigger when there is a text index);
// - TEXTSEARCH over memos in 64-byte blocks, record by record (no text index): LIKE '%word%';
// - export in title order (CSV with the memos): SELECT ... ORDER BY title over the index.
// The folder is a fresh one under /tmp, removed at the end.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/dorvdb/AlterCommand.h"
#include "tools/dorvdb/CountCommand.h"
#include "tools/dorvdb/CreateCommand.h"
#include "tools/dorvdb/DeleteCommand.h"
#include "tools/dorvdb/ExportCommand.h"
#include "tools/dorvdb/ImportCommand.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is adjusted, so a difference between two
// readings is a true elapsed time.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// An unset or empty variable gives `fallback`. A text that doesn't start with a number parses as
// 0, which the lower bounds used in main (2 and 1) turn into an exception rather than a silent
// default.
long Setting(const char* name, long fallback, long low, long high) {
  const char* v = std::getenv(name);
  const long n = v && *v ? std::strtol(v, nullptr, 10) : fallback;
  if (n < low || n > high) throw std::runtime_error(std::string(name) + " is out of range");
  return n;
}

// Makes one memo per row, each of 40 tokens joined by single spaces. A token is a word followed by
// a number from 0 to 49, such as `harbour12`, so 35 words give 1,750 different tokens. The texts
// hold no quotes or line breaks, which lets main put them between plain double quotes in the CSV
// without escaping.
std::vector<std::string> Bodies(int rows) {
  const char* words[] = {"harbour", "lighthouse", "walk", "coast", "path", "village", "church", "the", "and",
                         "of", "cliff", "beach", "tide", "ferry", "market", "bridge", "castle", "garden",
                         "river", "valley", "summit", "station", "inn", "museum", "tax", "building", "island",
                         "tower", "square", "hotel", "dinner", "breakfast", "kitchen", "bread", "cheese"};
  // The fixed seed makes the rows repeat from run to run, so timings of separate runs are over the
  // same data.
  std::mt19937 rng(4);
  std::vector<std::string> out;
  for (int i = 0; i < rows; ++i) {
    std::string body;
    for (int w = 0; w < 40; ++w) body += std::string(w ? " " : "") + words[rng() % std::size(words)] + std::to_string(rng() % 50);
    out.push_back(body);
  }
  return out;
}

// Turns an SQLite error into an exception that carries the failing statement; main catches it and
// reports it.
void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite and must be freed with sqlite3_free, so it is copied before
    // the throw. It can be null, hence the "?".
    const std::string m = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("sqlite: " + m + " in " + sql);
  }
}

sqlite3* Open(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  // This setting belongs to the connection and isn't stored in the database file, so it has to be
  // given again at every open.
  Exec(db, "PRAGMA synchronous = OFF");
  return db;
}

// Builds the table that the SQLite measures copy or read. Its values must stay equal to the rows
// main writes to the CSV: row i (from 0) has id i + 1, title `t` + i and place `p` + i % 1000, so
// row 1234 is 1235, t1234, p234.
void MakeSqlite(const std::string& file, const std::vector<std::string>& bodies, bool text) {
  sqlite3* db = Open(file);
  Exec(db, "CREATE TABLE book (id INTEGER PRIMARY KEY, title TEXT, place TEXT, body TEXT)");
  Exec(db, "CREATE INDEX bytitle ON book(title)");
  if (text) {
    // With `content='book'` the FTS5 table keeps only its index and reads the text from book by
    // rowid. It doesn't follow changes in book by itself, so filling it and deleting from it need
    // statements of their own.
    Exec(db, "CREATE VIRTUAL TABLE words USING fts5(body, content='book', content_rowid='id')");
    // FTS5 removes an entry through an insert whose first column, named like the table, holds
    // 'delete'. The old body must be passed along, because the index needs the exact words that
    // were indexed to find the entries to remove.
    Exec(db, "CREATE TRIGGER book_delete AFTER DELETE ON book BEGIN "
             "INSERT INTO words (words, rowid, body) VALUES ('delete', old.id, old.body); END");
  }
  // One transaction around all inserts; without it every row would be committed on its own.
  Exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO book VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string title = "t" + std::to_string(i);
    sqlite3_bind_int(ins, 1, int(i + 1));
    // SQLITE_TRANSIENT makes SQLite copy the string, as `title` lives for one turn of the loop
    // while a binding outlasts sqlite3_reset. The bodies below are bound as SQLITE_STATIC, without
    // a copy, since the vector outlives the statement.
    sqlite3_bind_text(ins, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    const std::string place = "p" + std::to_string(i % 1000);
    sqlite3_bind_text(ins, 3, place.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, bodies[i].c_str(), int(bodies[i].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(ins);
  }
  // The statement has to be finalized before the close, as sqlite3_close refuses to close a
  // connection that still has one.
  sqlite3_finalize(ins);
  // No trigger covers inserts, so the text index is filled here in one pass once all rows are in
  // book.
  if (text) Exec(db, "INSERT INTO words (rowid, body) SELECT id, body FROM book");
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

// Creates a table with the same columns and the same index on title as MakeSqlite, then loads the
// rows from the CSV. `blockSize` goes to the memo file's block size: main asks for 512 in two
// tables and 64 in the one used for the memo scan.
void MakeDorv(const std::string& table, const std::string& csv, bool text, uint32_t blockSize) {
  std::ostringstream quiet;
  dorv::tools::CreateCommandOptions create;
  create.Table = table;
  create.Fields = {"id:autoinc", "title:string:20", "place:string:20", "body:memo"};
  create.Indexes = {":id:p", "ByTitle:title"};
  if (text) create.TextIndex = "body";
  create.BlobBlockSize = blockSize;
  dorv::tools::RunCreateCommand(create, quiet);
  dorv::tools::ImportCommandOptions import;
  import.Table = table;
  import.File = csv;
  // An empty input stream stands in for the console, so the command can't wait for a user.
  std::istringstream noInput;
  dorv::tools::RunImportCommand(import, noInput, quiet, std::cerr);
}

// A fresh copy of table `from` (its three files) as `to`.
void CopyTable(const std::string& from, const std::string& to) {
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
    // The remove comes first because copy_file, without an overwrite option, throws when the
    // target exists. Removing a file that isn't there is no error.
    fs::remove(to + ext);
    fs::copy_file(from + ext, to + ext);
  }
  // Files with these extensions left beside the work table by an earlier step are cleared too, so
  // each run starts from the same state.
  for (const char* ext : {".DBK", ".IBK", ".BBK"}) fs::remove(to + ext);
}

void CopyFile(const std::string& from, const std::string& to) {
  fs::remove(to);
  fs::copy_file(from, to);
}

// Takes the vector by value, so sorting leaves the caller's list alone. An odd count gives the
// middle value (3, 1, 2 gives 2), an even one the mean of the two middle values (1, 2, 3, 4 gives
// 2.5). The list must not be empty; main ensures this by asking for at least one run.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One comparison as four callbacks. Run calls each prepare callback just before its partner and
// outside the timing, so a work step may change its table freely as long as its prepare step
// restores it.
struct TMeasure {
  std::string what;
  std::function<void()> prepareDorv, dorv, prepareSqlite, sqlite;
};

// Median times of both sides, in seconds.
struct TResult {
  double dorv, sqlite;
};

// Times both sides `runs` times and returns their medians. An exception from a callback isn't
// caught here and ends the whole benchmark through main.
TResult Run(const TMeasure& m, int runs) {
  std::vector<double> d, s;
  for (int r = 0; r < runs; ++r) {
    for (int side = 0; side < 2; ++side) {
      // True when this turn belongs to Dorv. Run 0: side 0 is Dorv (true == true), side 1 SQLite.
      // Run 1: side 0 is SQLite (true == false), side 1 Dorv. Swapping the order keeps one side
      // from always gaining from caches the other has warmed.
      const bool dorvNow = (side == 0) == (r % 2 == 0);
      if (dorvNow) {
        m.prepareDorv();
        // The clock starts after the preparation, which keeps the file copy out of the result.
        const auto t = Clock::now();
        m.dorv();
        d.push_back(Seconds(t));
      } else {
        m.prepareSqlite();
        const auto t = Clock::now();
        m.sqlite();
        s.push_back(Seconds(t));
      }
    }
  }
  return {Median(d), Median(s)};
}

void Line(const std::string& what, const TResult& r) {
  // A ratio below 1 means Dorv was faster: 0.5 s against 2 s prints 0.25.
  std::printf("%-52s Dorv %9.4f s  SQLite %9.4f s  ratio %6.2f\n", what.c_str(), r.dorv, r.sqlite, r.dorv / r.sqlite);
  // Flushed at once so each result shows up as soon as it is known, even when the output goes to a
  // pipe or a file.
  std::fflush(stdout);
}

// Runs one alteration on `table`; `set` fills in only what differs between the measures, after the
// shared options are in place.
void AlterDorv(const std::string& table, const std::function<void(dorv::tools::AlterCommandOptions&)>& set) {
  std::ostringstream quiet;
  std::istringstream noInput;
  dorv::tools::AlterCommandOptions alter;
  alter.Table = table;
  alter.NoBackup = true;
  set(alter);
  dorv::tools::RunAlterCommand(alter, quiet, {noInput, std::cerr, false});
}

// SQLite's general alteration: a new table with `columns`, filled from the old one, indexed again.
void RebuildSqlite(const std::string& file, const std::string& columns, const std::string& select, bool text) {
  // The open, the commit and the close are all inside the timed part, just as AlterDorv runs its
  // command from start to end.
  sqlite3* db = Open(file);
  Exec(db, "BEGIN");
  Exec(db, "CREATE TABLE book2 (" + columns + ")");
  // `select` must yield as many values as `columns` declares, in the same order. For the added
  // field the list ends in NULL, which fills the fifth column.
  Exec(db, "INSERT INTO book2 SELECT " + select + " FROM book");
  if (text) Exec(db, "DROP TABLE words");
  // Dropping book also drops its index and its delete trigger, which is why both are created again
  // below. It also frees the name for the rename that follows.
  Exec(db, "DROP TABLE book");
  Exec(db, "ALTER TABLE book2 RENAME TO book");
  // Made after the rows are in, so the index is built in one go instead of being updated for each
  // inserted row.
  Exec(db, "CREATE INDEX bytitle ON book(title)");
  if (text) {
    Exec(db, "CREATE VIRTUAL TABLE words USING fts5(body, content='book', content_rowid='id')");
    Exec(db, "INSERT INTO words (rowid, body) SELECT id, body FROM book");
    Exec(db, "CREATE TRIGGER book_delete AFTER DELETE ON book BEGIN "
             "INSERT INTO words (words, rowid, body) VALUES ('delete', old.id, old.body); END");
  }
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/dorv-peer-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so `pattern` must be a writable array and not a
  // string literal.
  const std::string folder = mkdtemp(pattern);
  int status = 0;
  try {
    const int rows = int(Setting("DORV_BENCH_ROWS", 10'000, 2, 10'000'000));
    const int runs = int(Setting("DORV_BENCH_RUNS", 3, 1, 100));
    const std::vector<std::string> bodies = Bodies(rows);
    const std::string csv = folder + "/rows.csv";
    {
      // The inner block closes the stream at its end, so the whole CSV is on disk before MakeDorv
      // imports it.
      std::ofstream out(csv);
      out << "id,title,place,body\n";
      for (int i = 0; i < rows; ++i)
        out << (i + 1) << ",t" << i << ",p" << (i % 1000) << ",\"" << bodies[size_t(i)] << "\"\n";
    }
    std::fprintf(stderr, "building the %d-row tables...\n", rows);
    const std::string plain = folder + "/Plain", text = folder + "/Text", small = folder + "/Small";
    MakeDorv(plain, csv, false, 512);
    MakeDorv(text, csv, true, 512);
    MakeDorv(small, csv, false, 64);
    const std::string plainDb = folder + "/plain.sqlite", textDb = folder + "/text.sqlite";
    MakeSqlite(plainDb, bodies, false);
    MakeSqlite(textDb, bodies, true);
    // All changing measures share these two work names; each preparation replaces what the measure
    // before left there.
    const std::string work = folder + "/Work", workDb = folder + "/work.sqlite";

    const auto addField = [&](auto& a) { a.AddFields = {"extra:integer"}; };
    const auto widen = [&](auto& a) { a.ChangeFields = {"place:string:30"}; };
    const auto widenKey = [&](auto& a) { a.ChangeFields = {"title:string:30"}; };
    const std::string added = "id INTEGER PRIMARY KEY, title TEXT, place TEXT, body TEXT, extra INTEGER";
    // SQLite doesn't enforce the length in VARCHAR(30), so only the declaration changes, but the
    // rebuild still copies every row.
    const std::string wide = "id INTEGER PRIMARY KEY, title TEXT, place VARCHAR(30), body TEXT";
    const std::string wideKey = "id INTEGER PRIMARY KEY, title VARCHAR(30), place TEXT, body TEXT";
    const auto deleteHalf = [&] {
      std::ostringstream quiet;
      dorv::tools::DeleteCommandOptions remove;
      remove.Table = work;
      // Picks records 1, 3, 5 and so on, matching `id % 2 = 1` on the SQLite side: with 10 rows
      // both delete five, with 5 rows three. Building the list is part of the timed work.
      for (int slot = 1; slot <= rows; slot += 2) remove.RecordNumbers.push_back(slot);
      dorv::tools::RunDeleteCommand(remove, quiet);
    };
    const auto deleteHalfSqlite = [&] {
      sqlite3* db = Open(workDb);
      Exec(db, "BEGIN");
      Exec(db, "DELETE FROM book WHERE id % 2 = 1");
      Exec(db, "COMMIT");
      sqlite3_close(db);
    };
    // Fills the callbacks of measures that need no preparation or have nothing to run on one side.
    const auto none = [] {};

    std::printf("rows %d; medians of %d alternated runs; ratio = Dorv time / SQLite time\n", rows, runs);
    const std::string r = " (" + std::to_string(rows) + " rows)";

    // The result is kept because the copy measure below divides by it as well.
    const TResult add = Run({"add a field, no text index" + r, [&] { CopyTable(plain, work); },
                             [&] { AlterDorv(work, addField); }, [&] { CopyFile(plainDb, workDb); },
                             [&] { RebuildSqlite(workDb, added, "id, title, place, body, NULL", false); }},
                            runs);
    Line("add a field, no text index" + r, add);
    // The Dorv side is timed again here, so this ratio rests on runs alternated with ADD COLUMN
    // and not on the figures above.
    const TResult addColumn = Run({"", [&] { CopyTable(plain, work); }, [&] { AlterDorv(work, addField); },
                                   [&] { CopyFile(plainDb, workDb); },
                                   [&] {
                                     sqlite3* db = Open(workDb);
                                     Exec(db, "ALTER TABLE book ADD COLUMN extra INTEGER");
                                     sqlite3_close(db);
                                   }},
                                  runs);
    Line("  against SQLite's ADD COLUMN", addColumn);
    // Only the Dorv slot does any work; the SQLite slot is empty, so `copy.sqlite` means nothing
    // and isn't printed.
    const TResult copy = Run({"", none, [&] { CopyFile(plain + ".DAT", work + ".DAT"); }, none, none}, runs);
    std::printf("  copying the data file alone: %.4f s; add a field / copy = %.2f\n", copy.dorv, add.dorv / copy.dorv);

    Line("add a field, text index" + r,
         Run({"", [&] { CopyTable(text, work); }, [&] { AlterDorv(work, addField); }, [&] { CopyFile(textDb, workDb); },
              [&] { RebuildSqlite(workDb, added, "id, title, place, body, NULL", true); }},
             runs));
    Line("restructure (widen a field, no key), text index" + r,
         Run({"", [&] { CopyTable(text, work); }, [&] { AlterDorv(work, widen); }, [&] { CopyFile(textDb, workDb); },
              [&] { RebuildSqlite(workDb, wide, "id, title, place, body", true); }},
             runs));
    Line("restructure (widen an indexed field), text index" + r,
         Run({"", [&] { CopyTable(text, work); }, [&] { AlterDorv(work, widenKey); }, [&] { CopyFile(textDb, workDb); },
              [&] { RebuildSqlite(workDb, wideKey, "id, title, place, body", true); }},
             runs));
    Line("delete half, text index" + r,
         Run({"", [&] { CopyTable(text, work); }, deleteHalf, [&] { CopyFile(textDb, workDb); }, deleteHalfSqlite},
             runs));
    // The plain database has no trigger, so the same DELETE touches only book and its title index.
    Line("delete half, no text index" + r,
         Run({"", [&] { CopyTable(plain, work); }, deleteHalf, [&] { CopyFile(plainDb, workDb); }, deleteHalfSqlite},
             runs));

    // Scans leave the tables as they are: no fresh copies needed.
    std::string counted, liked;
    Line("TEXTSEARCH over 64-byte-block memos, record by record" + r,
         Run({"", none,
              [&] {
                std::ostringstream out;
                dorv::tools::CountCommandOptions count;
                count.Table = small;
                count.Filter = "TEXTSEARCH('harbour12' IN body)";
                dorv::tools::RunCountCommand(count, out);
                counted = out.str();
              },
              none,
              [&] {
                sqlite3* db = Open(plainDb);
                sqlite3_stmt* q = nullptr;
                // Two patterns imitate a whole-word match: the token followed by a space, or at
                // the very end of the memo. No check is needed in front, as `harbour` occurs in
                // these texts only at the start of a token.
                sqlite3_prepare_v2(db, "SELECT count(*) FROM book WHERE body LIKE '%harbour12 %' OR body LIKE '%harbour12'",
                                   -1, &q, nullptr);
                // The newline is added so the text can be compared directly with what the count
                // command printed.
                if (sqlite3_step(q) == SQLITE_ROW) liked = std::to_string(sqlite3_column_int(q, 0)) + "\n";
                sqlite3_finalize(q);
                sqlite3_close(db);
              }},
             runs));
    // Compares the counts of the last run on each side; a difference would mean that the two
    // timings aren't for the same work.
    if (counted != liked) std::printf("  (counts differ: Dorv %s, SQLite %s)\n", counted.c_str(), liked.c_str());
    Line("export in title order with the memos" + r,
         Run({"", none,
              [&] {
                // Writing to /dev/null leaves out the cost of the disk while rows are still read
                // and formatted.
                std::ofstream out("/dev/null");
                dorv::tools::ExportCommandOptions exp;
                exp.Table = plain;
                exp.Index = "ByTitle";
                dorv::tools::RunExportCommand(exp, out);
              },
              none,
              [&] {
                sqlite3* db = Open(plainDb);
                sqlite3_stmt* q = nullptr;
                sqlite3_prepare_v2(db, "SELECT id, title, place, body FROM book ORDER BY title", -1, &q, nullptr);
                std::ofstream out("/dev/null");
                std::string line;
                while (sqlite3_step(q) == SQLITE_ROW) {
                  line = std::to_string(sqlite3_column_int(q, 0));
                  line += ',';
                  // The pointer from sqlite3_column_text is valid only until the next step, so the
                  // text is appended right away. It can't be null here, as MakeSqlite binds a
                  // value to every column.
                  line += reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
                  line += ',';
                  line += reinterpret_cast<const char*>(sqlite3_column_text(q, 2));
                  line += ",\"";
                  line += reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
                  line += "\"\n";
                  out << line;
                }
                sqlite3_finalize(q);
                sqlite3_close(db);
              }},
             runs));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlite_peer_bench: %s\n", e.what());
    status = 1;
  }
  // Placed after the catch, so the folder goes away after a failed run too.
  fs::remove_all(folder);
  return status;
}
