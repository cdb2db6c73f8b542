#pragma once
// TDataSet is the dataset base: the records of some source shown one at a time through fields,
// with navigation, the edit and insert cycle, filters, bookmarks and events. It keeps the state
// machine (browse, edit, insert, set key, calculated fields, filter, new value), the record
// buffers, the fields and the field definitions; a concrete dataset supplies the record source
// by overriding the protected Internal... operations and the record-buffer hooks.
//
// Record buffers: the dataset holds one active buffer (the record shown), one scratch buffer for
// navigation, and the copy kept while a record is inserted. Their layout is the concrete
// dataset's; the base asks it to allocate, fill and read them. While the dataset has a record,
// the source's position is on that record.
//
// A dataset, with its fields, is used by one thread at a time. Concrete datasets close
// themselves in their own destructor (the base cannot reach their overrides from its own).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/components/Component.h"
#include "platform/dataset/DatabaseError.h"
#include "platform/dataset/FieldDefs.h"
#include "platform/dataset/FieldTypes.h"
#include "platform/dataset/Fields.h"
#include "platform/dataset/Stream.h"

namespace dorv {

using TBookmark = std::vector<uint8_t>;

class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet& dataSet)>;
  using TFilterRecordEvent = std::function<void(TDataSet& dataSet, bool& accept)>;

  explicit TDataSet(TComponent* owner = nullptr);
  ~TDataSet() override;

  // --- open and close --------------------------------------------------------------------------
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // --- navigation ------------------------------------------------------------------------------
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to `distance` records (negative: backwards); answers the records moved.
  int MoveBy(int distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return !hasRecord_ && state_ != dsInsert; }
  void Refresh();

  // --- changes ---------------------------------------------------------------------------------
  void Append();
  void Insert();
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  bool Modified() const { return modified_; }
  bool CanModify() const { return GetCanModify(); }
  // Posts a pending edit or insert; raises when the dataset is closed.
  void CheckBrowseMode();
  void CheckActive() const;
  void CheckInactive() const;

  // --- fields ----------------------------------------------------------------------------------
  TFields& Fields() { return fields_; }
  int FieldCount() const { return fields_.Count(); }
  TField& FieldByName(const std::string& name) const { return fields_.FieldByName(name); }
  TField* FindField(const std::string& name) const { return fields_.FindField(name); }
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  // True while the fields were made from the field definitions at open.
  bool DefaultFields() const { return defaultFields_; }
  // Rebuilds the field definitions from the source.
  void UpdateFieldDefs();

  // --- filters ---------------------------------------------------------------------------------
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value);
  TDataSetFilterOptions FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(TDataSetFilterOptions options);
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // --- bookmarks and positions -----------------------------------------------------------------
  // Empty when the dataset has no record.
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // Negative, 0 or positive; an empty bookmark sorts first, two empty ones are equal.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);
  int RecordCount() { return GetRecordCount(); }
  int RecNo() { return GetRecNo(); }
  void SetRecNo(int value);
  virtual bool IsSequenced() const { return false; }

  // --- searching -------------------------------------------------------------------------------
  // Moves to the first record whose fields (';'-separated) have the values; false leaves the
  // position unchanged. The base walks the records; concrete datasets may do better.
  virtual bool Locate(const std::string& keyFields, const std::vector<std::string>& keyValues,
                      TLocateOptions options);
  // The result fields' values of the first record with the key values, or none; the position
  // does not change.
  virtual std::optional<std::vector<std::string>> Lookup(const std::string& keyFields,
                                                         const std::vector<std::string>& keyValues,
                                                         const std::string& resultFields);

  // --- BLOBs -----------------------------------------------------------------------------------
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) = 0;

  // --- reading in blocks -----------------------------------------------------------------------
  // Records read ahead while walking forward; 0 reads one at a time. Changes post first.
  int BlockReadSize() const { return blockReadSize_; }
  virtual void SetBlockReadSize(int value);

  bool AutoCalcFields = true;

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;

  // --- used by the fields ------------------------------------------------------------------------
  // The buffer the fields read and write in the current state (null when there is none).
  virtual uint8_t* ActiveBuffer() const;
  virtual bool GetFieldData(const TField& field, void* buffer) = 0;
  virtual void SetFieldData(TField& field, const void* buffer) = 0;

 protected:
  // --- what a concrete dataset supplies ------------------------------------------------------
  virtual uint8_t* AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(uint8_t*& buffer) = 0;
  virtual void OpenCursor() { InternalOpen(); }
  virtual void CloseCursor() { InternalClose(); }
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalInitRecord(uint8_t* buffer) = 0;
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalPost() = 0;
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  // After a post: true when the buffer already shows the source's current record (the source
  // filled it while storing it); otherwise the dataset reads the current record again.
  virtual bool PostedRecordShown(uint8_t*) { return false; }
  virtual void InternalGotoBookmark(const uint8_t* bookmark) = 0;
  // Puts the source on the buffer's record.
  virtual void InternalSetToRecord(uint8_t* buffer) = 0;
  virtual int BookmarkSize() const = 0;
  virtual void GetBookmarkData(const uint8_t* buffer, uint8_t* data) const = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const = 0;
  virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
  virtual int GetRecordCount() { return 0; }
  virtual int GetRecNo() { return -1; }
  virtual void InternalSetRecNo(int) {}
  virtual bool GetCanModify() const { return true; }
  // Where the calculated fields of a buffer begin.
  virtual int CalcFieldsOffset() const = 0;
  virtual void DoBeforeClose() {
    if (BeforeClose) BeforeClose(*this);
  }
  virtual void SetFilterText(const std::string& text);

  // --- helpers for concrete datasets ---------------------------------------------------------
  void SetState(TDataSetState state) { state_ = state; }
  // Field definitions read from the source once per change of the source.
  void InitFieldDefs();
  // Default fields from the field definitions when no persistent fields are bound.
  void CreateFields();
  void DestroyFields();
  // Gives data fields their field numbers (by name) and calculated fields their places.
  void BindFields(bool binding);
  int CalcFieldsSize() const { return calcFieldsSize_; }
  bool HasCalcFields() const { return calcFieldCount_ > 0; }
  // Runs OnCalcFields for the buffer (when there are calculated fields).
  void GetCalcFields(uint8_t* buffer);
  void ClearCalcFields(uint8_t* buffer);
  bool GetCalcFieldData(const TField& field, const uint8_t* record, void* out) const;
  void SetCalcFieldData(const TField& field, uint8_t* record, const void* value);
  // After a field's value was stored: modified, recalculated, the field's change event.
  void FieldChanged(TField& field);
  // Fields read and write `buffer` in `state` until RestoreState.
  TDataSetState SetTempState(TDataSetState state, uint8_t* buffer);
  void RestoreState(TDataSetState previous);
  // The source moved on its own (a new filter, a range): shows its first record.
  void ResyncFirst() { First(); }
  // Shows the source's current record, or the nearest one, or nothing.
  void Resync();
  // The fields' data buffer for states other than browse, edit and insert.
  uint8_t* tempBuffer_ = nullptr;
  void SetFilterTextValue(const std::string& text) { filterText_ = text; }
  void SetFilteredValue(bool value) { filtered_ = value; }
  void SetFilterOptionsValue(TDataSetFilterOptions options) { filterOptions_ = options; }
  void SetOnFilterRecordValue(TFilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }
  // Closes in the concrete class's destructor.
  void CloseForDestroy() noexcept;
  uint8_t* CurrentBuffer() const { return activeBuffer_; }
  bool HasRecord() const { return hasRecord_; }
  int blockReadSize_ = 0;

 private:
  friend class TField;

  void DoOpen();
  void DoClose();
  void AllocateBuffers();
  void FreeBuffers();
  void Step(TGetMode mode);
  void ClearPosition();
  void InitRecord(uint8_t* buffer);
  void BeginInsert(bool append);
  void Scroll(const std::function<void()>& move);
  void AddField(TField* field);
  void RemoveField(TField* field);

  TDataSetState state_ = dsInactive;
  TFields fields_;
  TFieldDefs fieldDefs_;
  bool fieldDefsRead_ = false;
  bool defaultFields_ = false;
  int calcFieldsSize_ = 0;
  int calcFieldCount_ = 0;

  uint8_t* activeBuffer_ = nullptr;  // the record shown
  uint8_t* scratch_ = nullptr;       // navigation reads here first
  uint8_t* saved_ = nullptr;         // the record shown before an insert
  bool hasRecord_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool savedHasRecord_ = false;
  bool savedBof_ = true;
  bool savedEof_ = true;
  bool modified_ = false;
  bool opening_ = false;

  std::string filterText_;
  bool filtered_ = false;
  TDataSetFilterOptions filterOptions_;
  TFilterRecordEvent onFilterRecord_;
};

}  // namespace dorv
