// dorvdb show: a few records in a box, as CSV or as JSON, with a filter, chosen fields and a
// limit; long values end in an ellipsis within the column width.
#include <gtest/gtest.h>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

// Drives the dorvdb binary against a table P of three records, set up before each test, and
// compares its exit codes, output and messages. The fixture builds the table with the tool's own
// create and import commands, and each later command is a separate run, so a test sees only what
// earlier runs left on disk. Within a test the order counts: later expectations rest on the
// records that earlier steps inserted, deleted or updated.
class DorvdbShowTest : public BookFolderTest {
 protected:
  void SetUp() override {
    BookFolderTest::SetUp();
    t = folder + "/P";
    ASSERT_EQ(RunDorvdb("create " + t + " --field id:autoinc --field name:string:20 --field n:integer"
                        " --field notes:memo --index :id:p --index ByName:name", folder).exitCode, 0);
    // The three rows cover the awkward values: a quoted memo with a line break, a negative n
    // beside a two-byte letter, and an empty n, which is imported as NULL and so passes no
    // comparison in a filter.
    WriteAll(folder + "/p.csv", "name,n,notes\nAnn,3,\"a note\nthat goes on and on\"\nBj\xC3\xB6rn,-12,\nCid,,short\n");
    ASSERT_EQ(RunDorvdb("import " + t + " " + folder + "/p.csv", folder).exitCode, 0);
  }
  std::string t;
};

// At --width 12 Ann's note becomes "a note that" (11 characters, the line break shown as a blank)
// plus the ellipsis, 12 in all. Björn fills a column of 5, so widths count characters, not bytes.
// --limit 0 shows all three records.
TEST_F(DorvdbShowTest, FormatsFiltersFieldsAndLimits) {
  struct TCase {
    std::string args;
    std::string out;
  } cases[] = {
      {"--format box --width 12",
       "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\xAC"},  // the top rule begins
      {"--format box --width 12", "\xE2\x94\x82  1 \xE2\x94\x82 Ann   \xE2\x94\x82   3 \xE2\x94\x82 a note that\xE2\x80\xA6 \xE2\x94\x82\n"},
      {"--format box --width 12", "\xE2\x94\x82  2 \xE2\x94\x82 Bj\xC3\xB6rn \xE2\x94\x82 -12 \xE2\x94\x82              \xE2\x94\x82\n"},
      {"--format box", "\n3 records shown\n"},
      {"--fields name,n --filter 'n > 0' --format json", "[{\"name\":\"Ann\",\"n\":3}]\n"},
      {"--fields n,name --index ByName --limit 2 --format csv", "n,name\n3,Ann\n-12,Bj\xC3\xB6rn\n"},
      {"--fields name --limit 0 --format jsonl", "{\"name\":\"Ann\"}\n{\"name\":\"Bj\xC3\xB6rn\"}\n{\"name\":\"Cid\"}\n"},
      {"--fields name --limit 1", "name\nAnn\n"},  // CSV off a terminal
  };
  for (const TCase& c : cases) {
    const TRunResult r = RunDorvdb("show " + t + " " + c.args, folder);
    EXPECT_EQ(r.exitCode, 0) << c.args << ": " << r.err;
    // The first characters of the expected text choose the check: JSON and CSV beginnings are
    // compared whole, anything else, such as a piece of a box, need only occur somewhere. A new
    // case with another beginning gets the weaker check.
    if (c.out.rfind("[", 0) == 0 || c.out.rfind("n,", 0) == 0 || c.out.rfind("{", 0) == 0 ||
        c.out.rfind("name", 0) == 0)
      EXPECT_EQ(r.out, c.out) << c.args;
    else
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ":\n" << r.out;
  }
  const TRunResult typo = RunDorvdb("show " + t + " --fields nam", folder);
  EXPECT_EQ(typo.exitCode, 2);
  EXPECT_EQ(typo.err, "There is no field named 'nam'; did you mean 'name'?\n");
}

TEST_F(DorvdbShowTest, InsertAddsOneCheckedRecord) {
  const TRunResult r = RunDorvdb("insert " + t + " name=Dora n=5 'notes=hello there'", folder);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Inserted 1 record into P (record number 4)\n");
  EXPECT_EQ(RunDorvdb("show " + t + " --filter \"name = 'Dora'\" --format csv", folder).out,
            "id,name,n,notes\n4,Dora,5,hello there\n");
  struct TCase {
    std::string args;
    int exitCode;
    std::string err;
  } failures[] = {
      {"nme=x", 2, "There is no field named 'nme'; did you mean 'name'?\n"},
      {"n=abc", 2, "field 'n': 'abc' is not a valid integer\n"},
      {"name", 2, "'name' is not FIELD=VALUE\n"},
  };
  // None of these may leave a record behind; the count of 4 below is the three imported ones plus
  // Dora.
  for (const TCase& c : failures) {
    const TRunResult f = RunDorvdb("insert " + t + " " + c.args, folder);
    EXPECT_EQ(f.exitCode, c.exitCode) << c.args << ": " << f.err;
    EXPECT_EQ(f.err, c.err) << c.args;
  }
  EXPECT_EQ(RunDorvdb("count " + t, folder).out, "4\n");
}

TEST_F(DorvdbShowTest, DeleteByFilterRemovesThePassingRecordsOnly) {
  // Passes Ann (3) and Björn (-12) but not Cid, whose n is NULL.
  TRunResult r = RunDorvdb("delete " + t + " --filter 'n < 5'", folder);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 2 records from P\n");
  EXPECT_EQ(RunDorvdb("show " + t + " --fields name --format csv", folder).out, "name\nCid\n");
  r = RunDorvdb("delete " + t + " --filter 'n < 5'", folder);
  EXPECT_EQ(r.out, "Deleted 0 records from P (the filter passes none)\n");
  // A filter and record numbers together are refused as a usage error.
  EXPECT_EQ(RunDorvdb("delete " + t + " --filter 'n < 5' --recno 3", folder).exitCode, 2);
  EXPECT_EQ(RunDorvdb("verify " + t, folder).out, "ok\n");
}

TEST_F(DorvdbShowTest, UpdateChangesThePassingRecordsAllOrNothing) {
  // A duplicate key at the second record takes back the change of the first as well.
  ASSERT_EQ(RunDorvdb("create-index " + t + " ByN:n:u", folder).exitCode, 0);
  // The filter passes each record that has an n, so Ann and Björn but not Cid. Ann's 7 goes in
  // first, then Björn's collides with it in the unique index.
  TRunResult r = RunDorvdb("update " + t + " --filter 'n > 0 OR n < 0' --set n=7", folder);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  // The empty last line is Cid's NULL.
  EXPECT_EQ(RunDorvdb("show " + t + " --fields n --format csv", folder).out, "n\n3\n-12\n\n");
  // With the unique index gone, two records may both hold 7.
  ASSERT_EQ(RunDorvdb("drop-index " + t + " ByN", folder).exitCode, 0);

  r = RunDorvdb("update " + t + " --filter 'n > 0 OR n < 0' --set n=7 --set 'notes=new note'", folder);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Updated 2 records in P\n");
  EXPECT_EQ(RunDorvdb("show " + t + " --fields name,n,notes --format csv", folder).out,
            "name,n,notes\nAnn,7,new note\nBj\xC3\xB6rn,7,new note\nCid,,short\n");
  r = RunDorvdb("update " + t + " --filter 'n = 7' --set n=x", folder);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "field 'n': 'x' is not a valid integer\n");
  EXPECT_EQ(RunDorvdb("verify " + t, folder).out, "ok\n");
}

}  // namespace
}  // namespace dorv::test
