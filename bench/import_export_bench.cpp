// Import, export and key seeks of the shell against SQLite, in one run over the same data: a CSV
// of DORV_BENCH_ROWS rows (1,000,000 by default) with an integer key, two strings, a float, a
// date and a 1 KB memo. Dorv imports it with `dorvdb import` into a disk table (primary index on
// the key) and exports it in key order; SQLite reads the same CSV with the same reader into a
// table with the same columns (one transaction, synchronous=OFF) and writes it back in key order
// with the same CSV writer. Then 100,000 seeks of random keys on both. The folder is
// DORV_BENCH_DIR or a fresh one under /tmp; it is removed at the end.
//
// Prints one line per measure with both times and the ratio Dorv / SQLite.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/CreateCommand.h"
#include "tools/dorvdb/Csv.h"
#include "tools/dorvdb/ExportCommand.h"
#include "tools/dorvdb/FieldText.h"
#include "tools/dorvdb/ImportCommand.h"
#include "tools/dorvdb/TableCursor.h"

namespace {

using Clock = std::chrono::steady_clock;
// The label of the last report row spells this count out as text, so the two change together.
constexpr int kSeeks = 100'000;
constexpr size_t kMemoBytes = 1024;

// The clock is monotonic, so a change of the system time during a long run can't distort a
// measure.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Takes the result of a step as well as of open, prepare and exec: a step that worked returns
// SQLITE_DONE or SQLITE_ROW rather than SQLITE_OK. Other codes end the process here instead of
// throwing, so they don't reach the handler in main.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::cerr << what << ": " << sqlite3_errmsg(db) << '\n';
    std::exit(1);
  }
}

// Keys are a permutation of 1..rows so that the primary index is filled out of order.
int64_t KeyOf(int64_t i, int64_t rows) { return (i * 7919) % rows + 1; }

// Rows depend on i and the row count alone, so two runs of the same size import identical data.
// With 1,000,000 rows the keys start 1, 7920, 15839 and wrap for the first time at i = 127, where
// 1,005,713 % 1,000,000 + 1 gives 5714.
void WriteCsv(const std::string& path, int64_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "k,s1,s2,f,d,memo\n";
  std::string memo(kMemoBytes, 'x');
  for (int64_t i = 0; i < rows; ++i) {
    // Changes one byte in eight and leaves the others 'x', so memos differ from row to row without
    // 1,024 writes for each. Row 0 has 'a' at 0 and 'i' at 8, row 1 has 'b' and 'j'. Only letters
    // occur, so the cell needs no CSV quoting.
    for (size_t j = 0; j < memo.size(); j += 8) memo[j] = char('a' + (i + int64_t(j)) % 26);
    // The day stays within 1..28, which exists in every month. Month and day have no leading zero:
    // row 13 gets 2003-2-14. The float is written with the stream's default six significant
    // digits, so row 1 gets 0.142857.
    out << KeyOf(i, rows) << ",name" << i << ",street " << (i % 977) << " in town " << (i % 31) << ','
        << (double(i) / 7.0) << ',' << (1990 + i % 30) << '-' << (1 + i % 12) << '-' << (1 + i % 28) << ','
        << memo << '\n';
  }
}

// Owns the connection. The functions that use it must finalize their statements before it goes
// away, because sqlite3_close refuses to close a connection with open statements.
struct TSqlite {
  sqlite3* db = nullptr;
  explicit TSqlite(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db), db, "open");
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db, "pragma");
    // INTEGER PRIMARY KEY makes k the rowid, so the table's own tree is ordered by k: seeks need
    // no second index and the export needs no sort. The declared string lengths aren't enforced,
    // and a date such as 1990-1-1 stays text because it doesn't read as a number.
    Check(sqlite3_exec(db,
                       "CREATE TABLE t(k INTEGER PRIMARY KEY, s1 VARCHAR(20), s2 VARCHAR(40), f REAL, d DATE, memo TEXT)",
                       nullptr, nullptr, nullptr),
          db, "create");
  }
  ~TSqlite() { sqlite3_close(db); }
};

void SqliteImport(TSqlite& s, const std::string& csv) {
  std::ifstream in(csv, std::ios::binary);
  dorv::tools::TCsvReader reader(in);
  dorv::tools::TCsvRecord r;
  // Without this the names would go in as a row with key 0, which is what strtoll makes of "k".
  reader.Read(r);  // header
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(s.db, "INSERT INTO t VALUES(?,?,?,?,?,?)", -1, &insert, nullptr), s.db, "prepare");
  // Outside an explicit transaction each insert would commit on its own, and the commits would
  // dominate the time.
  Check(sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr), s.db, "begin");
  while (reader.Read(r)) {
    // A record of another width is skipped, which keeps the cell indexes 0 to 5 below in range.
    if (r.cells.size() != 6) continue;
    sqlite3_bind_int64(insert, 1, std::strtoll(r.cells[0].c_str(), nullptr, 10));
    // Parameters count from 1 and cells from 0. SQLITE_TRANSIENT makes SQLite copy the text, since
    // the next Read reuses r.
    sqlite3_bind_text(insert, 2, r.cells[1].data(), int(r.cells[1].size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, r.cells[2].data(), int(r.cells[2].size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 4, std::strtod(r.cells[3].c_str(), nullptr));
    sqlite3_bind_text(insert, 5, r.cells[4].data(), int(r.cells[4].size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, r.cells[5].data(), int(r.cells[5].size()), SQLITE_TRANSIENT);
    // A duplicate key fails here and ends the run.
    Check(sqlite3_step(insert), s.db, "insert");
    // The statement must be reset before it can be bound and stepped again. Reset keeps the old
    // bindings, but the loop binds all six anew.
    sqlite3_reset(insert);
  }
  Check(sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr), s.db, "commit");
  sqlite3_finalize(insert);
}

void SqliteExport(TSqlite& s, std::ostream& out) {
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(s.db, "SELECT k,s1,s2,f,d,memo FROM t ORDER BY k", -1, &select, nullptr), s.db, "prepare");
  dorv::tools::WriteCsvRecord(out, {std::string("k"), std::string("s1"), std::string("s2"), std::string("f"),
                                    std::string("d"), std::string("memo")});
  // One vector serves all rows. The optional keeps an SQL NULL apart from an empty string.
  std::vector<std::optional<std::string>> cells(6);
  while (sqlite3_step(select) == SQLITE_ROW) {
    for (int c = 0; c < 6; ++c) {
      // SQLite converts the integer and the float to text here, so formatting them is part of the
      // measured time. The pointer lasts only until the next step or conversion, hence the copy.
      // The byte count is asked for afterwards, so that it describes this text.
      const unsigned char* text = sqlite3_column_text(select, c);
      if (text) {
        cells[size_t(c)] = std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(select, c)));
      } else {
        // The vector still holds the previous row, so a NULL has to clear the cell explicitly.
        cells[size_t(c)].reset();
      }
    }
    dorv::tools::WriteCsvRecord(out, cells);
  }
  sqlite3_finalize(select);
}

int64_t SqliteSeeks(TSqlite& s, const std::vector<int64_t>& keys) {
  sqlite3_stmt* select = nullptr;
  // The memo is left out of the columns, so its 1 KB isn't fetched for a seek.
  Check(sqlite3_prepare_v2(s.db, "SELECT k,s1,s2,f,d FROM t WHERE k=?", -1, &select, nullptr), s.db, "prepare");
  int64_t found = 0;
  for (int64_t k : keys) {
    sqlite3_bind_int64(select, 1, k);
    // The comparison adds 1 or 0, so the total equals the number of keys exactly when each seek
    // returned its own row.
    if (sqlite3_step(select) == SQLITE_ROW) found += sqlite3_column_int64(select, 0) == k;
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  return found;
}

// Opens the table itself, so the time taken in main includes opening and closing it besides the
// seeks.
int64_t DorvSeeks(const std::string& table, const std::vector<int64_t>& keys) {
  dorv::tools::TTableCursor tc(table, false, true);
  dorv::TDataCursor& cursor = tc.Cursor();
  // The key is field 0 because main lists k first when it creates the table.
  const dorv::TFieldDesc& key = cursor.FieldDescs()[0];
  // Both buffers hold a whole record. The loop rewrites only the key field of image and leaves the
  // rest as it was.
  std::vector<uint8_t> image(size_t(cursor.RecordSize())), out(image.size());
  int64_t found = 0;
  for (int64_t k : keys) {
    dorv::tools::SetFieldText(key, cursor.LanguageId(), cursor.SortId(), std::to_string(k), image.data());
    found += cursor.SeekKey(image.data(), 1, false, out.data());
  }
  return found;
}

// A ratio below 1 means Dorv was faster: 2 s against 4 s prints 0.50. A SQLite time of zero prints
// 0.00 instead of dividing by it.
void Row(const char* what, double dorv, double sqlite) {
  std::printf("%-28s %10.3f s %10.3f s %8.2f\n", what, dorv, sqlite, sqlite > 0 ? dorv / sqlite : 0.0);
}

}  // namespace

int main() {
  const char* rowsText = std::getenv("DORV_BENCH_ROWS");
  // At least one row is needed, because the key formula and the random keys both take a remainder
  // by rows. Text that isn't a number reads as 0 and so becomes 1.
  const int64_t rows = rowsText ? std::max<int64_t>(1, std::atoll(rowsText)) : 1'000'000;
  std::string folder;
  if (const char* dir = std::getenv("DORV_BENCH_DIR")) {
    folder = dir;
    std::filesystem::create_directories(folder);
  } else {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/dorv-import-bench-XXXXXX";
    folder = mkdtemp(pattern);
  }
  const std::string csv = folder + "/rows.csv";
  const std::string table = folder + "/Rows";
  WriteCsv(csv, rows);

  try {
    dorv::tools::CreateCommandOptions create;
    create.Table = table;
    create.Fields = {"k:integer", "s1:string:20", "s2:string:40", "f:float", "d:date", "memo:memo"};
    create.Indexes = {":k:p"};
    std::ostringstream quiet;
    dorv::tools::RunCreateCommand(create, quiet);

    // Started after the table exists, so creation isn't measured. The SQLite side matches this by
    // opening its database before its own timer.
    auto t = Clock::now();
    dorv::tools::ImportCommandOptions import;
    import.Table = table;
    import.File = csv;
    // An empty stream ends at the first read, so the command can't wait for a terminal.
    std::istringstream noInput;
    dorv::tools::RunImportCommand(import, noInput, quiet, std::cerr);
    const double dorvImport = Seconds(t);

    TSqlite sqlite(folder + "/rows.sqlite");
    t = Clock::now();
    SqliteImport(sqlite, csv);
    const double sqliteImport = Seconds(t);

    // Both exports write to the same discarding stream, which leaves reading and formatting as the
    // measured work.
    std::ofstream devNull("/dev/null", std::ios::binary);
    t = Clock::now();
    dorv::tools::ExportCommandOptions exportOptions;
    exportOptions.Table = table;
    dorv::tools::RunExportCommand(exportOptions, devNull);
    const double dorvExport = Seconds(t);
    t = Clock::now();
    SqliteExport(sqlite, devNull);
    const double sqliteExport = Seconds(t);

    // The fixed seed gives the same keys in each run with the same row count.
    std::mt19937_64 random(42);
    std::vector<int64_t> keys(kSeeks);
    // Falls in 1..rows, the range the CSV keys come from, so a seek is expected to hit. Keys may
    // repeat.
    for (int64_t& k : keys) k = int64_t(random() % uint64_t(rows)) + 1;
    t = Clock::now();
    const int64_t dorvFound = DorvSeeks(table, keys);
    const double dorvSeek = Seconds(t);
    t = Clock::now();
    const int64_t sqliteFound = SqliteSeeks(sqlite, keys);
    const double sqliteSeek = Seconds(t);
    // A miss makes the times questionable but doesn't stop the run: the warning goes to stderr and
    // the table is still printed.
    if (dorvFound != kSeeks || sqliteFound != kSeeks)
      std::cerr << "seeks found " << dorvFound << " (Dorv) and " << sqliteFound << " (SQLite) of " << kSeeks << '\n';

    std::printf("%lld rows, %zu-byte memo\n", static_cast<long long>(rows), kMemoBytes);
    std::printf("%-28s %12s %12s %8s\n", "measure", "Dorv", "SQLite", "ratio");
    Row("import CSV (disk table)", dorvImport, sqliteImport);
    Row("export CSV in key order", dorvExport, sqliteExport);
    Row("100,000 random key seeks", dorvSeek, sqliteSeek);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    std::filesystem::remove_all(folder);
    return 1;
  }
  // The connection and the output stream were closed when the try block ended, so no database file
  // is open while the folder is deleted.
  std::filesystem::remove_all(folder);
  return 0;
}
