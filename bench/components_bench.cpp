// The table component's overhead over the cursor it drives: 100,000 records with a 2 KB memo
// appended through TDorvTable (Append, SetAsString, Post) and read back (Next, AsString), the
// same work on a TDataCursor directly, and SQLite's prepared INSERT and SELECT on an in-memory
// database as the peer. The three run in turn, seven times; prints the fastest and the median
// run of each with their ratios (the fastest is the least disturbed by other work on the machine).
//
// Arguments: row count (default 100,000, or DORV_BENCH_ROWS), memo bytes (default 2,048).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "components/Components.h"
#include "components/DorvSession.h"
#include "components/DorvTable.h"
#include "engine/Engine.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"

namespace {

using namespace dorv;
using Clock = std::chrono::steady_clock;

// ComponentRun, CursorRun and SqliteRun each create a fresh table, append the same names and
// memos, read them back and return both times with a checksum. main calls them in turn within one
// session, compares the checksums, and reduces the times with Fastest and Median before it prints
// ratios. Only the loops passed to Ms are timed; creating and deleting tables is not. Median sorts
// a copy, so the caller's list keeps its run order, and takes the fourth smallest of seven.
double Median(const std::vector<double>& values) {
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Needs at least one value, since it dereferences the smallest element.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double Ms(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Seeds 0 to 15, as main uses them, give memos that differ from the first letter on: seed 0 starts
// a, h, o and seed 1 starts b, i, p.
std::string Memo(size_t bytes, int seed) {
  std::string s(bytes, ' ');
  for (size_t i = 0; i < bytes; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  return s;
}

std::string PdfName(int i) { return "chapter-" + std::to_string(i) + ".pdf"; }

// A book-shaped table in the in-memory database, created through the component.
TDorvTable* NewTable(TDorvSession& session, const std::string& name) {
  // Created without an owner, so the caller has to delete it.
  auto* t = new TDorvTable(nullptr);
  t->SetDatabaseName("Memory");
  t->SetTableName(name);
  t->SetSessionName(session.SessionName());
  t->SetExclusive(true);
  // The order matters: CursorRun addresses pdfname as field 2 and text as field 3.
  t->FieldDefs().Add("id", ftAutoInc);
  t->FieldDefs().Add("pdfname", ftString, 100);
  t->FieldDefs().Add("text", ftMemo);
  t->IndexDefs().Add("", "id", {ixPrimary, ixUnique});
  t->CreateTable();
  return t;
}

struct TTimes {
  double append = 0;
  double read = 0;
  // Sum of the lengths of all names and memos read, which shows missing or shortened rows but not
  // changed letters. Ten rows with 2,048-byte memos give 10 * (13 + 2048) = 20610.
  size_t checksum = 0;
};

TTimes ComponentRun(TDorvSession& session, const std::string& name, int rows, const std::vector<std::string>& memos) {
  TTimes times;
  TDorvTable* t = NewTable(session, name);
  t->Open();
  // Looked up once, outside the timing; the same two field objects then serve whichever record is
  // current.
  TField& pdf = t->FieldByName("pdfname");
  TField& text = t->FieldByName("text");
  times.append = Ms([&] {
    for (int i = 0; i < rows; ++i) {
      t->Append();
      pdf.SetAsString(PdfName(i));
      // The memos are used in rotation: with 16 of them, row 16 takes memo 0 again.
      text.SetAsString(memos[size_t(i) % memos.size()]);
      t->Post();
    }
  });
  times.read = Ms([&] {
    for (t->First(); !t->Eof(); t->Next()) times.checksum += pdf.AsString().size() + text.AsString().size();
  });
  t->Close();
  // Deleted after each run, so that the in-memory database does not carry the rows of earlier runs
  // into later ones.
  t->DeleteTable();
  delete t;
  return times;
}

TTimes CursorRun(TDorvSession& session, const std::string& name, int rows, const std::vector<std::string>& memos) {
  TTimes times;
  // The component only creates the table here and is not opened, which leaves the exclusive
  // opening to the cursor.
  TDorvTable* t = NewTable(session, name);
  TDorvDatabase& db = session.OpenDatabase("Memory");
  {
    // The inner block destroys the cursor before CloseDatabase below, as it works on that
    // database's directory.
    TDataCursor cursor(db.DataDirectory());
    cursor.SetTableName(name);
    cursor.SetExclusive(true);
    cursor.SetInMemory(true);
    cursor.Open();
    std::vector<uint8_t> image(size_t(cursor.RecordSize()));
    times.append = Ms([&] {
      for (int i = 0; i < rows; ++i) {
        // One image buffer serves all rows, so it is reset first, or the previous row's values
        // would still be in it.
        cursor.InitRecord(image.data());
        std::string pdf = PdfName(i);
        cursor.SetField(2, image.data(), pdf.c_str());
        const std::string& memo = memos[size_t(i) % memos.size()];
        uint32_t size = 0;
        cursor.OpenBlob(3, image.data(), TBlobOpenMode::kWrite, size);
        // Emptied before writing at offset 0, so that the memo's length is exactly what is
        // written.
        cursor.TruncateBlob(3, image.data(), 0);
        cursor.WriteBlob(3, image.data(), 0, uint32_t(memo.size()), memo.data());
        cursor.InsertRecord(image.data(), true);
      }
    });
    times.read = Ms([&] {
      cursor.First();
      // The 100 bytes of pdfname and a terminating zero.
      char pdf[101];
      std::string text;
      // Relies on First leaving the cursor ahead of the first record, so that the first Next
      // delivers it; a skipped row would show in the checksum. Any result other than 0 ends the
      // loop.
      while (cursor.Next(image.data()) == 0) {
        bool isNull = false;
        cursor.GetField(2, image.data(), isNull, pdf);
        uint32_t size = 0, read = 0;
        cursor.OpenBlob(3, image.data(), TBlobOpenMode::kRead, size);
        // OpenBlob has just reported the memo's length, and ReadBlob needs that much room.
        text.resize(size);
        cursor.ReadBlob(3, image.data(), 0, size, text.data(), read);
        cursor.CloseBlob(3, image.data());
        times.checksum += std::string(pdf).size() + text.size();
      }
    });
    cursor.Close();
  }
  session.CloseDatabase(db);
  t->DeleteTable();
  delete t;
  return times;
}

TTimes SqliteRun(int rows, const std::vector<std::string>& memos) {
  TTimes times;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  bench::Exec(db, "CREATE TABLE book (id INTEGER PRIMARY KEY AUTOINCREMENT, pdfname TEXT, text TEXT)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO book (pdfname, text) VALUES (?, ?)", -1, &insert, nullptr);
  times.append = Ms([&] {
    // One transaction around all rows; otherwise SQLite would commit after each insert. Beginning
    // and committing count towards the append time.
    bench::Exec(db, "BEGIN");
    for (int i = 0; i < rows; ++i) {
      const std::string pdf = PdfName(i);
      const std::string& memo = memos[size_t(i) % memos.size()];
      // The name is copied by SQLite because the string ends with each round while the binding
      // remains; the memo belongs to the caller's list, which outlives the statement.
      sqlite3_bind_text(insert, 1, pdf.c_str(), int(pdf.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, memo.data(), int(memo.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    bench::Exec(db, "COMMIT");
  });
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT pdfname, text FROM book ORDER BY id", -1, &select, nullptr);
  times.read = Ms([&] {
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Column pointers last only until the next step, so the values are copied into strings, as
      // the other two runs also do.
      std::string pdf(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), size_t(sqlite3_column_bytes(select, 0)));
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)), size_t(sqlite3_column_bytes(select, 1)));
      times.checksum += pdf.size() + text.size();
    }
    sqlite3_reset(select);
  });
  sqlite3_finalize(select);
  sqlite3_close(db);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  // The command line wins over DORV_BENCH_ROWS, which wins over 100,000.
  const int rows = argc > 1 ? std::atoi(argv[1]) : bench::BenchRows(100'000);
  const size_t memoBytes = argc > 2 ? size_t(std::atoi(argv[2])) : 2048;
  constexpr int kRuns = 7;
  std::vector<std::string> memos;
  // Built before any timing, so that generating text is not measured.
  for (int i = 0; i < 16; ++i) memos.push_back(Memo(memoBytes, i));

  // Shutdown runs in reverse: the session is deleted first, then the components stop, then the
  // engine.
  StartComponents();
  {
    auto* session = new TDorvSession(nullptr);
    session->SetSessionName("BenchSession");
    session->SetActive(true);
    std::vector<double> ca, cr, ka, kr, sa, sr;
    size_t sums[3] = {};
    for (int run = 0; run < kRuns; ++run) {
      const TTimes c = ComponentRun(*session, "component" + std::to_string(run), rows, memos);
      const TTimes k = CursorRun(*session, "cursor" + std::to_string(run), rows, memos);
      const TTimes s = SqliteRun(rows, memos);
      ca.push_back(c.append), cr.push_back(c.read), ka.push_back(k.append), kr.push_back(k.read);
      sa.push_back(s.append), sr.push_back(s.read);
      // Overwritten in each round, so the comparison below looks at the last run.
      sums[0] = c.checksum, sums[1] = k.checksum, sums[2] = s.checksum;
    }
    // Times are printed only if all three read the same amount of data; otherwise the ratios would
    // compare different work.
    if (sums[0] != sums[1] || sums[1] != sums[2]) {
      std::fprintf(stderr, "the three runs read different data (%zu, %zu, %zu)\n", sums[0], sums[1], sums[2]);
      return 1;
    }
    std::printf("%d records with a %zu-byte memo, %d runs (ms)\n\n", rows, memoBytes, kRuns);
    std::printf("| work   | run     | TDorvTable | cursor | SQLite | table / cursor | table / SQLite |\n");
    std::printf("|--------|---------|-----------:|-------:|-------:|---------------:|---------------:|\n");
    // Both functions have the same signature, so the two pairs have one type, as the braced list
    // requires.
    for (auto pick : {std::make_pair("fastest", &Fastest), std::make_pair("median", &Median)}) {
      const double a = pick.second(ca), k = pick.second(ka), q = pick.second(sa);
      // A ratio above 1 means the component was slower: 300 ms against the cursor's 200 ms prints
      // 1.50.
      std::printf("| append | %-7s | %10.1f | %6.1f | %6.1f | %14.2f | %14.2f |\n", pick.first, a, k, q, a / k, a / q);
    }
    for (auto pick : {std::make_pair("fastest", &Fastest), std::make_pair("median", &Median)}) {
      const double a = pick.second(cr), k = pick.second(kr), q = pick.second(sr);
      std::printf("| read   | %-7s | %10.1f | %6.1f | %6.1f | %14.2f | %14.2f |\n", pick.first, a, k, q, a / k, a / q);
    }
    delete session;
  }
  StopComponents();
  StopEngine();
  return 0;
}
