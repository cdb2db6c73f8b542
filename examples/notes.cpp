/*
 * Fills a notes table in the folder given as argument, then counts the records that a text search
 * filter on the memo lets through.
 */
#include <dorv/dorv.h>
#include <cstdio>
#include <string>
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dorv::StartComponents();
  {
    // Leaving this block destroys the table, database and session, in that order, before
    // StopComponents runs.
    dorv::TDorvSession session(nullptr);
    session.SetSessionName("Notes");
    session.SetActive(true);
    dorv::TDorvDatabase db(nullptr);
    db.SetSessionName("Notes");
    db.SetDatabaseName("NotesDb");
    db.SetDirectory(argv[1]);
    dorv::TDorvTable t(nullptr);
    t.SetSessionName("Notes");
    t.SetDatabaseName("NotesDb");
    t.SetTableName("Notes");
    t.FieldDefs().Add("id", dorv::ftAutoInc);
    t.FieldDefs().Add("name", dorv::ftString, 40);
    t.FieldDefs().Add("notes", dorv::ftMemo);
    t.IndexDefs().Add("", "id", {dorv::ixPrimary, dorv::ixUnique});
    // An existing table keeps its records, so the count below includes matches from earlier runs.
    if (!t.Exists()) t.CreateTable();
    t.Open();
    for (int i = 0; i < 1000; ++i) {
      t.Append();
      t.FieldByName("name").SetAsString("note " + std::to_string(i));
      // i % 10 is zero for 0, 10 and so on up to 990, so each run adds 100 harbour notes.
      t.FieldByName("notes").SetAsString(i % 10 ? "a plain day" : "the harbour castle at dawn");
      t.Post();
    }
    t.SetFilter("TEXTSEARCH('harbour castle' IN notes)");
    t.SetFiltered(true);
    int n = 0;
    for (t.First(); !t.Eof(); t.Next()) ++n;
    std::printf("%d of %d\n", n, 1000);
    t.Close();
  }
  dorv::StopComponents();
  dorv::StopEngine();
}
