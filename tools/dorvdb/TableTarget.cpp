/*
 * Opens the table's folder as a directory of a private session and fills in an exclusive, writable
 * target for it; the table itself is not opened here.
 */
#include "tools/dorvdb/TableTarget.h"

#include "tools/dorvdb/ShownPaths.h"

#include "engine/Engine.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace dorv::tools {

namespace {
// Any name but "Memory": the shell works on disk tables only.
constexpr const char* kDatabaseName = "dorvdb";
}  // namespace

TCommandTarget::TCommandTarget(const std::string& path) : path_(SplitTablePath(path)) {
  CheckTableFolder(path_);
  StartEngine();
  session_ = std::make_unique<TDataSession>();
  session_->SetBufferLimits(ShellBufferLimits());
  directory_ = session_->OpenDirectory(kDatabaseName, path_.folder);
  RememberFolder(directory_->DirectoryPath(), path_.folder);
  target_.directory = directory_;
  target_.tableName = path_.table;
  target_.inMemory = false;
  target_.exclusive = true;
  target_.readOnly = false;
}

// The session owns the directory, so it is closed here, while session_ still exists: members are
// destroyed only after this body.
TCommandTarget::~TCommandTarget() { session_->CloseDirectory(directory_); }

}  // namespace dorv::tools
