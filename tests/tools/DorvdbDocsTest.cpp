// The shell's documentation keeps up with the shell: the reference names every command and
// option `dorvdb help` shows, the manual page made from it renders, bash completion offers the
// same commands and options, and the README says how to build the shell.

#include <regex>
#include <set>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string Dorvdb(const std::string& args) { return Shell(std::string(DORV_BINARY_DIR) + "/dorvdb " + args + " 2>&1"); }

std::vector<std::string> Commands() {
  const std::string help = Dorvdb("help");
  std::vector<std::string> commands;
  const std::regex line(R"(\n  ([a-z-]+) {2,})");
  const size_t from = help.find("Subcommands:");
  for (std::sregex_iterator it(help.begin() + std::ptrdiff_t(from), help.end(), line), end; it != end; ++it)
    commands.push_back((*it)[1]);
  return commands;
}

std::set<std::string> OptionsOf(const std::string& command) {
  const std::string help = Dorvdb("help " + command);
  std::set<std::string> options;
  const std::regex option(R"((--[a-z-]+))");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    if ((*it)[1] != "--help") options.insert((*it)[1]);
  return options;
}

// Completions bash offers for the words typed so far (the last one being completed).
std::string Complete(const std::string& words) {
  const std::string script = std::string(DORV_BINARY_DIR) + "/dorvdb.bash-completion";
  return Shell("bash -c 'source \"" + script + "\"; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
               "_dorvdb; echo ${COMPREPLY[@]}'");
}

TEST(DorvdbDocsTest, ReferenceAndCompletionCoverEveryCommandAndOption) {
  const std::string reference = ReadAll(std::string(DORV_SOURCE_DIR) + "/docs/dorvdb.md");
  const std::string completion = ReadAll(std::string(DORV_SOURCE_DIR) + "/tools/dorvdb/dorvdb.bash-completion");
  const std::vector<std::string> commands = Commands();
  ASSERT_GE(commands.size(), 18u);
  for (const std::string& command : commands) {
    EXPECT_TRUE(std::regex_search(reference, std::regex("\n### ([a-z-]+ [^\n]*, )?" + command + "[ \n,]")))
        << "docs/dorvdb.md has no section for " << command;
    EXPECT_NE(completion.find(" " + command), std::string::npos) << command;
    const std::string offered = Complete("dorvdb " + command + " --");
    for (const std::string& option : OptionsOf(command)) {
      EXPECT_NE(reference.find("`" + option), std::string::npos) << command << " " << option << " is not documented";
      EXPECT_NE((" " + offered + " ").find(" " + option + " "), std::string::npos)
          << command << " " << option << " is not completed: " << offered;
    }
  }
  EXPECT_EQ(Complete("dorvdb imp"), "import\n");
  EXPECT_EQ(Complete("dorvdb import T --tru"), "--truncate\n");
  EXPECT_EQ(Complete("dorvdb export T --format j"), "jsonl\n");
  EXPECT_EQ(Complete("dorvdb help dr"), "drop drop-index\n");
}

TEST(DorvdbDocsTest, ManualPageIsMadeFromTheReference) {
  const std::string page = ReadAll(std::string(DORV_BINARY_DIR) + "/dorvdb.1");
  EXPECT_EQ(page.rfind(".TH \"DORVDB\" \"1\"", 0), 0u) << page.substr(0, 80);
  for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH EXIT STATUS", ".SS import TABLE FILE"})
    EXPECT_NE(page.find(section), std::string::npos) << section;
  const std::string shown = Shell("MANWIDTH=100 man -l '" + std::string(DORV_BINARY_DIR) + "/dorvdb.1' 2>&1");
  EXPECT_NE(shown.find("dorvdb - the Dorv table engine's shell"), std::string::npos) << shown.substr(0, 300);
  EXPECT_NE(shown.find("dorvdb create data/Customers --field id:autoinc"), std::string::npos);
}

TEST(DorvdbDocsTest, ReadmeSaysHowToBuildTheShell) {
  const std::string readme = ReadAll(std::string(DORV_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("cmake --build build --target dorvdb"), std::string::npos);
  EXPECT_EQ(Dorvdb("--help").rfind("dorvdb: the Dorv table engine's shell.", 0), 0u);
}

}  // namespace
}  // namespace dorv::test
