// dorvdb export --filter, count and explain: the records a filter passes in index order, their
// number, the prepared tree with levels, estimates and indexes, and filter errors.

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

// The tests share five records whose ids 1 to 5 follow the file order. Jones has no note and Abel
// no n, so each NULL case has one known record, and the names Smith and SMITH differ in case
// alone.
class DorvdbFilterTest : public BookFolderTest {
 protected:
  // Overriding replaces the base fixture's SetUp, so it has to be called here. A failed ASSERT in
  // SetUp keeps the test body from running on a half-built table.
  void SetUp() override {
    BookFolderTest::SetUp();
    ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field name:string:20 --field n:integer --field note:memo"
                  " --index :id:p --index ByName:name --index ByNameCI:name:i --text-index note")
                  .exitCode,
              0);
    WriteAll(File("in.csv"),
             "name,n,note\nSmith,1,red car\nSMITH,2,blue car\nSmiley,3,red house\nJones,4,\nAbel,,green car\n");
    ASSERT_EQ(Run("import " + T() + " " + File("in.csv")).exitCode, 0);
  }
  std::string T() const { return folder + "/T"; }
  TRunResult Run(const std::string& args) { return RunDorvdb(args, folder); }
};

TEST_F(DorvdbFilterTest, CountFollowsTheFilterOptions) {
  // 'Smi*' finds Smith and Smiley but not SMITH; with --no-partial the star is an ordinary
  // character and nothing matches. The search for car = FALSE counts Smiley and also Jones, who
  // has no note at all. With ids from 1 to 5 the smallest sum is 2147483648, one past the 32-bit
  // limit.
  struct Case {
    std::string args;
    std::string out;
  } cases[] = {
      {"", "5\n"},
      {"--filter \"name = 'Smi*'\"", "2\n"},
      {"--filter \"name = 'Smi*'\" --no-partial", "0\n"},
      {"--filter \"name = 'smith'\" --case-insensitive", "2\n"},
      {"--filter \"TEXTSEARCH('red' IN note)\"", "2\n"},
      {"--filter \"TEXTSEARCH('car' IN note) = FALSE\"", "2\n"},
      {"--filter \"n <> 1\"", "4\n"},  // NULL included
      {"--filter \"name LIKE 'S_i%'\"", "2\n"},
      {"--filter \"2147483647 + id < 0\"", "0\n"},  // integer sums widen instead of wrapping
      {"--filter \"2147483647 + id > 2147483647\"", "5\n"},
  };
  for (const Case& c : cases) {
    const TRunResult r = Run("count " + T() + " " + c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

TEST_F(DorvdbFilterTest, ExportShowsPassingRecordsInTheActiveIndexOrder) {
  // ByName heeds case, so SMITH comes before Smith although both belong to the same name; Smiley
  // has no car and drops out.
  EXPECT_EQ(Run("export " + T() + " --index ByName --filter \"TEXTSEARCH('car' IN note)\"").out,
            "id,name,n,note\n5,Abel,,green car\n2,SMITH,2,blue car\n1,Smith,1,red car\n");
  // Abel's NULL n doesn't pass n >= 3, and the empty note of Jones is written as null, not as an
  // empty string.
  EXPECT_EQ(Run("export " + T() + " --format jsonl --filter \"n >= 3 and n < 10\"").out,
            "{\"id\":3,\"name\":\"Smiley\",\"n\":3,\"note\":\"red house\"}\n"
            "{\"id\":4,\"name\":\"Jones\",\"n\":4,\"note\":null}\n");
  // The range on the primary index leaves ids 2 to 4, and the filter then takes out 3.
  EXPECT_EQ(Run("export " + T() + " --range 2,4 --filter \"n <> 3\"").out,
            "id,name,n,note\n2,SMITH,2,blue car\n4,Jones,4,\n");
}

TEST_F(DorvdbFilterTest, ExplainPrintsThePreparedTree) {
  TRunResult r = Run("explain " + T() + " \"n > 1 and name = 'Smi*'\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The index-served comparison moves to the left of the AND.
  EXPECT_EQ(r.out,
            "binary 'and' level 1 keys - cost -\n"
            "  string-compare '=' level 2 keys 2 cost 52 index ByName\n"
            "    column 'name' level 0 keys - cost -\n"
            "    constant 'Smi*' level 0 keys - cost -\n"
            "  binary '>' level 0 keys - cost -\n"
            "    column 'n' level 0 keys - cost -\n"
            "    constant '1' level 0 keys - cost -\n");
  r = Run("explain " + T() + " \"name = 'smith'\" --case-insensitive");
  // Cutting at the first line feed keeps the root node alone. The two keys are Smith and SMITH,
  // and the option switches the choice from ByName to ByNameCI.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "string-compare '=' level 2 keys 2 cost 52 index ByNameCI");
  r = Run("explain " + T() + " \"TEXTSEARCH('red car' IN note)\"");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "binary '=' level 2 keys - cost - index Sys Text");
  r = Run("explain " + T() + " \"id > 3\"");
  // Ids 4 and 5 are the two keys.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "binary '>' level 2 keys 2 cost 10 index primary");
}

TEST_F(DorvdbFilterTest, LongChainsCountOnASmallStack) {
  // 30,000 terms once overflowed the stack while the filter was type checked; a 1 MB stack shows
  // any walk that recurses once per term, in every build.
  std::string sum = "id";
  // Every id plus 30,000 is above zero, so all five records count.
  for (int i = 0; i < 30000; ++i) sum += "+1";
  std::string any = "n=9";
  // The added terms run through 5 to 13 and no record has an n above 4, so the whole chain is
  // false and the last term alone decides. Both last terms, n=4 and note=NULL, pick Jones, which
  // shows that the end of the chain is evaluated.
  for (int i = 0; i < 12000; ++i) any += " OR n=" + std::to_string(i % 9 + 5);
  const struct {
    std::string filter;
    std::string count;
  } cases[] = {{sum + " > 0", "5\n"}, {any + " OR n=4", "1\n"}, {any + " OR note=NULL", "1\n"}};
  for (const auto& c : cases) {
    const std::string args = "count " + T() + " --filter \"" + c.filter + "\"";
    // ulimit -s counts in KiB, so 1024 is the 1 MB stack.
    const TRunResult r = RunDorvdb(args, folder, "ulimit -s 1024; ");
    EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.out, c.count);
  }
}

TEST_F(DorvdbFilterTest, FilterErrorsPrintTheEngineMessage) {
  const std::string prefix = "Dorv Engine Error # 10051 Filter error for the table 'T' - ";
  // Columns count from 1 within the filter text: "n > 2 " and "n = 1 " are six characters long, so
  // the stray word stands at column 7.
  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      {"count " + T() + " --filter \"nosuch = 1\"",
       "Invalid column name 'nosuch' or table correlation name '' specified in filter expression"},
      {"export " + T() + " --filter \"n + 1\"", "filter expression must be a boolean expression"},
      {"explain " + T() + " \"name = 1\"", "Type mismatch between column 'name' and constant '1' in filter expression"},
      // Text after a complete expression is an error, not silently left out.
      {"count " + T() + " --filter \"n > 2 AMD name = 'Jones'\"",
       "End of expression expected, instead found 'AMD' at line 1, column 7 in filter expression"},
      {"export " + T() + " --filter \"n = 1 n = 2\"",
       "End of expression expected, instead found 'n' at line 1, column 7 in filter expression"},
  };
  for (const Case& c : cases) {
    const TRunResult r = Run(c.command);
    EXPECT_EQ(r.exitCode, 1) << c.command;
    // "id," would be the start of the export header: a bad filter has to be refused before any
    // output is written.
    EXPECT_EQ(r.out.find("id,"), std::string::npos);
    EXPECT_EQ(r.err, prefix + c.message + "\n") << c.command;
  }
}

}  // namespace
}  // namespace dorv::test
