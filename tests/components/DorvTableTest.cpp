// The table component over the engine: definition, creation and alteration, the dataset layer
// (records, memos, filters, bookmarks, BLOB streams, keys) and the book-loading sequence.
#include "components/DorvTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "components/DorvDatabase.h"
#include "components/DorvSession.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "tests/components/ComponentsFixture.h"

namespace dorv {
namespace {

using testing::ComponentsTest;
using testing::ErrorOf;

// Any exception's message, or "(none)".
std::string AnyErrorOf(const std::function<void()>& action) {
  // The text comes back as a value, so a test can compare the exact message, and an action that
  // does not throw shows up as "(none)" instead of passing unnoticed. Something thrown that is not
  // a std::exception still escapes to the test framework.
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(none)";
}

// Fixture for the table tests: SetUp activates one auto-named session, MemoryTable and NotesTable
// build closed tables bound to it, and AddNote and Names write and read records through the
// component interface. The session is created with module as its owner, while tables made without
// an owner go into the tables list and are deleted in TearDown. Tests may therefore end with
// tables still open.
class TableTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    session = new TDorvSession(&module);
    // The component name comes before activation because the generated session name is built on
    // it: the last test gets "DorvSession1_1" from this same name.
    session->SetName("DorvSession1");
    session->SetAutoSessionName(true);
    session->SetActive(true);
  }
  void TearDown() override {
    // The tables go first, while the session they are bound to still exists; module, the session's
    // owner, is destroyed with the fixture object after TearDown.
    for (TDorvTable* t : tables) delete t;
    ComponentsTest::TearDown();
  }

  // A closed table component on the in-memory database, without owner.
  TDorvTable& MemoryTable(const std::string& name) {
    // The pointer is stored before the properties are set, so TearDown frees the table even if a
    // setter throws. The database name is set before the table name, since a path in the table
    // name is treated differently in memory. The session name is read from the live session,
    // because it is generated and not a fixed text.
    auto* t = new TDorvTable(nullptr);
    tables.push_back(t);
    t->SetDatabaseName("Memory");
    t->SetTableName(name);
    t->SetSessionName(session->SessionName());
    t->SetExclusive(true);
    return *t;
  }

  // id (auto-increment), name (string 10), notes (memo), primary index on id.
  TDorvTable& NotesTable(const std::string& name) {
    // CreateTable leaves the component closed, so callers open it themselves. Name holds 10
    // characters, which the tests rely on when they check that longer text is cut.
    TDorvTable& t = MemoryTable(name);
    t.FieldDefs().Add("id", ftAutoInc);
    t.FieldDefs().Add("name", ftString, 10);
    t.FieldDefs().Add("notes", ftMemo);
    t.IndexDefs().Add("", "id", {ixPrimary, ixUnique});
    t.CreateTable();
    return t;
  }

  void AddNote(TDorvTable& t, const std::string& name, const std::string& notes) {
    // The table must be open. The id is left unset so that the auto-increment supplies it: the
    // first two notes of a new table get 1 and 2.
    t.Append();
    t.FieldByName("name").SetAsString(name);
    t.FieldByName("notes").SetAsString(notes);
    t.Post();
  }

  std::vector<std::string> Names(TDorvTable& t) {
    // Moves the cursor and leaves it at the end, so a test that cares about the position must set
    // it again afterwards. The walk sees the records visible under the current filter and range,
    // in the order of the current index, so comparing the result checks both selection and order.
    std::vector<std::string> out;
    for (t.First(); !t.Eof(); t.Next()) out.push_back(t.FieldByName("name").AsString());
    return out;
  }

  TComponent module;
  // Created with module as its owner, so it is not deleted in TearDown.
  TDorvSession* session = nullptr;
  // Owning list: whatever is added here is deleted in TearDown and must not be deleted by a test.
  std::vector<TDorvTable*> tables;
};

TEST_F(TableTest, InMemoryFollowsTheDatabaseNameAndPathsSplit) {
  TDorvTable& t = MemoryTable("x");
  EXPECT_TRUE(t.InMemory());
  // The name is matched without regard to case, so "memory" counts as in-memory just as "Memory"
  // does.
  t.SetDatabaseName("memory");
  EXPECT_TRUE(t.InMemory());
  t.SetDatabaseName("Data");
  EXPECT_FALSE(t.InMemory());
  // Outside memory the path is cut after its last separator: the folder part replaces the database
  // name "Data", and "books" remains as the table name. Forward slashes become backslashes on the
  // way.
  t.SetTableName("C:/data/books");
  EXPECT_EQ(t.DatabaseName(), "C:\\data\\");
  EXPECT_EQ(t.TableName(), "books");
  // In memory, a path stays the table's name.
  t.SetDatabaseName("Memory");
  t.SetTableName("a/b");
  EXPECT_EQ(t.DatabaseName(), "Memory");
  EXPECT_EQ(t.TableName(), "a\\b");
  EXPECT_EQ(t.EngineVersion(), "3.30");
}

TEST_F(TableTest, MissingTableNameAndExists) {
  TDorvTable& t = MemoryTable("");
  // With an empty name Exists answers false without raising, while opening and reading the
  // definitions both raise.
  EXPECT_FALSE(t.Exists());
  EXPECT_EQ(ErrorOf([&] { t.Open(); }), "Missing table name.");
  EXPECT_EQ(ErrorOf([&] { t.UpdateFieldDefs(); }), "Missing table name.");
  t.SetTableName("later");
  EXPECT_FALSE(t.Exists());
  t.FieldDefs().Add("a", ftInteger);
  t.CreateTable();
  EXPECT_TRUE(t.Exists());
  // CreateTable does not overwrite an existing table. The message carries the engine's error
  // number and the table name.
  EXPECT_EQ(AnyErrorOf([&] { t.CreateTable(); }), "Dorv Engine Error # 13060 The table 'later' already exists");
  t.DeleteTable();
  EXPECT_FALSE(t.Exists());
}

TEST_F(TableTest, APrimaryIndexGivenSecondIsMovedFirst) {
  TDorvTable& t = MemoryTable("ordered");
  t.FieldDefs().Add("a", ftInteger);
  t.FieldDefs().Add("b", ftString, 20);
  // The secondary index is added first on purpose, so that list order and stored order differ.
  t.IndexDefs().Add("ByB", "b", {});
  t.IndexDefs().Add("", "a", {ixPrimary, ixUnique});
  t.CreateTable();
  t.Open();
  // Goes below the component to the engine's own table, which needs the table open because it is
  // reached through the cursor.
  TDataTable& table = *t.Cursor()->Table();
  EXPECT_EQ(table.GetIndexDesc(kPrimaryIndex).KeyFieldCount(), 1);
  // Key fields are numbered from 1 in table order: a is field 1 and b is field 2.
  EXPECT_EQ(table.GetIndexDesc(kPrimaryIndex).KeyField(0), 1);
  // The engine's count leaves out the primary index, so two definitions give a count of 1, and ByB
  // is descriptor 1.
  ASSERT_EQ(table.IndexCount(), 1);
  EXPECT_EQ(table.GetIndexDesc(1).Name(), "ByB");
  EXPECT_EQ(table.GetIndexDesc(1).KeyField(0), 2);
  // Read back as definitions: the primary first, then the secondary.
  ASSERT_EQ(t.IndexDefs().Count(), 2);
  EXPECT_TRUE(t.IndexDefs()[0].Options.Contains(ixPrimary));
  EXPECT_EQ(t.IndexDefs()[0].Fields, "a");
  EXPECT_EQ(t.IndexDefs()[1].Name, "ByB");
}

TEST_F(TableTest, RestructureDefinitionChecks) {
  TDorvTable& t = MemoryTable("defs");
  TRestructureFieldDefs& f = t.RestructureFieldDefs();
  struct Case {
    TFieldType type;
    uint16_t size;
    bool ok;
  } cases[] = {{ftString, 0, false},  {ftString, 251, false}, {ftString, 1, true},  {ftBytes, 250, true},
               {ftFixedChar, 0, false}, {ftBCD, 32, true},     {ftBCD, 33, false},  {ftInteger, 4, false},
               {ftMemo, 0, true}};
  int n = 0;
  for (const Case& c : cases) {
    // The number advances for refused cases too, so names and field numbers keep the gaps. The
    // accepted fields are f3, f4, f6 and f9, which is why f4 is later found with FieldNo 4.
    const std::string name = "f" + std::to_string(++n);
    EXPECT_EQ(ErrorOf([&] { f.Add(uint16_t(n), name, c.type, c.size, false); }), c.ok ? "(none)" : "Invalid field size")
        << name;
  }
  EXPECT_EQ(ErrorOf([&] { f.Add(20, "", ftInteger, 0, false); }), "Field name missing");
  // Names are compared without regard to case, so "F3" collides with the accepted "f3". The name
  // is used up only by an accepted field: f1 was refused and is not in the list.
  EXPECT_EQ(ErrorOf([&] { f.Add(20, "F3", ftInteger, 0, false); }), "Duplicate field name 'F3'");
  EXPECT_EQ(ErrorOf([&] { f.FindByName("nope"); }), "Field 'nope' not found");
  EXPECT_EQ(f.FindByName("f4").FieldNo, 4);

  TRestructureIndexDefs& i = t.RestructureIndexDefs();
  i.Add("", "f3", {ixPrimary, ixUnique});
  // The unnamed entry is already taken by the primary index, so a second one without a name is a
  // duplicate even though it is not marked primary.
  EXPECT_EQ(ErrorOf([&] { i.Add("", "f4", {}); }), "Duplicate index name ''");
  i.Add("ByF4", "f4", {}, 3);
  // Assign into a separate list must carry both entries with their details; the compression of 3
  // on the second one shows that more than names and fields is copied.
  TRestructureIndexDefs copy(&t);
  copy.Assign(i);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy[1].Compression, 3);
}

TEST_F(TableTest, AppendMemoPostAndReadBack) {
  TDorvTable& t = NotesTable("notes");
  t.Open();
  // A table without records is at its end as soon as it opens.
  EXPECT_TRUE(t.Eof());
  EXPECT_TRUE(t.IsEmpty());
  const std::string big(5000, 'x');
  AddNote(t, "first", "one\r\ntwo\r\n");
  AddNote(t, "a name longer than ten", big);
  EXPECT_EQ(t.RecordCount(), 2);
  t.First();
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 1);
  EXPECT_EQ(t.FieldByName("notes").AsString(), "one\r\ntwo\r\n");
  t.Next();
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 2);
  EXPECT_EQ(t.FieldByName("name").AsString(), "a name lon");  // cut to the size
  EXPECT_EQ(t.FieldByName("notes").AsString(), big);
  t.Next();
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 2);  // the last record stays shown
  // At the end the cursor still stands on record 2, so one step back leads to record 1 and not to
  // record 2 again.
  t.Prior();
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 1);

  // Outside edit and insert nothing may be set; a cancelled insert leaves no record.
  EXPECT_EQ(ErrorOf([&] { t.FieldByName("name").SetAsString("x"); }), "Table is not in edit or insert mode.");
  // The memo is set before the cancel, so the pending record already has BLOB data to discard.
  // Afterwards the cursor is back on record 1, where it stood before the append.
  t.Append();
  t.FieldByName("notes").SetAsString("gone");
  t.Cancel();
  EXPECT_EQ(t.RecordCount(), 2);
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 1);

  // Edit, post, delete.
  t.Edit();
  t.FieldByName("name").SetAsString("changed");
  t.FieldByName("notes").SetAsString("new text");
  t.Post();
  EXPECT_EQ(t.FieldByName("name").AsString(), "changed");
  EXPECT_EQ(t.FieldByName("notes").AsString(), "new text");
  // Deleting record 1 puts the cursor on the record that followed it, so id 2 is shown without a
  // move.
  t.Delete();
  EXPECT_EQ(t.RecordCount(), 1);
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 2);
  t.Close();
  EXPECT_FALSE(t.Active());
}

TEST_F(TableTest, FieldDefinitionsReadBackWithTypesAndDuplicateNames) {
  TDorvTable& t = MemoryTable("kinds");
  // A size of 0 marks types whose width is fixed or open-ended; it must read back as 0 too. The
  // position gives the field name: kinds[7], the BCD field, is f8.
  const std::pair<TFieldType, int> kinds[] = {
      {ftString, 12}, {ftSmallint, 0}, {ftInteger, 0}, {ftWord, 0},     {ftBoolean, 0}, {ftFloat, 0},
      {ftCurrency, 0}, {ftBCD, 2},     {ftDate, 0},    {ftTime, 0},     {ftDateTime, 0}, {ftBytes, 4},
      {ftVarBytes, 6}, {ftAutoInc, 0}, {ftBlob, 0},    {ftMemo, 0},     {ftGraphic, 0}, {ftFmtMemo, 0},
      {ftTypedBinary, 0}, {ftFixedChar, 3}, {ftLargeint, 0}};
  int n = 0;
  for (auto [type, size] : kinds) t.FieldDefs().Add("f" + std::to_string(++n), type, size);
  t.CreateTable();
  // The list is emptied first, so what is checked below must come from the stored table and not
  // from the definitions just added.
  t.FieldDefs().Clear();
  t.UpdateFieldDefs();  // closed: read through a temporary cursor
  ASSERT_EQ(t.FieldDefs().Count(), n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(t.FieldDefs()[i].DataType, kinds[i].first) << i;
    EXPECT_EQ(t.FieldDefs()[i].Size, kinds[i].second) << i;
    EXPECT_EQ(t.FieldDefs()[i].FieldNo, i + 1);
  }
  // The precision was never given when the BCD field was added, yet it reads back as 32; the 2
  // passed there comes back as Size.
  EXPECT_EQ(t.FieldDefs()[7].Precision, 32);

  // Values of each kind go in and come back as strings.
  t.Open();
  t.Append();
  // Each text is already in the form AsString returns, so one list serves for writing and for
  // checking. Among them are the largest Word, 65535, and a Largeint beyond 32 bits, -9000000000.
  // Fields such as the auto-increment f14 and the memo f16 are left out, and f16 is then used as
  // the null case.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"f1", "hello"}, {"f2", "-12"}, {"f3", "123456"}, {"f4", "65535"}, {"f5", "True"}, {"f6", "2.5"},
      {"f7", "3.25"}, {"f8", "12.34"}, {"f9", "2024-02-29"}, {"f10", "13:45:10"}, {"f11", "1999-12-31 23:59:58"},
      {"f17", "picture"}, {"f20", "abc"}, {"f21", "-9000000000"}};
  for (const auto& [name, value] : values) t.FieldByName(name).SetAsString(value);
  // The explicit length passes the raw bytes by count and fills the 4-byte field exactly.
  t.FieldByName("f12").SetAsString(std::string("\x01\x02\x03\x04", 4));
  t.Post();
  for (const auto& [name, value] : values) EXPECT_EQ(t.FieldByName(name).AsString(), value) << name;
  EXPECT_EQ(t.FieldByName("f12").AsString(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_TRUE(t.FieldByName("f16").IsNull());
  EXPECT_FALSE(t.FieldByName("f1").IsNull());
  EXPECT_DOUBLE_EQ(t.FieldByName("f9").AsDateTime(), 45351.0);  // days since 30 December 1899
  // The edit begins inside the action, so the failed assignment leaves the table in edit state;
  // the Cancel that follows is what ends it.
  EXPECT_EQ(ErrorOf([&] {
              t.Edit();
              t.FieldByName("f2").SetAsString("x");
            }),
            "'x' is not a valid value for field 'f2'");
  t.Cancel();
  EXPECT_EQ(ErrorOf([&] { t.FieldByName("nope"); }), "Field 'nope' not found");
}

TEST_F(TableTest, FiltersParseAtOnceAndMoveToTheFirstRecord) {
  TDorvTable& t = NotesTable("filtered");
  t.Open();
  AddNote(t, "a", "the red house");
  AddNote(t, "b", "a blue car");
  AddNote(t, "c", "red car");
  // NotesTable defines no full-text settings, and TEXTSEARCH still works on the memo. The filter
  // has no effect until Filtered is switched on in the next step, which also moves to the first
  // match.
  t.SetFilter("TEXTSEARCH(\"red\" IN notes)");
  t.SetFiltered(true);
  EXPECT_EQ(t.FieldByName("name").AsString(), "a");
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "c"}));
  // The count follows the filter: three records are stored and two are visible.
  EXPECT_EQ(t.RecordCount(), 2);

  // A text that does not parse raises the filter error and keeps the previous filter.
  const std::string error = AnyErrorOf([&] { t.SetFilter("TEXTSEARCH(\"red IN notes)"); });
  EXPECT_EQ(error.rfind("Dorv Engine Error # 10051 Filter error for the table 'filtered' - ", 0), 0u) << error;
  EXPECT_EQ(t.Filter(), "TEXTSEARCH(\"red\" IN notes)");
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "c"}));
  // Text after a complete filter is an error too, not ignored.
  const std::string trailing = AnyErrorOf([&] { t.SetFilter("name = 'a' AMD name = 'c'"); });
  EXPECT_NE(trailing.find("End of expression expected, instead found 'AMD' at line 1, column 12 in filter expression"),
            std::string::npos)
      << trailing;
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "c"}));

  // The same text again, or Filtered again, moves to the first visible record.
  t.Last();
  t.SetFilter("TEXTSEARCH(\"red\" IN notes)");
  EXPECT_EQ(t.FieldByName("name").AsString(), "a");
  t.Last();
  t.SetFiltered(true);
  EXPECT_EQ(t.FieldByName("name").AsString(), "a");

  // A filter that matches nothing: at the end at once.
  t.SetFilter("TEXTSEARCH(\"green\" IN notes)");
  EXPECT_TRUE(t.Eof());
  EXPECT_TRUE(t.IsEmpty());
  // Switching Filtered off brings all records back at once, with no need to clear the filter text.
  t.SetFiltered(false);
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "b", "c"}));

  // OnFilterRecord works after the expression filter; options reach the comparison.
  t.SetFilter("name = 'A'");
  t.SetFilterOptions(TDataSetFilterOptions{foCaseInsensitive});
  t.SetFiltered(true);
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a"}));
  // With an empty expression Filtered stays on, so from here the handler alone decides which
  // records are visible.
  t.SetFilter("");
  int asked = 0;
  t.SetOnFilterRecord([&](TDataSet& ds, bool& accept) {
    ++asked;
    accept = ds.FieldByName("name").AsString() != "b";
  });
  EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "c"}));
  EXPECT_GT(asked, 0);

  // A filter set while closed is made when the table opens.
  t.Close();
  // The handler holds a reference to the local variable asked, and the table lives on until
  // TearDown, so it has to be detached before this test ends.
  t.SetOnFilterRecord({});
  t.SetFilter("name = 'b'");
  t.Open();
  EXPECT_EQ(Names(t), (std::vector<std::string>{"b"}));
}

TEST_F(TableTest, BookmarksSurviveEdits) {
  TDorvTable& t = NotesTable("marks");
  t.Open();
  for (const char* n : {"a", "b", "c", "d"}) AddNote(t, n, n);
  t.First();
  t.Next();
  // Taken on "b", the second of four records; the tests below come back to it after changes to
  // other records and to "b" itself.
  const TBookmark b = t.GetBookmark();
  ASSERT_FALSE(b.empty());
  t.Last();
  const TBookmark d = t.GetBookmark();
  // Bookmarks compare by position in the table, giving a negative result for an earlier record.
  // Two empty ones are equal, and an empty one sorts before a real one.
  EXPECT_LT(t.CompareBookmarks(b, d), 0);
  EXPECT_EQ(t.CompareBookmarks({}, {}), 0);
  EXPECT_LT(t.CompareBookmarks({}, d), 0);
  // Edits elsewhere and of the record itself keep the bookmark good.
  t.First();
  t.Edit();
  t.FieldByName("notes").SetAsString("changed a");
  t.Post();
  AddNote(t, "e", "e");
  t.GotoBookmark(b);
  EXPECT_EQ(t.FieldByName("name").AsString(), "b");
  t.Edit();
  t.FieldByName("name").SetAsString("b2");
  t.Post();
  // The cursor is moved away first, so reaching "b2" proves that the bookmark was followed.
  t.Last();
  t.GotoBookmark(b);
  EXPECT_EQ(t.FieldByName("name").AsString(), "b2");
  EXPECT_TRUE(t.BookmarkValid(b));
  // Record numbers start at 1, so "b2" is 2 and number 4 is "d".
  EXPECT_EQ(t.RecNo(), 2);
  t.SetRecNo(4);
  EXPECT_EQ(t.FieldByName("name").AsString(), "d");
  // After the delete the bookmark of "d" is no longer valid, and the cursor shows the next record,
  // "e", which was added after the bookmark was taken.
  t.GotoBookmark(d);
  t.Delete();
  EXPECT_FALSE(t.BookmarkValid(d));
  EXPECT_EQ(t.FieldByName("name").AsString(), "e");
}

TEST_F(TableTest, BlobStreamReadWriteSeekTruncate) {
  TDorvTable& t = NotesTable("blobs");
  t.Open();
  AddNote(t, "a", "0123456789");
  t.Edit();
  {
    // The stream lives in its own block, so it is destroyed before the field is read and the
    // record posted.
    std::unique_ptr<TStream> s = t.CreateBlobStream(t.FieldByName("notes"), TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(s->Size(), 10);
    s->Seek(4, TSeekOrigin::soBeginning);
    char part[3] = {};
    EXPECT_EQ(s->Read(part, 3), 3u);
    EXPECT_EQ(std::string(part, 3), "456");
    // Two before the end of 10 is position 8, so "xyz" overwrites "89" and extends the value by
    // one to "01234567xyz". Cutting at position 6 then leaves "012345".
    s->Seek(-2, TSeekOrigin::soEnd);
    s->WriteText("xyz");
    s->Seek(6, TSeekOrigin::soBeginning);
    // CreateBlobStream returns the general stream type; Truncate is called through the table's own
    // stream class.
    static_cast<TDorvBlobStream&>(*s).Truncate();
    EXPECT_EQ(s->Size(), 6);
  }
  // The changed value is what the record shows before and after the post.
  EXPECT_EQ(t.FieldByName("notes").AsString(), "012345");
  t.Post();
  EXPECT_EQ(t.FieldByName("notes").AsString(), "012345");
  {
    std::unique_ptr<TStream> s = t.CreateBlobStream(t.FieldByName("notes"), TBlobStreamMode::bmRead);
    char rest[10] = {};
    // The value has 6 bytes, so 2 remain from position 4. A read at the end returns 0 and raises
    // nothing.
    s->Seek(4, TSeekOrigin::soBeginning);
    EXPECT_EQ(s->Read(rest, sizeof rest), 2u);  // reads what is there
    EXPECT_EQ(s->Read(rest, sizeof rest), 0u);
  }
  // Writing needs edit or insert state; a write stream starts empty.
  EXPECT_EQ(ErrorOf([&] { t.CreateBlobStream(t.FieldByName("notes"), TBlobStreamMode::bmWrite); }),
            "Table is not in edit or insert mode.");
  t.Edit();
  t.FieldByName("notes").Clear();
  t.Post();
  // A cleared memo is null, yet it still reads as an empty string, so text alone does not tell
  // null from empty.
  EXPECT_TRUE(t.FieldByName("notes").IsNull());
  EXPECT_EQ(t.FieldByName("notes").AsString(), "");
}

TEST_F(TableTest, KeySearchesRangesIndexesAndLocate) {
  TDorvTable& t = MemoryTable("keys");
  t.FieldDefs().Add("id", ftAutoInc);
  t.FieldDefs().Add("city", ftString, 20);
  t.FieldDefs().Add("name", ftString, 20);
  t.IndexDefs().Add("", "id", {ixPrimary, ixUnique});
  t.IndexDefs().Add("ByCity", "city;name", {});
  t.CreateTable();
  t.Open();
  const std::pair<const char*, const char*> rows[] = {
      {"Rome", "Anna"}, {"Oslo", "Bo"}, {"Rome", "Carl"}, {"Lima", "Dee"}, {"Oslo", "Eve"}};
  for (auto [city, name] : rows) {
    t.Append();
    t.FieldByName("city").SetAsString(city);
    t.FieldByName("name").SetAsString(name);
    t.Post();
  }
  // Choosing by field finds ByCity through its leading field, and IndexName stays empty. The
  // records then follow the whole key, city before name: Lima Dee, Oslo Bo, Oslo Eve, Rome Anna,
  // Rome Carl.
  t.SetIndexFieldNames("city");
  EXPECT_EQ(t.IndexName(), "");
  EXPECT_EQ(Names(t), (std::vector<std::string>{"Dee", "Bo", "Eve", "Anna", "Carl"}));
  // One value is enough for the two-field key; the cursor lands on the first match, Anna before
  // Carl.
  EXPECT_TRUE(t.FindKey({"Rome"}));
  EXPECT_EQ(t.FieldByName("name").AsString(), "Anna");
  EXPECT_FALSE(t.FindKey({"Paris"}));
  EXPECT_EQ(t.FieldByName("name").AsString(), "Anna");  // a miss stays
  // No city is "Paris", so the cursor goes to the next higher key, which is "Rome".
  t.FindNearest({"Paris"});
  EXPECT_EQ(t.FieldByName("city").AsString(), "Rome");
  // Assignments now fill a search key instead of a record, and fields outside the current index
  // are refused. The refusal does not end this state, so the city and name that follow still count
  // for GotoKey.
  t.SetKey();
  EXPECT_EQ(ErrorOf([&] { t.FieldByName("id").SetAsInteger(1); }), "Field id is not in the current index.");
  t.FieldByName("city").SetAsString("Oslo");
  t.FieldByName("name").SetAsString("Eve");
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(t.FieldByName("name").AsString(), "Eve");

  // Both ends belong to the range, and a partial key covers every name under its city. Lima lies
  // below "Oslo" and is the one record left out.
  t.SetRange({"Oslo"}, {"Rome"});
  EXPECT_EQ(Names(t), (std::vector<std::string>{"Bo", "Eve", "Anna", "Carl"}));
  t.CancelRange();
  EXPECT_EQ(t.RecordCount(), 5);

  // Just the start of the message is compared, up to the error number.
  EXPECT_EQ(AnyErrorOf([&] { t.SetIndexName("Nope"); }).rfind("Dorv Engine Error # 10022", 0), 0u);
  EXPECT_EQ(t.IndexFieldNames(), "city");  // an unknown index changes nothing
  // An empty index name selects the primary index, so the records return to id order.
  t.SetIndexName("");
  EXPECT_EQ(Names(t), (std::vector<std::string>{"Anna", "Bo", "Carl", "Dee", "Eve"}));
  // "oslo" has to match the whole city apart from case, while "E" may be the beginning of the
  // name. Bo is in Oslo too but fails on the name, so Eve with id 5 is found, although the current
  // index is not on these fields.
  EXPECT_TRUE(t.Locate("city;name", {"oslo", "E"}, TLocateOptions{loCaseInsensitive, loPartialKey}));
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 5);
  // Without options the comparison is exact, so "oslo" does not match "Oslo", and a miss leaves
  // the cursor where it was.
  EXPECT_FALSE(t.Locate("city", {"oslo"}, {}));
  EXPECT_EQ(t.FieldByName("id").AsInteger(), 5);
  EXPECT_TRUE(t.Locate("id", {"3"}, {}));
  EXPECT_EQ(t.FieldByName("name").AsString(), "Carl");
  // The result fields come back as strings in the order they were asked for, the integer id
  // included.
  auto found = t.Lookup("name", {"Dee"}, "city;id");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::vector<std::string>{"Lima", "4"}));
  EXPECT_EQ(t.FieldByName("name").AsString(), "Carl");  // Lookup does not move
  EXPECT_FALSE(t.Lookup("name", {"Zed"}, "city").has_value());
}

TEST_F(TableTest, MasterDetailAndBlockReading) {
  TDorvTable& master = NotesTable("master");
  master.Open();
  AddNote(master, "one", "");
  AddNote(master, "two", "");
  TDorvTable& detail = MemoryTable("detail");
  detail.FieldDefs().Add("id", ftAutoInc);
  detail.FieldDefs().Add("owner", ftInteger);
  detail.FieldDefs().Add("name", ftString, 10);
  detail.IndexDefs().Add("", "id", {ixPrimary, ixUnique});
  detail.IndexDefs().Add("ByOwner", "owner", {});
  detail.CreateTable();
  // The link made below matches the master's id against the field of the current index, so ByOwner
  // must be the index in use.
  detail.SetIndexName("ByOwner");
  detail.Open();
  for (int i = 0; i < 6; ++i) {
    detail.Append();
    // The owner alternates 1, 2, 1, 2 and so on, so d0, d2 and d4 belong to the first master
    // record and d1, d3 and d5 to the second.
    detail.FieldByName("owner").SetAsInteger(1 + i % 2);
    detail.FieldByName("name").SetAsString("d" + std::to_string(i));
    detail.Post();
  }
  detail.SetMasterSource(&master);
  detail.SetMasterFields("id");
  master.First();
  // The test reports every move of the master itself; this call makes the detail table take the
  // master's new value.
  detail.MasterChanged();
  EXPECT_EQ(Names(detail), (std::vector<std::string>{"d0", "d2", "d4"}));
  master.Next();
  detail.MasterChanged();
  EXPECT_EQ(Names(detail), (std::vector<std::string>{"d1", "d3", "d5"}));
  detail.Append();  // a new detail record takes the master's value
  detail.FieldByName("name").SetAsString("new");
  detail.Post();
  EXPECT_EQ(detail.FieldByName("owner").AsInteger(), 2);
  // The three records of master 2 and the new one; records of master 1 stay out of the count.
  EXPECT_EQ(detail.RecordCount(), 4);

  // Reading in blocks gives the same records, and the position is right when asked.
  detail.SetMasterSource(nullptr);
  detail.MasterChanged();
  detail.SetBlockReadSize(3);
  std::vector<std::string> names = Names(detail);
  EXPECT_EQ(names.size(), 7u);
  // Three steps from record 1 lead to record 4, just past the first block of 3. Going back and
  // forward again crosses that edge in both directions and must end on the same record.
  detail.First();
  detail.Next();
  detail.Next();
  detail.Next();
  EXPECT_EQ(detail.RecNo(), 4);
  const std::string fourth = detail.FieldByName("name").AsString();
  detail.Prior();
  detail.Next();
  EXPECT_EQ(detail.FieldByName("name").AsString(), fourth);
  // A size of 0 returns to reading record by record, and the list must equal the one read in
  // blocks.
  detail.SetBlockReadSize(0);
  EXPECT_EQ(Names(detail), names);
}

TEST_F(TableTest, MemoryDatabaseIsBoundByNameAndStaysConnected) {
  TDorvTable& t = NotesTable("bound");
  // No database component named Memory: the session made a temporary one, still connected.
  TDorvDatabase* db = session->FindDatabase("Memory");
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->Temporary());
  EXPECT_TRUE(db->Connected());
  t.Open();
  EXPECT_EQ(t.Database(), db);
  // DataSets holds the tables open through this database: one while t is open, none after it
  // closes. The connection does not depend on that count.
  EXPECT_EQ(db->DataSets().size(), 1u);
  t.Close();
  EXPECT_TRUE(db->Connected());
  EXPECT_EQ(db->DataSets().size(), 0u);
  // Disconnecting the database closes a table open through it.
  t.Open();
  db->Disconnect();
  EXPECT_FALSE(t.Active());

  // A session name that does not exist is refused when the table opens.
  TDorvTable& other = MemoryTable("bound");
  other.SetSessionName("nobody");
  EXPECT_EQ(ErrorOf([&] { other.Open(); }), "Session name nobody is not valid.");
  // An auto-named session gives its name to the table and query components of its owner.
  auto* owned = new TDorvTable(&module);
  auto* query = new TDorvQuery(&module);
  EXPECT_EQ(owned->SessionName(), session->SessionName());
  EXPECT_EQ(query->SessionName(), session->SessionName());
  query->SetDatabaseName("Memory");
  // A query component can be created and configured, but opening it raises and leaves it inactive.
  EXPECT_EQ(ErrorOf([&] { query->Open(); }), "SQL queries are not available in this engine.");
  EXPECT_FALSE(query->Active());
}

TEST_F(TableTest, AlterTableReportsProgressAndDataLoss) {
  TDorvTable& t = NotesTable("altered");
  t.Open();
  for (int i = 0; i < 50; ++i) AddNote(t, "n" + std::to_string(i), "memo " + std::to_string(i));
  t.Close();
  // The memo goes: its data would be lost, and the handler is asked.
  t.RestructureFieldDefs().Clear();
  t.RestructureFieldDefs().Add(1, "id", ftAutoInc, 0, false);
  t.RestructureFieldDefs().Add(2, "name", ftString, 10, false);
  t.RestructureIndexDefs().Clear();
  t.RestructureIndexDefs().Add("", "id", {ixPrimary, ixUnique});
  std::vector<int> progress;
  std::vector<std::pair<TDataLossCause, std::string>> losses;
  t.OnRestructureProgress = [&](TDorvTable&, int percent) { progress.push_back(percent); };
  // Setting go to false stops the alteration. The call then returns without raising, so the
  // outcome has to be read from the table itself.
  t.OnDataLost = [&](TDorvTable&, TDataLossCause cause, const std::string& context, bool& go, bool&) {
    losses.emplace_back(cause, context);
    go = false;
  };
  // The 512 is the BLOB block size, in the same place as the 64 that the book test reads back; the
  // null pointer stands where that test passes its stop-word list.
  t.AlterTable(0, 0, 1, 0, false, "", "", 512, -1, "", nullptr, "", "", true);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].first, dlFieldDeletion);
  EXPECT_EQ(losses[0].second, "notes");
  t.UpdateFieldDefs();
  EXPECT_EQ(t.FieldDefs().Count(), 3);  // refused: the table is as it was
  // The same alteration is run again with a handler that agrees, so the only difference is the
  // answer given. The 50 records must survive the loss of the field.
  t.OnDataLost = [&](TDorvTable&, TDataLossCause, const std::string&, bool& go, bool&) { go = true; };
  t.AlterTable(0, 0, 1, 0, false, "", "", 512, -1, "", nullptr, "", "", true);
  EXPECT_FALSE(progress.empty());
  t.UpdateFieldDefs();
  EXPECT_EQ(t.FieldDefs().Count(), 2);
  t.Open();
  EXPECT_EQ(t.RecordCount(), 50);
  t.Close();
  // EmptyTable is called on the closed table; it removes the records and keeps the table itself.
  t.EmptyTable();
  t.Open();
  EXPECT_EQ(t.RecordCount(), 0);
}

TEST_F(TableTest, DesignTimeInMemoryTablesLiveWhileOpen) {
  TDorvTable& t = MemoryTable("designed");
  t.SetDesigning(true);
  EXPECT_EQ(ErrorOf([&] { t.Open(); }),
            "You must define at least one field before you can open an in-memory table at design-time");
  // No CreateTable follows: in design mode opening makes the table from the field definitions, and
  // after the close it is gone again.
  t.FieldDefs().Add("a", ftInteger);
  t.Open();
  EXPECT_TRUE(t.Exists());
  t.Close();
  t.SetDesigning(false);
  EXPECT_FALSE(t.Exists());
}

// Two sessions share a disk table: a memo replaced by the other session after this one read the
// record is read again, not taken from the old blocks.
TEST_F(TableTest, MemoChangedByAnotherSessionIsReadAgain) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs going on at the same time apart, and the removal
  // that follows clears what an earlier run with the same id may have left.
  const fs::path folder = fs::temp_directory_path() / ("dorv-shared-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // This session has no owner, so the test deletes it itself at the end.
  auto* other = new TDorvSession(nullptr);
  other->SetSessionName("Other");
  // Unlike MemoryTable, this leaves Exclusive alone, because both sessions must have the table
  // open at once. A folder as the database name makes it a disk table. TearDown deletes the
  // component through the tables list.
  auto open = [&](TDorvSession& s) {
    auto* t = new TDorvTable(nullptr);
    tables.push_back(t);
    t->SetDatabaseName(folder.string());
    t->SetTableName("shared");
    t->SetSessionName(s.SessionName());
    return t;
  };
  TDorvTable& mine = *open(*session);
  mine.FieldDefs().Add("id", ftAutoInc);
  mine.FieldDefs().Add("name", ftString, 10);
  mine.FieldDefs().Add("notes", ftMemo);
  mine.IndexDefs().Add("", "id", {ixPrimary, ixUnique});
  mine.CreateTable();
  mine.Open();
  // The old and new memo differ in length and in letter, 300 of 'o' against 700 of 'n', so stale
  // or mixed blocks would be seen in the comparison.
  AddNote(mine, "a", std::string(300, 'o'));
  TDorvTable& theirs = *open(*other);
  theirs.Open();
  mine.First();  // the record, with the memo's old reference, is in this table's buffer
  theirs.First();
  theirs.Edit();
  theirs.FieldByName("notes").SetAsString(std::string(700, 'n'));
  theirs.Post();
  // This table has not moved or been refreshed since its own First, so reading the field must
  // itself notice the change.
  EXPECT_EQ(mine.FieldByName("notes").AsString(), std::string(700, 'n'));
  // Both tables are closed before the second session is deleted and before the folder with their
  // files is removed.
  theirs.Close();
  mine.Close();
  delete other;
  fs::remove_all(folder);
}

// The book table as the web session builds it: created, altered with its full-text settings,
// opened and loaded from a folder of text files.
TEST_F(TableTest, BookTableSequence) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("dorv-book-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "sub");
  // The three files cover the line-ending cases: bare line feeds with no break at the end, a
  // carriage return with line feed, and an empty file.
  std::ofstream(folder / "a.txt") << "Line one\nLine two";
  std::ofstream(folder / "sub" / "b.TXT") << "The House on the hill\r\n";
  std::ofstream(folder / "sub" / "c.txt.txt") << "";

  TDorvTable& t = MemoryTable("SESSION42");
  t.FieldDefs().Clear();
  t.FieldDefs().Add("id", ftAutoInc, 0, false);
  t.FieldDefs().Add("pdfname", ftString, 100, false);
  t.FieldDefs().Add("text", ftMemo, 0, false);
  t.IndexDefs().Clear();
  t.IndexDefs().Add("", "id", {ixPrimary, ixUnique});
  ASSERT_FALSE(t.Exists());
  t.CreateTable();
  // CreateTable has stored the plain structure; the same fields and index are described again here
  // because the full-text settings are handed over through AlterTable.
  t.RestructureFieldDefs().Clear();
  t.RestructureFieldDefs().Add(1, "id", ftAutoInc, 0, false, "", "", "", "", 0);
  t.RestructureFieldDefs().Add(2, "pdfname", ftString, 100, false, "", "", "", "", 0);
  t.RestructureFieldDefs().Add(3, "text", ftMemo, 0, false, "", "", "", "", 0);
  t.RestructureIndexDefs().Clear();
  t.RestructureIndexDefs().Add("", "id", {ixPrimary, ixUnique}, 0);
  const std::vector<std::string> stopWords = {"A",  "AN",   "AND",  "BE",   "FOR",  "HOW",   "IN",  "IS",
                                              "IT", "OF",   "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                              "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  std::string space;
  // Characters 1 to 32 and the 13 signs added below make 45; character 0 is not in the set.
  for (int c = 1; c <= 32; ++c) space += char(c);
  space += "*+,-./:;<=>\\`";
  std::string include = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  // The 63 digits, letters and underscore and the 127 characters from 128 to 254 make 190; 255 is
  // left out.
  for (int c = 128; c <= 254; ++c) include += char(c);
  ASSERT_EQ(space.size(), 45u);
  ASSERT_EQ(include.size(), 190u);
  t.AlterTable(0, 0, 1, 0, false, "", "", 64, -1, "", &stopWords, space, include, true);

  // Load, as LoadBook does: the files of a folder first, then its subfolders, depth first.
  t.SetActive(true);
  // The names show the conversion expected of a loader: the first ".txt" becomes ".pdf" whatever
  // its case, so "c.txt.txt" gives "c.pdf.txt" and not "c.txt.pdf".
  const std::vector<std::pair<fs::path, std::string>> files = {
      {folder / "a.txt", "a.pdf"}, {folder / "sub" / "b.TXT", "b.pdf"}, {folder / "sub" / "c.txt.txt", "c.pdf.txt"}};
  for (const auto& [path, pdf] : files) {
    // Opened as binary so that the line ends reach the loop below as they are stored.
    std::ifstream in(path, std::ios::binary);
    std::string text, line;
    std::stringstream whole;
    whole << in.rdbuf();
    std::string raw = whole.str();
    // Every kind of line end becomes "\r\n". A "\r" directly followed by "\n" is taken as one
    // break by skipping the second character; otherwise b.TXT would gain an empty line.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' || raw[i] == '\n') {
        text += line + "\r\n";
        line.clear();
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else {
        line += raw[i];
      }
    }
    // Adds a last line that had no break: "Line two" gets its "\r\n" here. An empty file never
    // fills line, so its text stays empty.
    if (!line.empty()) text += line + "\r\n";
    t.Append();
    t.FieldByName("pdfname").SetAsString(pdf);
    t.FieldByName("text").SetAsString(text);
    t.Post();
  }

  std::vector<std::tuple<int, std::string, std::string>> records;
  for (t.First(); !t.Eof(); t.Next())
    records.emplace_back(t.FieldByName("id").AsInteger(), t.FieldByName("pdfname").AsString(),
                         t.FieldByName("text").AsString());
  EXPECT_EQ(records, (std::vector<std::tuple<int, std::string, std::string>>{
                         {1, "a.pdf", "Line one\r\nLine two\r\n"},
                         {2, "b.pdf", "The House on the hill\r\n"},
                         {3, "c.pdf.txt", ""}}));

  // The table's stored settings.
  TDataCursor& cursor = *t.Cursor();
  TDataTable& table = *cursor.Table();
  EXPECT_EQ(table.BlobBlockSize(), 64u);
  const TLanguageStringList& stored = cursor.GetStopWords();
  ASSERT_EQ(stored.Count(), 22);
  EXPECT_EQ(stored[0], "A");
  EXPECT_EQ(stored[21], "WILL");
  // The characters are compared as sets, so their order does not matter. The cast keeps values
  // from 128 up from turning negative where char is signed.
  TCharSet spaceSet, includeSet;
  for (char c : space) spaceSet.Add(static_cast<unsigned char>(c));
  for (char c : include) includeSet.Add(static_cast<unsigned char>(c));
  EXPECT_EQ(cursor.GetSpaceChars(), spaceSet);
  EXPECT_EQ(cursor.GetIncludeChars(), includeSet);

  // Descriptor 32: "Sys Text", key length 68, compression 3, no fields, no options; its
  // settings chain starts at +96.
  const TIndexDesc text = table.GetIndexDesc(kTextIndex);
  const auto& bytes = text.image();
  // The name is stored with its length in front: 8 in byte 0, then the 8 characters in bytes 1 to
  // 8. The rest of the name area, up to byte 30, must be zero.
  EXPECT_EQ(bytes[0], 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 1, 8), "Sys Text");
  for (size_t i = 9; i <= 30; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[31], 68);
  EXPECT_EQ(bytes[32], 0);
  EXPECT_EQ(bytes[33], 0);  // descending
  EXPECT_EQ(bytes[34], 0);  // case-insensitive
  EXPECT_EQ(bytes[35], 0);  // unique
  EXPECT_EQ(bytes[36], 3);  // compression
  EXPECT_EQ(bytes[37], 0);  // no text-indexed fields
  for (size_t i = 38; i < 86; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_NE(text.ParameterPage(), 0);

  // The book search's filter on it.
  t.SetFilter("TEXTSEARCH(\"house\" IN text)");
  t.SetFiltered(true);
  ASSERT_FALSE(t.Eof());
  EXPECT_EQ(t.FieldByName("pdfname").AsString(), "b.pdf");
  t.Next();
  EXPECT_TRUE(t.Eof());
  fs::remove_all(folder);

  // Altering again with empty character sets and no stop-word list keeps the stored ones.
  t.Close();
  // The null pointer and the two empty strings mean "leave as stored" here, not "clear".
  t.AlterTable(0, 0, 1, 0, false, "", "", 64, -1, "", nullptr, "", "", true);
  t.Open();
  EXPECT_EQ(t.Cursor()->GetSpaceChars(), spaceSet);
  EXPECT_EQ(t.Cursor()->GetIncludeChars(), includeSet);
  EXPECT_EQ(t.Cursor()->GetStopWords().Count(), 22);
  EXPECT_EQ(t.RecordCount(), 1);  // the filter stays set and active across close and open
  t.SetFiltered(false);
  EXPECT_EQ(t.RecordCount(), 3);
}

// The session data module's stored form: read with its components, then loaded; the auto-named
// session gives its own name to the module's table, query and database components.
TEST_F(ComponentsTest, ModulesGiveTheirTablesTheirOwnAutoNamedSession) {
  // Builds one module as if read from its stored form. Both modules store the session name
  // "DorvSession1_2", so without the renaming the components of the first would end up on the
  // session of the second.
  auto makeModule = [](TComponent& module) {
    module.BeginLoad();
    auto* s = new TDorvSession(&module);
    s->SetName("DorvSession1");
    s->SetAutoSessionName(true);
    s->SetActive(true);
    auto* q = new TDorvQuery(&module);
    q->SetDatabaseName("Memory");
    q->SetSessionName("DorvSession1_2");
    auto* t = new TDorvTable(&module);
    t->SetSessionName("DorvSession1_2");
    auto* db = new TDorvDatabase(&module);
    db->SetDatabaseName("Memory");
    db->SetSessionName("DorvSession1_2");
    module.EndLoad();
    return std::make_tuple(s, q, t, db);
  };
  // Both modules exist at the same time, so the two sessions with the same component name need
  // different numbers.
  TComponent first, second;
  auto [s1, q1, t1, db1] = makeModule(first);
  auto [s2, q2, t2, db2] = makeModule(second);
  EXPECT_EQ(s1->SessionName(), "DorvSession1_1");
  EXPECT_EQ(s2->SessionName(), "DorvSession1_2");
  EXPECT_TRUE(s1->Active());
  for (auto [s, q, t, db] : {std::make_tuple(s1, q1, t1, db1), std::make_tuple(s2, q2, t2, db2)}) {
    EXPECT_EQ(q->SessionName(), s->SessionName());
    EXPECT_EQ(t->SessionName(), s->SessionName());
    EXPECT_EQ(db->SessionName(), s->SessionName());
    EXPECT_EQ(db->Session(), s);
  }
  // A book table of each module reaches the module's own "Memory" database component.
  TDorvTable book(nullptr);
  book.SetDatabaseName("Memory");
  book.SetTableName("T1");
  book.SetSessionName(s1->SessionName());
  book.FieldDefs().Add("a", ftInteger);
  book.CreateTable();
  book.Open();
  // Two database components are named "Memory"; the session name decides which one serves the
  // table, and the other module's stays unconnected.
  EXPECT_EQ(book.Database(), db1);
  EXPECT_TRUE(db1->Connected());
  EXPECT_FALSE(db2->Connected());
  book.Close();
}

}  // namespace
}  // namespace dorv
