#include "components/DorvTable.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "components/DorvSession.h"
#include "engine/base/EngineError.h"
#include "components/SessionList.h"
#include "engine/cursor/TableCreation.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"

namespace dorv {

namespace {

constexpr const char* kMissingTableName = "Missing table name.";
constexpr const char* kOpenDatabase = "Cannot perform this operation on an open database.";
constexpr const char* kOpenTable = "Cannot perform this operation on an open dataset";
// Longer names and texts are cut rather than refused: a 60-byte description keeps its first 50
// bytes.
constexpr size_t kDescriptorNameLength = 30;
constexpr size_t kDescriptorTextLength = 50;
// The limit holds for the key fields of an index and for the text index fields alike; names beyond
// the sixteenth are dropped without an error.
constexpr int kMaxIndexFields = 16;

// A colon or backslash anywhere makes it a path; a forward slash does not count.
bool IsPathName(const std::string& name) { return name.find_first_of(":\\") != std::string::npos; }

// Shared by the descriptor builder and the restructure check, so both agree on which types carry a
// length. ftBCD is left out because its size is a scale.
bool TakesDeclaredSize(TFieldType t) { return t == ftString || t == ftBytes || t == ftVarBytes || t == ftFixedChar; }

std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

TCharSet CharSetOf(const std::string& chars) {
  TCharSet set;
  // Where char is signed, a character above 127 would be negative without the cast.
  for (char c : chars) set.Add(static_cast<unsigned char>(c));
  return set;
}

// One index definition in the form both definition lists share.
struct TIndexSpec {
  std::string name;
  std::string fields;
  TIndexOptions options;
  uint8_t compression = 0;
};

// A primary definition given later moves first; then the first definition, when primary, is
// slot 0 and the others are secondary.
void PlaceIndexes(std::vector<TIndexSpec> specs, const std::function<int16_t(const std::string&)>& fieldNumber,
                  TStructureParams& params) {
  // Starts at 1 because a primary definition at 0 is already in place. {A, B primary, C} becomes
  // {B, A, C}. A later primary also displaces a primary at 0, which then ends up among the
  // secondary indexes.
  for (size_t i = 1; i < specs.size(); ++i) {
    if (specs[i].options.Contains(ixPrimary)) {
      // A copy, because the erase below invalidates references into the vector.
      TIndexSpec primary = specs[i];
      specs.erase(specs.begin() + std::ptrdiff_t(i));
      specs.insert(specs.begin(), primary);
      break;
    }
  }
  auto build = [&](const TIndexSpec& spec) {
    TIndexDesc d;
    d.SetName(Cut(spec.name, kDescriptorNameLength));
    std::vector<int16_t> numbers;
    // The order of the names is the order of the key fields, and fieldNumber turns each name into
    // its field number.
    for (const std::string& name : SplitFieldNames(spec.fields)) {
      if (int(numbers.size()) >= kMaxIndexFields) break;
      numbers.push_back(fieldNumber(name));
    }
    d.SetKeyFields(numbers);
    d.SetDescending(spec.options.Contains(ixDescending));
    d.SetCaseInsensitive(spec.options.Contains(ixCaseInsensitive));
    d.SetUnique(spec.options.Contains(ixUnique));
    // Only the two low bits count, so the result is 0 to 3: a value of 5 gives 1.
    d.SetCompression(TKeyCompression(spec.compression & 3));
    return d;
  };
  size_t next = 0;
  if (!specs.empty() && specs[0].options.Contains(ixPrimary)) {
    params.primaryIndex = build(specs[0]);
    next = 1;
  } else {
    // Without a primary definition the engine gets an empty descriptor and has to be told that
    // this is intended. All the definitions then become secondary, in their given order.
    params.primaryIndex = TIndexDesc();
    params.allowNoPrimary = true;
  }
  for (size_t i = next; i < specs.size(); ++i) params.secondaryIndexes.push_back(build(specs[i]));
}

}  // namespace

// What size means depends on the type. An ftString of 300 gets a declared length of 255, an ftBCD
// of 4 gets scale 4 and no declared length, and for other types the size is ignored.
TFieldDesc FieldDescFromDef(int16_t number, const std::string& name, TFieldType type, int size, bool required) {
  const TEngineFieldType engine = EngineFieldType(type);
  uint8_t declared = 0, scale = 0;
  if (TakesDeclaredSize(type)) declared = uint8_t(std::clamp(size, 0, 255));
  if (type == ftBCD) scale = uint8_t(std::clamp(size, 0, 255));
  TFieldDesc d = TFieldDesc::Make(number, Cut(name, kDescriptorNameLength), engine.type, engine.subType, declared, scale);
  d.SetRequired(required);
  return d;
}

// --- TDorvDBDataSet ------------------------------------------------------------------------------

TDorvDBDataSet::TDorvDBDataSet(TComponent* owner) : TDorvDataSet(owner) {}

TDorvDBDataSet::~TDorvDBDataSet() { CloseForDestroy(); }

void TDorvDBDataSet::SetDatabaseName(const std::string& value) {
  const std::string name = NormalizeEngineName(value);
  // While a form loads, the name is stored without the inactive check and without marking the
  // definitions stale.
  if (Loading()) {
    databaseName_ = name;
    inMemory_ = SameTextNoCase(name, kMemoryDatabaseName);
    return;
  }
  if (name == databaseName_) return;
  CheckInactive();
  if (database_ && database_->Connected()) DatabaseError(kOpenDatabase);
  databaseName_ = name;
  inMemory_ = SameTextNoCase(name, kMemoryDatabaseName);
  DefinitionsChanged();
}

void TDorvDBDataSet::SetSessionName(const std::string& value) {
  // An unchanged name returns before the check, so setting it again on an open dataset raises
  // nothing.
  if (value == sessionName_) return;
  CheckInactive();
  sessionName_ = value;
  DefinitionsChanged();
}

void TDorvDBDataSet::SetDataSetSessionName(const std::string& name) {
  if (Active()) return;  // an open dataset keeps its session until it closes
  SetSessionName(name);
}

// Looked up by name on each call and not cached, so a new session name takes effect with the next
// call.
TDorvSession& TDorvDBDataSet::DBSession() const { return SessionList().GetSession(sessionName_); }

void TDorvDBDataSet::OpenCursor() {
  TDorvSession& session = DBSession();
  TDorvDatabase& database = session.OpenDatabase(databaseName_, Owner());
  database.AddDataSet(this);
  // Must be set before the inherited open, since CreateHandle reaches the database through
  // Database().
  database_ = &database;
  try {
    TDorvDataSet::OpenCursor();
  } catch (...) {
    // A failed open takes back the registration and the use count that OpenDatabase added, so the
    // database is not held by a dataset that never opened.
    database_ = nullptr;
    database.RemoveDataSet(this);
    if (TDorvSession* s = database.Session()) s->CloseDatabase(database);
    throw;
  }
}

void TDorvDBDataSet::CloseCursor() {
  TDorvDatabase* database = database_;
  // The first error is kept and raised at the end, so that a failing close still unregisters the
  // dataset and gives the database back.
  std::exception_ptr error;
  try {
    TDorvDataSet::CloseCursor();
  } catch (...) {
    error = std::current_exception();
  }
  database_ = nullptr;
  if (database) {
    try {
      // Runs after the cursor is closed but before the database is given back, because a table may
      // still have to delete its design-time table there.
      CursorClosed(*database);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    database->RemoveDataSet(this);
    if (TDorvSession* s = database->Session()) s->CloseDatabase(*database);
  }
  if (error) std::rethrow_exception(error);
}

TDorvDBDataSet::TConnection::TConnection(TDorvDBDataSet& dataSet)
    : database_(dataSet.database_), own_(false) {
  if (database_) return;  // open: its own database serves
  database_ = &dataSet.DBSession().OpenDatabase(dataSet.databaseName_, dataSet.Owner());
  // Set only once OpenDatabase has succeeded. If that call raises, the constructor does not
  // complete, the destructor does not run and no use count is given back.
  own_ = true;
}

TDorvDBDataSet::TConnection::~TConnection() {
  if (!own_) return;
  try {
    // The session is asked for again through the database, and nothing is released when the
    // database no longer has one.
    if (TDorvSession* s = database_->Session()) s->CloseDatabase(*database_);
  } catch (...) {
    // The operation's own error, if any, is the one that reaches the caller.
  }
}

// --- restructure definitions ---------------------------------------------------------------------

void TRestructureFieldDefs::Clear() {
  items_.clear();
  Updated = false;
}

TRestructureFieldDef& TRestructureFieldDefs::Add(uint16_t fieldNo, const std::string& name, TFieldType dataType,
                                                 uint16_t size, bool required, const std::string& defaultValue,
                                                 const std::string& minValue, const std::string& maxValue,
                                                 const std::string& description, uint8_t charCase) {
  const bool sized = TakesDeclaredSize(dataType);
  // Sized types take 1 to 250, ftBCD takes 0 to 32 as its scale, and the other types accept only
  // 0. All checks come before the list is touched, so a refused definition leaves it unchanged.
  const bool sizeOk = sized ? size >= 1 && size <= 250 : dataType == ftBCD ? size <= 32 : size == 0;
  if (!sizeOk) DatabaseError("Invalid field size");
  if (name.empty()) DatabaseError("Field name missing");
  for (const auto& def : items_)
    if (SameFieldName(def->Name, name)) DatabaseError("Duplicate field name '" + name + "'");
  auto def = std::make_unique<TRestructureFieldDef>();
  def->Owner = this;
  def->Name = name;
  def->DataType = dataType;
  def->Required = required;
  def->Size = size;
  def->FieldNo = fieldNo;
  def->DefaultValue = defaultValue;
  def->MinValue = minValue;
  def->MaxValue = maxValue;
  def->Description = description;
  def->CharCase = charCase;
  items_.push_back(std::move(def));
  Updated = false;
  // Each definition is allocated on its own, so the reference stays valid while the list grows,
  // until Clear.
  return *items_.back();
}

const TRestructureFieldDef& TRestructureFieldDefs::FindByName(const std::string& name) const {
  for (const auto& def : items_)
    if (SameFieldName(def->Name, name)) return *def;
  // DatabaseError raises and does not return, which is why no value follows it.
  DatabaseError("Field '" + name + "' not found");
}

void TRestructureIndexDefs::Clear() {
  items_.clear();
  Updated = false;
}

// Only the name is checked here. The field names are resolved when AlterTable builds the
// descriptors, so the index definitions may be added before the fields they use.
TRestructureIndexDef& TRestructureIndexDefs::Add(const std::string& name, const std::string& fields,
                                                 TIndexOptions options, uint8_t compression) {
  for (const auto& def : items_)
    if (SameFieldName(def->Name, name)) DatabaseError("Duplicate index name '" + name + "'");
  auto def = std::make_unique<TRestructureIndexDef>();
  def->Owner = this;
  def->Name = name;
  def->Fields = fields;
  def->Options = options;
  def->Compression = compression;
  items_.push_back(std::move(def));
  Updated = false;
  return *items_.back();
}

void TRestructureIndexDefs::Assign(const TRestructureIndexDefs& other) {
  // Clear would otherwise empty the list that is about to be copied.
  if (&other == this) return;
  Clear();
  // Adding one by one makes new definitions whose Owner is this list, not the source.
  for (const auto& def : other.items_) Add(def->Name, def->Fields, def->Options, def->Compression);
}

// --- TDorvTable ----------------------------------------------------------------------------------

TDorvTable::TDorvTable(TComponent* owner) : TDorvDBDataSet(owner) {
  // A change to the field or index definitions marks them to be stored. IndexDefsFromCursor takes
  // its handler aside so that reading a table does not count as such a change.
  FieldDefs().OnChange = [this] { StoreDefs = true; };
  indexDefs_.OnChange = [this] { StoreDefs = true; };
  NotifyInserted();
}

// Called here as well as in the base destructor, because by then virtual calls no longer reach
// this class's overrides, such as CursorClosed.
TDorvTable::~TDorvTable() { CloseForDestroy(); }

// Only marks the definitions as out of date; the entries stay in the lists and can still be read.
void TDorvTable::DefinitionsChanged() {
  FieldDefs().Updated = false;
  indexDefs_.Updated = false;
  indexDefsRead_ = false;
  restructureFieldDefs_.Updated = false;
  restructureIndexDefs_.Updated = false;
}

// The exclusive and read-only settings are read by CreateHandle when the cursor is made, so they
// can change only while the table is inactive.
void TDorvTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

bool TDorvTable::ReadOnly() const { return readOnly_ || (cursor_ && cursor_->ReadOnly()); }

void TDorvTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

void TDorvTable::SetDatabaseName(const std::string& value) { TDorvDBDataSet::SetDatabaseName(value); }

void TDorvTable::SetTableName(const std::string& value) {
  const std::string name = NormalizeEngineName(value);
  if (name == tableName_) return;
  if (!Loading()) CheckInactive();
  const size_t cut = name.find_last_of(":\\");
  if (IsPathName(name) && !InMemory() && cut != std::string::npos) {
    TDorvDBDataSet::SetDatabaseName(name.substr(0, cut + 1));
    tableName_ = name.substr(cut + 1);
  } else {
    tableName_ = name;
  }
  DefinitionsChanged();
}

// Index name and index field names exclude each other: setting one clears the other.
void TDorvTable::SetIndexName(const std::string& value) { ChangeIndex(value, {}); }

void TDorvTable::SetIndexFieldNames(const std::string& value) { ChangeIndex({}, value); }

void TDorvTable::ChangeIndex(const std::string& name, const std::string& fieldNames) {
  const std::string oldName = indexName_, oldFields = indexFieldNames_;
  indexName_ = name;
  indexFieldNames_ = fieldNames;
  // On a closed table the names are just stored; CreateHandle applies them at the next open.
  if (!Active() || !cursor_) return;
  try {
    CheckBrowseMode();
    // An unknown index raises here and leaves the table as it was.
    SelectActiveIndex(*cursor_);
  } catch (...) {
    // The names go back first, because SelectActiveIndex reads them to find the old index again.
    indexName_ = oldName;
    indexFieldNames_ = oldFields;
    SelectActiveIndex(*cursor_);
    throw;
  }
  ActiveIndexChanged();
}

// The cursor is returned unopened, so that callers can still change its settings before they call
// Open.
std::unique_ptr<TDataCursor> TDorvTable::NewCursor(TDorvDatabase& database, bool exclusive) const {
  if (!database.DataDirectory()) DatabaseError("Cannot perform this operation on a closed database.");
  auto cursor = std::make_unique<TDataCursor>(database.DataDirectory());
  cursor->SetTableName(tableName_);
  cursor->SetExclusive(exclusive);
  cursor->SetInMemory(InMemory());
  // The handler holds a plain pointer, so the session must outlive the cursor.
  if (TDorvSession* session = database.Session())
    cursor->SetPasswordHandler([session](TDataCursor&) { return session->RequestPassword(); });
  return cursor;
}

TTableTarget TDorvTable::Target(TDorvDatabase& database) const {
  TTableTarget target;
  target.directory = database.DataDirectory();
  target.tableName = tableName_;
  target.inMemory = InMemory();
  target.exclusive = true;
  target.readOnly = false;
  target.cursorOpen = Active();
  if (TDorvSession* session = database.Session())
    target.passwordRequest = [session] { return session->RequestPassword(); };
  return target;
}

// The index name decides first, then the field names, and with neither the primary index is used.
void TDorvTable::SelectActiveIndex(TDataCursor& cursor) {
  if (!indexName_.empty()) {
    cursor.SelectIndexByName(indexName_);
    return;
  }
  if (!indexFieldNames_.empty()) {
    // Read again here because this also runs from CreateHandle, before InternalOpen has filled the
    // definitions for this cursor.
    IndexDefsFromCursor(cursor);
    const TIndexDef* def = indexDefs_.GetIndexForFields(indexFieldNames_, false);
    if (!def) def = indexDefs_.GetIndexForFields(indexFieldNames_, true);
    if (!def) DatabaseError("No index for fields '" + indexFieldNames_ + "'");
    // The primary index is selected by an empty name, a secondary one by its own.
    cursor.SelectIndexByName(def->Options.Contains(ixPrimary) ? std::string() : def->Name);
    return;
  }
  cursor.SelectIndexByNumber(kPrimaryIndex);
}

std::unique_ptr<TDataCursor> TDorvTable::CreateHandle() {
  if (tableName_.empty()) DatabaseError(kMissingTableName);
  indexDefsRead_ = false;
  if (Designing() && InMemory() && !Database()->DataDirectory()->TableExists(tableName_, true)) {
    // The form designer shows an in-memory table that does not exist yet: made from the field
    // definitions for as long as it is open.
    if (FieldDefs().Empty())
      DatabaseError("You must define at least one field before you can open an in-memory table at design-time");
    CreateFromDefinitions(*Database());
    // Set only after the table has been made, so CursorClosed deletes no table that existed
    // before.
    designTable_ = true;
  }
  std::unique_ptr<TDataCursor> cursor = NewCursor(*Database(), exclusive_);
  cursor->SetReadOnly(readOnly_);
  cursor->Open();
  // Selecting the index before the cursor is handed over makes an unknown index fail the open.
  SelectActiveIndex(*cursor);
  return cursor;
}

void TDorvTable::InternalOpen() {
  TDorvDataSet::InternalOpen();
  IndexDefsFromCursor(*cursor_);
  // Comes last because the range needs the open cursor and the key fields of its index.
  if (masterSource_ && !masterFields_.empty()) ApplyMasterRange();
}

void TDorvTable::InternalClose() { TDorvDataSet::InternalClose(); }

void TDorvTable::CursorClosed(TDorvDatabase& database) {
  if (!designTable_) return;
  // Cleared before the deletion, so a failure there is not repeated at the next close.
  designTable_ = false;
  // The qualifier is needed: inside the class, the plain name means the member function.
  dorv::DeleteTable(Target(database));
}

void TDorvTable::InternalInitFieldDefs() {
  if (cursor_) {
    FieldDefsFromCursor(*cursor_);
    return;
  }
  ReadClosedTable([this](const TDataCursor& cursor) {
    FieldDefsFromCursor(cursor);
    IndexDefsFromCursor(cursor);
  });
}

void TDorvTable::ReadClosedTable(const std::function<void(const TDataCursor&)>& read) {
  if (tableName_.empty()) DatabaseError(kMissingTableName);
  TConnection connection(*this);
  std::unique_ptr<TDataCursor> cursor = NewCursor(connection.Database(), false);
  cursor->Open();
  read(*cursor);
  cursor->Close();
}

void TDorvTable::IndexDefsFromCursor(const TDataCursor& cursor) {
  // Taken aside while the list is rebuilt and put back at the end; otherwise reading the table
  // would set StoreDefs.
  auto onChange = std::move(indexDefs_.OnChange);
  indexDefs_.Clear();
  TDataTable* table = cursor.Table();
  const std::vector<TFieldDesc>& fields = cursor.FieldDescs();
  auto names = [&](const TIndexDesc& d) {
    std::string list;
    for (int i = 0; i < d.KeyFieldCount(); ++i) {
      const int n = d.KeyField(i);
      // Key field numbers count from 1 and those out of range are skipped. With fields Id, Name,
      // City and key fields 3 and 1, the list reads City;Id.
      if (n < 1 || n > int(fields.size())) continue;
      if (!list.empty()) list += ";";
      list += fields[size_t(n - 1)].Name();
    }
    return list;
  };
  auto options = [](const TIndexDesc& d, bool primary) {
    TIndexOptions o;
    if (primary) o.Include(ixPrimary);
    if (d.Descending()) o.Include(ixDescending);
    if (d.CaseInsensitive()) o.Include(ixCaseInsensitive);
    if (d.Unique()) o.Include(ixUnique);
    return o;
  };
  if (table) {
    const TIndexDesc primary = table->GetIndexDesc(kPrimaryIndex);
    if (!table->NoReuse() && primary.KeyFieldCount() > 0) indexDefs_.Add(primary.Name(), names(primary), options(primary, true));
    // Secondary indexes are numbered from 1 up to and including IndexCount; the primary index has
    // its own number and is handled above.
    for (int n = 1; n <= table->IndexCount(); ++n) {
      const TIndexDesc d = table->GetIndexDesc(n);
      indexDefs_.Add(d.Name(), names(d), options(d, false));
    }
  }
  indexDefs_.Updated = true;
  indexDefsRead_ = true;
  indexDefs_.OnChange = std::move(onChange);
}

void TDorvTable::UpdateIndexDefs() {
  if (cursor_) {
    IndexDefsFromCursor(*cursor_);
    return;
  }
  ReadClosedTable([this](const TDataCursor& cursor) { IndexDefsFromCursor(cursor); });
}

bool TDorvTable::Exists() {
  // An open table exists by definition, and an empty name answers false instead of raising as the
  // other operations do.
  if (Active()) return true;
  if (tableName_.empty()) return false;
  TConnection connection(*this);
  return connection.Database().DataDirectory()->TableExists(tableName_, InMemory());
}

void TDorvTable::CreateTable() {
  CheckInactive();
  if (tableName_.empty()) DatabaseError(kMissingTableName);
  TConnection connection(*this);
  CreateFromDefinitions(connection.Database());
  // The table may differ from the definitions, as names are cut and sizes limited, so they are
  // marked to be read again.
  DefinitionsChanged();
}

void TDorvTable::CreateFromDefinitions(TDorvDatabase& database) {
  TFieldDefs& defs = FieldDefs();
  // Without definitions, the dataset's own fields serve, leaving out the calculated ones.
  if (defs.Empty()) {
    for (TField* f : Fields().List())
      if (!f->Calculated()) defs.Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
  }
  TStructureParams params;
  for (int i = 0; i < defs.Count(); ++i) {
    const TFieldDef& def = defs[i];
    // Fields are numbered by position from 1, so the first definition becomes field 1.
    TFieldDesc d = FieldDescFromDef(int16_t(i + 1), def.Name, def.DataType, def.Size, def.Required);
    params.fields.push_back({d, Cut(def.Name, kDescriptorNameLength)});
  }
  std::vector<TIndexSpec> specs;
  for (int i = 0; i < indexDefs_.Count(); ++i)
    specs.push_back({indexDefs_[i].Name, indexDefs_[i].Fields, indexDefs_[i].Options, 0});
  PlaceIndexes(specs, [&](const std::string& name) { return int16_t(defs.Find(name).FieldNo); }, params);
  params.textIndex = MakeTextIndexDesc({});
  params.blobBlockSize = 512;
  TTableTarget target = Target(database);
  // At design time this runs in the middle of opening the table, before it has a cursor of its
  // own.
  target.cursorOpen = false;
  dorv::CreateTable(target, std::move(params));
}

void TDorvTable::AlterTable(uint16_t languageId, uint16_t sortId, uint16_t userMajorVersion,
                            uint16_t userMinorVersion, bool encrypted, const std::string& password,
                            const std::string& description, uint16_t blobBlockSize, int32_t lastAutoIncValue,
                            const std::string& textIndexFields, const std::vector<std::string>* textIndexStopWords,
                            const std::string& textIndexSpaceChars, const std::string& textIndexIncludeChars,
                            bool noBackup) {
  AlterTable(TAlterTableOptions{.languageId = languageId,
                                .sortId = sortId,
                                .userMajorVersion = userMajorVersion,
                                .userMinorVersion = userMinorVersion,
                                .encrypted = encrypted,
                                .password = password,
                                .description = description,
                                .blobBlockSize = blobBlockSize,
                                .lastAutoIncValue = lastAutoIncValue,
                                .textIndexFields = textIndexFields,
                                .textIndexStopWords = textIndexStopWords,
                                .textIndexSpaceChars = textIndexSpaceChars,
                                .textIndexIncludeChars = textIndexIncludeChars,
                                .noBackup = noBackup});
}

void TDorvTable::AlterTable(const TAlterTableOptions& o) {
  CheckInactive();
  if (tableName_.empty()) DatabaseError(kMissingTableName);
  TStructureParams params;
  params.languageId = int16_t(o.languageId);
  params.sortId = int16_t(o.sortId);
  params.userMajorVersion = int16_t(o.userMajorVersion);
  params.userMinorVersion = int16_t(o.userMinorVersion);
  params.encrypted = o.encrypted;
  params.password = o.password;
  params.description = o.description;
  params.blobBlockSize = o.blobBlockSize;
  params.lastAutoIncValue = o.lastAutoIncValue;
  params.noBackup = o.noBackup;
  for (int i = 0; i < restructureFieldDefs_.Count(); ++i) {
    const TRestructureFieldDef& def = restructureFieldDefs_[i];
    TFieldDesc d = FieldDescFromDef(int16_t(def.FieldNo), def.Name, def.DataType, def.Size, def.Required);
    d.SetDefaultValue(Cut(def.DefaultValue, kDescriptorTextLength));
    d.SetMinValue(Cut(def.MinValue, kDescriptorTextLength));
    d.SetMaxValue(Cut(def.MaxValue, kDescriptorTextLength));
    d.SetDescription(Cut(def.Description, kDescriptorTextLength));
    d.SetCharCase(TCharCase(def.CharCase));
    params.fields.push_back({d, Cut(def.Name, kDescriptorNameLength)});
  }
  auto fieldNumber = [&](const std::string& name) {
    return int16_t(restructureFieldDefs_.FindByName(name).FieldNo);
  };
  std::vector<TIndexSpec> specs;
  for (int i = 0; i < restructureIndexDefs_.Count(); ++i) {
    const TRestructureIndexDef& def = restructureIndexDefs_[i];
    specs.push_back({def.Name, def.Fields, def.Options, def.Compression});
  }
  PlaceIndexes(specs, fieldNumber, params);
  std::vector<int16_t> textFields;
  for (const std::string& name : SplitFieldNames(o.textIndexFields)) {
    if (int(textFields.size()) >= kMaxIndexFields) break;
    textFields.push_back(fieldNumber(name));
  }
  params.textIndex = MakeTextIndexDesc(textFields);
  if (o.textIndexStopWords) params.stopWords = *o.textIndexStopWords;
  params.spaceChars = CharSetOf(o.textIndexSpaceChars);
  params.includeChars = CharSetOf(o.textIndexIncludeChars);

  TAlterHandlers handlers;
  if (OnRestructureProgress) handlers.progress = [this](int percent) { OnRestructureProgress(*this, percent); };
  if (OnDataLost)
    handlers.dataLoss = [this](TDataLossCause cause, const std::string& context, bool& stopAsking,
                               bool& continueRestructure) {
      OnDataLost(*this, cause, context, continueRestructure, stopAsking);
    };
  TConnection connection(*this);
  // An encrypted table asks the session for its password before it is altered.
  dorv::AlterTable(Target(connection.Database()), std::move(params), handlers);
  DefinitionsChanged();
}

void TDorvTable::DeleteTable() {
  CheckInactive();
  if (tableName_.empty()) DatabaseError(kMissingTableName);
  TConnection connection(*this);
  dorv::DeleteTable(Target(connection.Database()));
  DefinitionsChanged();
}

void TDorvTable::SealInMemory() {
  CheckInactive();
  if (tableName_.empty()) DatabaseError(kMissingTableName);
  TConnection connection(*this);
  dorv::SealInMemoryTable(Target(connection.Database()));
}

void TDorvTable::EmptyTable() {
  if (tableName_.empty()) DatabaseError(kMissingTableName);
  if (Active()) {
    // An open table is emptied through its own cursor's target, which needs it closed.
    DatabaseError(kOpenTable);
  }
  TConnection connection(*this);
  // Only records go, not the structure, so the definitions stay valid and are not marked stale.
  dorv::EmptyTable(Target(connection.Database()));
}

// --- master-detail -------------------------------------------------------------------------------

void TDorvTable::SetMasterSource(TDataSet* master) {
  if (master == this) DatabaseError("A dataset cannot be its own master");
  masterSource_ = master;
  // A null master is allowed: MasterChanged then cancels the range.
  if (Active()) MasterChanged();
}

void TDorvTable::SetMasterFields(const std::string& value) {
  masterFields_ = value;
  if (Active()) MasterChanged();
}

void TDorvTable::ApplyMasterRange() {
  const std::vector<std::string> names = SplitFieldNames(masterFields_);
  if (!masterSource_ || names.empty() || !cursor_) return;
  // Master fields pair by position with the key fields of the current index, so there cannot be
  // more of them.
  if (names.size() > KeyFields().size()) DatabaseError("The master fields exceed the fields of the current index");
  std::vector<std::string> values;
  for (const std::string& name : names) values.push_back(masterSource_->FieldByName(name).AsString());
  const int saved = KeyFieldCount;
  // The range compares only as many key fields as there are master values. With an index on
  // CustNo;OrderNo and the master field CustNo at 1221, both ends are 1221 with a count of 1,
  // which covers all orders of that customer. The caller's own count is put back on both paths.
  KeyFieldCount = int(values.size());
  try {
    SetRange(values, values);
  } catch (...) {
    KeyFieldCount = saved;
    throw;
  }
  KeyFieldCount = saved;
}

void TDorvTable::MasterChanged() {
  if (!Active()) return;
  // A pending edit is dealt with before the range moves the table to other records.
  CheckBrowseMode();
  if (masterSource_ && !masterFields_.empty()) ApplyMasterRange();
  else CancelRange();
}

void TDorvTable::InitMasterValues(uint8_t* buffer) {
  if (!masterSource_ || masterFields_.empty() || !masterSource_->Active()) return;
  const std::vector<std::string> names = SplitFieldNames(masterFields_);
  // While the temporary state holds, field writes go to the given buffer. It must be restored on
  // the error path too, or later field access would still use that buffer.
  const TDataSetState previous = SetTempState(dsNewValue, buffer);
  try {
    // Pairs each master field with the key field at the same position, as ApplyMasterRange does,
    // so that a new detail record falls within the current range.
    for (size_t i = 0; i < names.size() && i < KeyFields().size(); ++i) {
      TField* detail = Fields().FieldByNumber(KeyFields()[i]);
      if (detail) detail->SetAsString(masterSource_->FieldByName(names[i]).AsString());
    }
  } catch (...) {
    RestoreState(previous);
    throw;
  }
  RestoreState(previous);
}

// --- TDorvQuery ----------------------------------------------------------------------------------

TDorvQuery::TDorvQuery(TComponent* owner) : TDorvDBDataSet(owner) { NotifyInserted(); }

TDorvQuery::~TDorvQuery() { CloseForDestroy(); }

std::unique_ptr<TDataCursor> TDorvQuery::CreateHandle() {
  // A query can be created and given a database, but opening it ends here;
  // TDorvDBDataSet::OpenCursor then gives the database back and passes the error on.
  DatabaseError("SQL queries are not available in this engine.");
}

}  // namespace dorv
