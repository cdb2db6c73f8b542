#include "engine/cursor/TableCreation.h"

#include <algorithm>
#include <cstring>

#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexFile.h"

namespace dorv {

namespace {

constexpr size_t kMaxPasswordLength = 15;   // a password must be shorter than 16 characters
constexpr int kMaxIndexesInParams = 32;     // the first, coarse limit on secondary indexes

// Does not return, so callers may use a pointer right after a null check that ends in Raise.
[[noreturn]] void Raise(uint16_t code, const std::string& table, const std::string& field = {},
                        const std::string& index = {}) {
  RaiseEngineError(code, {.table = table, .field = field, .index = index});
}

// Changes only a to z, whatever the locale; bytes above ASCII pass through as they are.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

bool KnownFieldType(uint8_t type) {
  using namespace field_type;
  switch (type) {
    case kString: case kDate: case kBlob: case kBoolean: case kSmallInt: case kInteger: case kFloat:
    case kBcd: case kBytes: case kTime: case kTimestamp: case kWord: case kUnsignedInt: case kExtended:
    case kVarBytes: case kLargeInt:
      return true;
    default:
      return false;
  }
}

// For all other types ValidateStructure resets a declared size to 0 instead of refusing it.
bool TakesDeclaredSize(uint8_t type) {
  return type == field_type::kString || type == field_type::kBytes || type == field_type::kVarBytes;
}

// Searches by the stored field number, not by position: a new structure may list its fields in an
// order that differs from their numbers. The result points into the vector and dies with it.
const TFieldDesc* FieldByNumber(const std::vector<TFieldDesc>& fields, int16_t number) {
  for (const TFieldDesc& f : fields)
    if (f.Number() == number) return &f;
  return nullptr;
}

// A BCD field has a key size of its own; for the other types the key size equals the storage size.
int KeySize(const TFieldDesc& f) {
  return f.Type() == field_type::kBcd ? table_limits::kBcdKeySize : FieldStorageSize(f.Type(), f.DeclaredSize());
}

// The key fields of a descriptor, checked: at most 16, no field after a 0 entry, each one a field
// of the structure (DORV_INVALIDIDXDESC, the field number as context), none a BLOB
// (DORV_SEARCHCOLREQD).
std::vector<int16_t> CheckedKeyFields(const TIndexDesc& desc, const std::vector<TFieldDesc>& fields,
                                      const std::string& table, const std::string& indexName) {
  if (desc.KeyFieldCount() > table_limits::kMaxKeyFields)
    Raise(DORV_INVALIDIDXDESC, table, std::to_string(desc.KeyFieldCount()), indexName);
  std::vector<int16_t> keyFields;
  bool ended = false;
  // Reads all slots, not just the counted ones, to find numbers behind a gap: 3, 5, 0, ... gives
  // two key fields, while 3, 0, 5 raises with 5 as context.
  for (int i = 0; i < table_limits::kMaxKeyFields; ++i) {
    const int16_t number = desc.KeyField(i);
    if (number == 0) {
      ended = true;
      continue;
    }
    if (ended) Raise(DORV_INVALIDIDXDESC, table, std::to_string(number), indexName);
    const TFieldDesc* f = FieldByNumber(fields, number);
    if (f == nullptr) Raise(DORV_INVALIDIDXDESC, table, std::to_string(number), indexName);
    if (f->IsBlob()) Raise(DORV_SEARCHCOLREQD, table, f->Name(), indexName);
    keyFields.push_back(number);
  }
  return keyFields;
}

// Stores the checked key fields, key length and empty tree into the descriptor.
void CompleteIndexDesc(TIndexDesc& desc, const std::vector<int16_t>& keyFields, int keyLength) {
  desc.SetKeyFields(keyFields);  // the per-field directions stay as given
  desc.SetKeyLength(int16_t(keyLength));
  desc.SetRootPage(0);
  desc.SetFreeListHead(0);
  desc.SetParameterPage(0);
}

// Validates one primary or secondary index descriptor against the validated fields.
void ValidateIndex(TIndexDesc& desc, bool primary, bool allowNoPrimary, const std::vector<TFieldDesc>& fields,
                   const std::string& table) {
  const std::string name = desc.Name();
  const std::vector<int16_t> keyFields = CheckedKeyFields(desc, fields, table, name);
  // No key fields make no key, not even the identity suffix of a non-unique index.
  const int keyLength = keyFields.empty() ? 0 : IndexKeyLength(fields, keyFields, desc.Unique());
  if (keyLength > kMaxKeyLength) Raise(DORV_INVALIDKEY, table, {}, name);
  if (keyLength == 0 && !(primary && allowNoPrimary)) Raise(DORV_INVALIDKEY, table, {}, name);
  CompleteIndexDesc(desc, keyFields, keyLength);
}

// Calls `visit(slot, image)` for every live record of the table, in slot order.
template <typename Visit>
void ForEachLiveRecord(TDataTable& table, Visit&& visit) {
  TDataFile& file = table.DataFile();
  const int32_t slots = file.RecordSlotCount();
  // Slots are numbered from 1, so the last one equals the slot count.
  for (int32_t n = 1; n <= slots; ++n) {
    TRecord* record = nullptr;
    // Without a cursor there is no change detection: the table is open exclusively.
    file.GetRecord(nullptr, n, data_file::kForward, false, true, record);
    if (record == nullptr) Raise(DORV_FILECORRUPT, table.TableName());
    // The pin lasts for one pass of the loop, so `visit` has to copy whatever it wants to keep
    // from the image.
    TPinnedRecord pinned(file, record);
    if (record->Status() == record_image::kLive) visit(n, record->Image());
  }
}

// Opens the target's table exclusively for a single operation and closes it on every path.
class TExclusiveTable {
 public:
  // The refusals that need no open table come first, so that nothing has to be closed after them.
  explicit TExclusiveTable(const TTableTarget& target) : target_(target) {
    // The cursor's own view (position, counts) would not follow the change.
    if (target.cursorOpen) Raise(DORV_TABLEOPEN, target.tableName);
    if (!target.exclusive) Raise(DORV_NEEDEXCLACCESS, target.tableName);
    if (target.readOnly) Raise(DORV_OSEACCES, target.tableName);
    target.directory->OpenTable(
        target.tableName,
        {.InMemory = target.inMemory, .Exclusive = true, .Temporary = target.temporary}, table_);
    if (table_->ReadOnly()) {
      // The destructor does not run when a constructor throws, so the table is closed by hand
      // before raising.
      Close();
      Raise(DORV_OSEACCES, target.tableName);
    }
  }
  // An exception leaving a destructor would end the program, so close errors are dropped here.
  // After an explicit Close this does nothing.
  ~TExclusiveTable() {
    try {
      Close();
    } catch (...) {
    }
  }
  TExclusiveTable(const TExclusiveTable&) = delete;
  TExclusiveTable& operator=(const TExclusiveTable&) = delete;

  TDataTable& operator*() const { return *table_; }
  TDataTable* operator->() const { return table_; }
  // Closes now, so that errors of the final flush reach the caller.
  void Close() {
    if (!table_) return;
    TDataTable* t = table_;
    // Cleared before the directory is called: if CloseTable throws, the destructor must not close
    // the same table a second time.
    table_ = nullptr;
    target_.directory->CloseTable(t);
  }

 private:
  // Held by reference, so the target has to outlive this object.
  const TTableTarget& target_;
  TDataTable* table_ = nullptr;
};

// Has to run before a TExclusiveTable is built or the directory is used, since both follow the
// pointer without a test.
void CheckTarget(const TTableTarget& target) {
  if (target.directory == nullptr) Raise(DORV_NOTINITIALIZED, target.tableName);
}

}  // namespace

// Two key fields of key sizes 4 and 8 give 5 + 9 = 14 bytes in a unique index; a non-unique one
// adds kRecordSuffixSize. The callers in this file run CheckedKeyFields first, so they do not meet
// the -1.
int IndexKeyLength(const std::vector<TFieldDesc>& fields, const std::vector<int16_t>& keyFields, bool unique) {
  int length = 0;
  for (int16_t number : keyFields) {
    const TFieldDesc* f = FieldByNumber(fields, number);
    if (f == nullptr) return -1;
    length += KeySize(*f) + 1;
  }
  return unique ? length : length + kRecordSuffixSize;
}

// --- validation --------------------------------------------------------------------------------

void ValidateStructure(TStructureParams& p, const std::string& table,
                       const std::function<bool(int16_t, int16_t)>& localeInstalled) {
  // 1. Password of an encrypted table.
  if (p.encrypted) {
    const std::string password = TrimText(p.password);
    if (password.empty() || password.size() > kMaxPasswordLength) Raise(DORV_INVALIDPASSWORD, table);
  }
  // 2. Locale.
  if (p.languageId != 0) {
    const bool installed = localeInstalled ? localeInstalled(p.languageId, p.sortId)
                                           : IsLanguageInstalled(uint16_t(p.languageId), uint16_t(p.sortId));
    if (!installed) Raise(DORV_CANNOTLOADLDDRV, table);
  }
  // 3.-5. Counts and sizes.
  if (p.fields.size() > size_t(table_limits::kMaxFields) || p.lastAutoIncValue < -1) Raise(DORV_FLDLIMIT, table);
  if (p.secondaryIndexes.size() > size_t(kMaxIndexesInParams)) Raise(DORV_INDEXLIMIT, table);
  // The BLOB file takes blocks of 64 to 65,535 bytes.
  if (p.blobBlockSize < blobfmt::kMinBlockSize || p.blobBlockSize > blobfmt::kMaxBlockSize)
    Raise(DORV_BLOBLIMIT, table);

  // 6. Fields, in order.
  for (size_t i = 0; i < p.fields.size(); ++i) {
    TFieldParam& param = p.fields[i];
    const std::string name = TrimText(param.name);
    param.name = name;
    const std::string upper = UpperAscii(name);
    if (upper.empty() || !ValidNameStart(upper) || upper.size() > size_t(field_desc::kNameLen))
      Raise(DORV_INVALIDFIELDNAME, table, name);
    TFieldDesc& f = param.desc;
    f.SetName(name);
    for (size_t j = 0; j < p.fields.size(); ++j)
      if (j != i && SameName(p.fields[j].name, name)) Raise(DORV_INVALIDFIELDNAME, table, name);
    for (size_t j = 0; j < p.fields.size(); ++j)
      if (j != i && p.fields[j].desc.Number() == f.Number()) Raise(DORV_INVALIDFLDTYPE, table, name);
    if (!KnownFieldType(f.Type())) Raise(DORV_INVALIDFLDTYPE, table, name);
    if (TakesDeclaredSize(f.Type())) {
      if (f.DeclaredSize() < 1 || f.DeclaredSize() > table_limits::kMaxDeclaredSize)
        Raise(DORV_INVALIDFLDTYPE, table, name);
    } else {
      f.SetDeclaredSize(0);
    }
    for (const std::string& text : {f.DefaultValue(), f.MinValue(), f.MaxValue()})
      if (!text.empty() && !ValidValueText(f, text)) Raise(DORV_INVALIDVCHKSTRUCT, table, name);
    if (f.Computed()) Raise(DORV_INVALIDFLDTYPE, table, name);
    if (f.Type() != field_type::kBcd) f.SetScale(0);
    f.DeriveSizes();
  }
  uint32_t offset = record_image::kFields;
  for (TFieldParam& param : p.fields) {
    TFieldDesc& f = param.desc;
    if (f.IsAutoInc()) {
      f.SetOffset(record_image::kIdentity);
    } else {
      f.SetOffset(uint16_t(std::min<uint32_t>(offset, 0xFFFF)));
      offset += uint32_t(f.StorageSize()) + 1;
    }
  }
  std::vector<TFieldDesc> fields;
  fields.reserve(p.fields.size());
  for (const TFieldParam& param : p.fields) fields.push_back(param.desc);

  // 7. Indexes: the primary, then the secondary ones.
  if (p.secondaryIndexes.size() > size_t(table_limits::kMaxSecondaryIndexes)) Raise(DORV_INDEXLIMIT, table);
  p.primaryIndex.SetName("");
  p.primaryIndex.SetUnique(true);
  ValidateIndex(p.primaryIndex, true, p.allowNoPrimary, fields, table);
  for (size_t i = 0; i < p.secondaryIndexes.size(); ++i) {
    TIndexDesc& d = p.secondaryIndexes[i];
    const std::string name = TrimText(d.Name());
    d.SetName(name);
    if (!ValidNameStart(name)) Raise(DORV_INVALIDINDEXNAME, table, {}, name);
    for (size_t j = 0; j < i; ++j)
      if (SameName(p.secondaryIndexes[j].Name(), name)) Raise(DORV_INDEXEXISTS, table, {}, name);
    ValidateIndex(d, false, false, fields, table);
  }

  // 8. The full-text index: string and memo fields only.
  TIndexDesc& text = p.textIndex;
  if (text.KeyFieldCount() > table_limits::kMaxKeyFields)
    Raise(DORV_INVALIDIDXDESC, table, std::to_string(text.KeyFieldCount()), "Sys Text");
  std::vector<int16_t> textFields;
  bool ended = false;
  for (int i = 0; i < table_limits::kMaxKeyFields; ++i) {
    const int16_t number = text.KeyField(i);
    if (number == 0) {
      ended = true;
      continue;
    }
    if (ended) Raise(DORV_INVALIDIDXDESC, table, std::to_string(number), "Sys Text");
    const TFieldDesc* f = FieldByNumber(fields, number);
    const bool memo = f != nullptr && f->IsBlob() && f->SubType() == field_subtype::kMemo;
    if (f == nullptr || !(memo || f->Type() == field_type::kString))
      Raise(DORV_SEARCHCOLREQD, table, f ? f->Name() : std::to_string(number), "Sys Text");
    textFields.push_back(number);
  }
  text.SetKeyFields(textFields);
  SetTextIndexLayout(text);
}

// Expects parameters that ValidateStructure has completed: the descriptors are copied as they are,
// names included.
TTableStructure MakeTableStructure(const TStructureParams& p) {
  TTableStructure s;
  for (const TFieldParam& f : p.fields) s.fields.push_back(f.desc);
  s.primaryIndex = p.primaryIndex;
  s.secondaryIndexes = p.secondaryIndexes;
  s.textIndex = p.textIndex;
  s.languageId = p.languageId;
  s.sortId = p.sortId;
  s.userMajorVersion = p.userMajorVersion;
  s.userMinorVersion = p.userMinorVersion;
  s.blobBlockSize = p.blobBlockSize;
  s.encrypted = p.encrypted;
  s.description = p.description;
  // A password given for an unencrypted table is dropped.
  s.password = p.encrypted ? TrimText(p.password) : std::string();
  return s;
}

TextIndexSettings ResolveNewTextIndexSettings(const TStructureParams& p) {
  TextIndexSettings settings(uint16_t(p.languageId), uint16_t(p.sortId));
  if (p.stopWords) {
    // Without this the given words would be added to the defaults instead of replacing them.
    settings.StopWords.Clear();
    for (const std::string& w : *p.stopWords) settings.StopWords.Add(w);
  }
  const TCharSet none{};
  if (p.spaceChars != none) settings.SpaceChars = p.spaceChars;
  if (p.includeChars != none) settings.IncludeChars = p.includeChars;
  return settings;
}

// --- operations --------------------------------------------------------------------------------

TTableTarget TargetOf(TDataCursor& cursor) {
  TTableTarget t;
  t.directory = cursor.Directory();
  t.tableName = cursor.TableName();
  t.inMemory = cursor.InMemory();
  t.exclusive = cursor.Exclusive();
  t.readOnly = cursor.ReadOnly();
  t.cursorOpen = cursor.Active();
  if (cursor.PasswordHandler()) t.passwordRequest = [&cursor] { return cursor.PasswordHandler()(cursor); };
  return t;
}

void RequireTablePassword(TDataDirectory& dir, TDataTable& table, const TTableTarget& t) {
  if (!table.IsEncrypted()) return;
  TDataSession* session = dir.Session();
  while (!session || !session->HasPassword(table.GetPassword())) {
    if (!t.passwordRequest || !t.passwordRequest())
      RaiseEngineError(DORV_NOTSUFFTABLERIGHTS, {.database = dir.GetLocationName(), .table = t.tableName});
  }
}

// Takes the parameters by value because validation rewrites them; the caller's copy stays as
// given.
void CreateTable(const TTableTarget& t, TStructureParams params) {
  CheckTarget(t);
  if (!t.exclusive) Raise(DORV_NEEDEXCLACCESS, t.tableName);
  if (t.readOnly) Raise(DORV_OSEACCES, t.tableName);
  // Runs before the old table is touched, so a refused structure never costs the caller the
  // existing table.
  ValidateStructure(params, t.tableName);
  TDataDirectory& dir = *t.directory;
  if (dir.TableExists(t.tableName, t.inMemory)) {
    if (!params.overwrite) Raise(DORV_TABLEEXISTS, t.tableName);
    // The old table goes whole, so that none of its files (a BLOB file the new structure does
    // not have) outlives it beside the new one.
    try {
      dir.DeleteTable(t.tableName, t.inMemory);
    } catch (const EDorvEngineError& e) {
      // A table that has vanished since the test above is as good as deleted; other errors stop
      // the creation.
      if (e.ErrorCode != DORV_OSENOENT) throw;
    }
  }
  TDataTable* table = nullptr;
  dir.CreateTable(t.tableName, t.inMemory, t.temporary, MakeTableStructure(params), table);
  try {
    TTextIndexStore store(table->IndexFile(), uint16_t(params.languageId), uint16_t(params.sortId),
                          table->TableName());
    store.Set(ResolveNewTextIndexSettings(params));
    store.Save();
  } catch (...) {
    try {
      // An error while closing must not replace the one that brought us here.
      dir.CloseTable(table);
    } catch (...) {
    }
    throw;
  }
  // Stands outside the try block, or a failing close would be followed by a second one.
  dir.CloseTable(table);
}

void EmptyTable(const TTableTarget& t) {
  CheckTarget(t);
  TExclusiveTable table(t);
  // Emptying the index file drops the parameter chain; the settings are written again.
  TTextIndexStore store(table->IndexFile(), uint16_t(table->LanguageId()), uint16_t(table->SortId()),
                        table->TableName());
  // A copy, taken before the chain it was read from is dropped.
  const TextIndexSettings settings = store.Settings();
  table->EmptyTable();
  TTextIndexStore fresh(table->IndexFile(), uint16_t(table->LanguageId()), uint16_t(table->SortId()),
                        table->TableName());
  fresh.Set(settings);
  fresh.Save();
  table.Close();
}

void DeleteTable(const TTableTarget& t) {
  CheckTarget(t);
  if (t.cursorOpen) Raise(DORV_TABLEOPEN, t.tableName);
  t.directory->DeleteTable(t.tableName, t.inMemory);
}

void SealInMemoryTable(const TTableTarget& t) {
  CheckTarget(t);
  if (t.cursorOpen) Raise(DORV_TABLEOPEN, t.tableName);
  if (!t.inMemory) Raise(DORV_OSEACCES, t.tableName);
  t.directory->SealInMemoryTable(t.tableName);
}

void RenameTable(const TTableTarget& t, const std::string& newName) {
  CheckTarget(t);
  if (t.cursorOpen) Raise(DORV_TABLEOPEN, t.tableName);
  TDataDirectory& dir = *t.directory;
  if (!dir.TableExists(t.tableName, t.inMemory)) Raise(DORV_OSENOENT, t.tableName);
  // Moving the files over another table would destroy it.
  const bool sameTable = SameTextNoCase(TableFileName(TrimText(t.tableName), kDataExtension),
                                        TableFileName(TrimText(newName), kDataExtension));
  // Changing only the case of a name, say Orders to ORDERS, finds the table itself under the new
  // name and must not be refused.
  if (!sameTable && dir.TableExists(newName, t.inMemory)) Raise(DORV_TABLEEXISTS, newName);
  dir.RenameTable(t.tableName, newName, false, t.inMemory);
}

int CreateIndex(const TTableTarget& t, const TIndexDesc& given) {
  CheckTarget(t);
  TExclusiveTable table(t);
  const std::vector<TFieldDesc>& fields = table->DataFile().FieldDescs();
  const std::string& tableName = table->TableName();

  TIndexDesc desc = given;
  desc.SetName(TrimText(given.Name()));
  const std::vector<int16_t> keyFields = CheckedKeyFields(desc, fields, tableName, desc.Name());
  const int keyLength = keyFields.empty() ? 0 : IndexKeyLength(fields, keyFields, desc.Unique());
  if (keyLength < 1 || keyLength > kMaxKeyLength) Raise(DORV_INVALIDKEY, tableName, {}, desc.Name());
  CompleteIndexDesc(desc, keyFields, keyLength);
  desc.SetTemporary(false);
  // Every key is built and checked before the index exists: a duplicate leaves the table as it
  // was. Inserting the keys in key order keeps the tree's right edge in the page cache.
  TKeyOrder order;
  order.Load(table->IndexCount() + 1, desc.data(), [&](int number) -> const uint8_t* {
    const TFieldDesc* f = FieldByNumber(fields, int16_t(number));
    return f ? f->data() : nullptr;
  }, tableName);
  order.language.languageId = table->LanguageId();
  order.language.sortId = table->SortId();
  const size_t K = size_t(order.keyLength);
  std::vector<uint8_t> keys;
  std::vector<int32_t> slots;
  const size_t slotCount = size_t(table->DataFile().RecordSlotCount());
  keys.reserve(slotCount * K);
  slots.reserve(slotCount);
  ForEachLiveRecord(*table, [&](int32_t slot, const uint8_t* image) {
    keys.resize(keys.size() + K);
    order.BuildKey(image, keys.data() + keys.size() - K);
    slots.push_back(slot);
  });
  std::vector<size_t> sorted(slots.size());
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  const auto key = [&](size_t i) { return keys.data() + i * K; };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](size_t a, size_t b) { return order.CompareKeys(key(a), key(b), int(K)) < 0; });
  for (size_t i = 1; i < sorted.size(); ++i)
    if (order.CompareKeys(key(sorted[i - 1]), key(sorted[i]), int(K)) == 0)
      Raise(DORV_KEYVIOL, tableName, {}, desc.Name());

  const int n = table->AddIndex(desc);
  order.indexNumber = n;
  TActiveIndex index(table->IndexFile());
  index.Select(order);
  try {
    for (size_t i : sorted) index.InsertKey(key(i), slots[i]);
  } catch (...) {
    // The half-built index goes again.
    try {
      index.EmptyIndex(n, true);
    } catch (...) {
    }
    throw;
  }
  table.Close();
  return n;
}

void DropIndex(const TTableTarget& t, int n) {
  CheckTarget(t);
  TExclusiveTable table(t);
  // Tested before the range, which would otherwise report the primary index as a number out of
  // bounds.
  if (n == kPrimaryIndex) Raise(DORV_INVALIDINDEXDELETE, table->TableName());
  if (n < 1 || n > table->IndexCount()) Raise(DORV_INDEXLIMIT, table->TableName());
  TActiveIndex index(table->IndexFile());
  index.EmptyIndex(n, true);
  table.Close();
}

}  // namespace dorv
