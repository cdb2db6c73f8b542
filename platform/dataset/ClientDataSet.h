#pragma once
// TClientDataSet is an in-memory dataset: its records live in the dataset itself, in the order
// they were added, from the moment it opens until it closes (closing discards them). Its fields
// come from FieldDefs, which must be given before it opens; auto-increment fields are numbered
// from 1 as records are posted. OnFilterRecord filters it; it has no expression filters. Used by
// one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dataset/DataSet.h"

namespace dorv {

class TClientDataSet : public TDataSet {
 public:
  explicit TClientDataSet(TComponent* owner = nullptr);
  ~TClientDataSet() override;

  // Opens an empty record set made from FieldDefs.
  void CreateDataSet() { Open(); }
  // Removes every record.
  void EmptyDataSet();

  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;
  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;
  void SetFiltered(bool value) override;
  bool IsSequenced() const override { return true; }

  // One record: an identity that serves as its bookmark and the field values in their native
  // forms by field number (none: NULL).
  struct TRow {
    int32_t id = 0;
    std::vector<std::optional<std::string>> values;
  };

 protected:
  uint8_t* AllocRecordBuffer() override;
  void FreeRecordBuffer(uint8_t*& buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override {}
  void InternalInitRecord(uint8_t* buffer) override;
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
  void InternalFirst() override { position_ = -1; }
  void InternalLast() override { position_ = int(rows_.size()); }
  void InternalPost() override;
  void InternalDelete() override;
  void InternalGotoBookmark(const uint8_t* bookmark) override;
  void InternalSetToRecord(uint8_t* buffer) override;
  int BookmarkSize() const override { return 4; }
  void GetBookmarkData(const uint8_t* buffer, uint8_t* data) const override;
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override;
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override;
  int GetRecordCount() override;
  int GetRecNo() override;
  void InternalSetRecNo(int value) override;
  int CalcFieldsOffset() const override { return kHeaderSize; }
  void SetFilterText(const std::string& text) override;

 private:
  friend class TClientBlobStream;
  // Buffer: the row it holds (a pointer), the bookmark flag, the row's identity, then the
  // calculated fields.
  static constexpr int kRowOffset = 0;
  static constexpr int kFlagOffset = 8;
  static constexpr int kIdOffset = 12;
  static constexpr int kHeaderSize = 16;

  static TRow& RowOf(const uint8_t* buffer);
  bool Visible(const TRow& row);
  int IndexOfId(int32_t id) const;

  std::vector<TRow> rows_;
  int position_ = -1;  // index into rows_: -1 before the first, size() after the last
  int32_t nextId_ = 1;
  int32_t nextAutoInc_ = 1;
  bool open_ = false;
};

}  // namespace dorv
