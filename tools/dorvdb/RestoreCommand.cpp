#include "tools/dorvdb/RestoreCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "engine/Engine.h"
#include "engine/base/EngineError.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileList.h"
#include "platform/os/OsFileSystem.h"
#include "tools/dorvdb/Archive.h"
#include "tools/dorvdb/TableFiles.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

namespace {

// Suffix of the unpacked, checked copies beside the new table's files.
constexpr const char* kUnpackedSuffix = ".rst";
// Suffix of a replaced table's files while the new ones are written (restore --force).
constexpr const char* kAsideSuffix = ".old";

// The new table's file for an archived file's extension.
std::string TargetFor(const TTablePath& path, const std::string& extension) {
  return TableFilePath(path, extension.c_str());
}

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
  if (!options.Overwrite) {
    refuseExisting();
  } else if (exists()) {
    // A table in use by someone else is not replaced under them.
    try {
      TTableHandle check(path, true, false);
    } catch (const EDorvEngineError& e) {
      if (e.ErrorCode == DORV_OSEACCES || e.ErrorCode == DORV_TABLEOPEN || e.ErrorCode == DORV_LOCKED) throw;
    }
  }

  errno = 0;
  std::ifstream stream(options.Archive, std::ios::binary);
  if (!stream)
    throw Exception("cannot open the archive '" + options.Archive + "': " + std::strerror(errno ? errno : ENOENT));

  // 1. Unpack every file and check it; nothing of the new table exists yet.
  TTemporaryFiles work;
  std::map<std::string, std::string> unpacked;  // extension -> unpacked copy
  uint64_t rawBytes = 0;
  {
    TArchiveReader reader(stream);
    std::string name;
    uint64_t length = 0;
    while (reader.NextFile(name, length)) {
      const std::string extension = ArchivedFileExtension(name);
      if (unpacked.count(extension)) RaiseEngineError(DORV_UNCOMPRESS);
      const std::string copy = work.Add(TargetFor(path, extension) + kUnpackedSuffix);
      unpacked[extension] = copy;
      TSequentialFile file(copy, true);
      reader.ReadFile(file.Sink());
      if (file.Size() != length) RaiseEngineError(DORV_UNCOMPRESS);
      rawBytes += length;
    }
  }
  if (!unpacked.count(kDataExtension) || !unpacked.count(kIndexExtension)) RaiseEngineError(DORV_UNCOMPRESS);
  if (BlobFieldCount(unpacked[kDataExtension]) > 0 && !unpacked.count(kBlobExtension))
    RaiseEngineError(DORV_UNCOMPRESS);

  // 2. Copy the checked files into the new table's files; on any failure none of them stays.
  // With --force the old table's files wait aside until the new ones are complete.
  if (!options.Overwrite) refuseExisting();
  std::vector<std::pair<std::string, std::string>> aside;  // file, its name while aside
  const auto putBack = [&] {
    for (const auto& [name, moved] : aside) os::RenameFile(moved, name);
  };
  for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
    const std::string name = TableFilePath(path, extension);
    if (!options.Overwrite || !registry.SharedFileExists(name, false)) continue;
    const std::string moved = work.Add(name + kAsideSuffix);
    if (!os::RenameFile(name, moved)) {
      putBack();
      RaiseEngineError(MapOSError(), {.table = path.table});
    }
    aside.emplace_back(name, moved);
  }
  TTemporaryFiles created;
  try {
    TDataSession settings;
    for (const auto& [extension, copy] : unpacked) {
      const std::string target = created.Add(TargetFor(path, extension));
      TSequentialFile file(target, true);
      TCopyProgress report{options.ShowProgress ? &progress : nullptr, TableFileName(path.table, extension.c_str())};
      file.CopyFrom(copy, settings.ProgressStepPercent(), &TCopyProgress::Report, &report);
    }
  } catch (...) {
    created.DeleteAll();
    putBack();
    throw;
  }
  created.KeepAll();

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
