// The readable structure commands: `schema` prints a create command that makes the same
// structure again, `info` names field types as `create` takes them (JSON with --json), and
// `tables` lists a folder's tables with their record counts.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

// Creates tables through the dorvdb binary and checks what its describing commands print about
// them. One wide table, People, serves all the tests, so an option added there is carried through
// the schema round trip as well. The strongest check is that round trip: the printed command is
// run by a shell, and the copy must describe itself exactly as the source does.
class DorvdbStructureTest : public BookFolderTest {
 protected:
  TRunResult Run(const std::string& args) { return RunDorvdb(args, folder); }
  // The table the tests describe: every kind of field option, index option and setting.
  void CreatePeople(const std::string& t) {
    // The arguments pass through a shell, hence the inner quotes: an unquoted semicolon in an
    // index would end the command, and the apostrophe in O'Neil needs double quotes around it.
    ASSERT_EQ(Run("create " + t +
                  " --field id:autoinc --field \"name:string:60:required:default=Ann O'Neil\""
                  " --field city:string:40:upper --field joined:date:default=CURRENT_DATE"
                  " --field price:bcd:2:min=0:max=99.5 --field n:largeint --field ok:boolean:default=TRUE"
                  " --field notes:memo --field raw:bytes:8 --index :id:p --index ByCity:city:i"
                  " --index 'ByNameCity:name;city:ud2' --text-index 'name;notes' --blob-block-size 128"
                  " --description 'Staff, all of them'")
                  .exitCode,
              0);
  }
};

TEST_F(DorvdbStructureTest, SchemaPrintsACreateCommandThatMakesTheSameStructure) {
  const std::string t = folder + "/People";
  CreatePeople(t);
  const TRunResult schema = Run("schema " + t + " " + folder + "/Copy");
  ASSERT_EQ(schema.exitCode, 0) << schema.err;
  // Searching backwards from position 0 can match only at the start, so this pins the first two
  // lines, with the backslashes that continue the command.
  EXPECT_EQ(schema.out.rfind("dorvdb create " + folder + "/Copy \\\n    --field id:autoinc \\\n", 0), 0u)
      << schema.out;
  // The printed command, run by a shell, recreates the table.
  WriteAll(folder + "/make.sh", schema.out);
  // The printed command calls plain dorvdb, so the tested binary's folder goes first in the search
  // path, for this one sh only.
  const std::string path = "PATH=" + std::string(DORV_BINARY_DIR) + ":$PATH ";
  ASSERT_EQ(std::system((path + "sh " + folder + "/make.sh >/dev/null").c_str()), 0) << schema.out;
  // The two outputs are compared whole, so the JSON must not carry anything that differs between
  // the tables, such as their paths.
  EXPECT_EQ(Run("info --json " + folder + "/Copy").out, Run("info --json " + t).out);
  // And its own schema is the same command.
  EXPECT_EQ(Run("schema " + folder + "/Copy").out, Run("schema " + t + " " + folder + "/Copy").out);
}

TEST_F(DorvdbStructureTest, InfoIsReadableByDefaultAndJsonOnRequest) {
  const std::string t = folder + "/People";
  CreatePeople(t);
  const TRunResult info = Run("info " + t);
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // Each piece is looked for on its own, so their order is not checked, but the blanks inside them
  // pin the indent and the column padding.
  for (const char* line : {"Table " /* path */, "0 records, 9 fields\n", "Description: Staff, all of them\n",
                           "  name    string:60:required:default=Ann O'Neil\n", "  price   bcd:2:min=0:max=99.5\n",
                           "  notes   memo\n", "  primary  :id:p\n", "  ByNameCity:name;city:ud2\n",
                           "Full-text fields: name, notes\n", "BLOB block size 128"})
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  EXPECT_EQ(info.out.find("subtype"), std::string::npos);
  const TRunResult json = Run("info --json " + t);
  EXPECT_EQ(json.out.rfind("{", 0), 0u);
  EXPECT_NE(json.out.find("\"subtype\": 29"), std::string::npos);
}

// The name column is as wide as its longest entry: People (6) puts three blanks after the heading
// "Table", while the empty folder leaves two. Sizes are not compared, only the counts before them.
TEST_F(DorvdbStructureTest, TablesListsRecordCountsAndNamesAMissingFolder) {
  CreateBooks(3);
  CreatePeople(folder + "/People");
  std::filesystem::create_directory(folder + "/empty");
  const TRunResult list = Run("tables " + folder);
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("Table   Records  Size\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Books         3  "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("People        0  "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\n2 tables\n"), std::string::npos) << list.out;
  EXPECT_LT(list.out.find("Books"), list.out.find("People"));
  EXPECT_EQ(Run("tables " + folder + "/empty").out, "Table  Records  Size\n0 tables\n");
  // A missing folder is an error with status 1, unlike an empty one, which lists 0 tables.
  const TRunResult missing = Run("tables " + folder + "/nothere");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "The folder '" + folder + "/nothere' does not exist\n");
}

}  // namespace
}  // namespace dorv::test
