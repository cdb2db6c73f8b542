#pragma once
// How the shell names a table on disk: a path made of a folder and a table name, with or without
// the .DAT extension ("data/Books", "data/Books.DAT", "Books"). TTableHandle opens such a table in
// a session of its own and closes it again, so that each command leaves the engine as it found it.

#include <memory>
#include <stdexcept>
#include <string>

namespace dorv {
struct TBufferLimits;
class TDataSession;
class TDataDirectory;
class TDataTable;
}  // namespace dorv

namespace dorv::tools {

// A command line that cannot name a table (exit status 2 like other usage errors).
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TTablePath {
  std::string folder;  // as given, with its trailing separator; empty for the current folder
  std::string table;   // the table name as given (an existing .DAT extension is kept)
};

// The caches of a shell session: one command walks a whole table, so its index pages stay cached
// (the engine's default keeps two pages per index, and a delete or import re-reads its pages).
TBufferLimits ShellBufferLimits();

// Splits at the last `/` or `\`. EUsageError when no table name is left.
TTablePath SplitTablePath(const std::string& path);

// Raises (exit status 1) when the path's folder is not an existing folder, naming the folder:
// the engine would name one of the table's files instead.
void CheckTableFolder(const TTablePath& path);

// The full file name of one of the table's files (extension ".DAT", ".IDX", ".BLB", ...), in
// the engine's form of the folder.
std::string TableFilePath(const TTablePath& path, const char* extension);

class TTableHandle {
 public:
  // Starts the engine when needed and opens the table of `path` from a new session. Read-only
  // openers refuse a missing index file (11010) instead of recreating it, so that looking at a
  // table never changes its files. Open failures are raised as engine errors with the table name.
  TTableHandle(const TTablePath& path, bool exclusive, bool readOnly);
  ~TTableHandle();

  TTableHandle(const TTableHandle&) = delete;
  TTableHandle& operator=(const TTableHandle&) = delete;

  TDataTable& Table() const { return *table_; }
  TDataDirectory& Directory() const { return *directory_; }
  TDataSession& Session() const { return *session_; }

 private:
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;  // owned by the session
  TDataTable* table_ = nullptr;          // owned by the directory while open
};

// Holds a shared table's read lock for a scope (nothing for an exclusive table).
class TReadBracket {
 public:
  explicit TReadBracket(TDataTable& table);
  ~TReadBracket();
  TReadBracket(const TReadBracket&) = delete;
  TReadBracket& operator=(const TReadBracket&) = delete;

 private:
  TDataTable& table_;
};

}  // namespace dorv::tools
