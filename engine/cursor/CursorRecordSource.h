#pragma once
// TCursorRecordSource is what expressions see of a cursor's table: its columns for type checking
// (TColumnResolver) and, for evaluation, the field values of a record image, the table's
// full-text settings and whole column texts (TRecordSource). Memo values are read from the BLOB
// file. The full-text settings are read from the index file on first use.
//
// A source belongs to one filter of one open cursor and is used on the cursor's thread; it must
// not outlive the cursor's open table.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/expr/ColumnResolver.h"
#include "engine/expr/Evaluator.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TDataCursor;

class TCursorRecordSource : public TColumnResolver, public TRecordSource {
 public:
  explicit TCursorRecordSource(TDataCursor& cursor);
  TCursorRecordSource(const TCursorRecordSource&) = delete;
  TCursorRecordSource& operator=(const TCursorRecordSource&) = delete;

  // TColumnResolver: a field name, or the table's name, a dot and the field name, in any case.
  bool FindColumn(std::string_view name, TColumnInfo& info) const override;

  // TRecordSource.
  void ColumnValue(const uint8_t* record, TExpToken& node) override;
  const TextIndexSettings& TextSettings() override;
  void ColumnText(const uint8_t* record, const TExpToken& column, std::string& text) override;
  void ScanColumnText(const uint8_t* record, const TExpToken& column, TTextScan& scan) override;
  std::string TableName() const override;

  // The descriptor of a field number, null when the table has none.
  const TFieldDesc* Field(uint16_t number) const;

 private:
  TDataCursor& cursor_;
  std::unordered_map<uint16_t, size_t> byNumber_;  // field number -> position in FieldDescs()
  std::unique_ptr<TextIndexSettings> settings_;    // loaded on first use
};

}  // namespace dorv
