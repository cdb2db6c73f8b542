// What the shell says when a command line or a value is wrong: the command named in every usage
// error, the nearest option for a typo, index specs that say how to write what was meant, a
// missing folder named as a folder, range and plural wording, and UTF-8 for table text.
#include <gtest/gtest.h>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

class DorvdbMessagesTest : public BookFolderTest {};

TEST_F(DorvdbMessagesTest, UsageAndValueErrorsSayWhatIsWrongAndWhere) {
  const std::string f = folder;
  ASSERT_EQ(RunDorvdb("create " + f + "/N --field id:autoinc --field n:integer --field label:string:9"
                      " --index :id:p", f).exitCode, 0);
  WriteAll(f + "/big.csv", "n,label\n99999999999,x\n");
  WriteAll(f + "/bad.csv", "n,label\n12x,x\n");
  struct TCase {
    std::string args;
    int exitCode;
    std::string err;  // a part of standard error
  } cases[] = {
      {"count " + f + "/N --filtr x", 2,
       "dorvdb count: unknown option '--filtr'; did you mean '--filter'?\nRun 'dorvdb help count' for more information.\n"},
      {"export " + f + "/N --formt csv", 2, "unknown option '--formt'; did you mean '--format'?"},
      {"count", 2, "dorvdb count: TABLE is required\nRun 'dorvdb help count' for more information.\n"},
      {"create " + f + "/X --field id:autoinc --index id:p", 2,
       "'p' is not an index field; use :id:p for a primary index on id\n"},
      {"create " + f + "/X --field id:autoinc --field n:integer --index n:u", 2,
       "'u' is not an index field; use NAME:n:u for an index on n\n"},
      {"create " + f + "/X --field id:autoinc --index ByNothing:nothing", 2, "There is no field named 'nothing'"},
      {"", 2, "Usage: dorvdb [OPTIONS] SUBCOMMAND"},
      {"create " + f + "/nodir/People --field id:autoinc", 1, "The folder '" + f + "/nodir' does not exist\n"},
      {"info " + f + "/nodir/People", 1, "The folder '" + f + "/nodir' does not exist\n"},
      {"restore " + f + "/none.dab " + f + "/nodir/People", 1, "The folder '" + f + "/nodir' does not exist\n"},
      {"import " + f + "/N " + f + "/big.csv", 1,
       "line 2, field 'n': '99999999999' is out of range: the field holds -2147483648 to 2147483647\n"},
      {"import " + f + "/N " + f + "/bad.csv", 1, "line 2, field 'n': '12x' is not a valid integer\n"},
      {"count " + f + "/N --filter 'NOPE\xC3\x89 = 1'", 1, "Invalid column name 'NOPE\xC3\x89'"},
  };
  for (const TCase& c : cases) {
    const TRunResult r = RunDorvdb(c.args, f);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ":\n" << r.err;
    EXPECT_EQ(r.err.find(".rst"), std::string::npos) << c.args << ":\n" << r.err;
  }
}

}  // namespace
}  // namespace dorv::test
