#pragma once
// TRecordWriter appends and deletes records of a table the shell holds exclusively, in the
// engine's order for updates: checks first (required, minimum and maximum values, duplicate keys
// of unique indexes), then the index keys, the Sys Deleted entry, the BLOB data, the full-text
// words and the record itself. Used by import (append) and delete.
//
// The writer works on the table object of an exclusive, writable cursor; it takes no locks and
// the cursor must not be used for navigation while records change. Flush() writes everything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/TextIndexSettings.h"

namespace dorv::tools {

class TRecordWriter {
 public:
  explicit TRecordWriter(TDataCursor& cursor);
  TRecordWriter(const TRecordWriter&) = delete;
  TRecordWriter& operator=(const TRecordWriter&) = delete;

  // A new record image: zeroed, then each field's default text applied (CURRENT_DATE,
  // CURRENT_TIME and CURRENT_TIMESTAMP give the local date and time of the call).
  std::vector<uint8_t> NewImage() const;
  // Appends the record of `image` with blobs[i] as the value of the i-th field when given (BLOB
  // fields only; an empty value is NULL). The record identity is the next auto-increment value;
  // returns the slot used.
  int32_t Append(std::vector<uint8_t>& image, const std::vector<std::optional<std::string>>& blobs);
  // Deletes the live record in slot `slot`; raises DORV_KEYORRECDELETED when there is none.
  void Delete(int32_t slot);
  void Flush();

 private:
  struct TIndexInfo {
    TKeyOrder order;
  };
  void Validate(const uint8_t* image) const;
  void ForEachWord(int fieldNumber, const std::string& text, int32_t identity,
                   const std::function<void(const uint8_t* key)>& use);
  std::string TextOfField(const TFieldDesc& f, const uint8_t* image, const std::vector<uint8_t>* blob);

  TDataCursor& cursor_;
  TDataTable& table_;
  std::vector<TKeyOrder> indexes_;  // primary (when present) and secondaries
  TKeyOrder deleted_;
  TKeyOrder text_;
  std::vector<int> textFields_;      // field numbers of Sys Text
  TextIndexSettings textSettings_;
  std::vector<uint8_t> key_;
};

}  // namespace dorv::tools
