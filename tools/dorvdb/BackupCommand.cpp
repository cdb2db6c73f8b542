/*
 * Copies a table's files to plain work files while the table is open, then deflates those copies
 * into a partial archive and renames it to the requested name. The list of files links the two
 * stages: the first fills in the copy names, the second reads them. The adder at the end binds the
 * shell's options to the run.
 */
#include "tools/dorvdb/BackupCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileList.h"
#include "tools/dorvdb/Archive.h"
#include "tools/dorvdb/TableFiles.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

namespace {

// Suffixes of the work files beside the archive.
constexpr const char* kCopySuffix = ".tmp";
constexpr const char* kPartialSuffix = ".partial";

// The handler belongs to the open table, so it is usable only while the table handle lives; the
// archiving stage uses the two names alone.
struct TFileToCopy {
  TFileHandler* handler;
  std::string archivedName;  // the table file's own name, without folder
  std::string copyName;      // the plain copy beside the archive
};

}  // namespace

int RunBackupCommand(const BackupCommandOptions& options, std::ostream& out, std::ostream& progress) {
  const TTablePath path = SplitTablePath(options.Table);
  if (options.Archive.empty()) throw EUsageError("No archive file given");
  if (!options.Overwrite && std::filesystem::exists(options.Archive))
    throw Exception("The archive '" + options.Archive + "' already exists (use --force to replace it)");

  // Declared outside the block because the copies are read again after the table handle is gone.
  TTemporaryFiles work;
  std::vector<TFileToCopy> files;
  {
    TTableHandle handle(path, options.Exclusive, true);
    TDataTable& table = handle.Table();
    files.push_back({&table.DataFile(), TableFileName(path.table, kDataExtension), {}});
    files.push_back({&table.IndexFile(), TableFileName(path.table, kIndexExtension), {}});
    if (table.HasBlobFields()) files.push_back({&table.BlobFile(), TableFileName(path.table, kBlobExtension), {}});

    // The read lock keeps writers out while the three files are copied (nothing for an
    // exclusive table); the copies are what goes into the archive.
    TReadBracket read(table);
    for (TFileToCopy& f : files) {
      // The extension keeps the copies of one table apart: archive b.arc and file Books.DAT give
      // b.arc.DAT.tmp.
      f.copyName = work.Add(options.Archive + ArchivedFileExtension(f.archivedName) + kCopySuffix);
      TCopyProgress report{options.ShowProgress ? &progress : nullptr, f.archivedName};
      f.handler->CopyToFile(f.copyName, handle.Session().ProgressStepPercent(), &TCopyProgress::Report, &report);
    }
  }

  const std::string partial = work.Add(options.Archive + kPartialSuffix);
  uint64_t rawBytes = 0;
  uint64_t archiveBytes = 0;
  {
    std::ofstream stream(partial, std::ios::binary | std::ios::trunc);
    if (!stream) throw Exception("Cannot create the archive '" + partial + "'");
    // The count goes into the header ahead of the files: 2 without BLOB fields, 3 with them.
    TArchiveWriter writer(stream, uint16_t(files.size()));
    for (const TFileToCopy& f : files) {
      TSequentialFile copy(f.copyName);
      rawBytes += copy.Size();
      archiveBytes += writer.AddFile(f.archivedName, copy.Size(), copy.Source());
    }
    writer.Finish();
    stream.close();
    // Buffered bytes may reach the disk only on close, so the stream is tested again before the
    // rename can publish the archive.
    if (!stream) RaiseEngineError(DORV_WRITEERR, {.table = partial});
  }
  std::error_code ec;
  // The partial name is the archive name plus a suffix, so both lie in one folder and the rename
  // replaces an existing archive without copying data.
  std::filesystem::rename(partial, options.Archive, ec);
  if (ec) throw Exception("Cannot rename '" + partial + "' to '" + options.Archive + "': " + ec.message());

  // The writer's sums cover the files alone; the 16-byte header and 8-byte end marker are added
  // here, so files taking 1200 bytes are reported as 1224.
  out << "Backed up " << files.size() << " files of " << path.table << " (" << rawBytes << " bytes) into "
      << options.Archive << " (" << archiveBytes + archive::kHeaderSize + sizeof archive::kEndMarker
      << " bytes)\n";
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddBackupCommand(CLI::App& shell) {
  // CLI11 keeps references to these fields and fills them while parsing; the returned function
  // shares ownership, so they last until the command runs.
  auto o = std::make_shared<BackupCommandOptions>();
  CLI::App* c = shell.add_subcommand("backup", "Copy a table's files into one compressed archive");
  AddTableArgument(c, o->Table, kTableFileHelp);
  c->add_option("ARCHIVE", o->Archive, "Archive file to write")->required();
  c->add_flag("--exclusive", o->Exclusive, "Open the table exclusively instead of under its read lock");
  c->add_flag("--force", o->Overwrite, "Replace an existing archive file");
  c->add_flag("--progress", o->ShowProgress, "Report progress on standard error");
  return [o](const TCommandStreams& s) { return RunBackupCommand(*o, s.out, s.err); };
}

}  // namespace dorv::tools
