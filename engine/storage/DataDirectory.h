#pragma once
// TDataDirectory is one database of a session: a folder on disk, or the in-memory database
// "Memory". It owns the table objects open in it and runs its transactions. It is used by its
// session's thread only.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dorv {

class TDataSession;
class TDataTable;
struct TTableStructure;

// How OpenTable opens a table. A table object that is already open keeps its own InMemory,
// Exclusive and Temporary.
struct TOpenTableOptions {
  bool InMemory = false;
  bool Exclusive = false;
  bool Temporary = false;
  // Reuse an open table object even when it or this open is exclusive.
  bool IgnoreConflict = false;
  // The open counts in the table's mode-matched open count (the opener's two mode flags agree;
  // every opener here opens with both clear).
  bool ModeMatched = true;
};

// How CloseTable closes a table.
struct TCloseTableOptions {
  // A temporary table drops its buffers unwritten.
  bool DiscardTemporary = false;
  // As given to OpenTable.
  bool ModeMatched = true;
};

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

  // Table operations raise their failures: DORV_OSEACCES (11013) for a table in use, with the
  // table and the location; DORV_OSENOENT (11010) for a table object that is not in the list.
  void CreateTable(const std::string& name, bool inMemory, bool temporary,
                   const TTableStructure& structure, TDataTable*& table);
  void OpenTable(const std::string& name, const TOpenTableOptions& options, TDataTable*& table);
  void CloseTable(TDataTable* table, const TCloseTableOptions& options = {});
  void RenameTable(const std::string& name, const std::string& newName, bool toBackup,
                   bool inMemory);
  void DeleteTable(const std::string& name, bool inMemory);
  // Seals the files of the in-memory table `name` (TMemoryFile::Seal): it is never written
  // again, and every session reads it without locks or change checks. DORV_OSEACCES while any
  // session has it open, DORV_OSENOENT when there is no such table.
  void SealInMemoryTable(const std::string& name);
  bool TableExists(const std::string& name, bool inMemory);
  std::string MakeTempTableName(bool inMemory);
  // The open table object of that name and kind, or null.
  TDataTable* FindTable(const std::string& name, bool inMemory) const;
  size_t TableCount() const { return tables_.size(); }

  void StartTransaction();
  void Commit(bool endTransaction, bool forceFlush);
  void Rollback();

  uint16_t ReferenceCount() const { return referenceCount_; }
  void AddReference() { ++referenceCount_; }
  uint16_t ReleaseReference() { return referenceCount_ > 0 ? --referenceCount_ : 0; }

 private:
  [[noreturn]] void RaiseTableInUse(const std::string& name) const;
  TDataSession* session_;
  std::string databaseName_;
  std::string path_;
  bool inMemory_;
  uint16_t referenceCount_ = 0;
  bool inTransaction_ = false;
  std::vector<std::unique_ptr<TDataTable>> tables_;

  void Remove(TDataTable* table);
  void EndTransactionOnTables(const std::function<void(TDataTable&)>& end, std::exception_ptr error);
};

}  // namespace dorv
