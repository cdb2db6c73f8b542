// dorvdb as a new user meets it: version and help, suggestions for mistyped commands and
// columns, help texts that list what create and alter accept, incremental alteration, messages
// that name paths as written and give the system's reason, restore --force.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

// Adds a way to run dorvdb as from a shell prompt, and a small table to work on. Output is
// captured in files inside the test folder, which the base class provides.
class DorvdbConventionsTest : public BookFolderTest {
 protected:
  // Runs dorvdb inside the test folder, so that relative paths are the user's.
  TRunResult Run(const std::string& args) const {
    const std::string out = folder + "/stdout.txt";
    const std::string err = folder + "/stderr.txt";
    // The redirections use full paths because the shell has changed folder by then. The arguments
    // are not quoted, so the shell splits them and a test puts its own quotes around a filter.
    const std::string command =
        "cd '" + folder + "' && " + std::string(DORV_BINARY_DIR) + "/dorvdb " + args + " >" + out + " 2>" + err;
    const int status = std::system(command.c_str());
    // A run that did not exit normally gives -1, which no test expects, so it cannot pass for an
    // ordinary error code. Both files are read before they are removed.
    TRunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
  }

  // Needs a folder without the table: a test that calls this twice removes data first. The CSV has
  // no id column, so the ids are assigned on import, Ann 1 and Bob 2, and later --recno and export
  // lines count on that.
  void MakePeople() {
    std::filesystem::create_directory(folder + "/data");
    ASSERT_EQ(Run("create data/P --field id:autoinc --field name:string:20 --field age:integer --field fax:string:20"
                  " --index :id:p --index ByName:name").exitCode, 0);
    WriteAll(File("p.csv"), "name,age,fax\nAnn,30,1\nBob,41,2\n");
    ASSERT_EQ(Run("import data/P p.csv").exitCode, 0);
  }
};

// Exit status, and a piece that standard output (or, when marked, standard error) holds.
struct TShellRun {
  std::string args;
  int exitCode;
  std::string out;  // expected at the start of stdout; empty: not checked
  std::string err;  // expected somewhere in stderr; empty: not checked
};

// Runs the rows in order, and later rows may build on what earlier ones did to the table. A failed
// check does not stop the loop, so look at the first failure first. Since an empty string means
// not checked, a row cannot demand that a command prints nothing.
void ExpectRuns(const std::function<TRunResult(const std::string&)>& run, const std::vector<TShellRun>& runs) {
  for (const TShellRun& c : runs) {
    const TRunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
    if (!c.out.empty()) {
      // Compares just the start, so a row can give a header line or the first words and leave the
      // rest open.
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    }
  }
}

TEST_F(DorvdbConventionsTest, VersionHelpAndSuggestions) {
  // The lambda passes the fixture's Run to the free function. In the frobnicate row, the line
  // break right after "is not a command" proves that no suggestion is made when no command is
  // close; the empty row runs dorvdb with no arguments.
  ExpectRuns([&](const std::string& a) { return Run(a); },
             {
                 {"--version", 0, "dorvdb 1.0.0\n", ""},
                 {"-V", 0, "dorvdb 1.0.0\n", ""},
                 {"help", 0, "dorvdb: the Dorv table engine's shell.", ""},
                 {"help count", 0, "Print the number of records", ""},
                 {"count --help", 0, "Print the number of records", ""},
                 {"exprot T", 2, "", "dorvdb: 'exprot' is not a command; did you mean 'export'?"},
                 {"imprt T x.csv", 2, "", "did you mean 'import'?"},
                 {"frobnicate", 2, "", "'frobnicate' is not a command\nRun 'dorvdb help' for the list of commands."},
                 {"help nosuch", 2, "", "'nosuch' is not a command"},
                 {"", 2, "", "Usage:"},
             });
}

TEST_F(DorvdbConventionsTest, CreateAndAlterHelpListTypesOptionsAndExamples) {
  for (const char* command : {"create", "alter"}) {
    const TRunResult r = Run(std::string(command) + " --help");
    EXPECT_EQ(r.exitCode, 0);
    // The runs of spaces are part of the pieces, so realigning the columns of the help text breaks
    // this test as surely as changing the words does.
    for (const char* piece : {"string      SIZE 1-250 (required)", "bcd         SCALE 0-4", "smallint",
                              "-32768 to 32767", "timestamp", "memo", "Field options: required, upper, lower",
                              "p  primary index (unnamed", "u  unique", "d  descending", "i  case-insensitive",
                              "0-3 key compression", "Examples:"})
      EXPECT_NE(r.out.find(piece), std::string::npos) << command << " lacks " << piece;
    size_t examples = 0;
    // The two leading spaces belong to the search text and pick out the indented example lines.
    // Exactly two are expected, so adding an example to either help text means changing the number
    // below.
    for (size_t at = r.out.find("  dorvdb " + std::string(command)); at != std::string::npos;
         at = r.out.find("  dorvdb " + std::string(command), at + 1))
      ++examples;
    EXPECT_EQ(examples, 2u) << command;
  }
}

TEST_F(DorvdbConventionsTest, IncrementalAlterationChangesOnlyWhatIsNamed) {
  MakePeople();
  // One table goes through all the rows. Fax holds 1 and 2 but is dropped without a question,
  // because --drop-field names it. ByCity goes in the sixth row, which is why the seventh is
  // refused for naming it again. The rows with exit code 2 must leave no trace, or the export
  // below would differ.
  ExpectRuns([&](const std::string& a) { return Run(a); },
             {
                 {"alter data/P --add-field city:string:30 --add-index ByCity:city", 0,
                  "Altered table P: full restructure\n", ""},
                 {"export data/P", 0, "id,name,age,fax,city\n1,Ann,30,1,\n2,Bob,41,2,\n", ""},
                 {"alter data/P --rename-field age=years --change-field name:string:40", 0, "", ""},
                 {"alter data/P --drop-field fax", 0, "Altered table P: full restructure\n", ""},
                 {"export data/P --index ByCity", 0, "id,name,years,city\n", ""},
                 {"alter data/P --drop-index ByCity", 0, "Altered table P: index rebuild\n", ""},
                 {"alter data/P --drop-field city --drop-index ByCity", 2, "",
                  "--drop-index: the table has no secondary index 'ByCity'"},
                 {"alter data/P --drop-field name", 2, "", "the index 'ByName' uses it; drop that index too"},
                 {"alter data/P --drop-field nosuch", 2, "", "--drop-field: the table has no field 'nosuch'"},
                 {"alter data/P --add-field name:string:5", 2, "", "the table has a field 'name' already"},
                 {"alter data/P --add-index :years:p", 2, "", "the table has a primary index already"},
                 {"alter data/P --add-field x:integer --field id:autoinc", 2, "", "not both"},
                 {"alter data/P --index ByName:name", 2, "", "use --add-index and --drop-index"},
                 {"alter data/P --description Staff", 0, "Altered table P: header-only update\n", ""},
             });
  // Age now appears as years with its values, fax is gone, and city is still there though a
  // refused row asked to drop it together with an index.
  EXPECT_EQ(Run("export data/P").out, "id,name,years,city\n1,Ann,30,\n2,Bob,41,\n");

  // A whole structure that leaves fields out says which, and how to keep them, without asking.
  const TRunResult r = Run("alter data/P --field id:autoinc --field name:string:40 --index :id:p");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "The new structure leaves out the fields 'years', 'city', which would drop their data. To keep them, "
            "list them with --field (NAME=OLDNAME:... to rename); to drop them, give --on-data-loss continue or use "
            "--drop-field. The table is unchanged.\n");
  EXPECT_EQ(Run("export data/P").out, "id,name,years,city\n1,Ann,30,\n2,Bob,41,\n");
}

TEST_F(DorvdbConventionsTest, MessagesNamePathsAsWrittenAndGiveReasons) {
  MakePeople();
  // Leaves the data file in place, so the error must name the index file: the path as typed,
  // data/P, with .IDX added.
  std::filesystem::remove(folder + "/data/P.IDX");
  ExpectRuns([&](const std::string& a) { return Run(a); },
             {
                 {"info data/P", 1, "", "Dorv Engine Error # 11010 Table 'data/P.IDX' does not exist"},
                 {"count data/Missing", 1, "", "Dorv Engine Error # 11010 Table 'data/Missing.DAT' does not exist"},
                 {"import data/P missing.csv", 1, "", "cannot open 'missing.csv': No such file or directory"},
                 {"restore missing.dvb data/New", 1, "", "cannot open the archive 'missing.dvb': No such file or directory"},
             });
  // P.DAT is still there without its index, so the whole folder goes before the table is made
  // anew.
  std::filesystem::remove_all(folder + "/data");
  MakePeople();
  // The filters stand in double quotes for the shell, which keeps their single quotes intact and
  // stops <> from being taken as a redirection. The filter that works counts 1, which is Bob.
  ExpectRuns([&](const std::string& a) { return Run(a); },
             {
                 {"delete data/P --recno 99999", 1, "", "no record number 99999 in P"},
                 {"count data/P --filter \"name != 'Ann'\"", 1, "", "; write <> for 'not equal'"},
                 {"count data/P --filter \"nmae = 'Ann'\"", 1, "", "specified in filter expression; did you mean 'name'?"},
                 {"count data/P --filter \"name <> 'Ann'\"", 0, "1\n", ""},
                 {"delete data/P --recno 1", 0, "Deleted 1 record from P\n", ""},
             });
}

TEST_F(DorvdbConventionsTest, RestoreForceReplacesATable) {
  MakePeople();
  ASSERT_EQ(Run("backup data/P p.dvb").exitCode, 0);
  // Empties the table so that the counts tell the two states apart: 0 after the refused restore, 2
  // once --force has put the archive's records back.
  ASSERT_EQ(Run("delete data/P --recno 1 2").exitCode, 0);
  ExpectRuns([&](const std::string& a) { return Run(a); },
             {
                 {"restore p.dvb data/P", 1, "", "Dorv Engine Error # 13060 The table 'P' already exists"},
                 {"count data/P", 0, "0\n", ""},
                 {"restore --force p.dvb data/P", 0, "Restored 2 files", ""},
                 {"count data/P", 0, "2\n", ""},
                 {"verify data/P", 0, "ok\n", ""},
             });
  // A damaged archive leaves the table that --force would have replaced.
  WriteAll(File("bad.dvb"), ReadAll(File("p.dvb")).substr(0, 40));
  // The table now has 1 record and the archive was made with 2, so a count of 1 afterwards proves
  // that the table in place was left alone.
  ASSERT_EQ(Run("delete data/P --recno 1").exitCode, 0);
  EXPECT_EQ(Run("restore --force bad.dvb data/P").exitCode, 1);
  EXPECT_EQ(Run("count data/P").out, "1\n");
  // The table that was to be replaced must not stay behind under a second name either.
  EXPECT_FALSE(std::filesystem::exists(folder + "/data/P.DAT.old"));
}

// restore --force and restore into a free name killed at any moment: the table is the old one or
// the new one, opens, verifies, and nothing else stays in the folder once it was opened.
TEST_F(DorvdbConventionsTest, RestoreKilledAnywhereLeavesTheOldTableOrTheNewOne) {
  std::filesystem::create_directories(folder + "/data");
  // The memo field adds P.BLB to P.DAT and P.IDX, so a restore has three files to bring into place
  // and a kill can fall between them.
  ASSERT_EQ(Run("create data/P --field id:autoinc --field name:string:20 --field note:memo --index :id:p").exitCode, 0);
  std::string csv = "name,note\n";
  // 3000 notes of 300 characters come to about 900,000 bytes, which gives the restore enough work
  // for kills to land in the middle of it.
  for (int i = 0; i < 3000; ++i) csv += "n" + std::to_string(i) + "," + std::string(300, char('a' + i % 26)) + "\n";
  WriteAll(File("big.csv"), csv);
  ASSERT_EQ(Run("import data/P big.csv").exitCode, 0);
  ASSERT_EQ(Run("backup data/P new.dvb").exitCode, 0);
  // Makes the two archives differ in their count: new.dvb holds 3000 records and old.dvb 2997. The
  // count after a kill thus tells which table survived.
  ASSERT_EQ(Run("delete data/P --recno 1 2 3").exitCode, 0);
  ASSERT_EQ(Run("backup data/P old.dvb").exitCode, 0);
  // Times one complete restore; the kills below are spread over this span.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run("restore --force new.dvb data/P").exitCode, 0);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // The fixed seed repeats the same series of random numbers in every run, though the point where
  // a kill lands still varies with the machine.
  std::minstd_rand random(20270105);
  int newSeen = 0, oldSeen = 0, goneSeen = 0;
  for (int run = 0; run < 40; ++run) {
    // Three rounds in four replace a table, and the fourth restores into a free name: 30 and 10 of
    // the 40. The step below puts the matching start state in place.
    const bool force = run % 4 != 3;
    if (force) {
      ASSERT_EQ(Run("restore --force old.dvb data/P").exitCode, 0);
    } else {
      ASSERT_EQ(Run("drop data/P").exitCode, 0);
    }
    const std::string command = std::string(DORV_BINARY_DIR) + "/dorvdb restore " + (force ? "--force " : "") +
                                "new.dvb data/P >/dev/null 2>&1";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      // The exec inside the command makes dorvdb take over the shell's process, so child is the
      // pid of dorvdb itself. Without it the signal could hit just the shell and leave the restore
      // running.
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the forked copy without flushing the test
      // program's buffers or running its exit handlers.
      _exit(127);
    }
    // The wait lies between 0 and the measured time, both included; adding 1 also keeps the
    // divisor from being zero. A restore that is already done is no problem: until waitpid
    // collects it, the pid still belongs to this child.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % uint32_t(micros.count() + 1)));
    kill(child, SIGKILL);
    // Waits until the process is really gone, so the count below does not meet a restore that is
    // still running.
    waitpid(child, nullptr, 0);
    // Must come before the folder is listed: opening the table is what clears up after an
    // interrupted restore.
    const std::string count = Run("count data/P").out;
    if (!force && count.empty()) {
      ++goneSeen;  // killed before the new table took the name: no table, as before
      // Whatever the killed run left behind must not block a second try. This also puts a table
      // back before the next round.
      const TRunResult again = Run("restore new.dvb data/P");
      EXPECT_EQ(again.exitCode, 0) << run << ": " << again.err;
      continue;
    }
    // Without --force there was no old table, so 2997 would be wrong there. With --force an empty
    // count fails here, because one of the two tables must exist.
    EXPECT_TRUE(count == "3000\n" || (force && count == "2997\n")) << run << ": " << count;
    (count == "3000\n" ? newSeen : oldSeen) += 1;
    EXPECT_EQ(Run("verify data/P").out, "ok\n") << run;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/data")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "P.DAT" || name == "P.IDX" || name == "P.BLB") << run << ": " << name;
    }
  }
  // The tallies are printed and not checked, since how the kills divide depends on timing. A zero
  // among them shows that a case was not reached in this run.
  std::cout << "kills: " << oldSeen << " old, " << newSeen << " new, " << goneSeen << " before a free name was taken\n";
}

}  // namespace
}  // namespace dorv::test
