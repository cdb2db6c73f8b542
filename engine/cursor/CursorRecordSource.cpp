/*
 * Gives expressions access to a cursor's columns: a name is resolved to a field number, and
 * values, whole texts or text scans are then read from a record image by that number. The
 * constructor maps field numbers to positions in the cursor's descriptor list, so that list must
 * be filled before a source is built and stay unchanged while it is used. Reading a number the
 * table does not have gives null or empty text instead of an error.
 */
#include "engine/cursor/CursorRecordSource.h"

#include <cstring>

#include <strings.h>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/FieldAccess.h"
#include "engine/expr/TextMatch.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataTable.h"

namespace dorv {

namespace {

bool SameName(std::string_view a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TCursorRecordSource::TCursorRecordSource(TDataCursor& cursor) : cursor_(cursor) {
  const auto& fields = cursor.FieldDescs();
  for (size_t i = 0; i < fields.size(); ++i) byNumber_[uint16_t(fields[i].Number())] = i;
}

const TFieldDesc* TCursorRecordSource::Field(uint16_t number) const {
  const auto it = byNumber_.find(number);
  return it == byNumber_.end() ? nullptr : &cursor_.FieldDescs()[it->second];
}

// Fields are tried in descriptor order and the first match wins; info is left untouched when
// nothing matches.
bool TCursorRecordSource::FindColumn(std::string_view name, TColumnInfo& info) const {
  const auto& fields = cursor_.FieldDescs();
  const auto& fullNames = cursor_.FieldFullNames();
  for (size_t i = 0; i < fields.size(); ++i) {
    const TFieldDesc& f = fields[i];
    if (!SameName(name, f.Name()) && !(i < fullNames.size() && SameName(name, fullNames[i]))) continue;
    info.FieldNumber = uint16_t(f.Number());
    info.DataType = f.Type();
    info.SubType = f.SubType();
    info.Scale = f.Scale();
    // A string reports one byte more than its declared size, so a declared 20 gives 21.
    if (f.Type() == field_type::kString)
      info.ValueSize = f.DeclaredSize() + 1;
    else if (f.IsBlob())
      info.ValueSize = 0;
    else if (f.IsAutoInc())
      info.ValueSize = 4;
    else
      info.ValueSize = f.StorageSize();
    return true;
  }
  return false;
}

void TCursorRecordSource::ColumnValue(const uint8_t* record, TExpToken& node) {
  const TFieldDesc* f = Field(node.FieldNumber);
  if (!f) {
    SetNullValue(node);
    return;
  }
  ReadFieldValue(*cursor_.Table(), *f, record, node);
}

// The settings stay as first loaded for the life of this source, and the reference answered is
// valid just as long.
const TextIndexSettings& TCursorRecordSource::TextSettings() {
  if (!settings_) {
    settings_ = std::make_unique<TextIndexSettings>(LoadTextIndexSettings(
        cursor_.Table()->IndexFile(), uint16_t(cursor_.LanguageId()), uint16_t(cursor_.SortId()), cursor_.TableName()));
  }
  return *settings_;
}

void TCursorRecordSource::ColumnText(const uint8_t* record, const TExpToken& column, std::string& text) {
  const TFieldDesc* f = Field(column.FieldNumber);
  if (!f) {
    text.clear();
    return;
  }
  ReadFieldText(*cursor_.Table(), *f, record, text);
}

void TCursorRecordSource::ScanColumnText(const uint8_t* record, const TExpToken& column, TTextScan& scan) {
  scan.Restart();
  const TFieldDesc* f = Field(column.FieldNumber);
  if (!f || FieldIsNull(*f, record)) return;
  if (f->IsBlob()) {
    // A memo's text ends at its first NUL; the rest of the chain is still walked for its checks.
    bool more = true;
    // Each call of the first callback drops the text fed so far and turns feeding on again, so
    // just the chunks after the latest call count.
    VisitBlobValue(
        *cursor_.Table(), *f, record,
        [&](uint32_t) {
          scan.Restart();
          more = true;
        },
        [&](const uint8_t* bytes, uint32_t n) {
          if (!more) return;
          const void* nul = std::memchr(bytes, 0, n);
          const size_t m = nul ? size_t(static_cast<const uint8_t*>(nul) - bytes) : n;
          // Feeding ends at a NUL or when the scan wants no more. A chunk of "ab", NUL, "c" feeds
          // two bytes, and later chunks return at once.
          more = scan.Feed(reinterpret_cast<const char*>(bytes), m) && nul == nullptr;
        });
    return;
  }
  if (f->Type() == field_type::kString) {
    const char* p = reinterpret_cast<const char*>(FieldStorage(*f, record));
    // The length is bounded by the storage size because a value that fills its field may have no
    // NUL.
    scan.Feed(p, strnlen(p, f->StorageSize()));
  }
}

std::string TCursorRecordSource::TableName() const { return cursor_.TableName(); }

}  // namespace dorv
