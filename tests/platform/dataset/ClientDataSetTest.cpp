// The dataset base through its in-memory dataset: states, navigation, the edit and insert cycle,
// fields and their conversions, BLOB streams, calculated fields, filters and bookmarks.
#include "platform/dataset/ClientDataSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv {
namespace {

// Turns the expected failure into a string that can be compared. An action that does not throw
// yields "(none)", so a missing error fails the comparison; exceptions of other types pass through
// and fail the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.Message;
  }
  return "(none)";
}

// The book's unused in-memory dataset: id, pdfname (50) and text, opened empty.
class ClientDataSetTest : public ::testing::Test {
 protected:
  // The definitions must come before activation, since opening without them is an error, as
  // NeedsFieldDefinitions checks.
  void SetUp() override {
    ds.FieldDefs().Add("id", ftAutoInc);
    ds.FieldDefs().Add("pdfname", ftString, 50);
    ds.FieldDefs().Add("text", ftMemo);
    ds.SetActive(true);
  }
  // Leaves id alone: the auto-increment field numbers the records itself, starting from 1 in a
  // fresh dataset.
  void Add(const std::string& name, const std::string& text) {
    ds.Append();
    ds.FieldByName("pdfname").SetAsString(name);
    ds.FieldByName("text").SetAsString(text);
    ds.Post();
  }
  // Walks the dataset with its own cursor, so the caller's position is lost and the dataset ends
  // at Eof. Records hidden by an active filter are not listed.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("pdfname").AsString());
    return out;
  }
  TClientDataSet ds;
};

TEST_F(ClientDataSetTest, OpensEmptyAndAppends) {
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(ds.FieldCount(), 3);
  // With no current record a field reads as null instead of raising an error.
  EXPECT_TRUE(ds.FieldByName("pdfname").IsNull());
  Add("a.pdf", "first\r\n");
  // Ten characters longer than the field's size of 50; the value read back below is cut to 50.
  Add(std::string(60, 'n'), "second");
  EXPECT_EQ(ds.RecordCount(), 2);
  ds.First();
  EXPECT_EQ(ds.FieldByName("id").AsInteger(), 1);
  EXPECT_EQ(ds.FieldByName("text").AsString(), "first\r\n");
  ds.Next();
  EXPECT_EQ(ds.FieldByName("id").AsInteger(), 2);
  EXPECT_EQ(ds.FieldByName("pdfname").AsString(), std::string(50, 'n'));
  EXPECT_EQ(ds.RecNo(), 2);
  // Moving past the last record sets Eof but keeps that record current, so id still reads 2.
  ds.Next();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.FieldByName("id").AsInteger(), 2);
  // MoveBy returns the distance really moved: from record 2 only one step back is possible, so -5
  // gives -1 and sets Bof.
  EXPECT_EQ(ds.MoveBy(-5), -1);
  EXPECT_TRUE(ds.Bof());
  ds.Close();
  EXPECT_EQ(ds.State(), dsInactive);
  EXPECT_EQ(ErrorOf([&] { ds.Next(); }), "Cannot perform this operation on a closed dataset");
  ds.Open();
  EXPECT_EQ(ds.RecordCount(), 0);  // closing discards the records
}

TEST_F(ClientDataSetTest, EditCancelDeleteAndEvents) {
  Add("a", "x");
  Add("b", "y");
  std::vector<std::string> events;
  // The handlers are attached after both Add calls, so the posts made there do not appear in the
  // list.
  ds.BeforePost = [&](TDataSet&) { events.push_back("before post"); };
  ds.AfterCancel = [&](TDataSet&) { events.push_back("after cancel"); };
  ds.OnNewRecord = [&](TDataSet& d) {
    events.push_back("new record");
    // The handler can fill in defaults because the dataset already accepts field writes when
    // OnNewRecord runs.
    d.FieldByName("text").SetAsString("default");
  };
  ds.First();
  ds.Edit();
  EXPECT_EQ(ds.State(), dsEdit);
  ds.FieldByName("pdfname").SetAsString("changed");
  EXPECT_TRUE(ds.Modified());
  ds.Cancel();
  // Cancel brings back the stored value, dropping "changed".
  EXPECT_EQ(ds.FieldByName("pdfname").AsString(), "a");
  ds.Edit();
  ds.FieldByName("pdfname").SetAsString("a2");
  ds.Next();  // leaving the record posts it
  ds.First();
  EXPECT_EQ(ds.FieldByName("pdfname").AsString(), "a2");
  ds.Insert();
  EXPECT_EQ(ds.FieldByName("text").AsString(), "default");
  ds.Cancel();
  // Cancelling the insert returns to the record that was current before it, and the count stays at
  // 2.
  EXPECT_EQ(ds.FieldByName("pdfname").AsString(), "a2");
  EXPECT_EQ(ds.RecordCount(), 2);
  // Deleting "a2" makes the following record, "b", current.
  ds.Delete();
  EXPECT_EQ(ds.FieldByName("pdfname").AsString(), "b");
  ds.Delete();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_EQ(ErrorOf([&] { ds.Delete(); }), "Cannot perform this operation on an empty dataset");
  EXPECT_EQ(ErrorOf([&] { ds.Edit(); }), "Cannot perform this operation on an empty dataset");
  // The dataset is only browsing here, and a field write does not start an edit by itself.
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("pdfname").SetAsString("x"); }), "Dataset not in edit or insert mode");
  // In order: the cancelled edit, the post caused by Next, then the insert and its cancel.
  // Deleting adds no entry.
  EXPECT_EQ(events, (std::vector<std::string>{"after cancel", "before post", "new record", "after cancel"}));
}

TEST_F(ClientDataSetTest, BookmarksFiltersAndLocate) {
  for (const char* n : {"a", "b", "c", "d"}) Add(n, std::string("text of ") + n);
  ds.First();
  ds.Next();
  // Taken on "b"; Last then moves to "d", so the jump back proves that the bookmark and not the
  // cursor decides the position.
  const TBookmark b = ds.GetBookmark();
  ds.Last();
  ds.GotoBookmark(b);
  EXPECT_EQ(ds.FieldByName("pdfname").AsString(), "b");
  ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("pdfname").AsString() != "c"; });
  ds.SetFiltered(true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "d"}));
  // RecordCount counts just the records the filter accepts, 3 of 4.
  EXPECT_EQ(ds.RecordCount(), 3);
  EXPECT_EQ(ErrorOf([&] { ds.SetFilter("pdfname = 'a'"); }),
            "The in-memory dataset has no filter expressions; use OnFilterRecord");
  // The upper-case "D" finds "d" only through loCaseInsensitive.
  EXPECT_TRUE(ds.Locate("pdfname", {"D"}, TLocateOptions{loCaseInsensitive}));
  EXPECT_EQ(ds.FieldByName("id").AsInteger(), 4);
  EXPECT_FALSE(ds.Locate("pdfname", {"c"}, {}));  // filtered out
  // A failed Locate leaves the cursor where it was, on id 4.
  EXPECT_EQ(ds.FieldByName("id").AsInteger(), 4);
  // The result fields are separated by semicolons, and their values come back as strings in that
  // order.
  auto found = ds.Lookup("pdfname", {"a"}, "id;text");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"1", "text of a"}));
  ds.SetFiltered(false);
  EXPECT_EQ(ds.RecordCount(), 4);
}

TEST(ClientDataSet, FieldKindsCalculatedFieldsAndStreams) {
  // Declared before the dataset so that it is destroyed after it.
  TComponent owner;
  TClientDataSet ds(&owner);
  ds.FieldDefs().Add("n", ftInteger);
  ds.FieldDefs().Add("s", ftSmallint);
  ds.FieldDefs().Add("f", ftFloat);
  ds.FieldDefs().Add("b", ftBoolean);
  ds.FieldDefs().Add("d", ftDate);
  ds.FieldDefs().Add("t", ftDateTime);
  ds.FieldDefs().Add("m", ftMemo);
  ds.FieldDefs().Add("c", ftBCD, 2);
  // Persistent fields: the data fields by name and one calculated field.
  std::vector<TField*> fields;
  // Each field gets its name and dataset before CreateDataSet. Because fields are already
  // attached, the dataset makes no default ones, which DefaultFields confirms below.
  for (int i = 0; i < ds.FieldDefs().Count(); ++i) {
    auto f = MakeField(&owner, ds.FieldDefs()[i].DataType);
    f->SetFieldName(ds.FieldDefs()[i].Name);
    f->SetDataSet(&ds);
    fields.push_back(f.release());
  }
  auto* twice = new TIntegerField(&owner);
  twice->SetFieldName("twice");
  twice->SetFieldKind(fkCalculated);
  twice->SetDataSet(&ds);
  ds.OnCalcFields = [](TDataSet& d) { d.FieldByName("twice").SetAsInteger(2 * d.FieldByName("n").AsInteger()); };
  ds.CreateDataSet();
  EXPECT_FALSE(ds.DefaultFields());
  ds.Append();
  ds.FieldByName("n").SetAsString("21");
  // The calculated field follows n while the record is still being inserted, before any Post: 2 *
  // 21 = 42.
  EXPECT_EQ(ds.FieldByName("twice").AsInteger(), 42);
  // 70000 is above 32767, the largest 16-bit signed value. The refused write stores nothing, so s
  // is still null after Post.
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("s").SetAsInteger(70000); }), "'70000' is not a valid value for field 's'");
  ds.FieldByName("f").SetAsFloat(0.25);
  ds.FieldByName("b").SetAsBoolean(true);
  ds.FieldByName("d").SetAsString("2000-02-29");
  // 2001 is not a leap year. The refused date leaves the earlier 2000-02-29 in place, as the
  // checks after Post show.
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("d").SetAsString("2001-02-29"); }),
            "'2001-02-29' is not a valid value for field 'd'");
  ds.FieldByName("t").SetAsDateTime(36526.5);  // 1 January 2000, noon
  ds.FieldByName("c").SetAsString("-12.5");
  {
    // The inner block destroys the stream before the record is posted.
    std::unique_ptr<TStream> s = ds.CreateBlobStream(ds.FieldByName("m"), TBlobStreamMode::bmWrite);
    s->WriteText("hello world");
    // Truncate cuts at the current position, so seeking to 5 leaves "hello" of "hello world". The
    // cast relies on the blob stream being a TMemoryStream.
    s->Seek(5, TSeekOrigin::soBeginning);
    static_cast<TMemoryStream&>(*s).Truncate();
  }
  ds.Post();
  EXPECT_EQ(ds.FieldByName("twice").AsInteger(), 42);
  EXPECT_EQ(ds.FieldByName("f").AsString(), "0.25");
  EXPECT_EQ(ds.FieldByName("b").AsString(), "True");
  EXPECT_EQ(ds.FieldByName("d").AsString(), "2000-02-29");
  // Day 36526 is 1 January 2000; 31 days of January and 28 of February later is 29 February, 36526
  // + 59 = 36585.
  EXPECT_DOUBLE_EQ(ds.FieldByName("d").AsDateTime(), 36585.0);
  EXPECT_EQ(ds.FieldByName("t").AsString(), "2000-01-01 12:00:00");
  EXPECT_EQ(ds.FieldByName("m").AsString(), "hello");
  EXPECT_EQ(ds.FieldByName("c").AsString(), "-12.5");
  EXPECT_DOUBLE_EQ(ds.FieldByName("c").AsFloat(), -12.5);
  EXPECT_TRUE(ds.FieldByName("s").IsNull());
  EXPECT_EQ(ds.FieldByName("s").AsString(), "");
  // Reading a field as a type it has no conversion for raises an error instead of returning a
  // default.
  EXPECT_EQ(ErrorOf([&] { (void)ds.FieldByName("b").AsDateTime(); }), "Field 'b' cannot be accessed as a date-time");
  ds.Close();
  // A persistent field freed before its dataset leaves the list.
  delete fields[0];
  // fields[0] was the field for "n". FindField reports a missing name with a null pointer.
  EXPECT_EQ(ds.FindField("n"), nullptr);
}

TEST(ClientDataSet, NeedsFieldDefinitions) {
  TClientDataSet ds;
  EXPECT_EQ(ErrorOf([&] { ds.Open(); }), "The in-memory dataset has no field definitions");
  // A failed Open must leave the dataset closed, not half open.
  EXPECT_FALSE(ds.Active());
}

}  // namespace
}  // namespace dorv
