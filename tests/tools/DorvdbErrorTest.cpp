/*
 * Runs the built dorvdb binary through a shell and compares its exit code and standard output with
 * fixed expectations. One test feeds the error command numbers and names and expects the finished
 * message, with a general text for a number it has no message for; the other expects exit code 2
 * for bad usage.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Result {
  int exitCode;
  std::string output;
};

// Runs dorvdb with the given arguments (already shell-quoted) and captures stdout.
Result RunDorvdb(const std::string& args) {
  // Standard error is thrown away, so the exact comparison sees standard output alone.
  const std::string command = std::string(DORV_BINARY_DIR) + "/dorvdb " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 512> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  int status = pclose(pipe);
  // WEXITSTATUS has a meaning just after a normal exit; -1 for the rest can't be mistaken for the
  // 0 or 2 the tests expect.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(DorvdbErrorTest, PrintsEngineMessages) {
  struct {
    const char* args;
    const char* expected;
  } cases[] = {
      {"error 9729 --table T --index ByName",
       "Dorv Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'T'\n"},
      {"error 11047 --os 1392 --table T",
       "Dorv Engine Error # 11047 An unknown operating system error 1392 occurred with the table "
       "'T'\n"},
      {"error 10051 --table T --message \"Missing double quote after 'abc' in filter expression\"",
       "Dorv Engine Error # 10051 Filter error for the table 'T' - Missing double quote after "
       "'abc' in filter expression\n"},
      {"error 11288 --user ann --database Sales --server db1",
       "Dorv Engine Error # 11288 The user 'ann' is not authorized to perform this operation with "
       "the database 'Sales' on the database server at 'db1'\n"},
      {"error 1234", "Dorv Engine Error # 1234 An unknown error occurred\n"},
  };
  for (auto& c : cases) {
    Result r = RunDorvdb(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args;
    EXPECT_EQ(r.output, c.expected) << c.args;
  }
}

TEST(DorvdbErrorTest, BadUsageExitsWithTwo) {
  EXPECT_EQ(RunDorvdb("error").exitCode, 2);
  EXPECT_EQ(RunDorvdb("error notanumber").exitCode, 2);
  // A number can be bad usage too: 70000 is refused, while 1234 is accepted and gets the general
  // text.
  EXPECT_EQ(RunDorvdb("error 70000").exitCode, 2);
  EXPECT_EQ(RunDorvdb("nosuchcommand").exitCode, 2);
}

}  // namespace
