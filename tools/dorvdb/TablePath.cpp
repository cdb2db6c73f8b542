/*
 * Splits a shell path into folder and table and opens the table through a session and directory of
 * its own, held until the handle is destroyed. Folders are remembered along the way so that error
 * messages can show them as the user wrote them.
 */
#include "tools/dorvdb/TablePath.h"

#include <filesystem>
#include <system_error>

#include "tools/dorvdb/ShownPaths.h"
#include "tools/dorvdb/TableWait.h"

#include "engine/Engine.h"
#include "engine/base/EngineError.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileList.h"

namespace dorv::tools {

namespace {
// Any name but "Memory": the shell works on disk tables only.
constexpr const char* kDatabaseName = "dorvdb";
}  // namespace

// Cuts at the last slash of either kind and leaves the separator on the folder: 'data/T' gives
// 'data/' and 'T'. CheckTableFolder relies on that when it drops the last character for its
// message.
TTablePath SplitTablePath(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  TTablePath out;
  if (cut == std::string::npos) {
    out.table = path;
  } else {
    out.folder = path.substr(0, cut + 1);
    out.table = path.substr(cut + 1);
  }
  if (TrimText(out.table).empty()) throw EUsageError("The path '" + path + "' names no table");
  return out;
}

TBufferLimits ShellBufferLimits() {
  TBufferLimits limits;
  limits.IndexBufferBytes = 32 << 20;  // 4,096 pages per index
  return limits;
}

std::string TableFilePath(const TTablePath& path, const char* extension) {
  std::string folder = NormalizeDirectoryPath(path.folder);
  RememberFolder(folder, path.folder);
  return folder + TableFileName(path.table, extension);
}

// An empty folder means the current one and passes. With the error code overload a failed query
// does not throw but counts as a missing folder.
void CheckTableFolder(const TTablePath& path) {
  if (path.folder.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(path.folder, ec))
    throw std::runtime_error("The folder '" + path.folder.substr(0, path.folder.size() - 1) + "' does not exist");
}

TTableHandle::TTableHandle(const TTablePath& path, bool exclusive, bool readOnly) {
  CheckTableFolder(path);
  StartEngine();
  session_ = std::make_unique<TDataSession>();
  session_->SetBufferLimits(ShellBufferLimits());
  directory_ = session_->OpenDirectory(kDatabaseName, path.folder);
  // Comes before the table is opened, so that a failure to open it can already be shown with the
  // user's path.
  RememberFolder(directory_->DirectoryPath(), path.folder);
  try {
    if (readOnly) {
      TFileList& files = TFileList::Global();
      for (const char* extension : {kDataExtension, kIndexExtension}) {
        const std::string name = directory_->DirectoryPath() + TableFileName(path.table, extension);
        if (!files.SharedFileExists(name, false)) RaiseEngineError(DORV_OSENOENT, {.table = name});
      }
    }
    WaitForTable([&] { directory_->OpenTable(path.table, {.Exclusive = exclusive}, table_); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the directory has to be closed
    // here.
    session_->CloseDirectory(directory_);
    throw;
  }
}

// The table is closed before the directory it was opened from.
TTableHandle::~TTableHandle() {
  try {
    if (table_) directory_->CloseTable(table_);
  } catch (...) {
    // Closing a table that was only read writes nothing that could be lost.
  }
  session_->CloseDirectory(directory_);
}

TReadBracket::TReadBracket(TDataTable& table) : table_(table) { table_.BeginRead(); }

// An exception leaving a destructor would end the program, so a failing EndRead is dropped.
TReadBracket::~TReadBracket() {
  try {
    table_.EndRead();
  } catch (...) {
  }
}

}  // namespace dorv::tools
