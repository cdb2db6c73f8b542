#pragma once
// TCommandTarget gives a shell command the engine's view of a table it is about to create,
// change or remove: a session of its own, the table's folder as a directory of that session, and
// the table named the way a closed cursor names it (exclusive, writable). The session and the
// directory live as long as the object, so each command leaves the engine as it found it.

#include <memory>
#include <string>

#include "engine/cursor/TableCreation.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

class TCommandTarget {
 public:
  // Starts the engine when needed. EUsageError when the path names no table.
  explicit TCommandTarget(const std::string& path);
  ~TCommandTarget();

  TCommandTarget(const TCommandTarget&) = delete;
  TCommandTarget& operator=(const TCommandTarget&) = delete;

  const TTableTarget& Target() const { return target_; }
  const TTablePath& Path() const { return path_; }
  TDataDirectory& Directory() const { return *directory_; }
  TDataSession& Session() const { return *session_; }

 private:
  TTablePath path_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;  // owned by the session
  TTableTarget target_;
};

}  // namespace dorv::tools
