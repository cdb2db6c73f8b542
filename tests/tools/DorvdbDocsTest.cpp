// The shell's documentation keeps up with the shell: the reference names every command and
// option `dorvdb help` shows, the manual page made from it renders, bash completion offers the
// same commands and options, and the README says how to build the shell.

#include <regex>
#include <set>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

// The exit status is dropped and a pipe that can't be opened gives an empty string, so a failing
// command shows up in the tests as text that isn't found.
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

// Standard error is merged in, so the help text is found whichever stream it comes on.
std::string Dorvdb(const std::string& args) { return Shell(std::string(DORV_BINARY_DIR) + "/dorvdb " + args + " 2>&1"); }

std::vector<std::string> Commands() {
  const std::string help = Dorvdb("help");
  std::vector<std::string> commands;
  // Exactly two spaces of indent, a lower-case name and at least two more spaces mark a command.
  // Lines indented deeper don't match, because their third character is a space.
  const std::regex line(R"(\n  ([a-z-]+) {2,})");
  const size_t from = help.find("Subcommands:");
  for (std::sregex_iterator it(help.begin() + std::ptrdiff_t(from), help.end(), line), end; it != end; ++it)
    commands.push_back((*it)[1]);
  return commands;
}

// The set folds an option that the help text mentions several times into one. --help is left out,
// so neither the reference nor the completion has to list it for each command.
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
  // COMP_CWORD is the index of the last word: "dorvdb imp" makes two words, so it is 1. The
  // unquoted echo puts one space between the candidates and a line feed after the last, which is
  // why the expected strings end in one.
  return Shell("bash -c 'source \"" + script + "\"; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
               "_dorvdb; echo ${COMPREPLY[@]}'");
}

TEST(DorvdbDocsTest, ReferenceAndCompletionCoverEveryCommandAndOption) {
  const std::string reference = ReadAll(std::string(DORV_SOURCE_DIR) + "/docs/dorvdb.md");
  const std::string completion = ReadAll(std::string(DORV_SOURCE_DIR) + "/tools/dorvdb/dorvdb.bash-completion");
  const std::vector<std::string> commands = Commands();
  // Without a lower bound, a change in the help layout that left the list empty would let the loop
  // below pass without checking a thing.
  ASSERT_GE(commands.size(), 18u);
  for (const std::string& command : commands) {
    // A command may share its heading with others, as import does in "### export TABLE, import
    // TABLE". The character required after the name keeps a heading for drop-index from counting
    // as one for drop.
    EXPECT_TRUE(std::regex_search(reference, std::regex("\n### ([a-z-]+ [^\n]*, )?" + command + "[ \n,]")))
        << "docs/dorvdb.md has no section for " << command;
    EXPECT_NE(completion.find(" " + command), std::string::npos) << command;
    // A bare "--" as the word being completed asks for the command's options.
    const std::string offered = Complete("dorvdb " + command + " --");
    for (const std::string& option : OptionsOf(command)) {
      // Just the opening backquote is matched, so the option may be followed by its argument
      // inside the same code span.
      EXPECT_NE(reference.find("`" + option), std::string::npos) << command << " " << option << " is not documented";
      // The spaces on both sides demand a whole word, so a longer option with the same beginning
      // doesn't count.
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
  // rfind with position 0 can match at the very start alone, which makes this a prefix test.
  EXPECT_EQ(page.rfind(".TH \"DORVDB\" \"1\"", 0), 0u) << page.substr(0, 80);
  for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH EXIT STATUS", ".SS import TABLE FILE"})
    EXPECT_NE(page.find(section), std::string::npos) << section;
  // The fixed width keeps the phrases searched for below from depending on the width of the
  // terminal; -l makes man format the given file instead of looking up an installed page.
  const std::string shown = Shell("MANWIDTH=100 man -l '" + std::string(DORV_BINARY_DIR) + "/dorvdb.1' 2>&1");
  EXPECT_NE(shown.find("dorvdb - the Dorv table engine's shell"), std::string::npos) << shown.substr(0, 300);
  EXPECT_NE(shown.find("dorvdb create data/Customers --field id:autoinc"), std::string::npos);
}

// The worked examples of the filter language page are what the shell prints.
class FilterLanguageDocTest : public BookFolderTest {};

TEST_F(FilterLanguageDocTest, ExamplesHold) {
  const auto run = [&](const std::string& args) { return RunDorvdb(args, folder); };
  const std::string t = folder + "/T";
  ASSERT_EQ(run("create " + t + " --field id:autoinc --field name:string:20 --field note:memo --index :id:p"
                " --index ByName:name --text-index note").exitCode, 0);
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "e" is one.
  WriteAll(File("in.csv"), "name,note\nSmith,a red car\nsmithers,blue car and red house\nStra\xC3\x9F" "e,houses\n");
  ASSERT_EQ(run("import " + t + " " + File("in.csv")).exitCode, 0);

  const std::string page = ReadAll(std::string(DORV_SOURCE_DIR) + "/docs/filter-language.md");
  const std::string start = "    $ dorvdb explain data/T \"name = 'Smi*' AND TEXTSEARCH('red' IN note)\"\n";
  const size_t at = page.find(start);
  ASSERT_NE(at, std::string::npos);
  std::string expected;
  // Collects the indented lines after the command with their four spaces cut off. The first line
  // without that indent, a blank one included, ends the example.
  for (size_t p = at + start.size(); p < page.size() && page.compare(p, 4, "    ") == 0;) {
    const size_t end = page.find('\n', p);
    expected += page.substr(p + 4, end - p - 4) + "\n";
    p = end + 1;
  }
  // The page writes data/T and the test uses a table in its own folder, so the command line
  // differs and the output alone is compared.
  EXPECT_EQ(run("explain " + t + " \"name = 'Smi*' AND TEXTSEARCH('red' IN note)\"").out, expected);

  // Plain comparison heeds case, so 'Smi*' finds Smith but not smithers until UPPER is put on both
  // sides. UPPER doesn't turn the sharp s into SS, hence 0 for STRASSE. 'red car' needs both words
  // in any order, as the first two rows have them.
  const struct {
    std::string filter;
    std::string out;
  } counts[] = {
      {"name = 'Smi*'", "1\n"},
      {"UPPER(name) = UPPER('smi*')", "2\n"},
      {"UPPER(name) = 'STRASSE'", "0\n"},
      {"UPPER(name) = 'STRA\xC3\x9F" "E'", "1\n"},
      {"TEXTSEARCH('red car' IN note)", "2\n"},
      {"TEXTSEARCH('hous*' IN note)", "2\n"},
      {"TEXTOCCURS('car' IN note) >= 2", "0\n"},
      {"name LIKE 'S%'", "2\n"},
  };
  for (const auto& c : counts) EXPECT_EQ(run("count " + t + " --filter \"" + c.filter + "\"").out, c.out) << c.filter;
  // The page's example uses other column names, so its text and the shell's message are checked
  // apart. "id > 5 " is seven characters long, which puts AMD at column 8.
  const TRunResult amd = run("count " + t + " --filter \"id > 5 AMD name = 'Paris'\"");
  EXPECT_NE(page.find("`amount > 5 AMD city = 'Paris'` gives \"End of\nexpression expected"), std::string::npos);
  EXPECT_NE(amd.err.find("End of expression expected, instead found 'AMD' at line 1, column 8"), std::string::npos)
      << amd.err;
}

TEST(DorvdbDocsTest, ReadmeSaysHowToBuildTheShell) {
  const std::string readme = ReadAll(std::string(DORV_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("cmake --build build --target dorvdb"), std::string::npos);
  EXPECT_EQ(Dorvdb("--help").rfind("dorvdb: the Dorv table engine's shell.", 0), 0u);
}

}  // namespace
}  // namespace dorv::test
