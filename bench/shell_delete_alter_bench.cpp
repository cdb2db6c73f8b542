// `dorvdb delete` and `dorvdb alter` on a disk table with a full-text index, against SQLite doing
// the same on a table with an FTS5 index, in one run over the same rows: DORV_BENCH_ROWS rows
// (20,000 by default) of an auto-increment id, a 20-character title and a memo of about 40
// words. The delete removes every second record in one command; the alter widens the title,
// which copies every record with its keys and its words. SQLite's peers are one DELETE in one
// transaction with the FTS5 delete trigger, and its general alteration (a new table filled by
// INSERT ... SELECT, a new FTS5 index built from it). The folder is a fresh one under /tmp,
// removed at the end.
//
// Prints one line per measure with both times and the ratio Dorv / SQLite.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/dorvdb/AlterCommand.h"
#include "tools/dorvdb/CreateCommand.h"
#include "tools/dorvdb/DeleteCommand.h"
#include "tools/dorvdb/ImportCommand.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int Rows() {
  const char* v = std::getenv("DORV_BENCH_ROWS");
  const long n = v && *v ? std::strtol(v, nullptr, 10) : 20'000;
  if (n < 2 || n > 10'000'000) throw std::runtime_error("DORV_BENCH_ROWS must be a count from 2");
  return int(n);
}

std::vector<std::string> Bodies(int rows) {
  const char* words[] = {"harbour", "lighthouse", "walk", "coast", "path", "village", "church", "the", "and",
                         "of", "cliff", "beach", "tide", "ferry", "market", "bridge", "castle", "garden",
                         "river", "valley", "summit", "station", "inn", "museum", "tax", "building", "island",
                         "tower", "square", "hotel", "dinner", "breakfast", "kitchen", "bread", "cheese"};
  std::mt19937 rng(4);
  std::vector<std::string> out;
  for (int i = 0; i < rows; ++i) {
    std::string body;
    for (int w = 0; w < 40; ++w) body += std::string(w ? " " : "") + words[rng() % std::size(words)] + std::to_string(rng() % 50);
    out.push_back(body);
  }
  return out;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string m = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("sqlite: " + m);
  }
}

sqlite3* OpenSqlite(const std::string& file, const std::vector<std::string>& bodies) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  Exec(db, "PRAGMA synchronous = OFF");
  Exec(db, "CREATE TABLE book (id INTEGER PRIMARY KEY, title TEXT, body TEXT)");
  Exec(db, "CREATE VIRTUAL TABLE words USING fts5(body, content='book', content_rowid='id')");
  Exec(db, "CREATE TRIGGER book_delete AFTER DELETE ON book BEGIN "
           "INSERT INTO words (words, rowid, body) VALUES ('delete', old.id, old.body); END");
  Exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO book VALUES (?, ?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string title = "t" + std::to_string(i);
    sqlite3_bind_int(ins, 1, int(i + 1));
    sqlite3_bind_text(ins, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, bodies[i].c_str(), int(bodies[i].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  Exec(db, "INSERT INTO words (rowid, body) SELECT id, body FROM book");
  Exec(db, "COMMIT");
  return db;
}

void DorvTable(const std::string& table, const std::string& csv) {
  std::ostringstream quiet;
  dorv::tools::CreateCommandOptions create;
  create.Table = table;
  create.Fields = {"id:autoinc", "title:string:20", "body:memo"};
  create.Indexes = {":id:p"};
  create.TextIndex = "body";
  dorv::tools::RunCreateCommand(create, quiet);
  dorv::tools::ImportCommandOptions import;
  import.Table = table;
  import.File = csv;
  std::istringstream noInput;
  dorv::tools::RunImportCommand(import, noInput, quiet, std::cerr);
}

void Line(const char* what, double dorv, double sqlite) {
  std::printf("%-44s Dorv %9.3f s  SQLite %9.3f s  ratio %6.2f\n", what, dorv, sqlite, dorv / sqlite);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/dorv-shell-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  int status = 0;
  try {
    const int rows = Rows();
    const std::vector<std::string> bodies = Bodies(rows);
    const std::string csv = folder + "/rows.csv";
    {
      std::ofstream out(csv);
      out << "id,title,body\n";
      for (int i = 0; i < rows; ++i) out << (i + 1) << ",t" << i << ",\"" << bodies[size_t(i)] << "\"\n";
    }
    std::fprintf(stderr, "loading %d rows twice on each side...\n", rows);
    DorvTable(folder + "/Del", csv);
    DorvTable(folder + "/Alt", csv);
    sqlite3* del = OpenSqlite(folder + "/del.sqlite", bodies);
    sqlite3* alt = OpenSqlite(folder + "/alt.sqlite", bodies);

    std::ostringstream quiet;
    dorv::tools::DeleteCommandOptions remove;
    remove.Table = folder + "/Del";
    for (int slot = 1; slot <= rows; slot += 2) remove.RecordNumbers.push_back(slot);
    auto t = Clock::now();
    dorv::tools::RunDeleteCommand(remove, quiet);
    const double dorvDelete = Seconds(t);
    t = Clock::now();
    Exec(del, "BEGIN");
    Exec(del, "DELETE FROM book WHERE id % 2 = 1");
    Exec(del, "COMMIT");
    const double sqliteDelete = Seconds(t);

    dorv::tools::AlterCommandOptions alter;
    alter.Table = folder + "/Alt";
    alter.ChangeFields = {"title:string:30"};
    std::istringstream noInput;
    t = Clock::now();
    dorv::tools::RunAlterCommand(alter, quiet, {noInput, std::cerr, false});
    const double dorvAlter = Seconds(t);
    t = Clock::now();
    Exec(alt, "BEGIN");
    Exec(alt, "CREATE TABLE book2 (id INTEGER PRIMARY KEY, title VARCHAR(30), body TEXT)");
    Exec(alt, "INSERT INTO book2 SELECT id, title, body FROM book");
    Exec(alt, "DROP TABLE words");
    Exec(alt, "DROP TABLE book");
    Exec(alt, "ALTER TABLE book2 RENAME TO book");
    Exec(alt, "CREATE VIRTUAL TABLE words USING fts5(body, content='book', content_rowid='id')");
    Exec(alt, "INSERT INTO words (rowid, body) SELECT id, body FROM book");
    Exec(alt, "COMMIT");
    const double sqliteAlter = Seconds(t);
    sqlite3_close(del);
    sqlite3_close(alt);

    std::printf("rows %d; ratio = Dorv time / SQLite time (one run each)\n", rows);
    Line(("delete " + std::to_string(rows / 2) + " of " + std::to_string(rows) + " records").c_str(), dorvDelete,
         sqliteDelete);
    Line(("alter (full restructure) of " + std::to_string(rows) + " records").c_str(), dorvAlter, sqliteAlter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell_delete_alter_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(folder);
  return status;
}
