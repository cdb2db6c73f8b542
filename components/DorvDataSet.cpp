/*
 * Puts a cursor of the storage engine behind the TDataSet interface. OpenCursor obtains the
 * cursor, and InternalOpen derives from it the fields, the key fields, the filters and the layout
 * of the record buffers. GetRecord fills those buffers either straight from the cursor or from a
 * block read ahead; in the second case blockAhead_ says that the cursor is past the record shown,
 * and methods that work on that record first move the cursor back. Key and range values are
 * entered into separate key buffers in state dsSetKey and then used by SeekKey and ApplyRange.
 * Blob contents go through TDorvBlobStream, which works on the record image of the data set.
 */
#include "components/DorvDataSet.h"

#include <algorithm>
#include <cstring>

#include "engine/base/EngineError.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ValueConversion.h"
#include "engine/base/ByteOrder.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataTable.h"

namespace dorv {

namespace {

constexpr const char* kNotEditing = "Table is not in edit or insert mode.";
constexpr const char* kNoHandle = "Error creating table handle.";

// Besides edit and insert, the states that work on a key buffer or a temporary record count as
// editing, so SetFieldData accepts values there too.
bool EditingState(TDataSetState s) {
  return s == dsEdit || s == dsInsert || s == dsSetKey || s == dsCalcFields || s == dsFilter || s == dsNewValue;
}

// Only MakeCallbackFilter passes true for callback, so afterOthers marks the OnFilterRecord filter
// and stays false for filters made from text.
TFilterOptions EngineFilterOptions(TDataSetFilterOptions options, bool callback) {
  TFilterOptions o;
  o.caseInsensitive = options.Contains(foCaseInsensitive);
  o.noPartialCompare = options.Contains(foNoPartialCompare);
  o.afterOthers = callback;
  return o;
}

// A filter-language string constant: single quotes, an inner single quote doubled.
std::string QuotedConstant(const std::string& text) {
  // For example, it's becomes 'it''s', and an empty text becomes ''.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Turns a result code of the cursor into an engine error that names the database and table; 0
// means success. A cursor without a directory gives an empty database name.
void CheckCursorResult(const TDataCursor& cursor, int code, const std::string& message) {
  if (code == 0) return;
  const std::string location = cursor.Directory() ? cursor.Directory()->GetLocationName() : std::string();
  RaiseEngineError(uint16_t(code), {.database = location, .table = cursor.TableName(), .message = message});
}

void CheckCursorFieldResult(const TDataCursor& cursor, int code, const std::string& fieldName) {
  if (code == 0) return;
  const std::string location = cursor.Directory() ? cursor.Directory()->GetLocationName() : std::string();
  RaiseEngineError(uint16_t(code), {.database = location, .table = cursor.TableName(), .field = fieldName});
}

TDorvDataSet::TDorvDataSet(TComponent* owner) : TDataSet(owner) {}

// The close has to run here, while the object is still a TDorvDataSet: from the base destructor
// virtual calls would no longer reach the overrides of this class.
TDorvDataSet::~TDorvDataSet() { CloseForDestroy(); }

// --- open and close ------------------------------------------------------------------------------

void TDorvDataSet::OpenCursor() {
  cursor_ = CreateHandle();
  if (!cursor_) DatabaseError(kNoHandle);
  try {
    TDataSet::OpenCursor();
  } catch (...) {
    // When the rest of the opening fails, the new cursor is closed and freed again, so cursor_ is
    // not left set on a data set that did not open.
    CloseCursor();
    throw;
  }
}

// The base class closes first, while cursor_ is still there for it.
void TDorvDataSet::CloseCursor() {
  TDataSet::CloseCursor();
  if (cursor_) {
    // cursor_ is empty before Close runs, so whatever looks at it during the close finds no
    // cursor, and the local pointer frees the object even if Close throws.
    std::unique_ptr<TDataCursor> cursor = std::move(cursor_);
    cursor->Close();
  }
}

void TDorvDataSet::FieldDefsFromCursor(const TDataCursor& cursor) {
  TFieldDefs& defs = FieldDefs();
  // The change handler is moved out for the rebuild and put back at the end, so that Clear and
  // each Add do not report a half-built list.
  auto onChange = std::move(defs.OnChange);
  defs.Clear();
  for (const TFieldDesc& d : cursor.FieldDescs()) {
    TFieldType type = ftUnknown;
    int size = 0, precision = 0;
    switch (d.Type()) {
      case field_type::kString:
        type = d.SubType() == field_subtype::kFixedChar ? ftFixedChar : ftString;
        size = d.DeclaredSize();
        break;
      case field_type::kBytes: type = ftBytes; size = d.DeclaredSize(); break;
      case field_type::kVarBytes: type = ftVarBytes; size = d.DeclaredSize(); break;
      case field_type::kDate: type = ftDate; break;
      case field_type::kBlob:
        switch (d.SubType()) {
          case field_subtype::kMemo: type = ftMemo; break;
          case field_subtype::kFormattedMemo: type = ftFmtMemo; break;
          case field_subtype::kGraphic: type = ftGraphic; break;
          case field_subtype::kTypedBinary: type = ftTypedBinary; break;
          default: type = ftBlob; break;
        }
        break;
      case field_type::kBoolean: type = ftBoolean; break;
      case field_type::kSmallInt: type = ftSmallint; break;
      case field_type::kInteger: type = d.SubType() == field_subtype::kAutoInc ? ftAutoInc : ftInteger; break;
      case field_type::kFloat: type = d.SubType() == field_subtype::kCurrency ? ftCurrency : ftFloat; break;
      // For BCD the size of the definition is the number of decimals, not a byte count; the
      // precision is fixed at 32.
      case field_type::kBcd: type = ftBCD; precision = 32; size = d.Scale(); break;
      case field_type::kTime: type = ftTime; break;
      case field_type::kTimestamp: type = ftDateTime; break;
      case field_type::kWord: type = ftWord; break;
      case field_type::kUnsignedInt: type = ftInteger; break;
      case field_type::kLargeInt: case 19: type = ftLargeint; break;
      case field_type::kAdt: type = ftADT; break;
      case field_type::kArray: type = ftArray; break;
      case field_type::kReference: type = ftReference; break;
      case field_type::kDataSet: type = ftDataSet; break;
      default: continue;  // no definition for this type
    }
    std::string name = d.Name();
    if (defs.IndexOf(name) >= 0) {
      // Field names must be unique in the list. With three columns called Total, the second
      // becomes Total_1 and the third, finding that taken, Total_2.
      for (int n = 1;; ++n) {
        const std::string candidate = name + "_" + std::to_string(n);
        if (defs.IndexOf(candidate) < 0) {
          name = candidate;
          break;
        }
      }
    }
    TFieldDef& def = defs.Add(name, type, size, d.Required());
    // The engine's own field number is kept, because the place in the list differs from it once a
    // field of an unmapped type has been left out.
    def.FieldNo = d.Number();
    def.Precision = precision;
  }
  defs.OnChange = std::move(onChange);
}

// Leaves keyFields_ empty in record number order, and StartKeyEdit relies on that to refuse key
// entry when there is no index.
void TDorvDataSet::ReadKeyFields() {
  keyFields_.clear();
  keyCaseInsensitive_ = false;
  if (!cursor_ || cursor_->RecordNumberOrder()) return;
  const TIndexDesc index = cursor_->Table()->GetIndexDesc(cursor_->ActiveIndex());
  for (int i = 0; i < index.KeyFieldCount(); ++i) keyFields_.push_back(index.KeyField(i));
  keyCaseInsensitive_ = cursor_->Order().caseInsensitive;
}

// A buffer holds the record image, the calculated fields, the trailer with position and flag, and
// the bookmark, in this order. With a record of 100 bytes and 20 bytes of calculated fields, the
// trailer starts at 120 and the bookmark at 120 + kRecordTrailerSize. The bookmark size comes from
// the cursor, so the layout holds only until the index changes.
void TDorvDataSet::ComputeLayout() {
  recordSize_ = cursor_->RecordSize();
  bookmarkSize_ = cursor_->BookmarkSize();
  trailerOffset_ = recordSize_ + CalcFieldsSize();
  bookmarkOffset_ = trailerOffset_ + kRecordTrailerSize;
  bufferSize_ = bookmarkOffset_ + bookmarkSize_;
}

void TDorvDataSet::InternalOpen() {
  TDataCursor& cursor = *cursor_;
  canModify_ = !cursor.ReadOnly();
  FieldDefsFromCursor(cursor);
  FieldDefs().Updated = true;
  ReadKeyFields();
  CreateFields();
  BindFields(true);
  const std::vector<TFieldDesc>& descs = cursor.FieldDescs();
  for (TField* f : Fields().List()) {
    if (f->Calculated()) continue;
    // Field numbers start at 1 and the descriptions at 0, hence the - 1 below; a number without a
    // description is passed over.
    const int position = f->FieldNo();
    if (position < 1 || position > int(descs.size())) continue;
    const TFieldDesc& d = descs[size_t(position - 1)];
    if (AutoDisplayLabels && !d.Description().empty()) f->SetDisplayLabel(d.Description());
    // The origin is the full name the cursor has for this field or, where it has none, the table
    // name and field name joined by a dot.
    f->SetOrigin(cursor.FieldFullNames().size() >= size_t(position) ? cursor.FieldFullNames()[size_t(position - 1)]
                                                                     : cursor.TableName() + "." + d.Name());
  }
  ComputeLayout();
  oldRecord_.assign(size_t(recordSize_), 0);
  // Both this and oldRecord_ depend on recordSize_, so they come after ComputeLayout. Each key
  // buffer is a head followed by a whole record image, all zero at first.
  keyBuffers_.assign(kKeyBufferCount, std::vector<uint8_t>(size_t(kKeyBufferHeadSize + recordSize_), 0));
  cursor.First();
  expressionFilter_ = nullptr;
  callbackFilter_ = nullptr;
  // Filters are added without being activated; the ActivateFilters call below turns both on when
  // Filtered is set.
  if (!Filter().empty()) expressionFilter_ = AddFilter(cursor, this, Filter(), EngineFilterOptions(FilterOptions(), false));
  if (OnFilterRecord()) MakeCallbackFilter();
  if (Filtered()) ActivateFilters(true);
}

void TDorvDataSet::InternalClose() {
  // The cursor frees its filters with itself.
  expressionFilter_ = nullptr;
  callbackFilter_ = nullptr;
  DropBlock();
  block_.clear();
  oldRecord_.clear();
  keyBuffers_.clear();
  keyFields_.clear();
  BindFields(false);
  DestroyFields();
  // With the sizes at 0, AllocRecordBuffer still hands out one byte, thanks to its lower limit of
  // 1.
  recordSize_ = trailerOffset_ = bookmarkOffset_ = bookmarkSize_ = bufferSize_ = 0;
}

// An edit or insert that was not posted is dropped by a close, not saved.
void TDorvDataSet::DoBeforeClose() {
  if (State() == dsEdit || State() == dsInsert) Cancel();
  TDataSet::DoBeforeClose();
}

// --- buffers -------------------------------------------------------------------------------------

uint8_t* TDorvDataSet::AllocRecordBuffer() { return new uint8_t[size_t(std::max(bufferSize_, 1))](); }

// Setting the caller's pointer to null makes a second call harmless, as delete[] does nothing on
// null.
void TDorvDataSet::FreeRecordBuffer(uint8_t*& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

uint8_t* TDorvDataSet::ActiveBuffer() const {
  // While a key is entered, field reads and writes go to the record image behind the head of the
  // key buffer, so the current record stays as it is.
  if (State() == dsSetKey) return KeyBuffer(keyIndex_) + kKeyBufferHeadSize;
  return TDataSet::ActiveBuffer();
}

// Call this only while the cursor stands on the record in the buffer: the bookmark is taken from
// the cursor, not from the image.
void TDorvDataSet::FillTrailer(uint8_t* buffer) {
  // The position costs an index walk in index order: it is learnt when asked for (GetRecNo).
  le::PutI32(buffer + trailerOffset_ + kTrailerPositionOffset, -1);
  buffer[trailerOffset_ + kTrailerFlagOffset] = bfCurrent;
  cursor_->GetBookmark(buffer + bookmarkOffset_);
}

void TDorvDataSet::InternalInitRecord(uint8_t* buffer) {
  cursor_->InitRecord(buffer);
  // The master values go in after InitRecord, which would otherwise overwrite them.
  InitMasterValues(buffer);
  le::PutI32(buffer + trailerOffset_ + kTrailerPositionOffset, -1);
  // This flag makes InternalSetToRecord leave the buffer alone, since a new record has no bookmark
  // yet.
  buffer[trailerOffset_ + kTrailerFlagOffset] = bfInserted;
}

void TDorvDataSet::GetBookmarkData(const uint8_t* buffer, uint8_t* data) const {
  std::memcpy(data, buffer + bookmarkOffset_, size_t(bookmarkSize_));
}

TBookmarkFlag TDorvDataSet::GetBookmarkFlag(const uint8_t* buffer) const {
  return TBookmarkFlag(buffer[trailerOffset_ + kTrailerFlagOffset]);
}

void TDorvDataSet::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) {
  buffer[trailerOffset_ + kTrailerFlagOffset] = flag;
}

// --- records -------------------------------------------------------------------------------------

void TDorvDataSet::DropBlock() {
  // Only the counters are reset: the memory is kept for the next block, and blockAhead_ is left to
  // the caller.
  blockNext_ = blockCount_ = 0;
}

// Moves as mode asks and fills the buffer with record, calculated fields, trailer and bookmark.
// The ends of the table come back as grBOF and grEOF; other failures raise an error when doCheck
// is set and are otherwise returned as grError.
TGetResult TDorvDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
  if (!cursor_) return grError;
  std::string message;
  int rc = 0;
  if (mode == gmNext && BlockReadSize() > 0) {
    // Block reading: hand out the records read ahead, then read the next block.
    if (blockNext_ >= blockCount_) {
      // BlockReadSize is capped by what fits into kBlockReadBytes: if 500 records are wanted and
      // 200 fit, 200 are read. A record larger than the whole limit gives 0 here, which is raised
      // to 1.
      const int perBlock = std::max(1, std::min(BlockReadSize(), kBlockReadBytes / std::max(recordSize_, 1)));
      block_.resize(size_t(perBlock) * size_t(recordSize_));
      int count = perBlock;
      // The cursor learns how many records follow, so that it can read them at once.
      const int32_t hint = cursor_->ReadAheadCount();
      cursor_->SetReadAheadCount(perBlock);
      rc = Funnel([&] { return cursor_->NextBlock(count, block_.data()); }, message);
      cursor_->SetReadAheadCount(hint);
      blockNext_ = 0;
      blockCount_ = count;
      // A short block still counts as success: when 30 of 100 records came, those 30 are handed
      // out first, and the end is reported by the later call that gets none.
      if (count > 0) rc = 0;
    }
    if (rc == 0 && blockNext_ < blockCount_) {
      const uint8_t* image = block_.data() + size_t(blockNext_) * size_t(recordSize_);
      std::memcpy(buffer, image, size_t(recordSize_));
      ++blockNext_;
      // With 3 records in the block this is true for the first two and false for the third, after
      // which nothing read ahead remains.
      blockAhead_ = blockNext_ < blockCount_;
      le::PutI32(buffer + trailerOffset_ + kTrailerPositionOffset, -1);
      buffer[trailerOffset_ + kTrailerFlagOffset] = bfCurrent;
      // The cursor has already moved on, so the bookmark is built from the image: the record slot
      // in record number order, otherwise the index key.
      if (cursor_->RecordNumberOrder())
        le::PutI32(buffer + bookmarkOffset_, RecordSlot(image));
      else
        cursor_->BuildKey(image, buffer + bookmarkOffset_);
      GetCalcFields(buffer);
      return grOK;
    }
    if (rc == 0) rc = DORV_EOF;
  } else {
    if (blockAhead_ || blockNext_ < blockCount_) {
      // Leaving block reading: the cursor goes back to the record shown.
      DropBlock();
      blockAhead_ = false;
      if (mode != gmCurrent || buffer != CurrentBuffer()) InternalSetToRecord(CurrentBuffer());
    }
    rc = Funnel(
        [&] {
          switch (mode) {
            case gmCurrent: return cursor_->GetCurrentRecord(buffer, false);
            case gmNext: return cursor_->Next(buffer);
            default: return cursor_->Prior(buffer);
          }
        },
        message);
  }
  switch (rc) {
    case 0:
      FillTrailer(buffer);
      GetCalcFields(buffer);
      return grOK;
    case DORV_BOF:
      return grBOF;
    case DORV_EOF:
      return grEOF;
    default:
      if (rc == DORV_NOCURRREC && mode == gmCurrent && !doCheck) return grError;
      if (doCheck) CheckCursorResult(*cursor_, rc, message);
      return grError;
  }
}

void TDorvDataSet::InternalFirst() {
  DropBlock();
  blockAhead_ = false;
  cursor_->First();
}

void TDorvDataSet::InternalLast() {
  DropBlock();
  blockAhead_ = false;
  cursor_->Last();
}

// Does nothing for a null buffer or one not flagged bfCurrent, whose bookmark bytes name no stored
// record. Records read ahead are not dropped here; InternalEdit, for one, calls DropBlock itself.
void TDorvDataSet::InternalSetToRecord(uint8_t* buffer) {
  if (!buffer || GetBookmarkFlag(buffer) != bfCurrent) return;
  cursor_->GotoBookmark(buffer + bookmarkOffset_, true);
  blockAhead_ = false;
}

void TDorvDataSet::InternalGotoBookmark(const uint8_t* bookmark) {
  DropBlock();
  blockAhead_ = false;
  // A record that went leaves the cursor on its nearest neighbour.
  cursor_->GotoBookmark(bookmark, true);
}

void TDorvDataSet::InternalEdit() {
  // GetCurrentRecord reads where the cursor stands. During block reading that is further on, and
  // without this step another record than the one shown would be edited.
  if (blockAhead_) InternalSetToRecord(CurrentBuffer());
  DropBlock();
  uint8_t* buffer = CurrentBuffer();
  std::string message;
  const int rc = Funnel([&] { return cursor_->GetCurrentRecord(buffer, true); }, message);
  CheckCursorResult(*cursor_, rc, message);
  // Copied after the fresh read, so the old values are those stored when the edit began and not
  // those shown before it.
  std::memcpy(oldRecord_.data(), buffer, size_t(recordSize_));
}

void TDorvDataSet::InternalInsert() {
  if (blockAhead_) InternalSetToRecord(CurrentBuffer());
  DropBlock();
  cursor_->FreeBlobBuffers(false);
}

void TDorvDataSet::InternalPost() {
  uint8_t* buffer = CurrentBuffer();
  if (State() == dsEdit) cursor_->ModifyRecord(buffer, true, true);
  else cursor_->InsertRecord(buffer, true);
}

// Decides whether the buffer can be shown as it is after a post. Slot and bytes must both match
// the cursor's current record; then trailer, bookmark and calculated fields are renewed, otherwise
// the buffer is left untouched.
bool TDorvDataSet::PostedRecordShown(uint8_t* buffer) {
  // The cursor leaves the stored record in the image and stands on it when it is visible.
  const TDataCursor& cursor = *cursor_;
  if (cursor.Bof() || cursor.Eof() || cursor.CurrentSlot() == 0 || cursor.CurrentSlot() != RecordSlot(buffer))
    return false;
  if (std::memcmp(cursor.CurrentRecord().data(), buffer, size_t(recordSize_)) != 0) return false;
  FillTrailer(buffer);
  GetCalcFields(buffer);
  return true;
}

void TDorvDataSet::InternalCancel() {
  // Only an edit has a stored record to give back; the blob buffers are freed after an insert as
  // well.
  if (State() == dsEdit) cursor_->CancelEdit();
  cursor_->FreeBlobBuffers(true);
}

void TDorvDataSet::InternalDelete() {
  // As in InternalEdit, the cursor must be on the record shown, or one further on in the block
  // would be deleted.
  if (blockAhead_) InternalSetToRecord(CurrentBuffer());
  DropBlock();
  cursor_->DeleteRecord(CurrentBuffer(), true);
}

void TDorvDataSet::InternalRefresh() {
  DropBlock();
  blockAhead_ = false;
  cursor_->Refresh();
}

int TDorvDataSet::GetRecordCount() {
  CheckActive();
  return cursor_->RecordCount();
}

int TDorvDataSet::GetRecNo() {
  // The base version is called on purpose: in dsSetKey the override returns a key buffer, which
  // has no trailer to read a position from.
  uint8_t* buffer = TDataSet::ActiveBuffer();
  if (!buffer || State() == dsInsert) return -1;
  int32_t position = le::I32(buffer + trailerOffset_ + kTrailerPositionOffset);
  // Only the current buffer can be asked about, because the cursor answers for the record it
  // stands on. For other buffers -1 is returned until their position is known.
  if (position < 0 && GetBookmarkFlag(buffer) == bfCurrent && buffer == CurrentBuffer()) {
    // The position is learnt when first asked for.
    if (blockAhead_) {
      InternalSetToRecord(buffer);
      DropBlock();
    }
    position = cursor_->GetRecNo();
    le::PutI32(buffer + trailerOffset_ + kTrailerPositionOffset, position);
  }
  return position;
}

void TDorvDataSet::InternalSetRecNo(int value) {
  DropBlock();
  blockAhead_ = false;
  cursor_->SetRecNo(value);
}

bool TDorvDataSet::IsSequenced() const { return cursor_ != nullptr; }

// A bookmark of another length than the active index uses is refused at once. The test itself
// moves the cursor, so the present place is saved before and restored after it.
bool TDorvDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (!cursor_ || bookmark.size() != size_t(bookmarkSize_)) return false;
  CheckBrowseMode();
  const TBookmark here = GetBookmark();
  const bool valid = cursor_->GotoBookmark(bookmark.data(), false);
  if (!here.empty()) cursor_->GotoBookmark(here.data(), true);
  return valid;
}

// Empty bookmarks sort before others and equal each other; the cursor's result is reduced to -1, 0
// or 1.
int TDorvDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  if (!cursor_) return TDataSet::CompareBookmarks(a, b);
  const int c = cursor_->CompareBookmarks(a.data(), b.data());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- fields --------------------------------------------------------------------------------------

bool TDorvDataSet::GetFieldData(const TField& field, void* buffer) {
  const uint8_t* record = ActiveBuffer();
  if (!record || !cursor_) return false;
  if (field.Calculated()) return GetCalcFieldData(field, record, buffer);
  bool isNull = true;
  // The cursor stores BCD in kBcdValueSize bytes while the field layer works with an int64_t, so
  // the value is converted here and back again in SetFieldData. A null buffer only asks whether
  // the field has a value.
  if (field.DataType() == ftBCD) {
    uint8_t bcd[kBcdValueSize] = {};
    cursor_->GetField(field.FieldNo(), record, isNull, bcd);
    if (!isNull && buffer) {
      const int64_t v = DecodeBcd(bcd);
      std::memcpy(buffer, &v, sizeof v);
    }
    return !isNull;
  }
  // For a blob only the null state is learnt here; the content is read through TDorvBlobStream.
  cursor_->GetField(field.FieldNo(), record, isNull, field.IsBlob() ? nullptr : buffer);
  return !isNull;
}

bool TDorvDataSet::KeyFieldInIndex(const TField& field) const {
  return std::find(keyFields_.begin(), keyFields_.end(), field.FieldNo()) != keyFields_.end();
}

// The checks come before the first write, so a refused value leaves the record as it was. In
// dsSetKey only stored fields of the active index are accepted; read-only fields may be set there,
// and while calculating or filtering.
void TDorvDataSet::SetFieldData(TField& field, const void* buffer) {
  if (!EditingState(State())) DatabaseError(kNotEditing);
  if (State() == dsSetKey && (field.Calculated() || !KeyFieldInIndex(field)))
    DatabaseError("Field " + field.FieldName() + " is not in the current index.");
  if (field.ReadOnly() && State() != dsSetKey && State() != dsCalcFields && State() != dsFilter)
    DatabaseError("Field " + field.FieldName() + " cannot be modified.");
  uint8_t* record = ActiveBuffer();
  if (!record) DatabaseError(kNotEditing);
  if (State() != dsCalcFields) field.Validate();
  if (field.Calculated()) {
    SetCalcFieldData(field, record, buffer);
  } else if (field.DataType() == ftBCD && buffer) {
    int64_t v = 0;
    std::memcpy(&v, buffer, sizeof v);
    uint8_t bcd[kBcdValueSize] = {};
    // Field sizes outside the range are pulled in: -1 becomes 0, and anything above kMaxBcdScale
    // becomes kMaxBcdScale.
    EncodeBcd(v, std::clamp(field.Size(), 0, kMaxBcdScale), bcd);
    cursor_->SetField(field.FieldNo(), record, bcd);
  } else {
    cursor_->SetField(field.FieldNo(), record, buffer);
  }
  if (State() == dsSetKey) {
    uint8_t* head = KeyBuffer(keyIndex_);
    // Marks the key buffer as filled in. ApplyRange passes no bound for a side whose mark is still
    // 0.
    head[0] = 1;
  }
  if (State() != dsCalcFields && State() != dsFilter) FieldChanged(field);
}

std::unique_ptr<TStream> TDorvDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TDorvBlobStream>(field, mode);
}

// --- filters -------------------------------------------------------------------------------------

void TDorvDataSet::ActivateFilters(bool active) {
  TDataCursor& cursor = *cursor_;
  for (TFilter* f : {expressionFilter_, callbackFilter_}) {
    if (!f) continue;
    if (active) ActivateFilter(cursor, f);
    else DeactivateFilter(cursor, f);
  }
}

void TDorvDataSet::ReplaceExpressionFilter(const std::string& text, TDataSetFilterOptions options) {
  TDataCursor& cursor = *cursor_;
  // A text that does not parse raises here, before anything changed.
  TFilter* fresh = text.empty() ? nullptr : AddFilter(cursor, this, text, EngineFilterOptions(options, false));
  TFilter* old = expressionFilter_;
  expressionFilter_ = fresh;
  if (Filtered()) {
    // The old filter leaves the list and the new one comes in active, then the visible set is
    // rebuilt once for both.
    if (old) cursor.TakeFilter(old);
    if (fresh) {
      ActivateFilter(cursor, fresh);
    } else if (old) {
      // Without a new filter there is no activation to rebuild the visible set, so the cursor is
      // told directly; otherwise the hidden records would stay hidden.
      cursor.FiltersChanged();
    }
  } else if (old) {
    // While Filtered is off the old filter is not active, and removing it does not change which
    // records are visible.
    RemoveFilter(cursor, old);
  }
}

void TDorvDataSet::SetFilterText(const std::string& text) { ChangeFilter(text, FilterOptions()); }

void TDorvDataSet::SetFilterOptions(TDataSetFilterOptions options) {
  ChangeFilter(Filter(), options);
}

// On a closed data set the text and options are only stored, and InternalOpen builds the filter
// from them.
void TDorvDataSet::ChangeFilter(const std::string& text, TDataSetFilterOptions options) {
  if (!Active()) {
    SetFilterTextValue(text);
    SetFilterOptionsValue(options);
    return;
  }
  CheckBrowseMode();
  // The filter is replaced before the properties are stored, so a text that does not parse leaves
  // both the old filter and the old text in place.
  if (text != Filter() || !(options == FilterOptions())) ReplaceExpressionFilter(text, options);
  SetFilterTextValue(text);
  SetFilterOptionsValue(options);
  if (Filtered()) First();
}

void TDorvDataSet::SetFiltered(bool value) {
  if (!Active()) {
    SetFilteredValue(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    ActivateFilters(value);
    SetFilteredValue(value);
  }
  First();
}

// Runs the OnFilterRecord handler on a private copy of the record in state dsFilter, so field
// reads in the handler see the candidate and not the current record.
bool TDorvDataSet::AcceptRecord(const uint8_t* record, int32_t) {
  // Without a handler the record passes. SetOnFilterRecord stores the new handler before it takes
  // the old callback filter out, so this can be reached with an empty one.
  if (!OnFilterRecord()) return true;
  // The full buffer size leaves room for the calculated fields behind the record.
  std::vector<uint8_t> buffer(size_t(bufferSize_), 0);
  std::memcpy(buffer.data(), record, size_t(recordSize_));
  const TDataSetState previous = SetTempState(dsFilter, buffer.data());
  // A handler that does not touch accept keeps the record.
  bool accept = true;
  try {
    GetCalcFields(buffer.data());
    // Set once more because calculating the fields can change the state. The state to go back to
    // is the one saved by the first call.
    SetTempState(dsFilter, buffer.data());
    OnFilterRecord()(*this, accept);
  } catch (...) {
    // Without this an exception from the handler would leave the data set in dsFilter with its
    // buffer pointing at the local vector, which is about to be freed.
    RestoreState(previous);
    throw;
  }
  RestoreState(previous);
  return accept;
}

void TDorvDataSet::MakeCallbackFilter() {
  TRecordCallback callback = [](void* dataSet, TDataCursor&, const uint8_t* record, int32_t recordNumber) {
    return static_cast<TDorvDataSet*>(dataSet)->AcceptRecord(record, recordNumber);
  };
  callbackFilter_ = AddFilter(*cursor_, this, {}, EngineFilterOptions({}, true), callback);
}

void TDorvDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  // Read before the new handler is stored, so that taking a handler away also returns to the first
  // record below.
  const bool had = static_cast<bool>(OnFilterRecord());
  SetOnFilterRecordValue(std::move(handler));
  if (!Active()) return;
  CheckBrowseMode();
  if (callbackFilter_) {
    if (Filtered()) DeactivateFilter(*cursor_, callbackFilter_);
    RemoveFilter(*cursor_, callbackFilter_);
    callbackFilter_ = nullptr;
  }
  if (OnFilterRecord()) {
    MakeCallbackFilter();
    if (Filtered()) ActivateFilter(*cursor_, callbackFilter_);
  }
  if (Filtered() && (had || OnFilterRecord())) First();
}

// --- block reading -------------------------------------------------------------------------------

void TDorvDataSet::SetBlockReadSize(int value) {
  // The cursor goes back to the record shown before the block is dropped; otherwise the next read
  // would leave out the records read ahead but not yet handed out.
  if (Active() && blockAhead_) InternalSetToRecord(CurrentBuffer());
  DropBlock();
  blockAhead_ = false;
  TDataSet::SetBlockReadSize(value);
}

// --- keys and ranges -----------------------------------------------------------------------------

uint8_t* TDorvDataSet::KeyBuffer(TKeyIndex index) const {
  // at() throws while the data set is closed, because keyBuffers_ is empty then.
  return const_cast<uint8_t*>(keyBuffers_.at(size_t(index)).data());
}

void TDorvDataSet::ActiveIndexChanged() {
  if (!cursor_) return;
  CheckBrowseMode();
  ReadKeyFields();
  ComputeLayout();
  // Values entered for the old index mean nothing under the new one, whose key fields may differ.
  for (auto& key : keyBuffers_) std::fill(key.begin(), key.end(), 0);
  // The bookmark size follows the index: the buffers are made anew.
  Close();
  Open();
}

// With clear the buffer starts out empty, without it the values entered earlier can be changed.
// keyIndex_ is set before the state, since ActiveBuffer uses it as soon as the state is dsSetKey.
void TDorvDataSet::StartKeyEdit(TKeyIndex index, bool clear) {
  CheckBrowseMode();
  if (keyFields_.empty()) DatabaseError("No index is active.");
  uint8_t* head = KeyBuffer(index);
  if (clear) {
    // This also zeroes the filled-in mark at byte 0 and the field count at byte 4 of the head.
    std::memset(head, 0, size_t(kKeyBufferHeadSize + recordSize_));
    cursor_->ClearRecord(head + kKeyBufferHeadSize);
  }
  keyIndex_ = index;
  SetState(dsSetKey);
}

void TDorvDataSet::SetKey() { StartKeyEdit(kiLookup, true); }
void TDorvDataSet::EditKey() { StartKeyEdit(kiLookup, false); }
void TDorvDataSet::SetRangeStart() { StartKeyEdit(kiRangeStart, true); }
void TDorvDataSet::SetRangeEnd() { StartKeyEdit(kiRangeEnd, true); }
void TDorvDataSet::EditRangeStart() { StartKeyEdit(kiRangeStart, false); }
void TDorvDataSet::EditRangeEnd() { StartKeyEdit(kiRangeEnd, false); }

bool TDorvDataSet::SeekKey(bool nearest) {
  CheckBrowseMode();
  const uint8_t* head = KeyBuffer(kiLookup);
  // On an index of three fields, KeyFieldCount 0 searches with all three and KeyFieldCount 2 with
  // the first two.
  const int fields = KeyFieldCount > 0 ? KeyFieldCount : int(keyFields_.size());
  DropBlock();
  blockAhead_ = false;
  const bool found = cursor_->SeekKey(head + kKeyBufferHeadSize, fields, nearest, nullptr);
  // A failed exact search may have moved the cursor, so it goes back to the record shown. With
  // nearest the new place is kept and the result is true even without an exact match.
  if (!found && !nearest) {
    if (HasRecord()) InternalSetToRecord(CurrentBuffer());
    return false;
  }
  Resync();
  return true;
}

bool TDorvDataSet::GotoKey() { return SeekKey(false); }
void TDorvDataSet::GotoNearest() { SeekKey(true); }

void TDorvDataSet::SetKeyValues(TKeyIndex index, const std::vector<std::string>& values) {
  StartKeyEdit(index, true);
  try {
    // Values are matched to the key fields in index order, and surplus ones are ignored.
    for (size_t i = 0; i < values.size() && i < keyFields_.size(); ++i) {
      TField* f = Fields().FieldByNumber(keyFields_[i]);
      if (!f) DatabaseError("Field " + std::to_string(keyFields_[i]) + " is not in the current index.");
      f->SetAsString(values[i]);
    }
    // The number of values given is kept in the head for ApplyRange: two values on an index of
    // three fields store 2.
    le::PutI32(KeyBuffer(index) + 4, int32_t(std::min(values.size(), keyFields_.size())));
  } catch (...) {
    // The state returns to browse on failure too; otherwise field access would stay directed at
    // the key buffer.
    SetState(dsBrowse);
    throw;
  }
  SetState(dsBrowse);
}

bool TDorvDataSet::FindKey(const std::vector<std::string>& values) {
  SetKeyValues(kiLookup, values);
  const int saved = KeyFieldCount;
  // Limits the search to the values given, and the caller's setting is put back afterwards.
  // Without values it is 0, which SeekKey takes as all key fields.
  KeyFieldCount = int(std::min(values.size(), keyFields_.size()));
  const bool found = SeekKey(false);
  KeyFieldCount = saved;
  return found;
}

void TDorvDataSet::FindNearest(const std::vector<std::string>& values) {
  SetKeyValues(kiLookup, values);
  const int saved = KeyFieldCount;
  KeyFieldCount = int(std::min(values.size(), keyFields_.size()));
  SeekKey(true);
  KeyFieldCount = saved;
}

void TDorvDataSet::ApplyRange() {
  CheckBrowseMode();
  const uint8_t* start = KeyBuffer(kiRangeStart);
  const uint8_t* end = KeyBuffer(kiRangeEnd);
  const int startFields = le::I32(start + 4);
  const int endFields = le::I32(end + 4);
  // A KeyFieldCount above 0 replaces both stored counts: with 1, two start values and two end
  // values are still compared on the first field only. Otherwise each side uses the count that
  // SetKeyValues stored for it.
  const int fields = KeyFieldCount > 0 ? KeyFieldCount : 0;
  DropBlock();
  blockAhead_ = false;
  cursor_->SetRange(start[0] ? start + kKeyBufferHeadSize : nullptr, fields ? fields : startFields,
                    end[0] ? end + kKeyBufferHeadSize : nullptr, fields ? fields : endFields);
  // The range in force is kept apart from the entry buffers, so later changes through
  // EditRangeStart or EditRangeEnd do not alter it until ApplyRange runs again.
  std::memcpy(KeyBuffer(kiCurRangeStart), start, size_t(kKeyBufferHeadSize + recordSize_));
  std::memcpy(KeyBuffer(kiCurRangeEnd), end, size_t(kKeyBufferHeadSize + recordSize_));
  First();
}

void TDorvDataSet::CancelRange() {
  CheckBrowseMode();
  DropBlock();
  blockAhead_ = false;
  cursor_->CancelRange();
  // Only the copies of the range in force are cleared. The entered bounds remain, and ApplyRange
  // can set the same range again.
  std::memset(KeyBuffer(kiCurRangeStart), 0, size_t(kKeyBufferHeadSize + recordSize_));
  std::memset(KeyBuffer(kiCurRangeEnd), 0, size_t(kKeyBufferHeadSize + recordSize_));
  First();
}

void TDorvDataSet::SetRange(const std::vector<std::string>& startValues, const std::vector<std::string>& endValues) {
  SetKeyValues(kiRangeStart, startValues);
  SetKeyValues(kiRangeEnd, endValues);
  ApplyRange();
}

// --- Locate and Lookup ---------------------------------------------------------------------------

bool TDorvDataSet::Locate(const std::string& keyFields, const std::vector<std::string>& keyValues,
                          TLocateOptions options) {
  CheckBrowseMode();
  const std::vector<std::string> names = SplitFieldNames(keyFields);
  if (names.size() != keyValues.size() || names.empty()) DatabaseError("Field and value counts differ");
  // Text fields compare through a temporary filter; other kinds are compared field by field.
  std::string text;
  bool byFilter = true;
  for (size_t i = 0; i < names.size(); ++i) {
    TField& f = FieldByName(names[i]);
    const bool isText = f.DataType() == ftString || f.DataType() == ftFixedChar || f.DataType() == ftMemo;
    // A quoted text that names a column would be read as that column, and an empty one as NULL:
    // such values, and other kinds of fields, are compared record by record.
    if (!isText || f.Calculated() || keyValues[i].empty() || FindField(keyValues[i]) ||
        f.FieldName().find(']') != std::string::npos) {
      // One unsuitable field sends the whole search to the base class. A ] in a field name is such
      // a case, as it would end the bracketed name too early.
      byFilter = false;
      break;
    }
    // With loPartialKey, the fields Name and City and the values Al and Par give [Name] = 'Al*'
    // AND [City] = 'Par*'.
    if (!text.empty()) text += " AND ";
    std::string value = keyValues[i];
    if (options.Contains(loPartialKey)) value += "*";
    text += "[" + f.FieldName() + "] = " + QuotedConstant(value);
  }
  if (!byFilter) return TDataSet::Locate(keyFields, keyValues, options);
  // Only the partial-key `*` may match more than itself.
  TFilterOptions filterOptions;
  filterOptions.caseInsensitive = options.Contains(loCaseInsensitive);
  filterOptions.noPartialCompare = !options.Contains(loPartialKey);
  TFilter* temporary = AddFilter(*cursor_, this, text, filterOptions);
  bool found = false;
  std::vector<uint8_t> image(size_t(recordSize_), 0);
  try {
    // The temporary filter works together with those already active, so the first record that Next
    // delivers is the first match in the current order among the visible ones.
    ActivateFilter(*cursor_, temporary);
    cursor_->First();
    found = cursor_->Next(image.data()) == 0;
    TBookmark bookmark;
    if (found) {
      // The place is remembered before the filter goes, because removing it rebuilds the visible
      // set; GotoBookmark then finds the record again without the filter.
      bookmark.resize(size_t(bookmarkSize_));
      cursor_->GetBookmark(bookmark.data());
    }
    DeactivateFilter(*cursor_, temporary);
    RemoveFilter(*cursor_, temporary);
    // Tells the handler below that the filter is already gone and must not be removed a second
    // time.
    temporary = nullptr;
    if (found) {
      GotoBookmark(bookmark);
    } else if (HasRecord()) {
      InternalSetToRecord(CurrentBuffer());
    }
  } catch (...) {
    if (temporary) {
      // An error during this cleanup is dropped, so that the first one reaches the caller.
      try {
        RemoveFilter(*cursor_, temporary);
      } catch (...) {
      }
    }
    throw;
  }
  return found;
}

std::optional<std::vector<std::string>> TDorvDataSet::Lookup(const std::string& keyFields,
                                                             const std::vector<std::string>& keyValues,
                                                             const std::string& resultFields) {
  // Works by really moving: it goes to the match, reads the result fields as text and returns to
  // the starting record, also when nothing was found. No options are passed, so the comparison is
  // exact and case-sensitive.
  CheckBrowseMode();
  const TBookmark start = GetBookmark();
  std::optional<std::vector<std::string>> result;
  if (Locate(keyFields, keyValues, {})) {
    std::vector<std::string> values;
    for (const std::string& name : SplitFieldNames(resultFields)) values.push_back(FieldByName(name).AsString());
    result = std::move(values);
  }
  if (!start.empty()) GotoBookmark(start);
  return result;
}

// --- BLOB stream ---------------------------------------------------------------------------------

TDorvBlobStream::TDorvBlobStream(TField& field, TBlobStreamMode mode)
    : field_(field),
      dataSet_(*static_cast<TDorvDataSet*>(field.DataSet())),
      buffer_(dataSet_.ActiveBuffer()),
      fieldNo_(field.FieldNo()) {
  // The field must belong to a TDorvDataSet, as the cast above does not check it. buffer_ is the
  // record image active at this moment, and the stream keeps to it for its whole life.
  TDataCursor* cursor = dataSet_.Cursor();
  if (!cursor || !buffer_) DatabaseError(kNotEditing);
  temporaryState_ = dataSet_.State() == dsCalcFields || dataSet_.State() == dsFilter;
  // Field numbers start at 1; at() throws for a number without a description.
  const TFieldDesc& desc = cursor->FieldDescs().at(size_t(fieldNo_ - 1));
  const int32_t reference = BlobReference(desc, buffer_);
  uint32_t size = 0;
  if (reference < 0 && !temporaryState_) {
    // The field holds a value being changed: that value is the one to use.
    const int rc = cursor->OpenBlob(fieldNo_, buffer_, mode == TBlobStreamMode::bmRead ? TBlobOpenMode::kRead
                                                                                        : TBlobOpenMode::kReadWrite,
                                    size);
    CheckCursorFieldResult(*cursor, rc, field.FieldName());
    opened_ = true;
  } else {
    // Writing needs an open edit or insert, so a stream for writing is refused while calculating
    // or filtering.
    if (mode != TBlobStreamMode::bmRead) {
      if (field.ReadOnly()) DatabaseError("Field " + field.FieldName() + " cannot be modified.");
      if (dataSet_.State() != dsEdit && dataSet_.State() != dsInsert) DatabaseError(kNotEditing);
    }
    const TBlobOpenMode open = mode == TBlobStreamMode::bmRead    ? TBlobOpenMode::kRead
                               : mode == TBlobStreamMode::bmWrite ? TBlobOpenMode::kWrite
                                                                  : TBlobOpenMode::kReadWrite;
    std::string message;
    int rc = dataSet_.Funnel([&] { return cursor->OpenBlob(fieldNo_, buffer_, open, size); }, message);
    if (rc == DORV_KEYORRECDELETED && mode == TBlobStreamMode::bmRead) {
      // Another writer changed the record: read the table and the record again, once.
      cursor->Refresh();
      // The record is read into the same image to renew its blob reference; opening again with the
      // old one would meet the same error.
      rc = dataSet_.Funnel([&] { return cursor->GetCurrentRecord(buffer_, false); }, message);
      if (rc == 0) rc = dataSet_.Funnel([&] { return cursor->OpenBlob(fieldNo_, buffer_, open, size); }, message);
    }
    CheckCursorFieldResult(*cursor, rc, field.FieldName());
    opened_ = true;
  }
  // Opening for writing replaces the old value. Truncate also sets modified_, so a stream that
  // writes nothing still counts as a change.
  if (mode == TBlobStreamMode::bmWrite) Truncate();
}

TDorvBlobStream::~TDorvBlobStream() {
  TDataCursor* cursor = dataSet_.Cursor();
  // The data set may have been closed while the stream existed; then there is no cursor left to
  // close the blob on.
  if (!opened_ || !cursor) return;
  try {
    if (!modified_ || temporaryState_) {
      cursor->CloseBlob(fieldNo_, buffer_);
    } else {
      // A changed value stays in its buffer on the record until the record is posted or
      // cancelled; the field reports the change.
      dataSet_.FieldChanged(field_);
    }
  } catch (...) {
    // A destructor cannot report.
  }
}

size_t TDorvBlobStream::Read(void* buffer, size_t count) {
  TDataCursor& cursor = *dataSet_.Cursor();
  uint32_t read = 0;
  const int rc = cursor.ReadBlob(fieldNo_, buffer_, position_, uint32_t(count), buffer, read);
  // Reaching the end of the blob is no error: the bytes read so far are returned, and a start
  // beyond the end gives 0.
  if (rc == 0 || rc == DORV_ENDOFBLOB) {
    position_ += read;
    return read;
  }
  if (rc == DORV_INVALIDBLOBOFFSET) return 0;
  CheckCursorFieldResult(cursor, rc, field_.FieldName());
  return 0;
}

size_t TDorvBlobStream::Write(const void* buffer, size_t count) {
  TDataCursor& cursor = *dataSet_.Cursor();
  CheckCursorFieldResult(cursor, cursor.WriteBlob(fieldNo_, buffer_, position_, uint32_t(count), buffer),
                         field_.FieldName());
  // The position moves only after the result was checked, so a failed write leaves it where it
  // was.
  position_ += uint32_t(count);
  modified_ = true;
  return count;
}

int64_t TDorvBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) {
    uint32_t size = 0;
    TDataCursor& cursor = *dataSet_.Cursor();
    CheckCursorFieldResult(cursor, cursor.GetBlobSize(fieldNo_, buffer_, size), field_.FieldName());
    base = size;
  }
  // The position is held between 0 and UINT32_MAX but not to the size of the blob. From the end of
  // 100 bytes, -10 gives 90; from position 5, -20 gives 0.
  position_ = uint32_t(std::clamp<int64_t>(base + offset, 0, UINT32_MAX));
  return position_;
}

// Cuts the value at the current position, so seek first to keep a part of it.
void TDorvBlobStream::Truncate() {
  TDataCursor& cursor = *dataSet_.Cursor();
  CheckCursorFieldResult(cursor, cursor.TruncateBlob(fieldNo_, buffer_, position_), field_.FieldName());
  modified_ = true;
}

}  // namespace dorv
