// Shell commands on a table that another process has open: writers wait and run one after the
// other, readers wait for a writer and see its changes whole, --wait bounds the wait and 0 fails
// at once.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <set>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

class DorvdbWaitTest : public BookFolderTest {
 protected:
  void SetUp() override {
    BookFolderTest::SetUp();
    ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field name:string:20 --field n:integer --index :id:p")
                  .exitCode,
              0);
  }
  std::string T() const { return folder + "/T"; }
  TRunResult Run(const std::string& args) { return RunDorvdb(args, folder); }

  // A CSV file of `rows` rows.
  std::string Rows(const std::string& name, int rows) {
    std::string text = "name,n\n";
    for (int i = 0; i < rows; ++i) text += "row" + std::to_string(i) + "," + std::to_string(i) + "\n";
    WriteAll(File(name), text);
    return File(name);
  }

  // Starts `dorvdb` with the arguments in the background through the shell, its output in
  // `name`.out and `name`.err.
  pid_t Start(const std::string& shellArgs, const std::string& name) {
    const std::string command = std::string(DORV_BINARY_DIR) + "/dorvdb " + shellArgs + " >" + File(name + ".out") +
                                " 2>" + File(name + ".err");
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  static int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static bool Running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
};

TEST_F(DorvdbWaitTest, ConcurrentImportsRunOneAfterTheOtherAndReadersSeeWholeImports) {
  // Sizes whose sums over any subset differ, so every count names the imports behind it.
  const int sizes[] = {3000, 6000, 12000, 24000};
  std::set<int> wholeImports;
  for (int subset = 0; subset < 16; ++subset) {
    int sum = 0;
    for (int i = 0; i < 4; ++i)
      if (subset & (1 << i)) sum += sizes[i];
    wholeImports.insert(sum);
  }
  std::vector<pid_t> imports;
  for (int i = 0; i < 4; ++i) {
    const std::string file = Rows("in" + std::to_string(i) + ".csv", sizes[i]);
    imports.push_back(Start("import " + T() + " " + file, "import" + std::to_string(i)));
  }
  // A reader counts over and over while the imports run.
  std::vector<int> counts;
  std::vector<int> codes(4, -2);  // -2 while the import runs
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < imports.size(); ++i) {
      if (codes[i] != -2) continue;
      int status = 0;
      const pid_t done = waitpid(imports[i], &status, WNOHANG);
      if (done == imports[i]) {
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        more = true;
      }
    }
    const TRunResult r = Run("count " + T());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    counts.push_back(std::stoi(r.out));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(codes[size_t(i)], 0) << ReadAll(File("import" + std::to_string(i) + ".err"));
    EXPECT_EQ(ReadAll(File("import" + std::to_string(i) + ".out")),
              "Imported " + std::to_string(sizes[i]) + " records into T\n");
  }
  ASSERT_FALSE(counts.empty());
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(wholeImports.count(counts[i]), 1u) << "count " << counts[i] << " is not a sum of whole imports";
    if (i > 0) {
      EXPECT_GE(counts[i], counts[i - 1]);
    }
  }
  EXPECT_EQ(counts.back(), 3000 + 6000 + 12000 + 24000);
  // Identities were handed out once each, import after import.
  EXPECT_EQ(Run("count " + T() + " --filter \"id > 45000\"").out, "0\n");
}

TEST_F(DorvdbWaitTest, WaitEndsWithAClearErrorAndZeroFailsAtOnce) {
  // An import from a pipe that stays quiet holds the table exclusively until the pipe speaks.
  WriteAll(File("one.csv"), "name,n\nheld,1\n");
  ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);
  const pid_t holder = Start("import " + T() + " - < " + File("fifo"), "holder");
  const int fifo = open(File("fifo").c_str(), O_WRONLY | O_CLOEXEC);  // the holder's shell opens it for reading
  ASSERT_GE(fifo, 0);
  // Until the holder has the table, a reader that does not wait still gets in.
  TRunResult r;
  for (int i = 0; i < 500; ++i) {
    r = Run("count " + T() + " --wait 0");
    if (r.exitCode != 0) break;
    usleep(10000);
  }
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Dorv Engine Error # 11013 Access denied to table '" + T() + ".DAT'\n");
  r = Run("--wait 0.2 count " + T());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Dorv Engine Error # 11013 Access denied to table '" + T() +
                       ".DAT': still in use by another process after waiting 0.2 seconds (--wait SECONDS sets how "
                       "long)\n");
  // Writers of every kind wait for it with the default wait.
  const pid_t index = Start("create-index " + T() + " ByName:name", "index");
  const pid_t counter = Start("count " + T(), "count");
  usleep(200000);
  EXPECT_TRUE(Running(index));
  EXPECT_TRUE(Running(counter));
  const std::string rows = ReadAll(File("one.csv"));
  ASSERT_EQ(write(fifo, rows.data(), rows.size()), ssize_t(rows.size()));
  close(fifo);
  EXPECT_EQ(ExitCode(holder), 0) << ReadAll(File("holder.err"));
  EXPECT_EQ(ExitCode(index), 0) << ReadAll(File("index.err"));
  EXPECT_EQ(ExitCode(counter), 0) << ReadAll(File("count.err"));
  // The reader opened the table only once the import was whole.
  EXPECT_EQ(ReadAll(File("count.out")), "1\n");
  EXPECT_EQ(Run("count " + T() + " --filter \"name = 'held'\"").out, "1\n");
}

// A table that another process writes to is not pulled away: drop and rename wait like writers
// and then refuse, restore --force and empty as well; once the writer is gone they go through.
TEST_F(DorvdbWaitTest, DropAndRenameRefuseATableAnotherProcessWrites) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string stop = File("stop");
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("db", folder);
    TDataTable* table = nullptr;
    dir->OpenTable("T", {}, table);
    (void)!write(ready[1], "x", 1);
    // Writes under the write lock until told to stop.
    for (int32_t n = 1; !std::filesystem::exists(stop); ++n) {
      table->BeginWrite();
      table->SetLastAutoIncValue(n);
      table->EndWrite();
      usleep(2000);
    }
    dir->CloseTable(table);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(Run("backup " + T() + " " + File("T.dorv")).exitCode, 0);
  for (const std::string& command :
       {"drop " + T(), "rename " + T() + " U", "empty " + T(), "restore --force " + File("T.dorv") + " " + T()}) {
    SCOPED_TRACE(command);
    const TRunResult r = Run(command + " --wait 0.2");
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(r.err.find("11013"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("after waiting 0.2 seconds"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(File("T.DAT")));
    EXPECT_FALSE(std::filesystem::exists(File("U.DAT")));
  }
  WriteAll(stop, "");
  EXPECT_EQ(ExitCode(writer), 0);
  EXPECT_EQ(Run("rename " + T() + " U").exitCode, 0);
  EXPECT_EQ(Run("drop " + File("U")).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(File("U.DAT")));
}

}  // namespace
}  // namespace dorv::test
