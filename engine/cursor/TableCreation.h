#pragma once
// Table creation and the single table operations of a closed cursor: the structure parameters
// shared by create and alter, ValidateStructure with its rules, CreateTable (files plus full-text
// settings), and EmptyTable, DeleteTable, RenameTable, CreateIndex and DropIndex.
//
// A TTableTarget names the table the way a closed cursor does (directory, name, in-memory,
// exclusive and read-only flags); the operations open the table themselves where they need it
// and always leave it closed. They run on the thread that owns the target's session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TDataCursor;
class TDataDirectory;
class TDataTable;

// One field of a new structure: its descriptor and its name as given. The name lives beside the
// descriptor because the descriptor's slot holds only 30 characters, and a longer name must be
// refused rather than cut.
struct TFieldParam {
  TFieldDesc desc;
  std::string name;

  static TFieldParam From(const TFieldDesc& desc) { return {desc, desc.Name()}; }
};

// The structure parameters of create and alter. Alter reads some of them as "keep the current
// value": no stop-word list, an empty character set, a last auto-increment value of -1.
struct TStructureParams {
  int16_t languageId = 0;
  int16_t sortId = 0;
  std::vector<TFieldParam> fields;          // in the new order
  TIndexDesc primaryIndex;                  // no key fields: the table has no primary index
  std::vector<TIndexDesc> secondaryIndexes;
  TIndexDesc textIndex;                     // its key fields are the text-indexed fields
  bool allowNoPrimary = false;
  std::optional<std::vector<std::string>> stopWords;  // none: the defaults
  TCharSet spaceChars;                      // empty: the defaults
  TCharSet includeChars;                    // empty: the defaults
  uint32_t blobBlockSize = 512;
  std::string description;                  // up to 50 characters
  bool encrypted = false;
  std::string password;
  int16_t userMajorVersion = 1;
  int16_t userMinorVersion = 0;
  int32_t lastAutoIncValue = -1;            // alter only
  bool noBackup = false;                    // alter only
  bool overwrite = false;                   // create only
};

// Checks the parameters and completes them in place (trimmed names, derived sizes, record
// offsets, key lengths and counts). The first failure raises with the table name; see the .cpp
// for the rules in their order. `localeInstalled` defaults to the platform's locale test.
void ValidateStructure(TStructureParams& params, const std::string& table,
                       const std::function<bool(int16_t, int16_t)>& localeInstalled = {});

// The structure the directory creates from validated parameters.
TTableStructure MakeTableStructure(const TStructureParams& params);

// The full-text settings a new table starts with: the defaults, replaced by a given stop-word
// list (even an empty one) and by non-empty character sets.
TextIndexSettings ResolveNewTextIndexSettings(const TStructureParams& params);

// Key length of an index over `keyFields` (field numbers): the sum of key size + 1, plus the
// record identity for a non-unique index; -1 when a field number does not exist.
int IndexKeyLength(const std::vector<TFieldDesc>& fields, const std::vector<int16_t>& keyFields, bool unique);

// A table as a closed cursor names it. Every operation below needs the cursor closed
// (DORV_TABLEOPEN otherwise); those that change the files open the table exclusively themselves.
struct TTableTarget {
  TDataDirectory* directory = nullptr;
  std::string tableName;
  bool inMemory = false;
  bool exclusive = true;
  bool readOnly = false;
  bool temporary = false;
  bool cursorOpen = false;  // a cursor still open on the table: DORV_TABLEOPEN
  // Asked when the table is encrypted and its session does not know the password: it adds the
  // password to the session and answers true, or answers false to give up. None: give up.
  std::function<bool()> passwordRequest = nullptr;
};

// The table a cursor names, with the cursor's password request; an active cursor marks the
// target as open. The target refers to the cursor, which must outlive it.
TTableTarget TargetOf(TDataCursor& cursor);

// The password of an encrypted `table`, open in `dir`, must be known to the session: the
// target's request is asked until it is, and DORV_NOTSUFFTABLERIGHTS raised when it gives up.
void RequireTablePassword(TDataDirectory& dir, TDataTable& table, const TTableTarget& target);

// Validates and creates the table, then stores its full-text settings.
void CreateTable(const TTableTarget& target, TStructureParams params);
// Empties the table's three files; its full-text settings are kept.
void EmptyTable(const TTableTarget& target);
void DeleteTable(const TTableTarget& target);
// Seals a closed in-memory table (TDataDirectory::SealInMemoryTable).
void SealInMemoryTable(const TTableTarget& target);
void RenameTable(const TTableTarget& target, const std::string& newName);
// Adds a secondary index and keys every live record into it; returns its index number. A
// duplicate key in a unique index raises DORV_KEYVIOL and leaves the table without the index.
int CreateIndex(const TTableTarget& target, const TIndexDesc& desc);
// Removes secondary index n (1..count) with its pages.
void DropIndex(const TTableTarget& target, int n);

}  // namespace dorv
