#pragma once
// TDorvDataSet presents an engine cursor (TDataCursor) through the dataset base: it supplies the
// record buffers, reads and writes records and fields through the cursor, turns the dataset's
// filter text and OnFilterRecord into engine filters, and gives BLOB fields their stream
// (TDorvBlobStream). The table and query components derive from it and make the cursor
// (CreateHandle).
//
// Record buffer: the record image as the cursor reads it (record size bytes), the calculated
// fields, an 8-byte trailer (record position, signed 32-bit; bookmark flag, 1 byte), then the
// bookmark (the cursor's bookmark size).
//
// The dataset owns its cursor; the cursor owns the filters made here. A dataset and its cursor
// are used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataTable.h"
#include "platform/dataset/DataSet.h"

namespace dorv {

class TFilter;

inline constexpr int kRecordTrailerSize = 8;
inline constexpr int kTrailerPositionOffset = 0;  // int32
inline constexpr int kTrailerFlagOffset = 4;      // byte
inline constexpr int kKeyBufferHeadSize = 8;      // modified flag (byte), field count (int32 at 4)
inline constexpr int kBlockReadBytes = 65'536;

// Raises a code a cursor operation gave (0 does nothing) with the cursor's table name, its
// database location and the extra message; the field form puts the field name in its place.
void CheckCursorResult(const TDataCursor& cursor, int code, const std::string& message = {});
void CheckCursorFieldResult(const TDataCursor& cursor, int code, const std::string& fieldName);

// The six key buffers of ranges and key searches.
enum TKeyIndex { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave, kKeyBufferCount };

class TDorvDataSet : public TDataSet {
 public:
  explicit TDorvDataSet(TComponent* owner = nullptr);
  ~TDorvDataSet() override;

  // Gives each field its descriptor's description as display label when the dataset opens.
  bool AutoDisplayLabels = false;

  // ---- Accepted without effect --------------------------------------------------------------
  // Kept so that forms that set it keep working; the setting is only stored, and Append never
  // copies the current record.
  bool CopyOnAppend = false;
  // ---- End of the settings accepted without effect -------------------------------------------

  // The engine cursor while open, else null.
  TDataCursor* Cursor() const { return cursor_.get(); }

  // One read bracket over several operations on an open dataset (a filter change, then a walk
  // over the records and their fields): the operations inside take no bracket of their own.
  // Nothing is held for an exclusive table. The bracket ends with the scope.
  class TReadScope {
   public:
    explicit TReadScope(TDorvDataSet& dataSet) {
      if (TDataCursor* cursor = dataSet.Cursor()) cursor->HoldReadBracket(lock_);
    }
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

   private:
    TReadLock lock_;
  };

  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;
  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;
  uint8_t* ActiveBuffer() const override;

  void SetFiltered(bool value) override;
  void SetFilterOptions(TDataSetFilterOptions options) override;
  void SetOnFilterRecord(TFilterRecordEvent handler) override;

  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  bool IsSequenced() const override;

  bool Locate(const std::string& keyFields, const std::vector<std::string>& keyValues,
              TLocateOptions options) override;
  std::optional<std::vector<std::string>> Lookup(const std::string& keyFields,
                                                 const std::vector<std::string>& keyValues,
                                                 const std::string& resultFields) override;

  void SetBlockReadSize(int value) override;

  // --- keys and ranges over the active index ---------------------------------------------------
  // Field values set in set-key state go into the lookup key (SetKey, EditKey) or the range ends.
  void SetKey();
  void EditKey();
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const std::vector<std::string>& values);
  void FindNearest(const std::vector<std::string>& values);
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<std::string>& startValues, const std::vector<std::string>& endValues);
  // How many leading index fields a key search or range uses (0: all that were set).
  int KeyFieldCount = 0;
  // The field numbers of the active index's fields.
  const std::vector<int>& KeyFields() const { return keyFields_; }
  bool KeyCaseInsensitive() const { return keyCaseInsensitive_; }

  // Bytes of one record buffer.
  int RecordBufferSize() const { return bufferSize_; }

 protected:
  // Makes the open engine cursor; null is refused with "Error creating table handle.".
  virtual std::unique_ptr<TDataCursor> CreateHandle() = 0;
  // Field definitions from an open cursor's descriptors.
  void FieldDefsFromCursor(const TDataCursor& cursor);
  // Re-reads the active index's key fields and the bookmark size, and re-makes the buffers.
  void ActiveIndexChanged();
  // Field values that follow the master record (used by detail tables).
  virtual void InitMasterValues(uint8_t*) {}

  void OpenCursor() override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override {}
  uint8_t* AllocRecordBuffer() override;
  void FreeRecordBuffer(uint8_t*& buffer) override;
  void InternalInitRecord(uint8_t* buffer) override;
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalEdit() override;
  void InternalInsert() override;
  void InternalPost() override;
  bool PostedRecordShown(uint8_t* buffer) override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  void InternalGotoBookmark(const uint8_t* bookmark) override;
  void InternalSetToRecord(uint8_t* buffer) override;
  int BookmarkSize() const override { return bookmarkSize_; }
  void GetBookmarkData(const uint8_t* buffer, uint8_t* data) const override;
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override;
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override;
  int GetRecordCount() override;
  int GetRecNo() override;
  void InternalSetRecNo(int value) override;
  bool GetCanModify() const override { return canModify_; }
  int CalcFieldsOffset() const override { return recordSize_; }
  void DoBeforeClose() override;
  void SetFilterText(const std::string& text) override;

  // Runs a cursor call; an exception of the runtime's class becomes its code (ErrorCodeOf) and
  // message, other exceptions pass.
  template <typename Call>
  int Funnel(Call&& call, std::string& message) {
    try {
      return call();
    } catch (const Exception& e) {
      message = e.Message;
      return ErrorCodeOf(e);
    }
  }

  std::unique_ptr<TDataCursor> cursor_;
  bool canModify_ = true;

 private:
  friend class TDorvBlobStream;

  void ComputeLayout();
  void ReplaceExpressionFilter(const std::string& text, TDataSetFilterOptions options);
  // Sets the filter text and options; while open, a change makes a new expression filter.
  void ChangeFilter(const std::string& text, TDataSetFilterOptions options);
  void MakeCallbackFilter();
  void ActivateFilters(bool active);
  bool AcceptRecord(const uint8_t* record, int32_t recordNumber);
  void FillTrailer(uint8_t* buffer);
  void DropBlock();
  uint8_t* KeyBuffer(TKeyIndex index) const;
  void StartKeyEdit(TKeyIndex index, bool clear);
  bool SeekKey(bool nearest);
  void SetKeyValues(TKeyIndex index, const std::vector<std::string>& values);
  bool KeyFieldInIndex(const TField& field) const;
  void ReadKeyFields();

  int recordSize_ = 0;
  int trailerOffset_ = 0;
  int bookmarkOffset_ = 0;
  int bookmarkSize_ = 0;
  int bufferSize_ = 0;
  TFilter* expressionFilter_ = nullptr;  // owned by the cursor
  TFilter* callbackFilter_ = nullptr;    // owned by the cursor
  std::vector<uint8_t> oldRecord_;
  std::vector<std::vector<uint8_t>> keyBuffers_;
  TKeyIndex keyIndex_ = kiLookup;  // the key buffer set-key state writes
  std::vector<int> keyFields_;
  bool keyCaseInsensitive_ = false;
  uint8_t* filterBuffer_ = nullptr;
  // Block reading: records read ahead, the next one to hand out and how many there are.
  std::vector<uint8_t> block_;
  int blockNext_ = 0;
  int blockCount_ = 0;
  bool blockAhead_ = false;  // the cursor stands past the record shown
};

// The stream of one BLOB field of the dataset's active record. Reading and writing go through the
// cursor's BLOB buffer for the record; the stream releases the buffer (or marks the field
// changed) when it goes.
class TDorvBlobStream : public TStream {
 public:
  TDorvBlobStream(TField& field, TBlobStreamMode mode);
  ~TDorvBlobStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Cuts the BLOB at the position.
  void Truncate();
  bool Modified() const { return modified_; }

 private:
  TField& field_;
  TDorvDataSet& dataSet_;
  uint8_t* buffer_;  // the record buffer it works on
  int fieldNo_;
  bool opened_ = false;
  bool modified_ = false;
  bool temporaryState_ = false;  // made while calculating fields or filtering
  uint32_t position_ = 0;
};

}  // namespace dorv
