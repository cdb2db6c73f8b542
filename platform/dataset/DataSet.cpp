/*
 * Runs a dataset as a state machine over a record source: an operation checks the state, fires its
 * Before event, calls the source's override, updates the position flags and fires its After event.
 * First, Last, Next, Prior and bookmark moves go through Scroll, which posts a pending change
 * before the source moves. The active buffer is swapped with the scratch or saved one instead of
 * copied, so a pointer to it does not stay the shown record. Resync sets hasRecord_, bof_ and eof_
 * again after the source may have changed. BindFields has to run before calculated values are
 * stored or read, because it assigns their offsets.
 */
#include "platform/dataset/DataSet.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace dorv {

namespace {

constexpr const char* kDataSetClosed = "Cannot perform this operation on a closed dataset";
constexpr const char* kDataSetOpen = "Cannot perform this operation on an open dataset";
constexpr const char* kDataSetEmpty = "Cannot perform this operation on an empty dataset";
constexpr const char* kDataSetReadOnly = "Cannot modify a read-only dataset";
constexpr const char* kNotEditing = "Dataset not in edit or insert mode";

void Fire(const TDataSet::TDataSetNotifyEvent& event, TDataSet& dataSet) {
  if (event) event(dataSet);
}

}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  // The concrete dataset has closed; what is left is the base's own.
  FreeBuffers();
  // Walks a copy, so a field leaving the list while it is destroyed cannot upset the loop.
  // Persistent fields belong to someone else and are only detached.
  for (TField* f : std::vector<TField*>(fields_.fields_)) {
    if (f->defaultField_) {
      delete f;
    } else {
      f->dataSet_ = nullptr;
    }
  }
  fields_.fields_.clear();
}

void TDataSet::CloseForDestroy() noexcept {
  try {
    if (Active()) {
      if (state_ == dsEdit || state_ == dsInsert) Cancel();
      DoClose();
    }
  } catch (...) {
    // A destructor cannot report; the source is released by the concrete dataset.
  }
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(kDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) DatabaseError(kDataSetOpen);
}

void TDataSet::SetActive(bool value) {
  // While OpenCursor runs the state is still inactive, so opening_ is what stops a nested Open
  // from starting a second one.
  if (value == Active() || opening_) return;
  if (value) DoOpen();
  else DoClose();
}

// The cursor opens before the buffers are allocated, so a concrete dataset can size them from what
// it found. First comes after dsBrowse is set, because CheckBrowseMode raises on an inactive
// dataset.
void TDataSet::DoOpen() {
  Fire(BeforeOpen, *this);
  opening_ = true;
  try {
    OpenCursor();
    AllocateBuffers();
    state_ = dsBrowse;
  } catch (...) {
    opening_ = false;
    state_ = dsInactive;
    // A second failure during cleanup is swallowed, so the caller gets the error that stopped the
    // open.
    try {
      CloseCursor();
    } catch (...) {
    }
    FreeBuffers();
    throw;
  }
  opening_ = false;
  modified_ = false;
  First();
  Fire(AfterOpen, *this);
}

// A pending change is cancelled, not posted; a BeforeClose handler that wants to keep it can still
// post. If CloseCursor raises, the dataset still ends inactive without buffers, but AfterClose
// does not fire.
void TDataSet::DoClose() {
  DoBeforeClose();
  if (state_ == dsEdit || state_ == dsInsert) Cancel();
  state_ = dsInactive;
  try {
    CloseCursor();
  } catch (...) {
    FreeBuffers();
    ClearPosition();
    throw;
  }
  FreeBuffers();
  ClearPosition();
  Fire(AfterClose, *this);
}

void TDataSet::AllocateBuffers() {
  // If a later allocation raises, the buffers already obtained are released by the handler in
  // DoOpen.
  FreeBuffers();
  activeBuffer_ = AllocRecordBuffer();
  scratch_ = AllocRecordBuffer();
  saved_ = AllocRecordBuffer();
}

void TDataSet::FreeBuffers() {
  if (activeBuffer_) FreeRecordBuffer(activeBuffer_);
  if (scratch_) FreeRecordBuffer(scratch_);
  if (saved_) FreeRecordBuffer(saved_);
  activeBuffer_ = scratch_ = saved_ = nullptr;
}

void TDataSet::ClearPosition() {
  hasRecord_ = false;
  // Both flags are true without a record, so a loop that runs until Eof or Bof does not start.
  bof_ = eof_ = true;
}

// An insert has a buffer even when the dataset was empty, while browsing without a record gives
// null. The remaining states, such as dsCalcFields, use the buffer given to SetTempState.
uint8_t* TDataSet::ActiveBuffer() const {
  switch (state_) {
    case dsBrowse:
      return hasRecord_ ? activeBuffer_ : nullptr;
    case dsEdit:
    case dsInsert:
      return activeBuffer_;
    case dsInactive:
      return nullptr;
    default:
      return tempBuffer_;
  }
}

TDataSetState TDataSet::SetTempState(TDataSetState state, uint8_t* buffer) {
  const TDataSetState previous = state_;
  state_ = state;
  tempBuffer_ = buffer;
  return previous;
}

// The temporary buffer becomes null instead of returning to an earlier one, so these pairs are not
// meant to nest.
void TDataSet::RestoreState(TDataSetState previous) {
  state_ = previous;
  tempBuffer_ = nullptr;
}

// --- navigation ----------------------------------------------------------------------------------

void TDataSet::Scroll(const std::function<void()>& move) {
  // A failed post raises here, before BeforeScroll and before the source has moved.
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  move();
  Fire(AfterScroll, *this);
}

void TDataSet::First() {
  Scroll([&] {
    InternalFirst();
    // InternalFirst leaves the source ahead of the first record, so gmNext reads that record. Even
    // with a single record eof_ stays false until a Next finds nothing more.
    if (GetRecord(activeBuffer_, gmNext, true) == grOK) {
      hasRecord_ = true;
      bof_ = true;
      eof_ = false;
    } else {
      ClearPosition();
    }
  });
}

void TDataSet::Last() {
  Scroll([&] {
    InternalLast();
    if (GetRecord(activeBuffer_, gmPrior, true) == grOK) {
      hasRecord_ = true;
      bof_ = false;
      eof_ = true;
    } else {
      ClearPosition();
    }
  });
}

// Reads into the scratch buffer so that a failed read leaves the shown record intact. On the last
// of three records, Next sets eof_ and keeps record 3; a following Prior then shows record 2 and
// clears eof_.
void TDataSet::Step(TGetMode mode) {
  const bool forward = mode == gmNext;
  if (forward ? eof_ : bof_) return;
  if (!hasRecord_) {
    ClearPosition();
    return;
  }
  if (GetRecord(scratch_, mode, true) == grOK) {
    std::swap(activeBuffer_, scratch_);
    (forward ? bof_ : eof_) = false;
    return;
  }
  // At the end: the shown record stays, and the source goes back to it.
  (forward ? eof_ : bof_) = true;
  InternalSetToRecord(activeBuffer_);
}

void TDataSet::Next() {
  // The post comes before the end test because it sets eof_ anew, and so a pending change is
  // stored even when there is nowhere to go.
  CheckBrowseMode();
  if (eof_) return;
  Scroll([&] { Step(gmNext); });
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (bof_) return;
  Scroll([&] { Step(gmPrior); });
}

// The step that runs into the end is not counted: from record 2 of 4, MoveBy(5) reaches records 3
// and 4, fails once and returns 2. Backward moves count down, so the result is negative.
int TDataSet::MoveBy(int distance) {
  int moved = 0;
  while (distance > 0 && !eof_) {
    Next();
    if (!eof_) ++moved;
    --distance;
  }
  while (distance < 0 && !bof_) {
    Prior();
    if (!bof_) --moved;
    ++distance;
  }
  return moved;
}

// Tries the current record, then the next, then the prior. If the last of three records is deleted
// and the source finds no current or next one, record 2 is shown with eof_ set. A current or next
// record clears both flags, even if it is the first.
void TDataSet::Resync() {
  if (GetRecord(activeBuffer_, gmCurrent, false) == grOK) {
    hasRecord_ = true;
    bof_ = eof_ = false;
    return;
  }
  if (GetRecord(activeBuffer_, gmNext, false) == grOK) {
    hasRecord_ = true;
    bof_ = eof_ = false;
    return;
  }
  if (GetRecord(activeBuffer_, gmPrior, false) == grOK) {
    hasRecord_ = true;
    bof_ = false;
    eof_ = true;
    return;
  }
  ClearPosition();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  InternalRefresh();
  Resync();
}

// --- changes -------------------------------------------------------------------------------------

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) {
    Post();
  } else if (state_ == dsSetKey) {
    state_ = dsBrowse;
  }
}

void TDataSet::InitRecord(uint8_t* buffer) {
  InternalInitRecord(buffer);
  // A zeroed calculated area means that each calculated field is null.
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::BeginInsert(bool append) {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(kDataSetReadOnly);
  Fire(BeforeInsert, *this);
  // Where the new record goes is the source's order; append and insert differ only in name.
  (void)append;
  // Runs while the shown record is still in the active buffer and the state is browse, so an
  // exception here leaves both as they were.
  InternalInsert();
  // The record shown is kept aside for a cancel.
  std::swap(saved_, activeBuffer_);
  savedHasRecord_ = hasRecord_;
  savedBof_ = bof_;
  savedEof_ = eof_;
  InitRecord(activeBuffer_);
  state_ = dsInsert;
  modified_ = false;
  try {
    Fire(OnNewRecord, *this);
  } catch (...) {
    // Swaps the earlier record and its flags back before the handler's exception goes on.
    Cancel();
    throw;
  }
  Fire(AfterInsert, *this);
}

void TDataSet::Append() { BeginInsert(true); }
void TDataSet::Insert() { BeginInsert(false); }

void TDataSet::Edit() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) return;
  // Edit and insert have already returned above, so this only ends dsSetKey.
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(kDataSetReadOnly);
  if (!hasRecord_) DatabaseError(kDataSetEmpty);
  Fire(BeforeEdit, *this);
  InternalEdit();
  // Set only after InternalEdit succeeds; if the source refuses, the dataset keeps browsing.
  state_ = dsEdit;
  modified_ = false;
  Fire(AfterEdit, *this);
}

void TDataSet::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) {
    if (state_ == dsSetKey) {
      state_ = dsBrowse;
      return;
    }
    DatabaseError(kNotEditing);
  }
  Fire(BeforePost, *this);
  // If the source rejects the record, the state is not reset below, so the entered values remain
  // for correction or Cancel.
  InternalPost();
  state_ = dsBrowse;
  modified_ = false;
  if (PostedRecordShown(activeBuffer_)) {
    hasRecord_ = true;
    bof_ = eof_ = false;
  } else {
    Resync();
  }
  Fire(AfterPost, *this);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) {
    if (state_ == dsSetKey) state_ = dsBrowse;
    return;
  }
  Fire(BeforeCancel, *this);
  const bool inserting = state_ == dsInsert;
  InternalCancel();
  state_ = dsBrowse;
  modified_ = false;
  // An insert left the old record untouched in saved_, so a swap restores it. An edit changed the
  // active buffer itself, so the record has to be read again.
  if (inserting) {
    std::swap(saved_, activeBuffer_);
    hasRecord_ = savedHasRecord_;
    bof_ = savedBof_;
    eof_ = savedEof_;
  } else {
    Resync();
  }
  Fire(AfterCancel, *this);
}

void TDataSet::Delete() {
  CheckActive();
  // The new record is not in the source yet, so dropping it is a cancel and no delete events fire.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  // Without this, CheckBrowseMode would post the changes to a record that is about to go.
  if (state_ == dsEdit) Cancel();
  CheckBrowseMode();
  if (!hasRecord_) DatabaseError(kDataSetEmpty);
  if (!CanModify()) DatabaseError(kDataSetReadOnly);
  Fire(BeforeDelete, *this);
  InternalDelete();
  Resync();
  Fire(AfterDelete, *this);
}

// --- fields --------------------------------------------------------------------------------------

void TDataSet::InitFieldDefs() {
  if (fieldDefsRead_ && fieldDefs_.Updated) return;
  InternalInitFieldDefs();
  // Set after the read, because adding definitions clears Updated through TFieldDefs::Changed.
  fieldDefs_.Updated = true;
  fieldDefsRead_ = true;
}

void TDataSet::UpdateFieldDefs() {
  fieldDefs_.Updated = false;
  InitFieldDefs();
}

void TDataSet::AddField(TField* field) {
  if (std::find(fields_.fields_.begin(), fields_.fields_.end(), field) == fields_.fields_.end())
    fields_.fields_.push_back(field);
}

void TDataSet::RemoveField(TField* field) {
  auto& list = fields_.fields_;
  list.erase(std::remove(list.begin(), list.end(), field), list.end());
}

void TDataSet::CreateFields() {
  defaultFields_ = fields_.Count() == 0;
  if (!defaultFields_) return;
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& def = fieldDefs_[i];
    std::unique_ptr<TField> field = MakeField(nullptr, def.DataType);
    // A definition whose type yields no field object is skipped, so that column has no default
    // field.
    if (!field) continue;
    field->SetFieldName(def.Name);
    field->SetSize(def.Size);
    field->SetFieldNo(def.FieldNo);
    field->SetRequired(def.Required);
    field->SetPrecision(def.Precision);
    field->defaultField_ = true;
    field->dataSet_ = this;
    fields_.fields_.push_back(field.release());
  }
}

void TDataSet::DestroyFields() {
  if (!defaultFields_) return;
  // RemoveField erases from the live list, so the loop needs a copy.
  for (TField* f : std::vector<TField*>(fields_.fields_))
    if (f->defaultField_) {
      RemoveField(f);
      delete f;
    }
  defaultFields_ = false;
}

void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  calcFieldCount_ = 0;
  for (TField* f : fields_.fields_) {
    if (f->Calculated()) {
      f->CalcOffset = binding ? calcFieldsSize_ : -1;
      if (binding) {
        // Each calculated field takes a flag byte plus its data: sizes 4 and 8 get offsets 0 and
        // 5, 14 bytes in total. Record buffers need that much room from CalcFieldsOffset.
        calcFieldsSize_ += 1 + f->DataSize();
        ++calcFieldCount_;
      }
      continue;
    }
    if (!binding) continue;
    const int i = fieldDefs_.IndexOf(f->FieldName());
    if (i < 0) DatabaseError("Field '" + f->FieldName() + "' not found");
    const TFieldDef& def = fieldDefs_[i];
    f->SetFieldNo(def.FieldNo);
    if (!f->defaultField_) {
      f->SetSize(def.Size);
      f->SetPrecision(def.Precision);
    }
  }
}

void TDataSet::ClearCalcFields(uint8_t* buffer) {
  if (calcFieldsSize_ > 0) std::memset(buffer + CalcFieldsOffset(), 0, size_t(calcFieldsSize_));
}

void TDataSet::GetCalcFields(uint8_t* buffer) {
  if (calcFieldCount_ == 0) return;
  // Handlers then read and write the given buffer, not the shown record. FieldChanged ignores this
  // state, so storing a result neither marks the record modified nor starts another calculation.
  const TDataSetState previous = SetTempState(dsCalcFields, buffer);
  try {
    ClearCalcFields(buffer);
    Fire(OnCalcFields, *this);
  } catch (...) {
    RestoreState(previous);
    throw;
  }
  RestoreState(previous);
}

bool TDataSet::GetCalcFieldData(const TField& field, const uint8_t* record, void* out) const {
  const uint8_t* at = record + CalcFieldsOffset() + field.CalcOffset;
  // A zero flag means null, and out is left untouched. A null out asks only whether there is a
  // value.
  if (at[0] == 0) return false;
  if (out) std::memcpy(out, at + 1, size_t(field.DataSize()));
  return true;
}

void TDataSet::SetCalcFieldData(const TField& field, uint8_t* record, const void* value) {
  uint8_t* at = record + CalcFieldsOffset() + field.CalcOffset;
  at[0] = value ? 1 : 0;
  if (value) std::memcpy(at + 1, value, size_t(field.DataSize()));
  else std::memset(at + 1, 0, size_t(field.DataSize()));
}

void TDataSet::FieldChanged(TField& field) {
  if (state_ == dsEdit || state_ == dsInsert) {
    modified_ = true;
    if (!field.Calculated() && AutoCalcFields && calcFieldCount_ > 0) GetCalcFields(activeBuffer_);
  }
  // Comes last, so the field's change handler sees recalculated values.
  field.Changed();
}

// --- filters -------------------------------------------------------------------------------------

void TDataSet::SetFilterText(const std::string& text) {
  filterText_ = text;
  if (Active() && filtered_) First();
}

void TDataSet::SetFiltered(bool value) {
  filtered_ = value;
  // Goes to the first record even when the value is unchanged, and First posts a pending change.
  if (Active()) First();
}

void TDataSet::SetFilterOptions(TDataSetFilterOptions options) {
  filterOptions_ = options;
  if (Active() && filtered_) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }

void TDataSet::SetBlockReadSize(int value) {
  if (Active()) CheckBrowseMode();
  blockReadSize_ = std::max(0, value);
}

// --- bookmarks -----------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() const {
  if (!hasRecord_ || (state_ != dsBrowse && state_ != dsEdit)) return {};
  // A record not flagged bfCurrent has no place in the source to return to.
  if (GetBookmarkFlag(activeBuffer_) != bfCurrent) return {};
  TBookmark bookmark(static_cast<size_t>(BookmarkSize()));
  GetBookmarkData(activeBuffer_, bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  Scroll([&] {
    InternalGotoBookmark(bookmark.data());
    Resync();
  });
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) { return !bookmark.empty(); }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  // Compares raw bytes, which need not follow the record order of the source.
  return a == b ? 0 : (a < b ? -1 : 1);
}

void TDataSet::SetRecNo(int value) {
  CheckBrowseMode();
  Scroll([&] {
    InternalSetRecNo(value);
    Resync();
  });
}

// --- searching -----------------------------------------------------------------------------------

namespace {

// With loPartialKey "Smi" matches "Smith" and an empty value matches everything; otherwise the
// lengths must be equal.
bool ValueMatches(const std::string& have, const std::string& want, TLocateOptions options) {
  const bool partial = options.Contains(loPartialKey);
  if (partial ? have.size() < want.size() : have.size() != want.size()) return false;
  const size_t n = want.size();
  if (options.Contains(loCaseInsensitive)) {
    for (size_t i = 0; i < n; ++i) {
      // tolower needs a non-negative value, so bytes above 127 are cast first.
      const unsigned char a = static_cast<unsigned char>(have[i]), b = static_cast<unsigned char>(want[i]);
      if (a != b && std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
  }
  return have.compare(0, n, want) == 0;
}

}  // namespace

bool TDataSet::Locate(const std::string& keyFields, const std::vector<std::string>& keyValues,
                      TLocateOptions options) {
  CheckBrowseMode();
  std::vector<TField*> keys;
  for (const std::string& name : SplitFieldNames(keyFields)) keys.push_back(&FieldByName(name));
  // Names and counts are checked before First, so a bad call raises without moving.
  if (keys.size() != keyValues.size()) DatabaseError("Field and value counts differ");
  const TBookmark start = GetBookmark();
  First();
  while (!eof_ && hasRecord_) {
    bool all = true;
    for (size_t i = 0; i < keys.size() && all; ++i) all = ValueMatches(keys[i]->AsString(), keyValues[i], options);
    if (all) return true;
    Next();
  }
  if (!start.empty()) GotoBookmark(start);
  return false;
}

std::optional<std::vector<std::string>> TDataSet::Lookup(const std::string& keyFields,
                                                         const std::vector<std::string>& keyValues,
                                                         const std::string& resultFields) {
  const TBookmark start = GetBookmark();
  std::optional<std::vector<std::string>> result;
  if (Locate(keyFields, keyValues, {})) {
    std::vector<std::string> values;
    // Copied as text before going back, because the fields read whichever record is shown.
    for (const std::string& name : SplitFieldNames(resultFields)) values.push_back(FieldByName(name).AsString());
    result = std::move(values);
  }
  if (!start.empty()) GotoBookmark(start);
  return result;
}

}  // namespace dorv
