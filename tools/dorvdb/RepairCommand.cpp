/*
 * Rebuilds damaged tables and rewrites sound ones, as two shell commands. A repair first copies
 * the table's files under a backup name, settles a leftover journal, repairs a working copy and
 * lets a new journal swap that copy in; its exit status is that of a verification run afterwards.
 * Optimizing leaves the rewriting to OptimizeTable and reports the record counts taken before it.
 * The order of the repair steps matters, since each one relies on the earlier ones for a way back.
 */
#include "tools/dorvdb/RepairCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <algorithm>
#include <ctime>
#include <sstream>
#include <vector>

#include "engine/Engine.h"
#include "engine/cursor/TableAlteration.h"
#include "engine/cursor/TableRepair.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/FileList.h"
#include "engine/storage/Journal.h"
#include "platform/os/OsError.h"
#include "platform/os/OsFile.h"
#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TableTarget.h"
#include "tools/dorvdb/VerifyCommand.h"

namespace dorv::tools {

namespace {

// The journal extension belongs here because SettleJournal may move a journal to the backup name,
// which must then be free for it too.
constexpr const char* kExtensions[] = {kDataExtension, kIndexExtension, kBlobExtension, kJournalExtension};

std::string BaseName(const std::string& table) {
  const std::string name = TableFileName(table, kDataExtension);
  // Drops the last four characters, the extension with its dot.
  return name.substr(0, name.size() - 4);
}

bool Exists(const std::string& file) { return TFileList::Global().SharedFileExists(file, false); }

std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// A backup name none of whose files exists yet.
std::string FreeBackupName(const TTablePath& path) {
  // The first try is the plain stamped name; if any of its files exists, the following tries end
  // in -2, -3 and so on. One name serves all extensions, so the files of a backup stay together.
  const std::string base = BaseName(path.table) + ".bak-" + Stamp();
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    bool taken = false;
    for (const char* extension : kExtensions)
      taken = taken || Exists(TableFilePath({path.folder, name}, extension));
    if (!taken) return name;
  }
}

// Copies a file, leaving out the runs of zero bytes (holes stay holes).
void CopyFile(const std::string& from, const std::string& to) {
  os::TOsFile in, out;
  // Create is not tried when Open fails, so in.IsOpen() tells which of the two files the error
  // concerns.
  if (!in.Open(from, os::TOsAccess::Read, os::TOsSharing::ReadWrite, true, false) ||
      !out.Create(to, os::TOsSharing::Exclusive, true))
    RaiseEngineError(MapOSError(), {.table = in.IsOpen() ? to : from});
  std::vector<uint8_t> buffer(65536);
  int64_t at = 0;
  for (;;) {
    const int64_t n = in.ReadAt(buffer.data(), int64_t(buffer.size()), at);
    if (n < 0) RaiseEngineError(DORV_READERR, {.table = from});
    if (n == 0) break;
    // Whole blocks are tested, so only a block that is entirely zero is skipped. `at` advances all
    // the same, and the next write lands at its proper offset. With full reads, 200000 bytes are
    // handled as three blocks of 65536 and one of 3392.
    const bool zero = std::all_of(buffer.begin(), buffer.begin() + n, [](uint8_t b) { return b == 0; });
    if (!zero && out.WriteAt(buffer.data(), n, at) != n) RaiseEngineError(DORV_WRITEERR, {.table = to});
    at += n;
  }
  // A skipped last block would leave the copy too short, so the length is set explicitly to the
  // bytes read. Close is checked too, because a write error can surface that late.
  if (out.Seek(at, os::kOsSeekFromStart) != at || !out.Truncate() || !out.Close())
    RaiseEngineError(DORV_WRITEERR, {.table = to});
}

// The most bytes a table file of the format holds.
int64_t FormatLimit(const char* extension) {
  // The std::string makes this a comparison of text; two char pointers would compare addresses.
  // Other extensions get the BLOB limit.
  if (std::string(extension) == kDataExtension) return data_file::kMaxFileBytes;
  if (std::string(extension) == kIndexExtension) return kMaxIndexFileBytes;
  return blobfmt::kMaxFileBytes;
}

// A journal left by a killed writer is rolled back by an open of the table; one that cannot be
// rolled back that way is moved aside, so that it never lands on the repaired files.
void SettleJournal(const TTablePath& path, const std::string& backup, std::ostream& out) {
  const std::string journal = TableFilePath(path, kJournalExtension);
  if (!Exists(journal)) return;
  // Counted before the open, so that a journal the open itself sets aside shows up as one more.
  const size_t staleBefore = TJournal::StaleJournals(TableFilePath(path, "")).size();
  try {
    // Opened only for its effect on the journal, and closed again at the end of the block. An
    // engine error is ignored because the check after it, whether the journal still exists,
    // decides what happened.
    TTableHandle handle(path, true, false);
  } catch (const EDorvEngineError&) {
  }
  if (!Exists(journal)) {
    const std::vector<std::string> stale = TJournal::StaleJournals(TableFilePath(path, ""));
    if (stale.size() > staleBefore)
      out << "The journal beside the table does not belong to it and was not applied: kept as "
          << ShownText(stale.back()) << "\n";
    else
      out << "An interrupted change was rolled back first\n";
    return;
  }
  // The journal gets the backup's name and so stays with the copied files. A failed move ends the
  // command, since the repair's own journal uses this same path.
  const std::string aside = TableFilePath({path.folder, backup}, kJournalExtension);
  if (TFileList::Global().RenameSharedFile(journal, false, aside) < 0)
    throw std::runtime_error("cannot move the journal of an interrupted change aside");
  out << "The journal of an interrupted change could not be rolled back: kept as " << path.folder << backup
      << kJournalExtension << "\n";
}

}  // namespace

int RunRepairCommand(const RepairCommandOptions& options, std::ostream& out) {
  const TTablePath path = SplitTablePath(options.Table);
  StartEngine();
  const std::string data = TableFilePath(path, kDataExtension);
  if (!Exists(data)) RaiseEngineError(DORV_OSENOENT, {.table = data});
  const std::string base = BaseName(path.table);
  const std::string backup = FreeBackupName(path);

  // A file past what the format holds is no table file: nothing is copied or changed.
  for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
    const std::string file = TableFilePath(path, extension);
    if (!Exists(file)) continue;
    os::TOsFile f;
    // A file that cannot be opened counts as -1 and passes this check; CopyFile raises the error
    // when its own open fails.
    const int64_t size =
        f.Open(file, os::TOsAccess::Read, os::TOsSharing::ReadWrite, false, false) ? f.Size() : int64_t(-1);
    if (size > FormatLimit(extension)) {
      out << "Cannot repair " << base << ": " << base << extension << " holds " << size
          << " bytes, more than a table file can (" << FormatLimit(extension) << "). Nothing was changed.\n";
      return 1;
    }
  }

  // The files as they are, before anything changes them.
  std::string copied;
  for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
    const std::string file = TableFilePath(path, extension);
    if (!Exists(file)) continue;
    CopyFile(file, TableFilePath({path.folder, backup}, extension));
    copied += std::string(copied.empty() ? "" : ", ") + path.folder + backup + extension;
  }
  // Comes after the backup and before the working copy: the backup shows the files as found, the
  // working copy includes any rollback.
  SettleJournal(path, backup, out);

  // The repair works on a copy among the table's temporary tables, which the table's journal
  // notes first and then swaps in: a kill anywhere leaves the table as it was or repaired.
  TRepairReport report;
  {
    const std::string folder = NormalizeDirectoryPath(path.folder);
    const std::string work = ReplacementTableName(folder, path.table);
    TJournal journal;
    journal.SetPath(TableFilePath(path, kJournalExtension));
    journal.BeginReplacement();
    TDataSession session;
    session.SetBufferLimits(ShellBufferLimits());
    TDataDirectory* dir = session.OpenDirectory("dorvdb", path.folder);
    try {
      // Each file is noted before it is created. In the other order, a kill between the two steps
      // would leave a file the journal knows nothing about.
      journal.NoteMadeFile(folder + work + kJournalExtension);
      for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
        const std::string file = TableFilePath(path, extension);
        if (!Exists(file)) continue;
        journal.NoteMadeFile(folder + work + extension);
        CopyFile(file, folder + work + extension);
      }
      report = RepairTable(*dir, work, false);
      // The directory is closed before the journal swaps the files. The null pointer tells the
      // handler below not to close it a second time.
      session.CloseDirectory(dir);
      dir = nullptr;
      if (report.repaired)
        journal.Replace({work}, false);
      else
        journal.Rollback();
    } catch (...) {
      if (dir) session.CloseDirectory(dir);
      // An error during the rollback is swallowed so that the caller receives the one that stopped
      // the repair.
      try {
        journal.Rollback();
      } catch (...) {
      }
      out << "The repair stopped; the files before it are " << copied << "\n";
      throw;
    }
  }
  // A refused repair keeps no backup copies. A journal moved aside under the same name is not in
  // this list and stays.
  if (!report.repaired) {
    for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
      const std::string file = TableFilePath({path.folder, backup}, extension);
      if (Exists(file)) TFileList::Global().DeleteSharedFile(file, false);
    }
    out << "Cannot repair " << base << ": " << report.refusal << ". Nothing was changed.\n";
    return 1;
  }
  for (const TVerifyProblem& change : report.changes) out << FormatProblem(change, base) << '\n';
  out << "Repaired " << base << ": " << report.changes.size() << (report.changes.size() == 1 ? " change, " : " changes, ")
      << report.liveRecords << " records";
  if (report.recordsLost) out << " (" << report.recordsLost << " deleted)";
  if (report.blobsCut) out << ", " << report.blobsCut << (report.blobsCut == 1 ? " BLOB value cut" : " BLOB values cut");
  out << ", " << report.indexesRebuilt << " indexes rebuilt\n";
  out << "The files before the repair: " << copied << "\n";
  std::ostringstream verified;
  // Verifies the table under its own name, after the session above has ended. The output is
  // collected first so that it can follow the prefix, and the result becomes the exit status of
  // the repair.
  const int rc = RunVerifyCommand({options.Table}, verified);
  out << "verify: " << verified.str();
  return rc;
}

int RunOptimizeCommand(const OptimizeCommandOptions& options, std::ostream& out) {
  TCommandTarget target(options.Table);
  // The new files are built beside the old ones, so the final rename stays on one file system.
  target.Session().SetPrivateDir(target.Directory().DirectoryPath());
  int32_t slotsBefore = 0, liveBefore = 0;
  {
    // The handle lives in its own block, so the table is closed again before OptimizeTable works
    // on it.
    TTableHandle handle(target.Path(), true, false);
    slotsBefore = handle.Table().DataFile().RecordSlotCount();
    liveBefore = handle.Table().IndexFile().LiveRecordCount();
  }
  const TAlterResult result = OptimizeTable(target.Target(), options.NoBackup);
  const std::string base = BaseName(target.Path().table);
  // Lost records were still counted as live before: 100 live and 2 lost are reported as 98.
  const int64_t records = int64_t(liveBefore) - result.recordsLost;
  out << "Optimized " << base << ": " << records << (records == 1 ? " record" : " records") << " in key order, "
      << slotsBefore << (slotsBefore == 1 ? " slot" : " slots") << " before";
  if (result.recordsLost) out << "; " << result.recordsLost << " records could not be copied";
  out << "\n";
  if (!options.NoBackup) {
    std::string kept;
    // Lists only the backup files that exist, as a table need not have a file of each kind.
    for (const char* extension : {kDataBackupExtension, kIndexBackupExtension, kBlobBackupExtension})
      if (Exists(TableFilePath(target.Path(), extension)))
        kept += std::string(kept.empty() ? "" : ", ") + target.Path().folder + base + extension;
    out << "The files before: " << kept << "\n";
  }
  // Lost records give exit status 1 even though the optimized table is in place.
  return result.recordsLost ? 1 : 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddRepairCommand(CLI::App& shell) {
  auto o = std::make_shared<RepairCommandOptions>();
  CLI::App* c = shell.add_subcommand("repair", "Rebuild a damaged table's indexes and free lists from its records");
  AddTableArgument(c, o->Table, kTableFileHelp);
  // Holding the shared pointer keeps the options alive until the command runs, after parsing has
  // filled them.
  return [o](const TCommandStreams& s) { return RunRepairCommand(*o, s.out); };
}

TCommandRun AddOptimizeCommand(CLI::App& shell) {
  auto o = std::make_shared<OptimizeCommandOptions>();
  CLI::App* c = shell.add_subcommand("optimize", "Rewrite a table in primary-key order without deleted slots");
  AddTableArgument(c, o->Table, kTableFileHelp);
  c->add_flag("--no-backup", o->NoBackup, "Keep no backup files of the old table");
  return [o](const TCommandStreams& s) { return RunOptimizeCommand(*o, s.out); };
}

}  // namespace dorv::tools
