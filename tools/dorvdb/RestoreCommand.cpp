#include "tools/dorvdb/RestoreCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "engine/Engine.h"
#include "engine/base/EngineError.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileList.h"
#include "engine/storage/Journal.h"
#include "platform/os/OsFileSystem.h"
#include "tools/dorvdb/Archive.h"
#include "tools/dorvdb/TableFiles.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

namespace {

// The BLOB field count in an unpacked data file's header; a file too short for a header is
// not a table.
uint16_t BlobFieldCount(const std::string& dataFile) {
  TSequentialFile file(dataFile);
  uint8_t header[data_header::kSize];
  if (file.ReadAt(0, header, sizeof header) != sizeof header) RaiseEngineError(DORV_UNCOMPRESS);
  return TDataHeader(std::to_array(header)).BlobFieldCount();
}

}  // namespace

int RunRestoreCommand(const RestoreCommandOptions& options, std::ostream& out, std::ostream& progress) {
  const TTablePath path = SplitTablePath(options.Table);
  CheckTableFolder(path);
  StartEngine();
  TFileList& registry = TFileList::Global();
  auto refuseExisting = [&] {
    for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension})
      if (registry.SharedFileExists(TableFilePath(path, extension), false))
        RaiseEngineError(DORV_TABLEEXISTS, {.table = path.table});
  };
  const auto exists = [&] {
    for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension})
      if (registry.SharedFileExists(TableFilePath(path, extension), false)) return true;
    return false;
  };
  if (!options.Overwrite) refuseExisting();
  // The table is held exclusively until the new files have taken its place: a table that
  // another process has open is not replaced under it (the open waits as writers do), and the
  // open rolls back a journal left behind. A table too damaged to open is replaced all the same.
  std::unique_ptr<TTableHandle> held;
  if (options.Overwrite && exists()) {
    try {
      held = std::make_unique<TTableHandle>(path, true, false);
    } catch (const EDorvEngineError& e) {
      if (e.ErrorCode == DORV_OSEACCES || e.ErrorCode == DORV_TABLEOPEN || e.ErrorCode == DORV_LOCKED) throw;
    }
  }
  TJournal journal;
  journal.SetPath(TableFilePath(path, kJournalExtension));
  if (!held && TJournal::Look(journal.Path()) == TJournal::TFound::kLeftBehind) {
    // An interrupted restore (or a table gone since): its temporary files go with its journal.
    try {
      journal.RecoverLeftBehind();
    } catch (const EDorvEngineError& e) {
      if (e.ErrorCode != DORV_HEADERCORRUPT) throw;
    }
  }
  if (held) {
    TDataTable& table = held->Table();
    journal.AttachReader(kJournalDataFile, &table.DataFile());
    journal.AttachReader(kJournalIndexFile, &table.IndexFile());
    journal.AttachReader(kJournalBlobFile, &table.BlobFile());
  }

  errno = 0;
  std::ifstream stream(options.Archive, std::ios::binary);
  if (!stream)
    throw Exception("cannot open the archive '" + options.Archive + "': " + std::strerror(errno ? errno : ENOENT));

  // 1. Unpack every file into one of the table's temporary tables and check it; the journal notes
  // each file first, so that an interruption leaves none of them behind.
  const std::string folder = NormalizeDirectoryPath(path.folder);
  const std::string newName = ReplacementTableName(folder, path.table);
  journal.BeginReplacement();
  std::map<std::string, std::string> unpacked;  // extension -> unpacked file
  uint64_t rawBytes = 0;
  try {
    TArchiveReader reader(stream);
    std::string name;
    uint64_t length = 0;
    while (reader.NextFile(name, length)) {
      const std::string extension = ArchivedFileExtension(name);
      if (extension.empty() || unpacked.count(extension)) RaiseEngineError(DORV_UNCOMPRESS);
      const std::string copy = folder + newName + extension;
      journal.NoteMadeFile(copy);
      unpacked[extension] = copy;
      TSequentialFile file(copy, true);
      reader.ReadFile(file.Sink());
      if (file.Size() != length) RaiseEngineError(DORV_UNCOMPRESS);
      rawBytes += length;
      TCopyProgress report{options.ShowProgress ? &progress : nullptr, TableFileName(path.table, extension.c_str())};
      TCopyProgress::Report(&report, 100);
    }
    if (!unpacked.count(kDataExtension) || !unpacked.count(kIndexExtension)) RaiseEngineError(DORV_UNCOMPRESS);
    if (BlobFieldCount(unpacked[kDataExtension]) > 0 && !unpacked.count(kBlobExtension))
      RaiseEngineError(DORV_UNCOMPRESS);
    if (!options.Overwrite) refuseExisting();
    // 2. The new files take the table's place in one recorded step: a kill leaves the old table or
    // the new one, which the next opener completes.
    journal.Replace({newName}, false);
  } catch (...) {
    try {
      journal.Rollback();
    } catch (...) {
    }
    throw;
  }
  out << "Restored " << unpacked.size() << " files (" << rawBytes << " bytes) from " << options.Archive
      << " into " << path.table << '\n';
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddRestoreCommand(CLI::App& shell) {
  auto o = std::make_shared<RestoreCommandOptions>();
  CLI::App* c = shell.add_subcommand("restore", "Recreate a table from an archive");
  c->add_option("ARCHIVE", o->Archive, "Archive file written by backup")->required();
  c->add_option("TABLE", o->Table, "Folder and table name of the new table")->required();
  c->add_flag("--progress", o->ShowProgress, "Report progress on standard error");
  c->add_flag("--force", o->Overwrite, "Replace an existing table of that name");
  return [o](const TCommandStreams& s) { return RunRestoreCommand(*o, s.out, s.err); };
}

}  // namespace dorv::tools
