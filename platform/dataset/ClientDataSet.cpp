/*
 * Stores records as TRow values in rows_ and implements the cursor that TDataSet drives through
 * position_. A record buffer does not hold the values but a pointer to a TRow of its own.
 * GetRecord copies a stored row into that TRow, field and BLOB writes change the copy, and
 * InternalPost puts it back into rows_. The row's id ties the two together, so edits, deletions
 * and bookmarks find their row even after others have moved. Filtering is done row by row through
 * Visible.
 */
#include "platform/dataset/ClientDataSet.h"

#include <cstring>

namespace dorv {

namespace {

constexpr const char* kNoFieldDefs = "The in-memory dataset has no field definitions";
constexpr const char* kNoExpressions = "The in-memory dataset has no filter expressions; use OnFilterRecord";
constexpr const char* kNotEditing = "Dataset not in edit or insert mode";

// The states in which SetFieldData accepts a value. A filter handler may write too, but Visible
// gives it a scratch buffer, so such changes are dropped.
bool EditingState(TDataSetState s) {
  return s == dsEdit || s == dsInsert || s == dsCalcFields || s == dsFilter || s == dsNewValue;
}

}  // namespace

// The stream of one BLOB value: it works on a copy and puts it back when it goes.
class TClientBlobStream : public TMemoryStream {
 public:
  TClientBlobStream(TClientDataSet& dataSet, TField& field, TClientDataSet::TRow& row, TBlobStreamMode mode)
      : dataSet_(dataSet), field_(field), row_(row), write_(mode != TBlobStreamMode::bmRead) {
    // Field numbers start at 1 and the values at index 0.
    const auto& value = row_.values.at(size_t(field.FieldNo() - 1));
    // Marking it written at once means that a write stream closed without any Write sets the value
    // to NULL. The base class Write is used for the initial fill so that loading the old value
    // does not count as a change.
    if (mode == TBlobStreamMode::bmWrite) written_ = true;  // a write stream starts empty
    else if (value) TMemoryStream::Write(value->data(), value->size());
    Seek(0, TSeekOrigin::soBeginning);
  }
  ~TClientBlobStream() override {
    if (!written_) return;
    const std::vector<uint8_t>& bytes = Bytes();
    auto& value = row_.values.at(size_t(field_.FieldNo() - 1));
    // An empty BLOB is stored as NULL, so the two cannot be told apart afterwards.
    if (bytes.empty()) value.reset();
    else value = std::string(bytes.begin(), bytes.end());
    try {
      dataSet_.FieldChanged(field_);
    } catch (...) {
      // A destructor cannot report.
    }
  }
  size_t Write(const void* buffer, size_t count) override {
    if (!write_) DatabaseError(kNotEditing);
    written_ = true;
    return TMemoryStream::Write(buffer, count);
  }

 private:
  TClientDataSet& dataSet_;
  TField& field_;
  // Belongs to the record buffer. The stream must go before that buffer is freed or loaded with
  // another record, or its bytes land in the wrong place.
  TClientDataSet::TRow& row_;
  bool write_;
  bool written_ = false;
};

TClientDataSet::TClientDataSet(TComponent* owner) : TDataSet(owner) {}

// Closing happens here because virtual calls still reach this class's overrides; in the base
// destructor they no longer would.
TClientDataSet::~TClientDataSet() { CloseForDestroy(); }

// The pointer is stored as raw bytes in the buffer, hence the memcpy. The TRow lies outside the
// buffer, so even a const buffer gives a row that can be changed.
TClientDataSet::TRow& TClientDataSet::RowOf(const uint8_t* buffer) {
  TRow* row = nullptr;
  std::memcpy(&row, buffer + kRowOffset, sizeof row);
  return *row;
}

// The buffer owns its TRow. A bytewise copy of a whole buffer would make two of them share one
// row, which FreeRecordBuffer would then delete twice; copy through RowOf instead. The trailing ()
// zeroes the header and the calculated fields.
uint8_t* TClientDataSet::AllocRecordBuffer() {
  auto* buffer = new uint8_t[size_t(kHeaderSize + CalcFieldsSize())]();
  TRow* row = new TRow;
  std::memcpy(buffer + kRowOffset, &row, sizeof row);
  return buffer;
}

void TClientDataSet::FreeRecordBuffer(uint8_t*& buffer) {
  // The row goes first, since its address is kept in the buffer.
  delete &RowOf(buffer);
  delete[] buffer;
  buffer = nullptr;
}

void TClientDataSet::InternalOpen() {
  // Both checks come before any change, so a refused open leaves no fields bound and no rows
  // touched.
  if (FieldDefs().Empty()) DatabaseError(kNoFieldDefs);
  if (Filtered() && !Filter().empty()) DatabaseError(kNoExpressions);
  FieldDefs().Updated = true;
  CreateFields();
  BindFields(true);
  rows_.clear();
  position_ = -1;
  nextId_ = 1;
  nextAutoInc_ = 1;
  open_ = true;
}

void TClientDataSet::InternalClose() {
  rows_.clear();
  BindFields(false);
  DestroyFields();
  open_ = false;
}

void TClientDataSet::EmptyDataSet() {
  CheckBrowseMode();
  // The counters are left alone: ids and auto-increment numbers go on from where they were, and
  // only reopening restarts them at 1.
  rows_.clear();
  position_ = -1;
  First();
}

void TClientDataSet::InternalInitRecord(uint8_t* buffer) {
  TRow& row = RowOf(buffer);
  // Stored rows are numbered from 1, so id 0 matches none until the record is posted. All values
  // start as NULL.
  row.id = 0;
  row.values.assign(size_t(FieldDefs().Count()), std::nullopt);
  std::memset(buffer + kIdOffset, 0, 4);
}

bool TClientDataSet::Visible(const TRow& row) {
  if (!Filtered() || !OnFilterRecord()) return true;
  // The handler sees a copy of the row in a buffer of its own, so a record being edited is not
  // disturbed. Without a filter handler this cost is avoided by the return above.
  uint8_t* buffer = AllocRecordBuffer();
  RowOf(buffer) = row;
  const TDataSetState previous = SetTempState(dsFilter, buffer);
  bool accept = true;
  try {
    GetCalcFields(buffer);
    // Set again after the calculated fields, so that the handler is sure to run in dsFilter on
    // this buffer.
    SetTempState(dsFilter, buffer);
    OnFilterRecord()(*this, accept);
  } catch (...) {
    // The state is restored before the buffer is freed, on this path as on the normal one, so the
    // dataset is not left in a temporary state on a freed buffer.
    RestoreState(previous);
    FreeRecordBuffer(buffer);
    throw;
  }
  RestoreState(previous);
  FreeRecordBuffer(buffer);
  return accept;
}

TGetResult TClientDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool) {
  const int count = int(rows_.size());
  if (mode == gmNext) {
    // Steps over hidden rows. With three rows of which the middle one is hidden, gmNext from 0
    // tries 1 and stops at 2; the next call reaches 3 and gives grEOF.
    do ++position_;
    while (position_ < count && !Visible(rows_[size_t(position_)]));
    if (position_ >= count) {
      // Repeated calls at the end would push the position further; holding it at count lets a
      // following gmPrior start with the last row.
      position_ = count;
      return grEOF;
    }
  } else if (mode == gmPrior) {
    do --position_;
    while (position_ >= 0 && !Visible(rows_[size_t(position_)]));
    if (position_ < 0) {
      position_ = -1;
      return grBOF;
    }
  } else if (position_ < 0 || position_ >= count || !Visible(rows_[size_t(position_)])) {
    // Reading the current record never moves: a hidden row or a position off either end is an
    // error.
    return grError;
  }
  const TRow& row = rows_[size_t(position_)];
  // A full copy, so edits stay in the buffer until InternalPost.
  RowOf(buffer) = row;
  buffer[kFlagOffset] = bfCurrent;
  std::memcpy(buffer + kIdOffset, &row.id, 4);
  GetCalcFields(buffer);
  return grOK;
}

void TClientDataSet::InternalPost() {
  TRow& row = RowOf(CurrentBuffer());
  if (State() == dsInsert) {
    for (TField* f : Fields().List()) {
      if (f->DataType() != ftAutoInc || f->Calculated()) continue;
      auto& value = row.values.at(size_t(f->FieldNo() - 1));
      int32_t given = 0;
      // A number given by the user is kept and may raise the counter. With the counter at 5, a
      // given 10 makes the next one 11, while a given 3 leaves it at 5.
      if (value) std::memcpy(&given, value->data(), 4);
      else given = nextAutoInc_;
      if (given >= nextAutoInc_) nextAutoInc_ = given + 1;
      value = std::string(reinterpret_cast<const char*>(&given), 4);
    }
    // The id is set in the buffer's row before the copy is stored, so a later edit from this
    // buffer finds the new row.
    row.id = nextId_++;
    rows_.push_back(row);
    position_ = int(rows_.size()) - 1;
  } else {
    // Looked up by id, because position_ may have moved to other rows since the record was read.
    const int i = IndexOfId(row.id);
    if (i < 0) DatabaseError("Record not found");
    rows_[size_t(i)].values = row.values;
    position_ = i;
  }
}

void TClientDataSet::InternalDelete() {
  const int i = IndexOfId(RowOf(CurrentBuffer()).id);
  if (i < 0) DatabaseError("Record not found");
  rows_.erase(rows_.begin() + i);
  // The index now means the row that followed the deleted one, or the end if the last row went.
  position_ = i;
}

// A linear search: ids stay fixed while indexes shift with each deletion.
int TClientDataSet::IndexOfId(int32_t id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return int(i);
  return -1;
}

void TClientDataSet::InternalGotoBookmark(const uint8_t* bookmark) {
  int32_t id = 0;
  std::memcpy(&id, bookmark, 4);
  const int i = IndexOfId(id);
  // A bookmark to a deleted row ends here, as ids are not given out again while the dataset is
  // open.
  if (i < 0) DatabaseError("Record not found");
  position_ = i;
}

void TClientDataSet::InternalSetToRecord(uint8_t* buffer) {
  // Buffers with another flag do not stand for a stored row, so the position is kept. The same
  // happens when the row is gone.
  if (GetBookmarkFlag(buffer) != bfCurrent) return;
  const int i = IndexOfId(RowOf(buffer).id);
  if (i >= 0) position_ = i;
}

void TClientDataSet::GetBookmarkData(const uint8_t* buffer, uint8_t* data) const {
  std::memcpy(data, buffer + kIdOffset, 4);
}

TBookmarkFlag TClientDataSet::GetBookmarkFlag(const uint8_t* buffer) const { return TBookmarkFlag(buffer[kFlagOffset]); }

void TClientDataSet::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) { buffer[kFlagOffset] = flag; }

int TClientDataSet::GetRecordCount() {
  CheckActive();
  int n = 0;
  // Counts visible rows only, which runs the filter handler once for each stored row.
  for (TRow& row : rows_) n += Visible(row) ? 1 : 0;
  return n;
}

int TClientDataSet::GetRecNo() {
  if (State() == dsInsert || !HasRecord()) return -1;
  const int i = IndexOfId(RowOf(CurrentBuffer()).id);
  int n = 0;
  // The number is 1-based and skips hidden rows: with the middle one of three hidden, the third
  // row is number 2.
  for (int k = 0; k <= i; ++k) n += Visible(rows_[size_t(k)]) ? 1 : 0;
  return n;
}

void TClientDataSet::InternalSetRecNo(int value) {
  int n = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    // The count rises only for visible rows, matching GetRecNo. A number outside the range leaves
    // the position as it was.
    if (Visible(rows_[i]) && ++n == value) {
      position_ = int(i);
      return;
    }
  }
}

bool TClientDataSet::GetFieldData(const TField& field, void* buffer) {
  const uint8_t* record = ActiveBuffer();
  if (!record) return false;
  if (field.Calculated()) return GetCalcFieldData(field, record, buffer);
  const TRow& row = RowOf(record);
  const size_t i = size_t(field.FieldNo() - 1);
  // False means NULL. A null buffer asks only whether there is a value, and a BLOB field reports
  // just that; its bytes come through CreateBlobStream.
  if (i >= row.values.size() || !row.values[i]) return false;
  if (buffer && !field.IsBlob()) {
    const std::string& v = *row.values[i];
    // Zeroes fill the rest of the caller's buffer when the stored value is shorter than the field.
    std::memset(buffer, 0, size_t(field.DataSize()));
    std::memcpy(buffer, v.data(), std::min(v.size(), size_t(field.DataSize())));
  }
  return true;
}

void TClientDataSet::SetFieldData(TField& field, const void* buffer) {
  if (!EditingState(State())) DatabaseError(kNotEditing);
  // Read-only fields can still be filled while calculated fields are being computed.
  if (field.ReadOnly() && State() != dsCalcFields) DatabaseError("Field " + field.FieldName() + " cannot be modified.");
  uint8_t* record = ActiveBuffer();
  if (!record) DatabaseError(kNotEditing);
  // Validation comes before the store, so an exception from it leaves the old value in the record.
  if (State() != dsCalcFields) field.Validate();
  if (field.Calculated()) {
    SetCalcFieldData(field, record, buffer);
  } else {
    auto& value = RowOf(record).values.at(size_t(field.FieldNo() - 1));
    // The caller's buffer must hold at least DataSize bytes, as that many are copied whatever the
    // value's own length. A null buffer stores NULL.
    if (buffer) value = std::string(static_cast<const char*>(buffer), size_t(field.DataSize()));
    else value.reset();
  }
  if (State() != dsCalcFields && State() != dsFilter) FieldChanged(field);
}

std::unique_ptr<TStream> TClientDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  uint8_t* record = ActiveBuffer();
  const bool write = mode != TBlobStreamMode::bmRead;
  // Stricter than SetFieldData: writing needs dsEdit or dsInsert, not the temporary states.
  // Reading only needs a record.
  if (!record || (write && State() != dsEdit && State() != dsInsert)) DatabaseError(kNotEditing);
  if (write && field.ReadOnly()) DatabaseError("Field " + field.FieldName() + " cannot be modified.");
  return std::make_unique<TClientBlobStream>(*this, field, RowOf(record), mode);
}

void TClientDataSet::SetFilterText(const std::string& text) {
  // While closed any combination is accepted, and InternalOpen checks it then. Throwing before the
  // base call keeps the old text.
  if (Active() && Filtered() && !text.empty()) DatabaseError(kNoExpressions);
  TDataSet::SetFilterText(text);
}

void TClientDataSet::SetFiltered(bool value) {
  // The same rule from the other side: an open dataset cannot turn filtering on while a filter
  // text is set.
  if (Active() && value && !Filter().empty()) DatabaseError(kNoExpressions);
  TDataSet::SetFiltered(value);
}

}  // namespace dorv
