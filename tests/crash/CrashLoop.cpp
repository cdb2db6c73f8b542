// crash_loop: changes a disk table in a child process and kills the child with SIGKILL, at random
// moments or (every second run, when the kill-point library beside the program can be loaded) just
// before the Nth write, rename, unlink or sync of a change; after each kill the table must open,
// equal its state at one of the flush points, pass verify, and leave no other files behind in its
// folder.
//
// The child repeats random changes: imports (some of which fail on a duplicate key and must leave
// the table as it was), appends through a shared cursor (one flush point per record), modifications,
// deletions, alterations (adding and dropping a field, a new BLOB block size, adding and dropping an
// index), index creation, optimize, repair, restore --force, a drop followed by a restore and a
// rename followed by a rename back. Each change runs first on a scratch copy of the table, where
// the state after every flush point it passes is written to a side file ("P" lines), then on the
// table itself, announced by an "R" line and followed by a "D" line with the state reached. A state
// is the rows as export writes them, in any order, and the table's structure ("absent" after a
// drop, "moved ..." under the other name). After a kill the table must be in the state of the last
// "D" line or in one of the "P" states of the change that was running. The end prints, per change,
// the kills (and how many at a step), how often the old state, the new one and an inner flush
// point was found, and the failures.
//
// Usage: crash_loop [--runs N] [--seed S] [--dir DIR] [--durability none|process|full]
//                   [--no-kill-points] [--verbose]
// Exit status 0 when every run recovered.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "tools/dorvdb/AlterCommand.h"
#include "tools/dorvdb/BackupCommand.h"
#include "tools/dorvdb/CreateCommand.h"
#include "tools/dorvdb/CreateIndexCommand.h"
#include "tools/dorvdb/DeleteCommand.h"
#include "tools/dorvdb/DropIndexCommand.h"
#include "tools/dorvdb/ExportCommand.h"
#include "tools/dorvdb/FieldText.h"
#include "tools/dorvdb/DropCommand.h"
#include "tools/dorvdb/ImportCommand.h"
#include "tools/dorvdb/RenameCommand.h"
#include "tools/dorvdb/RepairCommand.h"
#include "tools/dorvdb/RestoreCommand.h"
#include "tools/dorvdb/ShellRecordWriter.h"
#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/VerifyCommand.h"

namespace fs = std::filesystem;
using namespace dorv;
using namespace dorv::tools;

namespace {

constexpr const char* kTableName = "Books";
constexpr int kMaxRows = 4000;  // deletions keep the table about this size

uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Hex(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// The rows of a table as export writes them (JSON lines), with their record numbers when asked.
std::vector<std::string> ExportLines(const std::string& table, bool recordNumbers) {
  ExportCommandOptions e;
  e.Table = table;
  e.Index = "-";
  e.Format = "jsonl";
  e.RecordNumbers = recordNumbers;
  std::ostringstream out;
  RunExportCommand(e, out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Rows (in any order) and structure, as "rows:hash".
std::string TableState(const std::string& table) {
  const std::vector<std::string> lines = ExportLines(table, false);
  uint64_t sum = 0;
  for (const std::string& line : lines) sum += Fnv(line);
  std::string structure;
  {
    TTableCursor tc(table, false, true);
    TDataTable& t = tc.Table();
    for (int i = 1; i <= t.FieldCount(); ++i) {
      const TFieldDesc f = t.GetFieldDesc(i);
      structure += f.Name() + ":" + std::to_string(f.Type()) + ";";
    }
    std::vector<std::string> indexes;
    for (int n = 1; n <= t.IndexCount(); ++n) indexes.push_back(t.GetIndexDesc(n).Name());
    std::sort(indexes.begin(), indexes.end());
    for (const std::string& name : indexes) structure += "i" + name + ";";
    structure += "b" + std::to_string(t.BlobBlockSize());
  }
  return std::to_string(lines.size()) + ":" + Hex(sum ^ Fnv(structure));
}

int64_t RowsOf(const std::string& state) {
  if (state.rfind("moved ", 0) == 0) return RowsOf(state.substr(6));
  if (state.empty() || state[0] < '0' || state[0] > '9') return 0;  // absent
  return std::stoll(state.substr(0, state.find(':')));
}

// The record numbers of the live records, in record order.
std::vector<int32_t> LiveSlots(const std::string& table) {
  std::vector<int32_t> slots;
  for (const std::string& line : ExportLines(table, true)) {
    const size_t at = line.find("\"recno\":");
    if (at != std::string::npos) slots.push_back(std::stoi(line.substr(at + 8)));
  }
  return slots;
}

bool HasField(const std::string& table, const std::string& name) {
  TTableCursor tc(table, false, true);
  return tc.Table().FieldIndexByName(name) > 0;
}

bool HasIndex(const std::string& table, const std::string& name) {
  TTableCursor tc(table, false, true);
  return tc.Table().IndexExists(name);
}

std::ostream& Discard() {
  static std::ofstream null("/dev/null");
  return null;
}

// The name a rename moves the table to and back from.
std::string MovedName(const std::string& table) { return table + "2"; }

// The state of `table` where a change may have left it: "absent" (dropped), "moved STATE" (under
// MovedName), or its state. Opening a name completes a rename or drop begun under it.
std::string StateOf(const std::string& table) {
  const std::string moved = MovedName(table);
  auto look = [](const std::string& t) -> std::optional<std::string> {
    if (!fs::exists(t + ".DAT") && !fs::exists(t + ".JNL")) return std::nullopt;
    try {
      return TableState(t);
    } catch (const std::exception&) {
      if (fs::exists(t + ".DAT")) throw;
      return std::nullopt;  // the open finished a rename or a drop
    }
  };
  // A rename killed after its data file moved leaves its journal and the old names of the other
  // files under the name it left: opening that name clears them.
  if (fs::exists(moved + ".JNL")) look(moved);
  if (auto state = look(table)) return *state;
  if (auto state = look(moved)) return "moved " + *state;
  if (auto state = look(table)) return *state;  // moved back by the open of the other name
  return "absent";
}

// The archive that restores use, beside the table's and the scratch copy's folders.
std::string ArchivePath(const std::string& table) {
  return fs::path(table).parent_path().parent_path() / "archive.dvb";
}

void Backup(const std::string& table, const std::string& archive) {
  BackupCommandOptions b;
  b.Table = table;
  b.Archive = archive;
  fs::remove(archive);
  RunBackupCommand(b, Discard(), Discard());
}

void Restore(const std::string& archive, const std::string& table, bool force) {
  RestoreCommandOptions r;
  r.Archive = archive;
  r.Table = table;
  r.Overwrite = force;
  RunRestoreCommand(r, Discard(), Discard());
}

void Rename(const std::string& table, const std::string& newName) {
  RenameCommandOptions r;
  r.Table = table;
  r.NewName = fs::path(newName).filename().string();
  RunRenameCommand(r, Discard());
}

// --- changes -------------------------------------------------------------------------------------

// One change with all its choices made, so that it does the same on the scratch copy and on the
// table. `flushPoint` is called after each flush point inside the change (appends).
struct TChange {
  std::string name;
  std::function<void(const std::string& table, const std::function<void()>& flushPoint)> run;
};

void Import(const std::string& table, const std::string& csv) {
  ImportCommandOptions o;
  o.Table = table;
  o.File = csv;
  std::istringstream none;
  try {
    RunImportCommand(o, none, Discard(), Discard());
  } catch (const std::exception&) {
    // A failed import leaves the table as it was: that is what the state check sees.
  }
}

std::string RowName(uint64_t tag, int i) { return "r" + std::to_string(tag) + "_" + std::to_string(i); }

std::string Body(std::mt19937_64& rng) {
  const int n = int(rng() % 1500);
  std::string s = "text ";
  for (int i = 0; i < n; ++i) s += char('a' + rng() % 26);
  return s;
}

TChange ChooseChange(std::mt19937_64& rng, const std::string& scratch, const std::string& csvPath, uint64_t tag) {
  const std::vector<int32_t> slots = LiveSlots(scratch);
  const int rows = int(slots.size());
  int kind = int(rng() % 100);
  if (rows > kMaxRows && kind < 45) kind = 60;  // delete
  if (kind < 22) {
    // Import, one in five ending on a name already there.
    const int count = 50 + int(rng() % 2500);
    const bool fail = rng() % 5 == 0;
    std::ofstream csv(csvPath, std::ios::trunc);
    csv << "name,n,body\n";
    for (int i = 0; i < count; ++i) csv << RowName(tag, i) << "," << i << ",\"" << Body(rng) << "\"\n";
    if (fail) csv << RowName(tag, 0) << ",0,dup\n";
    csv.close();
    return {fail ? "import (failing)" : "import", [csvPath](const std::string& t, const auto&) { Import(t, csvPath); }};
  }
  if (kind < 36) {
    // Records appended one by one through a shared cursor: a flush point after each.
    const int count = 1 + int(rng() % 8);
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i) bodies.push_back(Body(rng));
    return {"append", [tag, bodies](const std::string& t, const std::function<void()>& flushPoint) {
              TTableCursor tc(t, false, false);
              tools::TShellRecordWriter writer(tc.Cursor());
              const std::vector<TFieldDesc>& fields = tc.Cursor().FieldDescs();
              for (size_t i = 0; i < bodies.size(); ++i) {
                std::vector<uint8_t> image = writer.NewImage();
                std::vector<std::optional<std::string>> blobs(fields.size());
                for (size_t f = 0; f < fields.size(); ++f) {
                  if (fields[f].Name() == "name")
                    SetFieldText(fields[f], 0, 0, "a" + RowName(tag, int(i)), image.data());
                  else if (fields[f].Name() == "n")
                    SetFieldText(fields[f], 0, 0, std::to_string(i), image.data());
                  else if (fields[f].Name() == "body")
                    blobs[f] = bodies[i];
                }
                writer.Append(image, blobs);
                flushPoint();
              }
            }};
  }
  if (kind < 50 && rows > 0) {
    std::vector<int32_t> chosen;
    for (int32_t slot : slots)
      if (rng() % 8 == 0) chosen.push_back(slot);
    return {"modify", [chosen, tag](const std::string& t, const auto&) {
              TTableCursor tc(t, true, false);
              TDataCursor& c = tc.Cursor();
              c.SelectIndexByNumber(kNoIndex);
              const std::vector<TFieldDesc>& fields = c.FieldDescs();
              for (int32_t slot : chosen) {
                uint8_t bookmark[kRecordNumberBookmarkSize] = {};
                std::memcpy(bookmark, &slot, sizeof slot);
                c.GotoBookmark(bookmark, true);
                std::vector<uint8_t> image(size_t(c.RecordSize()), 0);
                if (c.GetCurrentRecord(image.data(), false) != 0 || c.CurrentSlot() != slot) continue;
                for (const TFieldDesc& f : fields)
                  if (f.Name() == "n") SetFieldText(f, 0, 0, std::to_string(tag % 100000 + slot), image.data());
                c.ModifyRecord(image.data(), false, false);
              }
            }};
  }
  if (kind < 68 && rows > 0) {
    DeleteCommandOptions o;
    o.Table = "";
    for (int32_t slot : slots)
      if (rng() % (rows > kMaxRows ? 2 : 6) == 0) o.RecordNumbers.push_back(slot);
    if (o.RecordNumbers.empty()) o.RecordNumbers.push_back(slots[rng() % slots.size()]);
    return {"delete", [o](const std::string& t, const auto&) mutable {
              o.Table = t;
              RunDeleteCommand(o, Discard());
            }};
  }
  if (kind < 80) {
    AlterCommandOptions o;
    o.OnDataLoss = "continue";
    o.NoBackup = rng() % 3 != 0;
    std::string name;
    switch (rng() % 4) {
      case 0:
        if (HasField(scratch, "extra")) {
          o.DropFields.push_back("extra");
          name = "alter (drop field)";
        } else {
          o.AddFields.push_back("extra:integer");
          name = "alter (add field)";
        }
        break;
      case 1:
        o.BlobBlockSize = rng() % 2 ? 1024 : 512;
        name = "alter (BLOB block size)";
        break;
      default:
        if (HasIndex(scratch, "byn")) {
          o.DropIndexes.push_back("byn");
          name = "alter (drop index)";
        } else {
          o.AddIndexes.push_back("byn:n");
          name = "alter (add index)";
        }
        break;
    }
    if (!o.NoBackup) name += " with backup";
    return {name, [o](const std::string& t, const auto&) mutable {
              o.Table = t;
              std::istringstream in;
              try {
                RunAlterCommand(o, Discard(), TAlterConsole{in, Discard(), false});
              } catch (const std::exception&) {
                // A refused alteration (the block size it has already) changes nothing.
              }
            }};
  }
  switch (rng() % 7) {
    case 1:
      return {"optimize", [](const std::string& t, const auto&) {
                OptimizeCommandOptions o;
                o.Table = t;
                o.NoBackup = true;
                RunOptimizeCommand(o, Discard());
              }};
    case 2:
      return {"repair", [](const std::string& t, const auto&) {
                RepairCommandOptions o;
                o.Table = t;
                RunRepairCommand(o, Discard());
              }};
    case 3: {
      // Restores an archive of an earlier state (or of this one, the first time).
      const std::string archive = ArchivePath(scratch);
      if (!fs::exists(archive) || rng() % 3 == 0) Backup(scratch, archive);
      return {"restore --force",
              [archive](const std::string& t, const auto&) { Restore(archive, t, true); }};
    }
    case 4: {
      const std::string archive = ArchivePath(scratch);
      if (!fs::exists(archive) || rng() % 3 == 0) Backup(scratch, archive);
      return {"drop, restore", [archive](const std::string& t, const std::function<void()>& flushPoint) {
                DropCommandOptions d;
                d.Table = t;
                RunDropCommand(d, Discard());
                flushPoint();
                Restore(archive, t, false);
              }};
    }
    case 5:
      return {"rename, rename back", [](const std::string& t, const std::function<void()>& flushPoint) {
                Rename(t, MovedName(t));
                flushPoint();
                Rename(MovedName(t), t);
              }};
    default: break;
  }
  if (HasIndex(scratch, "bynn")) {
    return {"drop-index", [](const std::string& t, const auto&) {
              DropIndexCommandOptions o;
              o.Table = t;
              o.Index = "bynn";
              RunDropIndexCommand(o, Discard());
            }};
  }
  return {"create-index", [](const std::string& t, const auto&) {
            CreateIndexCommandOptions o;
            o.Table = t;
            o.Index = "bynn:n;name";
            RunCreateIndexCommand(o, Discard());
          }};
}

// The side file: one line per event, written with one write so that a kill never tears a line.
class TSideFile {
 public:
  explicit TSideFile(const std::string& path) { fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644); }
  ~TSideFile() { ::close(fd_); }
  void Line(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) std::abort();
  }

 private:
  int fd_;
};

void CopyTable(const std::string& fromFolder, const std::string& toFolder) {
  fs::remove_all(toFolder);
  fs::create_directories(toFolder);
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
    const fs::path from = fs::path(fromFolder) / (std::string(kTableName) + ext);
    if (fs::exists(from)) fs::copy_file(from, fs::path(toFolder) / from.filename());
  }
}

// The kill-point library's entry points when it is loaded (crash_loop loads it itself).
using TKillCount = long (*)(int);
using TKillArm = void (*)(int, long);
TKillCount KillCount() { return reinterpret_cast<TKillCount>(dlsym(RTLD_DEFAULT, "dorv_kill_point_count")); }
TKillArm KillArm() { return reinterpret_cast<TKillArm>(dlsym(RTLD_DEFAULT, "dorv_kill_point_arm")); }
constexpr const char* kKillKinds[] = {"write", "rename", "unlink", "sync"};

// With `stepKill`, the child kills itself just before the Nth write, rename, unlink or sync of
// the change on the table (N and the kind drawn from what the change took on the scratch copy)
// and announces it with an "S" line.
[[noreturn]] void Child(const std::string& dir, const std::string& sidePath, uint64_t seed, bool stepKill) {
  std::mt19937_64 rng(seed);
  TSideFile side(sidePath);
  const std::string folder = dir + "/t";
  const std::string table = folder + "/" + kTableName;
  const std::string scratchFolder = dir + "/scratch";
  const std::string scratch = scratchFolder + "/" + kTableName;
  const std::string csv = dir + "/child.csv";
  try {
    for (uint64_t step = 0;; ++step) {
      CopyTable(folder, scratchFolder);
      const uint64_t tag = seed * 1000 + step;
      TChange change = ChooseChange(rng, scratch, csv, tag);
      const TKillCount count = stepKill ? KillCount() : nullptr;
      long before[4] = {};
      for (int k = 0; k < 4; ++k) before[k] = count ? count(k) : 0;
      change.run(scratch, [&] { side.Line("P " + StateOf(scratch)); });
      const std::string expected = TableState(scratch);
      side.Line("P " + expected);
      side.Line("R " + change.name);
      if (count != nullptr) {
        std::vector<std::pair<int, long>> kinds;
        for (int k = 0; k < 4; ++k)
          if (count(k) > before[k]) kinds.emplace_back(k, count(k) - before[k]);
        if (!kinds.empty()) {
          const auto [kind, total] = kinds[rng() % kinds.size()];
          const long n = 1 + long(rng() % uint64_t(total));
          side.Line(std::string("S ") + kKillKinds[kind] + " " + std::to_string(n) + " of " + std::to_string(total));
          KillArm()(kind, n);
        }
      }
      const auto start = std::chrono::steady_clock::now();
      change.run(table, [] {});
      const auto ms =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      const std::string reached = TableState(table);
      if (reached != expected) {
        side.Line("E " + change.name + " reached " + reached + ", the scratch copy " + expected);
        _exit(3);
      }
      if (count != nullptr) KillArm()(-1, 0);
      side.Line("D " + reached + " " + std::to_string(ms));
    }
  } catch (const std::exception& e) {
    side.Line(std::string("E child: ") + e.what());
    _exit(4);
  }
}

struct TSide {
  std::string done;                    // state of the last "D" line
  std::vector<std::string> possible;   // "P" states after it
  std::string running;                 // the change after the last "R" without a "D" ("" none)
  std::string error;
  int64_t lastMicros = 0;
  std::string lastChange;
  std::string stepKill;  // the kill point the child armed for the running change ("" none)
};

TSide ReadSide(const std::string& path) {
  TSide s;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 2) continue;
    const std::string rest = line.substr(2);
    switch (line[0]) {
      case 'P': s.possible.push_back(rest); break;
      case 'R':
        s.running = rest;
        s.lastChange = rest;
        break;
      case 'D': {
        const size_t space = rest.find(' ');
        s.done = rest.substr(0, space);
        s.lastMicros = space == std::string::npos ? 0 : std::stoll(rest.substr(space + 1));
        s.possible.clear();
        s.running.clear();
        s.stepKill.clear();
        break;
      }
      case 'S': s.stepKill = rest; break;
      case 'E': s.error = rest; break;
      default: break;
    }
  }
  return s;
}

size_t CountLines(const std::string& path, char kind) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == kind) ++n;
  return n;
}

int Usage() {
  std::cerr << "usage: crash_loop [--runs N] [--seed S] [--dir DIR] [--durability none|process|full]"
               " [--no-kill-points] [--verbose]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  uint64_t seed = uint64_t(std::time(nullptr));
  std::string dir;
  std::string durability = "process";
  bool verbose = false;
  bool killPoints = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(Usage());
      return argv[++i];
    };
    if (a == "--runs") runs = std::stoi(value());
    else if (a == "--seed") seed = std::stoull(value());
    else if (a == "--dir") dir = value();
    else if (a == "--durability") durability = value();
    else if (a == "--verbose") verbose = true;
    else if (a == "--no-kill-points") killPoints = false;
    else return Usage();
  }
  TDurability d;
  if (!ParseDurability(durability, d)) return Usage();
  // Half the kills come at a step (the Nth write, rename, unlink or sync of a change) through
  // the kill-point library beside this program, loaded by running the program again with it.
  if (killPoints && KillCount() == nullptr && std::getenv("DORV_CRASH_LOOP_PRELOADED") == nullptr) {
    const fs::path library = fs::read_symlink("/proc/self/exe").parent_path() / "libdorv_killpoint.so";
    if (fs::exists(library)) {
      setenv("DORV_CRASH_LOOP_PRELOADED", "1", 1);
      setenv("LD_PRELOAD", library.c_str(), 1);
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
      execv("/proc/self/exe", argv);
    }
  }
  const bool stepKills = killPoints && KillCount() != nullptr;
  SetProcessDurability(d);
  bool ownDir = false;
  if (dir.empty()) {
    char pattern[] = "/tmp/dorv-crash-XXXXXX";
    dir = mkdtemp(pattern);
    ownDir = true;
  }
  const std::string folder = dir + "/t";
  const std::string table = folder + "/" + kTableName;
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::cout << "crash loop: " << runs << " runs, seed " << seed << ", durability " << durability << ", in " << dir
            << "\n";
  {
    CreateCommandOptions c;
    c.Table = table;
    c.Fields = {"id:autoinc", "name:string:40", "n:integer", "body:memo"};
    c.Indexes = {":id:p", "byname:name:u"};
    RunCreateCommand(c, Discard());
    std::mt19937_64 rng(seed);
    const std::string csv = dir + "/initial.csv";
    std::ofstream out(csv);
    out << "name,n,body\n";
    for (int i = 0; i < 1500; ++i) out << RowName(0, i) << "," << i << ",\"" << Body(rng) << "\"\n";
    out.close();
    Import(table, csv);
  }
  std::mt19937_64 rng(seed ^ 0x5DEECE66Dull);
  std::map<std::string, int> killsDuring;  // change name -> kills while it ran on the table
  int killsBetween = 0, recovered = 0, failures = 0;
  int atLastFlushPoint = 0, atInnerFlushPoint = 0, atChangeEnd = 0;  // kills during a change
  int64_t rowsLost = 0, rowsRolledBack = 0;
  std::map<std::string, int64_t> lastMicros;
  struct TCommandRow {
    int kills = 0, stepKills = 0, oldState = 0, newState = 0, innerState = 0, failures = 0;
  };
  std::map<std::string, TCommandRow> rows;
  std::string state = TableState(table);
  const auto begin = std::chrono::steady_clock::now();
  for (int run = 1; run <= runs; ++run) {
    const std::string sidePath = dir + "/side.txt";
    {
      std::ofstream side(sidePath, std::ios::trunc);
      side << "D " << state << " 0\n";
    }
    const size_t startedBefore = CountLines(sidePath, 'R');
    std::cout.flush();
    const bool stepKill = stepKills && run % 2 == 0;
    const pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) Child(dir, sidePath, seed * 7919 + uint64_t(run), stepKill);
    // Wait until the child works on the table itself, then kill it within the time that kind of
    // change took before (a change that runs faster this time is killed after it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    TSide side;
    while (CountLines(sidePath, 'R') == startedBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) break;
    }
    side = ReadSide(sidePath);
    const int64_t expected = lastMicros.count(side.lastChange) ? lastMicros[side.lastChange] : 20000;
    int status = 0;
    if (stepKill) {
      // The child kills itself at its step; one whose change took fewer steps this time is
      // killed by time, after it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3 * expected + 2000000);
      while (waitpid(child, &status, WNOHANG) != child && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (std::chrono::steady_clock::now() >= until) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
      }
    } else {
      const int64_t delay = int64_t(rng() % uint64_t(std::max<int64_t>(500, expected * 9 / 10)));
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    side = ReadSide(sidePath);
    if (!side.error.empty()) {
      std::cout << "run " << run << ": the child failed: " << side.error << "\n";
      ++failures;
      break;
    }
    if (side.running.empty())
      ++killsBetween;
    else
      ++killsDuring[side.running];
    const bool journal = fs::exists(folder + "/" + kTableName + ".JNL");
    auto isPossible = [&](const std::string& st) {
      return std::find(side.possible.begin(), side.possible.end(), st) != side.possible.end();
    };
    std::string now;
    std::string problem;
    try {
      now = StateOf(table);
    } catch (const std::exception& e) {
      problem = std::string("does not open: ") + e.what();
    }
    const std::string seen = now;
    if (problem.empty() && now == "absent") {
      try {
        Restore(ArchivePath(table), table, false);
      } catch (const std::exception& e) {
        problem = std::string("restore after a drop: ") + e.what();
      }
    } else if (problem.empty() && now.rfind("moved ", 0) == 0) {
      try {
        Rename(MovedName(table), table);
      } catch (const std::exception& e) {
        problem = std::string("rename back: ") + e.what();
      }
    }
    if (problem.empty()) {
      std::ostringstream out;
      VerifyCommandOptions v;
      v.Table = table;
      try {
        if (RunVerifyCommand(v, out) != 0) problem = "verify: " + out.str();
      } catch (const std::exception& e) {
        problem = std::string("verify: ") + e.what();
      }
    }
    TCommandRow& row = rows[side.running.empty() ? std::string("(between changes)") : side.running];
    ++row.kills;
    if (!side.stepKill.empty()) ++row.stepKills;
    if (problem.empty()) {
      const bool isDone = now == side.done;
      if (isDone) ++row.oldState;
      if (!side.possible.empty() && now == side.possible.back() && !isDone) ++row.newState;
      if (!isDone && isPossible(now) && now != side.possible.back()) ++row.innerState;
      if (!isDone && !isPossible(now)) {
        problem = "state " + now + " is neither the last flush point's " + side.done + " nor one of the " +
                  std::to_string(side.possible.size()) + " the running change passes";
        rowsLost += std::max<int64_t>(0, RowsOf(side.done) - RowsOf(now));
      } else if (!side.running.empty() && !side.possible.empty()) {
        if (now == side.possible.back()) {
          ++atChangeEnd;
        } else if (isDone) {
          ++atLastFlushPoint;
          rowsRolledBack += std::abs(RowsOf(side.possible.back()) - RowsOf(now));
        } else {
          ++atInnerFlushPoint;
          rowsRolledBack += std::abs(RowsOf(side.possible.back()) - RowsOf(now));
        }
      }
    }
    if (problem.empty()) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        static const std::set<std::string> allowed = {"Books.DAT", "Books.IDX", "Books.BLB",
                                                      "Books.DBK", "Books.IBK", "Books.BBK"};
        // repair copies the files aside before it starts, by design; the copies go.
        if (name.rfind(std::string(kTableName) + ".bak-", 0) == 0) {
          fs::remove(entry.path());
          continue;
        }
        if (!allowed.count(name)) problem += "left behind: " + name + "; ";
      }
    }
    if (problem.empty() && (seen == "absent" || seen.rfind("moved ", 0) == 0)) {
      // The state the next run starts from: the table as it was put back.
      try {
        now = TableState(table);
      } catch (const std::exception& e) {
        problem = std::string("after putting it back: ") + e.what();
      }
    }
    if (!problem.empty()) ++row.failures;
    if (journal && problem.empty()) ++recovered;
    if (side.lastMicros > 0 && !side.lastChange.empty()) lastMicros[side.lastChange] = side.lastMicros;
    if (verbose || !problem.empty())
      std::cout << "run " << run << ": killed " << (side.running.empty() ? "between changes" : "during " + side.running)
                << (side.stepKill.empty() ? "" : " at " + side.stepKill)
                << (journal ? ", journal rolled back" : "") << (problem.empty() ? ", ok " + now : ", FAILED: " + problem)
                << "\n";
    if (!problem.empty()) {
      ++failures;
      break;
    }
    state = now;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%-34s %-8s %6s %6s %6s %6s %6s %8s\n", "command", "durab.", "kills", "steps", "old", "new", "inner",
              "failures");
  for (const auto& [name, r] : rows)
    std::printf("%-34s %-8s %6d %6d %6d %6d %6d %8d\n", name.c_str(), durability.c_str(), r.kills, r.stepKills,
                r.oldState, r.newState, r.innerState, r.failures);
  std::cout << "kill points:";
  for (const auto& [name, n] : killsDuring) std::cout << " " << name << " " << n << ";";
  std::cout << " between changes " << killsBetween << "\n";
  std::cout << "tables recovered from a journal: " << recovered << "; tables found after a kill during a change: "
            << atLastFlushPoint << " at the flush point before it, " << atInnerFlushPoint << " at a flush point inside it, "
            << atChangeEnd << " at its end (" << rowsRolledBack << " rows of interrupted changes not at a flush point)\n";
  std::cout << "rows lost beyond the last flush point: " << rowsLost << "; failed runs: " << failures << "; "
            << seconds << " s\n";
  if (failures == 0 && ownDir) fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
