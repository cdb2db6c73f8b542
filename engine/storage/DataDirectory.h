#pragma once
// TDataDirectory is one database of a session: a folder on disk, or the in-memory database
// "Memory". It owns the table objects open in it and runs its transactions. It is used by its
// session's thread only.

#include <cstdint>
#include <string>

namespace dorv {

class TDataSession;

class TDataDirectory {
 public:
  TDataDirectory(TDataSession* session, std::string databaseName, std::string path, bool inMemory);
  ~TDataDirectory();

  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession* Session() const { return session_; }
  const std::string& DatabaseName() const { return databaseName_; }
  const std::string& DirectoryPath() const { return path_; }
  bool InMemory() const { return inMemory_; }
  bool InTransaction() const { return inTransaction_; }
  // The name used in error messages: the directory path (the database name for remote sessions).
  const std::string& GetLocationName() const { return path_; }

  uint16_t ReferenceCount() const { return referenceCount_; }
  void AddReference() { ++referenceCount_; }
  uint16_t ReleaseReference() { return referenceCount_ > 0 ? --referenceCount_ : 0; }

 private:
  TDataSession* session_;
  std::string databaseName_;
  std::string path_;
  bool inMemory_;
  uint16_t referenceCount_ = 0;
  bool inTransaction_ = false;
};

}  // namespace dorv
