#pragma once
// The table component. TDorvDBDataSet is a dataset bound to a session and a database by name: it
// connects its database when it opens (the session creates a temporary database component when
// none of that name exists) and gives it back when it closes. TDorvTable is the dataset over one
// engine table: it names the table, opens it exclusively or read-only, selects the active index,
// follows a master dataset, and defines, creates, alters, empties and deletes the table. Its
// field and index definitions become engine descriptors; the restructure definitions carry the
// whole new structure for AlterTable.
//
// Components are used by their session's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/DorvDataSet.h"
#include "components/DorvDatabase.h"
#include "components/DorvSession.h"
#include "engine/cursor/TableAlteration.h"

namespace dorv {

class TDorvSession;
// The table-level settings of an alteration besides the restructure definitions. The defaults
// keep the table's auto-increment counter, stop words and character sets (an empty set keeps the
// current one).
struct TAlterTableOptions {
  uint16_t languageId = 0;
  uint16_t sortId = 0;
  uint16_t userMajorVersion = 1;
  uint16_t userMinorVersion = 0;
  bool encrypted = false;
  std::string password;
  std::string description;
  uint16_t blobBlockSize = 512;
  int32_t lastAutoIncValue = -1;
  std::string textIndexFields;                                   // ';'-separated
  const std::vector<std::string>* textIndexStopWords = nullptr;  // none keeps the current list
  std::string textIndexSpaceChars;
  std::string textIndexIncludeChars;
  bool noBackup = false;
};

class TDorvTable;

class TDorvDBDataSet : public TDorvDataSet, public TDorvDataSetLink {
 public:
  explicit TDorvDBDataSet(TComponent* owner = nullptr);
  ~TDorvDBDataSet() override;

  const std::string& DatabaseName() const { return databaseName_; }
  virtual void SetDatabaseName(const std::string& value);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);
  // True exactly when the database name is "Memory" (any case).
  bool InMemory() const { return inMemory_; }

  // The database component while open (or during a structure operation), else null.
  TDorvDatabase* Database() const { return database_; }
  // The session named by SessionName; raises "Session name %s is not valid.".
  TDorvSession& DBSession() const;

  // TDorvDataSetLink.
  const std::string& DataSetSessionName() const override { return sessionName_; }
  void SetDataSetSessionName(const std::string& name) override;
  void CloseDataSet() override { Close(); }

 protected:
  void OpenCursor() override;
  void CloseCursor() override;
  // Marks the definitions for re-reading after a change of names.
  virtual void DefinitionsChanged() {}
  // Called after the cursor closed, before the database is given back.
  virtual void CursorClosed(TDorvDatabase&) {}
  // Connects the database for one structure operation; the guard gives it back.
  class TConnection {
   public:
    explicit TConnection(TDorvDBDataSet& dataSet);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;
    TDorvDatabase& Database() const { return *database_; }

   private:
    TDorvDatabase* database_;
    bool own_;
  };

 private:
  std::string databaseName_;
  std::string sessionName_;
  bool inMemory_ = false;
  TDorvDatabase* database_ = nullptr;
};

// One field of a new structure.
struct TRestructureFieldDef {
  class TRestructureFieldDefs* Owner = nullptr;
  std::string Name;
  TFieldType DataType = ftUnknown;
  bool Required = false;
  uint16_t Size = 0;
  uint16_t FieldNo = 0;
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  uint8_t CharCase = 0;  // 0 unchanged, 1 lower case, 2 upper case
};

class TRestructureFieldDefs {
 public:
  explicit TRestructureFieldDefs(TDorvTable* table) : table_(table) {}
  void Clear();
  TRestructureFieldDef& Add(uint16_t fieldNo, const std::string& name, TFieldType dataType, uint16_t size,
                            bool required, const std::string& defaultValue = {}, const std::string& minValue = {},
                            const std::string& maxValue = {}, const std::string& description = {},
                            uint8_t charCase = 0);
  // Raises "Field '%s' not found".
  const TRestructureFieldDef& FindByName(const std::string& name) const;
  int Count() const { return int(items_.size()); }
  const TRestructureFieldDef& operator[](int i) const { return *items_.at(size_t(i)); }
  TDorvTable* Table() const { return table_; }
  bool Updated = false;

 private:
  TDorvTable* table_;
  std::vector<std::unique_ptr<TRestructureFieldDef>> items_;
};

struct TRestructureIndexDef {
  class TRestructureIndexDefs* Owner = nullptr;
  std::string Name;
  std::string Fields;  // ';'-separated
  TIndexOptions Options;
  uint8_t Compression = 0;  // 0 none .. 3 full
};

class TRestructureIndexDefs {
 public:
  explicit TRestructureIndexDefs(TDorvTable* table) : table_(table) {}
  void Clear();
  TRestructureIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options,
                            uint8_t compression = 0);
  void Assign(const TRestructureIndexDefs& other);
  int Count() const { return int(items_.size()); }
  const TRestructureIndexDef& operator[](int i) const { return *items_.at(size_t(i)); }
  TDorvTable* Table() const { return table_; }
  bool Updated = false;

 private:
  TDorvTable* table_;
  std::vector<std::unique_ptr<TRestructureIndexDef>> items_;
};

class TDorvTable : public TDorvDBDataSet {
 public:
  using TRestructureProgressEvent = std::function<void(TDorvTable& sender, int percentDone)>;
  using TDataLostEvent = std::function<void(TDorvTable& sender, TDataLossCause cause, const std::string& context,
                                            bool& continueRestructure, bool& stopAsking)>;
  using TProgressEvent = std::function<void(TDorvTable& sender, int percentDone)>;
  using TLogEvent = std::function<void(TDorvTable& sender, const std::string& message)>;

  explicit TDorvTable(TComponent* owner = nullptr);
  ~TDorvTable() override;

  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  // The setting; while open, also true when the cursor opened the table read-only (its files
  // are read-only).
  bool ReadOnly() const;
  void SetReadOnly(bool value);
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& value);
  void SetDatabaseName(const std::string& value) override;

  // Index definitions; while closed they are read back from the table on demand (UpdateIndexDefs).
  TIndexDefs& IndexDefs() { return indexDefs_; }
  void UpdateIndexDefs();
  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(const std::string& value);
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& value);

  // Master-detail: the detail shows the records whose leading index fields equal the master's
  // MasterFields (';'-separated), and new records take the master's values.
  TDataSet* MasterSource() const { return masterSource_; }
  void SetMasterSource(TDataSet* master);
  const std::string& MasterFields() const { return masterFields_; }
  void SetMasterFields(const std::string& value);
  // Called when the master moved; the detail's range follows it.
  void MasterChanged();

  TRestructureFieldDefs& RestructureFieldDefs() { return restructureFieldDefs_; }
  TRestructureIndexDefs& RestructureIndexDefs() { return restructureIndexDefs_; }

  bool Exists();
  void CreateTable();
  // The 14-argument form forwards to the options form.
  void AlterTable(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                  bool encrypted, const std::string& password, const std::string& description,
                  uint16_t blobBlockSize, int32_t lastAutoIncValue, const std::string& textIndexFields,
                  const std::vector<std::string>* textIndexStopWords, const std::string& textIndexSpaceChars,
                  const std::string& textIndexIncludeChars, bool noBackup);
  void AlterTable(const TAlterTableOptions& options);
  void DeleteTable();
  // Seals the closed in-memory table: no session writes it again, and every session reads it
  // without locks or change checks. Fails while any table component has it open.
  void SealInMemory();
  void EmptyTable();

  TRestructureProgressEvent OnRestructureProgress;
  TDataLostEvent OnDataLost;

  // ---- Accepted without effect --------------------------------------------------------------
  // Kept so that forms and callers that set them keep working, but nothing acts on them here.
  // The engine version is fixed: writes are ignored.
  std::string EngineVersion() const { return kDorvEngineVersion; }
  void SetEngineVersion(const std::string&) {}
  // Set whenever FieldDefs or IndexDefs change; nothing here writes forms, so nothing reads it.
  bool StoreDefs = false;
  // The component has no verify, repair, upgrade, reindex, copy, optimize, import or export
  // operation (dorvdb's commands call the engine directly), so these are never raised.
  TProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress, OnIndexProgress, OnCopyProgress,
      OnOptimizeProgress, OnImportProgress, OnExportProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  // ---- End of the settings accepted without effect -------------------------------------------

 protected:
  std::unique_ptr<TDataCursor> CreateHandle() override;
  void InternalInitFieldDefs() override;
  void DefinitionsChanged() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InitMasterValues(uint8_t* buffer) override;
  void CursorClosed(TDorvDatabase& database) override;

 private:
  // Creates the table from FieldDefs and IndexDefs in the connected database.
  void CreateFromDefinitions(TDorvDatabase& database);
  std::unique_ptr<TDataCursor> NewCursor(TDorvDatabase& database, bool exclusive) const;
  TTableTarget Target(TDorvDatabase& database) const;
  void IndexDefsFromCursor(const TDataCursor& cursor);
  // Gives `read` a temporary cursor opened (not exclusive) on the closed table.
  void ReadClosedTable(const std::function<void(const TDataCursor&)>& read);
  void SelectActiveIndex(TDataCursor& cursor);
  void ChangeIndex(const std::string& name, const std::string& fieldNames);
  void ApplyMasterRange();

  bool exclusive_ = false;
  bool readOnly_ = false;
  std::string tableName_;
  TIndexDefs indexDefs_;
  bool indexDefsRead_ = false;
  std::string indexName_;
  std::string indexFieldNames_;
  TDataSet* masterSource_ = nullptr;  // not owned
  std::string masterFields_;
  bool designTable_ = false;  // an in-memory table made for the form designer, deleted at close
  TRestructureFieldDefs restructureFieldDefs_{this};
  TRestructureIndexDefs restructureIndexDefs_{this};
};

// The query component. It is created, named and bound to a session and a database like a table;
// this engine has no SQL engine, so opening it raises an error that says so.
class TDorvQuery : public TDorvDBDataSet {
 public:
  explicit TDorvQuery(TComponent* owner = nullptr);
  ~TDorvQuery() override;

  // The statement text, one line per entry.
  std::vector<std::string> SQL;

  // ---- Accepted without effect --------------------------------------------------------------
  // Kept so that forms that set them keep working; with no SQL engine there are no statements
  // to run or rows to limit. The engine version is fixed: writes are ignored.
  std::string EngineVersion() const { return kDorvEngineVersion; }
  void SetEngineVersion(const std::string&) {}
  int32_t MaxRowCount = -1;
  // ---- End of the settings accepted without effect -------------------------------------------

 protected:
  std::unique_ptr<TDataCursor> CreateHandle() override;
};

// The engine field descriptor of a field definition (name cut to 30 characters).
TFieldDesc FieldDescFromDef(int16_t number, const std::string& name, TFieldType type, int size, bool required);

}  // namespace dorv
