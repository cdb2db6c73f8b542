/*
 * Reads, indexes and deletes stored records directly in a table's data, index and BLOB files,
 * using a copy of the field descriptors taken at construction. Record images come from the caller,
 * except in deletion, which fetches the slot itself. Key orders are built from the descriptors and
 * the table's language, and one word routine serves both adding and removing full-text keys. Added
 * word keys wait in the index file's write-behind until the caller applies them, while removals
 * act at once. Deletion takes keys and words out first and frees BLOB chains and the slot last,
 * since the words may have to be read from those chains.
 */
#include "engine/cursor/RestructureTable.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"

namespace dorv {

namespace {

// A BLOB field's value bytes: the first block, then the value number.
constexpr int kBlobFirstBlockOffset = 0;
// Both offsets count from the byte after the NULL flag. For a field at offset 100 the flag is byte
// 100, the first block bytes 101 to 104 and the value number bytes 105 to 108.
constexpr int kBlobValueNumberOffset = 4;

}  // namespace

// The descriptors are copied here, so a later change to the table's fields does not reach this
// object.
TRestructureTable::TRestructureTable(TDataTable& table, TextIndexSettings settings)
    : table_(table), settings_(std::move(settings)), fields_(table.DataFile().FieldDescs()),
      recordSize_(table.RecordSize()) {
  language_.languageId = uint16_t(table.LanguageId());
  language_.sortId = uint16_t(table.SortId());
}

void TRestructureTable::Raise(uint16_t code, const std::string& field, const std::string& index) const {
  RaiseEngineError(code, {.table = table_.TableName(), .field = field, .index = index});
}

// Numbers need not follow positions: with fields numbered 1, 4 and 7, number 4 is at position 1.
int TRestructureTable::PositionOf(int16_t number) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].Number() == number) return int(i);
  return -1;
}

bool TRestructureTable::IsNull(int position, const uint8_t* image) const {
  const TFieldDesc& f = fields_[size_t(position)];
  // An auto-increment value lives in the record's identity, so the field's own flag byte says
  // nothing about it.
  if (f.IsAutoInc()) return false;
  return image[f.Offset()] == 0;
}

// --- values ------------------------------------------------------------------------------------

void TRestructureTable::GetField(int position, const uint8_t* image, TExpToken& node) const {
  const TFieldDesc& f = fields_[size_t(position)];
  node.DataType = f.Type();
  node.SubType = f.SubType();
  node.Scale = f.Scale();
  if (f.IsAutoInc()) {
    FitValue(node, 4);
    std::memcpy(node.Value.get(), image + record_image::kIdentity, 4);
    node.IsNull = 0;
    return;
  }
  // The stored bytes are copied for a NULL field too, so callers must look at IsNull before using
  // the value.
  FitValue(node, f.StorageSize());
  std::memcpy(node.Value.get(), image + f.Offset() + 1, f.StorageSize());
  node.IsNull = image[f.Offset()] == 0 ? 1 : 0;
}

// --- keys --------------------------------------------------------------------------------------

TKeyOrder TRestructureTable::OrderOf(int indexNumber) const {
  TKeyOrder order;
  // Descriptors name key fields by number; the callback turns each into the raw field descriptor,
  // or nullptr when the table has no such field.
  order.Load(indexNumber, table_.IndexFile().Descriptor(indexNumber), [this](int number) -> const uint8_t* {
    const int p = PositionOf(int16_t(number));
    return p < 0 ? nullptr : fields_[size_t(p)].data();
  }, table_.IndexFile().TableName());
  order.language = language_;
  return order;
}

// --- records -----------------------------------------------------------------------------------

std::vector<uint8_t> TRestructureTable::ReadBlob(int position, const uint8_t* image) const {
  const TFieldDesc& f = fields_[size_t(position)];
  const uint8_t* v = image + f.Offset() + 1;
  const int32_t first = le::I32(v + kBlobFirstBlockOffset);
  // A negative reference would be a cursor's buffer handle, not a block, so it gives an empty
  // value just as NULL and 0 do.
  if (image[f.Offset()] == 0 || first <= 0) return {};
  // No link object is passed, as in a cursor's open of an unshared table: this table is held
  // exclusively.
  TBlobBuffer buffer(table_.BlobFile(), nullptr);
  buffer.SetReference(first, le::I32(v + kBlobValueNumberOffset));
  buffer.Load();
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// Also removes words when `insert` is false. The callback receives a field position, not a number,
// and supplies the text of a BLOB field.
void TRestructureTable::InsertWords(const uint8_t* image, int32_t slot,
                                    const std::function<std::string(int)>& memoText, bool insert) {
  const TIndexDesc text(table_.IndexFile().Descriptor(kTextIndex));
  if (text.KeyFieldCount() == 0) return;
  const TKeyOrder order = OrderOf(kTextIndex);
  TActiveIndex index(table_.IndexFile());
  index.Select(order);
  // Inserts go into the index's write-behind, which puts them in sorted batches.
  const auto deferredOrder = insert ? std::make_shared<TKeyOrder>(order) : nullptr;
  const int32_t identity = le::I32(image + record_image::kIdentity);
  TLanguageStringList words = MakeWordList(language_.languageId, language_.sortId);
  uint8_t key[kTextKeyLength];
  for (int i = 0; i < text.KeyFieldCount(); ++i) {
    const int16_t number = text.KeyField(i);
    const int p = PositionOf(number);
    if (p < 0) continue;
    const TFieldDesc& f = fields_[size_t(p)];
    std::string value;
    if (f.IsBlob()) {
      value = memoText(p);
    } else if (image[f.Offset()] != 0) {
      // The stored text is read up to its NUL, not to the field's full storage size.
      value = reinterpret_cast<const char*>(image + f.Offset() + 1);
    }
    if (value.empty()) continue;
    SplitWords(value.data(), value.size(), words, false, true, settings_.IncludeChars, settings_.SpaceChars);
    for (int w = 0; w < words.Count(); ++w) {
      const std::string& word = words[w];
      // Skipped for adding and removing alike. Removal must therefore run with the settings the
      // words were added under, or some keys are missed.
      if (settings_.IsStopWord(word)) continue;
      // The key joins field number, word and record identity, so the same word in two fields or
      // two records gives separate keys.
      order.BuildTextKey(number, word.data(), int(word.size()), identity, key);
      if (insert) table_.IndexFile().DeferKeyChange(kTextIndex, deferredOrder, key, slot, true);
      else index.DeleteKey(key);
    }
  }
}

// The keys are only deferred here: an index rebuild calls ApplyDeferredKeys after its last record,
// or drops the pages when it stops.
void TRestructureTable::IndexRecordWords(const uint8_t* image, int32_t slot) {
  InsertWords(image, slot, [&](int p) {
    const std::vector<uint8_t> data = ReadBlob(p, image);
    return std::string(data.begin(), data.end());
  }, true);
}

// The slot must hold a live record, as the Sys Deleted step looks for its live key and the live
// count drops by one.
void TRestructureTable::DeleteRecord(int32_t slot, const std::vector<int>& indexes, bool removeWords) {
  TDataFile& data = table_.DataFile();
  TRecord* record = nullptr;
  if (!data.GetRecord(nullptr, slot, data_file::kForward, false, false, record) || record == nullptr)
    Raise(DORV_FILECORRUPT);
  TPinnedRecord pinned(data, record);
  // Keys and words are built from this copy, which keeps the live status and values while the
  // stored record is being taken apart.
  std::vector<uint8_t> image(record->Image(), record->Image() + recordSize_);
  TActiveIndex index(table_.IndexFile());
  std::vector<uint8_t> key;
  for (int n : indexes) {
    const TKeyOrder order = OrderOf(n);
    key.assign(size_t(std::max(order.keyLength, 1)), 0);
    order.BuildKey(image.data(), key.data());
    index.Select(order);
    index.DeleteKey(key.data());
  }
  uint8_t liveKey[kDeletedKeyLength];
  uint8_t deletedKey[kDeletedKeyLength];
  // The two status keys differ only in the status byte of the image they are built from. Replacing
  // one with the other keeps the slot in Sys Deleted, now as a deleted record.
  TKeyOrder::BuildStatusKey(image.data(), liveKey);
  std::vector<uint8_t> deletedImage = image;
  deletedImage[record_image::kStatus] = record_image::kDeleted;
  TKeyOrder::BuildStatusKey(deletedImage.data(), deletedKey);
  index.Select(OrderOf(kDeletedIndex));
  index.ReplaceKey(liveKey, deletedKey, slot);
  // Must come before the chains are freed below, because memo words are found by reading the
  // stored text again.
  if (removeWords) {
    InsertWords(image.data(), slot, [&](int p) {
      const std::vector<uint8_t> text = ReadBlob(p, image.data());
      return std::string(text.begin(), text.end());
    }, false);
  }
  bool blobsFreed = false;
  for (const TFieldDesc& f : fields_) {
    if (!f.IsBlob()) continue;
    uint8_t* v = record->Image() + f.Offset() + 1;
    int32_t first = le::I32(v + kBlobFirstBlockOffset);
    // Only the reference decides here, so a chain is freed even if the field's flag says NULL.
    if (first <= 0) continue;
    table_.BlobFile().FreeChain(nullptr, first, false, le::I32(v + kBlobValueNumberOffset));
    blobsFreed = true;
  }
  data.FreeRecord(record);
  record->SetDirty(true);
  table_.IndexFile().DecLiveCount();
  table_.MarkChanged(true, true, blobsFreed);
}

}  // namespace dorv
