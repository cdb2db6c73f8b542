// dorvdb alter: the new structure from the command line, renames, kept settings, the level it
// reports, backups, and the data-loss answers with and without a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/base/ByteOrder.h"
#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/dorvdb/AlterCommand.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv {
namespace {

using test::RunDorvdb;

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The prompts searched here do not overlap, so the number equals how often a prompt was
// printed.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives the field positions the helpers use: id is 1, name 2, age 3. Age starts as a string, so
// tests can store "forty" or "12.5" and then ask for a conversion to integer or float.
const char* kFields = "--field id:autoinc --field name:string:20 --field age:string:10";

// Gives each test its own folder with an empty table People, a primary index on id and a secondary
// index ByName. Tests change the table through the command and then look at it through the engine
// in this process, so each side must let go of the table before the other one opens it.
class DorvdbAlterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    // mkdtemp writes the generated name over the X's, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/dorvdb-alter-XXXXXX";
    folder_ = mkdtemp(pattern);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a table that
    // was not created.
    ASSERT_EQ(Run("create", std::string(kFields) + " --index :id:p --index ByName:name").exitCode, 0);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs `dorvdb COMMAND FOLDER/People ARGS`.
  test::TRunResult Run(const std::string& command, const std::string& args) {
    // The path is quoted here, but args goes in as written. A caller quotes what needs it, as the
    // --space-chars case in UsageErrors does.
    return RunDorvdb(command + " '" + folder_ + "/People' " + args, folder_);
  }
  test::TRunResult Alter(const std::string& args) { return Run("alter", args); }

  // Runs the command in this process with a terminal that answers `answers`.
  int AlterOnTerminal(const std::vector<std::string>& fields, const std::string& answers, std::string& prompts,
                      std::string& output) {
    // Fills the options directly, so the command line parser plays no part. Fields and indexes
    // form a whole structure: a field that the caller leaves out is dropped, while both indexes
    // are always repeated. The data-loss setting keeps its default, which leads to the questions.
    tools::AlterCommandOptions o;
    o.Table = folder_ + "/People";
    o.Fields = fields;
    o.Indexes = {":id:p", "ByName:name"};
    std::istringstream in(answers);
    std::ostringstream err, out;
    const int rc = tools::RunAlterCommand(o, out, {in, err, true});
    // Both strings are replaced, not appended to, so a test can pass the same two variables to a
    // second call and count prompts from zero.
    prompts = err.str();
    output = out.str();
    return rc;
  }

  // Opens People exclusively, hands the open cursor to use, and closes everything before
  // returning, so nothing here still holds the table when the next command runs. The inner block
  // matters: the cursor was made from the directory and must be destroyed before CloseDirectory
  // gets that directory.
  template <typename Use>
  void WithCursor(Use&& use) {
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("People", folder_);
    {
      TDataCursor cursor(dir);
      cursor.SetTableName("People");
      cursor.SetExclusive(true);
      cursor.Open();
      use(cursor);
      cursor.Close();
    }
    session.CloseDirectory(dir);
  }

  // Works only while fields 2 and 3 are strings, because SetField is given a pointer to the text
  // itself. So tests insert before they alter age. The id is not set; the engine numbers the
  // records 1, 2, 3.
  void Insert(const std::vector<std::pair<std::string, std::string>>& people) {
    WithCursor([&](TDataCursor& c) {
      std::vector<uint8_t> image(size_t(c.RecordSize()));
      for (const auto& [name, age] : people) {
        // One buffer serves all the records, so it is reset here before the next person's values
        // go in.
        c.InitRecord(image.data());
        c.SetField(2, image.data(), name.c_str());
        c.SetField(3, image.data(), age.c_str());
        c.InsertRecord(image.data(), false);
      }
    });
  }

  // Field 3 of every record in slot order, as text ("NULL" for NULL).
  std::vector<std::string> Column(int position) {
    std::vector<std::string> values;
    WithCursor([&](TDataCursor& c) {
      // Slot order makes the expected lists follow the order of insertion: Bartholomew, Al,
      // Christopher, and not the order of ByName.
      c.SelectIndexByNumber(255);
      c.First();
      std::vector<uint8_t> image(size_t(c.RecordSize()));
      while (c.Next(image.data()) == 0) {
        bool isNull = false;
        // Starts out zeroed for each record, so a string shorter than the buffer ends in a zero
        // byte. Its 64 bytes cover the widest field read in these tests, a string of 30; a wider
        // field needs a larger buffer.
        std::vector<uint8_t> value(64, 0);
        c.GetField(position, image.data(), isNull, value.data());
        // Positions count from 1 and the descriptor list from 0, hence the minus one.
        const TFieldDesc& f = c.FieldDescs()[size_t(position - 1)];
        // NULL is tested first because the buffer then holds no value to show. What is neither
        // NULL nor a string is read as a 32-bit little-endian integer, so do not use this on a
        // float column.
        if (isNull) values.push_back("NULL");
        else if (f.Type() == field_type::kString) values.emplace_back(reinterpret_cast<const char*>(value.data()));
        else values.push_back(std::to_string(le::I32(value.data())));
      }
    });
    return values;
  }

  bool Exists(const std::string& file) { return std::filesystem::exists(folder_ + "/" + file); }

  std::string folder_;
};

// Climbs through the three levels on one table. Settings given in an early step are left out of
// the later ones, and the last block checks that they survived even the full restructure.
TEST_F(DorvdbAlterTest, ReportsTheLevelAndKeepsWhatIsNotGiven) {
  Insert({{"Ann", "30"}, {"Bob", "41"}});
  // Fields and indexes are repeated unchanged, so the description, the version and the counter are
  // all that differs, and these live in the header.
  test::TRunResult r = Alter(std::string(kFields) + " --index :id:p --index ByName:name --description Staff "
                             "--user-version 2.5 --last-autoinc 10");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Altered table People: header-only update\n");

  // The fields stay the same, but ByName becomes unique and stop words are added, which needs new
  // index contents and no new records.
  r = Alter(std::string(kFields) + " --index :id:p --index ByName:name:u --stop-words the,a");
  EXPECT_EQ(r.out, "Altered table People: index rebuild\n") << r.err;
  EXPECT_TRUE(Exists("People.IBK"));

  // FullName=name takes the data of the old field name, and the index must already refer to the
  // field as FullName. City has no source, so it is NULL in both records.
  r = Alter("--field id:autoinc --field FullName=name:string:30 --field age:integer --field city:string:12 "
            "--index :id:p --index ByName:FullName:u --no-backup");
  EXPECT_EQ(r.out, "Altered table People: full restructure\n") << r.err;
  // Covers the two earlier steps as well: a People.DBK left behind by either of them would fail
  // here.
  EXPECT_FALSE(Exists("People.DBK"));
  EXPECT_EQ(Column(2), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(Column(3), (std::vector<std::string>{"30", "41"}));
  EXPECT_EQ(Column(4), (std::vector<std::string>{"NULL", "NULL"}));
  WithCursor([](TDataCursor& c) {
    TDataTable& t = *c.Table();
    EXPECT_EQ(t.GetDescription(), "Staff");
    EXPECT_EQ(t.UserMajorVersion(), 2);
    EXPECT_EQ(t.UserMinorVersion(), 5);
    // 10 was given in the first step while the highest id was 2, so the counter is kept and not
    // worked out again from the records.
    EXPECT_EQ(t.LastAutoIncValue(), 10);
    EXPECT_EQ(t.GetFieldDesc(2).Name(), "FullName");
    EXPECT_TRUE(t.GetIndexDesc(1).Unique());
    EXPECT_EQ(c.GetStopWords().Count(), 2);
  });
}

TEST_F(DorvdbAlterTest, DataLossAnswersFromTheCommandLine) {
  // "30" converts to an integer and "forty" does not, so exactly one record causes a loss.
  Insert({{"Ann", "30"}, {"Bob", "forty"}});
  const std::string toInteger = "--field id:autoinc --field name:string:20 --field age:integer --index :id:p "
                                "--index ByName:name";
  // Without a terminal, ask stops.
  test::TRunResult r = Alter(toInteger);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "Alteration of People stopped (full restructure); the table is unchanged\n"
            "Stopped at: Data loss: field conversion in the field 'age'; --on-data-loss continue accepts such losses\n");
  // Column would print numbers if the type had changed; getting "forty" back shows that neither
  // the structure nor the values were touched.
  EXPECT_EQ(Column(3), (std::vector<std::string>{"30", "forty"}));
  EXPECT_EQ(Alter(toInteger + " --on-data-loss stop").exitCode, 1);

  r = Alter(toInteger + " --on-data-loss continue");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The record with the failed value stays; just its age becomes NULL.
  EXPECT_EQ(Column(3), (std::vector<std::string>{"30", "NULL"}));
}

// Cutting strings and dropping fractions are losses too: stop leaves the table, continue stores
// the converted values and says how many records lost what.
TEST_F(DorvdbAlterTest, LossyConversionsAreReportedNotSilent) {
  // Two names are longer than 5 characters and two ages have a fraction, while Al with 30 loses
  // nothing in either step. That is why both steps report 2 records and not 3.
  Insert({{"Bartholomew", "12.5"}, {"Al", "30"}, {"Christopher", "7.25"}});
  const std::string shorter = "--field id:autoinc --field name:string:5 --field age:float --index :id:p --index ByName:name";
  test::TRunResult r = Alter(shorter + " --on-data-loss stop");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "Alteration of People stopped (full restructure); the table is unchanged\n"
            "Stopped at: Data loss: field conversion in the field 'name'; --on-data-loss continue accepts such losses\n");
  EXPECT_EQ(Column(2), (std::vector<std::string>{"Bartholomew", "Al", "Christopher"}));
  r = Alter(shorter + " --on-data-loss continue");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Age is not listed, since 12.5, 30 and 7.25 all fit a float.
  EXPECT_EQ(r.out, "Altered table People: full restructure\nData loss: field conversion in the field 'name': 2 records\n");
  EXPECT_EQ(Column(2), (std::vector<std::string>{"Barth", "Al", "Chris"}));

  // Starts from the float column made above. Name keeps its size of 5, so the cuts already made
  // are not counted again; 12.5 and 7.25 lose their fractions.
  const std::string whole = "--field id:autoinc --field name:string:5 --field age:integer --index :id:p --index ByName:name";
  EXPECT_EQ(Alter(whole + " --on-data-loss stop").exitCode, 1);
  r = Alter(whole + " --on-data-loss continue");
  EXPECT_EQ(r.out, "Altered table People: full restructure\nData loss: field conversion in the field 'age': 2 records\n");
}

// Dropping a field loses only the values it holds: empty ones are not counted, and a field that
// is empty in every record drops without a question.
TEST_F(DorvdbAlterTest, DroppingCountsOnlyTheValuesLost) {
  Insert({{"Ann", ""}, {"Bob", "41"}, {"Cid", ""}, {"Dee", "52"}});
  test::TRunResult r = Alter("--drop-field age --on-data-loss continue");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Altered table People: full restructure\nData loss: field deletion in the field 'age': 2 records\n");
  // The new field is empty in all four records. Dropping it next under stop must succeed, because
  // a single loss would end that run with exit code 1.
  ASSERT_EQ(Alter("--add-field note:string:5").exitCode, 0);
  r = Alter("--drop-field note --on-data-loss stop");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Altered table People: full restructure\n");
}

TEST_F(DorvdbAlterTest, AskShowsCauseAndContextOnATerminal) {
  Insert({{"Ann", "30"}, {"Bob", "41"}, {"Cid", "52"}});
  // Age is missing from the whole structure, which on a terminal leads to a question for the
  // record about to lose its value.
  const std::vector<std::string> dropAge = {"id:autoinc", "name:string:20"};
  std::string prompts, output;
  // Unknown answers ask again; the end of input stops.
  EXPECT_EQ(AlterOnTerminal(dropAge, "maybe\nc\n", prompts, output), 1);
  const std::string question = "Data loss: field deletion in the field 'age'. [c]ontinue, [s]top, continue and stop [a]sking? ";
  // Finding the doubled text at position 0 also proves that nothing is printed before the first
  // question or between the two.
  EXPECT_EQ(prompts.find(question + question), 0u) << prompts;  // asked again after "maybe"
  // "maybe" gets the question repeated, "c" accepts the loss for Ann, and the third question, for
  // Bob, meets the end of input: 1 + 1 + 1 = 3.
  EXPECT_EQ(Count(prompts, question), 3u) << prompts;          // the next record, then end of input
  EXPECT_EQ(Column(3).size(), 3u);

  // Continue-and-stop-asking answers once for every record; the progress bar ends at 100%.
  EXPECT_EQ(AlterOnTerminal(dropAge, "a\n", prompts, output), 0);
  // One answer was typed, yet the summary counts all three records that lost an age.
  EXPECT_EQ(output, "Altered table People: full restructure\nData loss: field deletion in the field 'age': 3 records\n");
  EXPECT_EQ(Count(prompts, "Data loss"), 1u);
  EXPECT_NE(prompts.find("] 100%\n"), std::string::npos) << prompts;
  WithCursor([](TDataCursor& c) { EXPECT_EQ(c.FieldCount(), 2); });
}

// A counter below an id in use would hand the id out again (a duplicate key on the next insert).
TEST_F(DorvdbAlterTest, LastAutoIncBelowTheHighestIdIsRefused) {
  Insert({{"Ann", "30"}, {"Bob", "41"}, {"Cy", "52"}});
  // Comparing the whole data file byte for byte shows that the refusal comes before anything is
  // written, the header included.
  const std::string before = test::ReadAll(folder_ + "/People.DAT");
  test::TRunResult r = Alter(std::string(kFields) + " --index :id:p --index ByName:name --last-autoinc 2");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--last-autoinc 2 is below the highest id in use, 3"), std::string::npos) << r.err;
  EXPECT_EQ(test::ReadAll(folder_ + "/People.DAT"), before);
  // A counter equal to the highest id is the lowest value accepted, since 3 is then the last id
  // handed out.
  r = Alter(std::string(kFields) + " --index :id:p --index ByName:name --last-autoinc 3");
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Exit code 2 with the message on standard error marks a command that was given wrongly. A stop
// because of data loss differs: it returns 1 and reports on standard output.
TEST_F(DorvdbAlterTest, UsageErrors) {
  struct TCase {
    std::string args;
    std::string message;
  } cases[] = {
      {"--field id:autoinc --field x=nosuch:string:5", "There is no field named 'nosuch' to rename"},
      {std::string(kFields) + " --on-data-loss maybe", "--on-data-loss takes ask, continue or stop"},
      {std::string(kFields) + " --user-version 2", "The user version '2' must be MAJOR.MINOR"},
      {std::string(kFields) + " --space-chars '\\q'", "Unknown escape \\q"},
  };
  for (const TCase& c : cases) {
    const test::TRunResult r = Alter(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace dorv
