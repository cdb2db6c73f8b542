// dorvdb shell: command lines read one after the other, from a pipe (the first failure ends the
// script with its status unless --keep-going) and on a pseudo-terminal (a prompt, and a failing
// command does not end the session); `dorvdb` alone on a terminal opens it.
#include <gtest/gtest.h>

#include "tests/tools/ToolTestSupport.h"
#include "tools/dorvdb/ShellCommand.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::test {
namespace {

class DorvdbShellTest : public BookFolderTest {
 protected:
  void SetUp() override {
    BookFolderTest::SetUp();
    ASSERT_EQ(RunDorvdb("create " + folder + "/P --field id:autoinc --field n:integer --index :id:p", folder).exitCode, 0);
    WriteAll(folder + "/p.csv", "n\n1\n5\n9\n");
    ASSERT_EQ(RunDorvdb("import " + folder + "/P " + folder + "/p.csv", folder).exitCode, 0);
  }
  // Feeds `script` to the shell through a pipe.
  TRunResult Piped(const std::string& script, const std::string& args = "") {
    WriteAll(folder + "/script.txt", script);
    return RunDorvdb("shell " + folder + " " + args + " <" + folder + "/script.txt", folder);
  }
  // Runs `command` on a pseudo-terminal that types `script`; the terminal's output.
  TRunResult OnTerminal(const std::string& command, const std::string& script) {
    WriteAll(folder + "/typed.txt", script);
    const std::string dorvdb = std::string(DORV_BINARY_DIR) + "/dorvdb";
    // The history file lands in the test's folder, not the user's.
    const std::string inner = "cd " + folder + " && HOME=" + folder + " " + dorvdb + " " + command;
    return RunDorvdb("--version >/dev/null; timeout 20 script -qec '" + inner + "' /dev/null <" + folder + "/typed.txt", folder,
                     "");
  }
};

TEST_F(DorvdbShellTest, PipedScriptsStopAtTheFirstFailureUnlessKeepGoing) {
  struct TCase {
    std::string script, args;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"count P\n# a comment\n\ncount P --filter 'n > 3'\n", "", 0, "3\n2\n", ""},
      {"count P\nbogus\ncount P\n", "", 2, "3\n", "dorvdb: 'bogus' is not a command"},
      {"count P\ncount Missing\ncount P\n", "", 1, "3\n", "Missing"},
      {"count P --filtr x\ncount P\n", "--keep-going", 2, "3\n", "did you mean '--filter'?"},
      {"count P\n.quit\ncount P\n", "", 0, "3\n", ""},
      {"count 'P\n", "", 2, "", "unclosed single quote"},
      {"insert P n=12\ncount P --filter \"n = 12\"\n", "", 0, "Inserted 1 record into P (record number 4)\n1\n", ""},
  };
  for (const TCase& c : cases) {
    const TRunResult r = Piped(c.script, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script << r.err;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.script << r.err;
  }
}

TEST_F(DorvdbShellTest, ATerminalGetsAPromptAndKeepsTheSessionAfterAFailure) {
  for (const char* command : {"shell", ""}) {
    const TRunResult r = OnTerminal(command, "count P\nbogus\ncount P --filter \"n > 3\"\n.quit\n");
    EXPECT_EQ(r.exitCode, 0) << command << r.out << r.err;
    // The line editor echoes each line after its prompt.
    EXPECT_NE(r.out.find("dorvdb> count P\r\n3\r\n"), std::string::npos) << command << r.out;
    EXPECT_NE(r.out.find("dorvdb> bogus\r\ndorvdb: 'bogus' is not a command"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\r\n2\r\n"), std::string::npos) << r.out;
  }
}

TEST_F(DorvdbShellTest, TheHistoryOutlivesTheSession) {
  OnTerminal("shell", "count P --filter \"n > 3\"\n.quit\n");
  // Ctrl-P (the previous line, whatever the terminal type), twice past ".quit", brings the last
  // session's command back.
  const TRunResult r = OnTerminal("shell", "\x10\x10\n.quit\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.find("\n2\r\n") != std::string::npos || r.out.find("\n2\n") != std::string::npos)
      << r.out;
}

TEST_F(DorvdbShellTest, TheTabKeyCompletesCommandsOptionsAndTables) {
  // "cou" completes to the command, "--fil" to its option, "P" stands for the folder's table.
  const TRunResult r = OnTerminal("shell", "cou\tP --fil\t\"n > 3\"\n.quit\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The editor redraws the completed words; what ran shows in the answer: the count of the
  // filter, and no complaint about the command or the option.
  const size_t typed = r.out.find("ter");
  ASSERT_NE(typed, std::string::npos) << r.out;
  const std::string after = r.out.substr(typed);
  EXPECT_TRUE(after.find("\n2\r\n") != std::string::npos || after.find("\n2\n") != std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("is not a command"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unknown option"), std::string::npos) << r.out;
}

TEST(DorvdbShellWordsTest, LinesSplitAsAShellSplitsThem) {
  using tools::SplitCommandWords;
  EXPECT_EQ(SplitCommandWords("count  T --filter \"name = 'A b'\""),
            (std::vector<std::string>{"count", "T", "--filter", "name = 'A b'"}));
  EXPECT_EQ(SplitCommandWords("a\\ b 'c\"d' \"e\\\"f\" ''"), (std::vector<std::string>{"a b", "c\"d", "e\"f", ""}));
  EXPECT_THROW(SplitCommandWords("count \"T"), tools::EUsageError);
}

}  // namespace
}  // namespace dorv::test
