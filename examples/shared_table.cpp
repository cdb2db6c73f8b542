// A table shared by two processes: two writer processes append to one disk table at the same
// time, each through its own session, without opening it exclusively; the engine's byte-range
// locks keep their records apart. The parent then counts what each wrote.
//
//   shared_table FOLDER
#include <dorv/dorv.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kRecordsPerWriter = 500;

// The session, database and table of one process; the engine runs from StartComponents to
// StopEngine, once per process.
struct TTableAccess {
  dorv::TDorvSession session;
  dorv::TDorvDatabase database;
  dorv::TDorvTable table;

  explicit TTableAccess(const std::string& folder) {
    session.SetSessionName("Shared");
    session.SetActive(true);
    database.SetSessionName("Shared");
    database.SetDatabaseName("Data");
    database.SetDirectory(folder);
    table.SetSessionName("Shared");
    table.SetDatabaseName("Data");
    table.SetTableName("Events");
  }
};

void CreateTable(const std::string& folder) {
  TTableAccess access(folder);
  dorv::TDorvTable& t = access.table;
  t.FieldDefs().Add("id", dorv::ftAutoInc);
  t.FieldDefs().Add("writer", dorv::ftString, 10);
  t.FieldDefs().Add("n", dorv::ftInteger);
  t.IndexDefs().Add("", "id", {dorv::ixPrimary, dorv::ixUnique});
  if (t.Exists()) t.DeleteTable();
  t.CreateTable();
}

void Write(const std::string& folder, const std::string& writer) {
  TTableAccess access(folder);
  dorv::TDorvTable& t = access.table;
  t.Open();  // shared: Exclusive is false
  for (int i = 0; i < kRecordsPerWriter; ++i) {
    t.Append();
    t.FieldByName("writer").SetAsString(writer);
    t.FieldByName("n").SetAsInteger(i);
    t.Post();
  }
  t.Close();
}

int Count(const std::string& folder, const std::string& writer) {
  TTableAccess access(folder);
  dorv::TDorvTable& t = access.table;
  t.SetFilter("writer = '" + writer + "'");
  t.SetFiltered(true);
  t.Open();
  int n = 0;
  for (t.First(); !t.Eof(); t.Next()) ++n;
  t.Close();
  return n;
}

// Runs `work` in a child process with an engine of its own; true when it ended well.
template <typename Work>
bool InChild(Work work) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 0;
    dorv::StartComponents();
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
    dorv::StopComponents();
    dorv::StopEngine();
    _exit(status);
  }
  return pid > 0;
}

bool WaitAll() {
  bool ok = true;
  int status = 0;
  while (wait(&status) > 0) ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string folder = argv[1];
  // The engine starts in each process after the fork, never before it.
  if (!InChild([&] { CreateTable(folder); }) || !WaitAll()) return 1;
  if (!InChild([&] { Write(folder, "A"); }) || !InChild([&] { Write(folder, "B"); }) || !WaitAll())
    return 1;

  dorv::StartComponents();
  int a = 0, b = 0;
  {
    a = Count(folder, "A");
    b = Count(folder, "B");
  }
  dorv::StopComponents();
  dorv::StopEngine();
  std::printf("A wrote %d, B wrote %d\n", a, b);
  return a == kRecordsPerWriter && b == kRecordsPerWriter ? 0 : 1;
}
