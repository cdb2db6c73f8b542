// A table for the filter tests and a writer that stands in for record maintenance: it appends and
// deletes records with their keys in every index, their words in Sys Text, and tells the cursor
// (RecordAdded / RecordRemoved) as record maintenance does.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/cursor/Keys.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"
#include "engine/storage/TableStructure.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv::test {

// Field numbers of the filter table.
inline constexpr int16_t kIdField = 1;
inline constexpr int16_t kAField = 2;     // 32-bit integer, index ByA
inline constexpr int16_t kBField = 3;     // 32-bit integer, no index
inline constexpr int16_t kNameField = 4;  // string[20], indexes ByName and ByNameCI
inline constexpr int16_t kWordsField = 5; // string[60], the field of Sys Text

// id (primary), a (ByA), b, name (ByName case-sensitive, ByNameCI case-insensitive), words (Sys Text).
inline TTableStructure FilterStructure(int16_t languageId = 0) {
  TTableStructure s;
  s.languageId = languageId;
  s.fields.push_back(TFieldDesc::Make(kIdField, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(kAField, "a", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(kBField, "b", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(kNameField, "name", field_type::kString, 0, 20));
  s.fields.push_back(TFieldDesc::Make(kWordsField, "words", field_type::kString, 0, 60));
  s.primaryIndex.SetKeyFields({kIdField});
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  TIndexDesc byA;
  byA.SetName("ByA");
  byA.SetKeyFields({kAField});
  // The field part takes 5 bytes, as in the id key, and a secondary key adds 4 more, so ByA has 9
  // and ByName 22 + 4 = 26.
  byA.SetKeyLength(5 + 4);
  s.secondaryIndexes.push_back(byA);
  TIndexDesc byName;
  byName.SetName("ByName");
  byName.SetKeyFields({kNameField});
  byName.SetKeyLength(22 + 4);
  s.secondaryIndexes.push_back(byName);
  // Copied after byName is complete, so both indexes share the field and the key length and differ
  // only in name and case handling.
  TIndexDesc byNameCI = byName;
  byNameCI.SetName("ByNameCI");
  byNameCI.SetCaseInsensitive(true);
  s.secondaryIndexes.push_back(byNameCI);
  s.textIndex.SetKeyFields({kWordsField});
  return s;
}

// Values of one record to append. An unset a is stored as NULL, while b has no NULL form here and
// an omitted b is stored as 0.
struct TFilterRow {
  std::optional<int32_t> a;
  int32_t b = 0;
  std::string name;   // empty = NULL
  std::string words;  // empty = NULL
};

// Works on the table of an open cursor, which must outlive the writer. Index number 0 is the
// primary index and 1 to IndexCount() are the secondary ones; kDeletedIndex and kTextIndex are
// handled apart because their keys are built differently. The deleted index keeps one entry per
// slot, live or deleted, and both Append and Delete maintain it.
class TFilterWriter {
 public:
  explicit TFilterWriter(TDataCursor& cursor) : cursor_(cursor), keys_(cursor) {}

  // Field numbers start at 1 and the descriptors at 0, so field 2 is element 1. There is no range
  // check.
  const TFieldDesc& Field(int n) const { return cursor_.FieldDescs()[size_t(n - 1)]; }

  // The buffer starts as zeros, so a field that is not put keeps a zero flag byte and reads as
  // NULL. The id is not set here.
  std::vector<uint8_t> Image(const TFilterRow& row) const {
    std::vector<uint8_t> image(size_t(cursor_.RecordSize()), 0);
    if (row.a) PutInt(Field(kAField), image.data(), *row.a);
    PutInt(Field(kBField), image.data(), row.b);
    PutText(Field(kNameField), image.data(), row.name, 20);
    PutText(Field(kWordsField), image.data(), row.words, 60);
    return image;
  }

  // Stores the record first, then enters its keys, and tells the cursor last, when the write has
  // ended. Returns the slot, which Delete takes.
  int32_t Append(const TFilterRow& row) {
    TDataTable& t = *cursor_.Table();
    t.BeginWrite();
    TRecord* record = nullptr;
    if (!t.DataFile().AllocateRecord(nullptr, record)) throw std::runtime_error("allocate");
    const int32_t slot = record->SlotNumber();
    const bool reused = record->Status() == record_image::kDeleted;
    uint8_t freed[kDeletedKeyLength];
    // The old status key must be taken before Clear and SetStatus change the image it is built
    // from. It is used only when the slot is a reused one.
    TKeyOrder::BuildStatusKey(record->Image(), freed);
    record->Clear(true);
    std::vector<uint8_t> image = Image(row);
    record->CopyFields(image.data());
    record->SetStatus(record_image::kLive);
    record->SetDirty(true);
    // The record's own image is copied back while it is still pinned, because the keys need what
    // the record holds outside the row's fields, such as the identity that goes into the word
    // keys.
    std::memcpy(image.data(), record->Image(), image.size());
    t.DataFile().UnpinRecord(record);
    // A reused slot still has the entry that Delete gave it. Without this removal the slot would
    // be listed twice, as deleted and as live.
    if (reused) Index(kDeletedIndex).DeleteKey(freed);
    for (int n = 0; n <= t.IndexCount(); ++n) {
      std::vector<uint8_t> key(kMaxKeyLength);
      keys_.Order(n).BuildKey(image.data(), key.data());
      Index(n).InsertKey(key.data(), slot);
    }
    uint8_t status[kDeletedKeyLength];
    TKeyOrder::BuildStatusKey(image.data(), status);
    Index(kDeletedIndex).InsertKey(status, slot);
    ForEachWordKey(image.data(), [&](const uint8_t* key) { Index(kTextIndex).InsertKey(key, slot); });
    t.IndexFile().IncLiveCount();
    Flush();
    cursor_.RecordAdded(slot, image.data());
    return slot;
  }

  void Delete(int32_t slot) {
    TDataTable& t = *cursor_.Table();
    t.BeginWrite();
    TRecord* record = nullptr;
    if (!t.DataFile().GetRecord(nullptr, slot, 1, false, false, record)) throw std::runtime_error("read");
    // A copy of the live image is needed because FreeRecord changes the record, while the keys to
    // remove must be the ones Append built from the live fields.
    std::vector<uint8_t> image(record->Image(), record->Image() + record->Size());
    uint8_t oldStatus[kDeletedKeyLength], newStatus[kDeletedKeyLength];
    TKeyOrder::BuildStatusKey(image.data(), oldStatus);
    for (int n = 0; n <= t.IndexCount(); ++n) {
      std::vector<uint8_t> key(kMaxKeyLength);
      keys_.Order(n).BuildKey(image.data(), key.data());
      Index(n).DeleteKey(key.data());
    }
    ForEachWordKey(image.data(), [&](const uint8_t* key) { Index(kTextIndex).DeleteKey(key); });
    t.DataFile().FreeRecord(record);
    // Built after FreeRecord and before the unpin, so that it reflects the freed state. The entry
    // is then replaced under the same slot, ready for Append to remove on reuse.
    TKeyOrder::BuildStatusKey(record->Image(), newStatus);
    t.DataFile().UnpinRecord(record);
    Index(kDeletedIndex).ReplaceKey(oldStatus, newStatus, slot);
    t.IndexFile().DecLiveCount();
    Flush();
    cursor_.RecordRemoved(slot);
  }

 private:
  // Empty text leaves the flag byte 0, which means NULL. Longer text is cut at most bytes: a name
  // of 25 bytes keeps its first 20. Shorter text is followed by the zeros already in the image.
  static void PutText(const TFieldDesc& f, uint8_t* image, const std::string& text, size_t most) {
    if (text.empty()) return;
    image[f.Offset()] = 1;
    std::memcpy(image + f.Offset() + 1, text.data(), std::min(text.size(), most));
  }

  // There is one index object, rebuilt on every call, so a returned reference is valid only until
  // the next call. The cursor's language and sort are put into the order so that keys compare as
  // they do for the cursor.
  TActiveIndex& Index(int n) {
    index_ = std::make_unique<TActiveIndex>(cursor_.Table()->IndexFile());
    TKeyOrder order = keys_.Order(n);
    order.language = {uint16_t(cursor_.LanguageId()), uint16_t(cursor_.SortId())};
    index_->Select(order);
    return *index_;
  }

  // Calls f once for each word that is not a stop word. Append and Delete both come through here,
  // so a record's words give the same keys going in and coming out. The key is a local buffer that
  // f must not keep.
  template <typename F>
  void ForEachWordKey(const uint8_t* image, F&& f) {
    const TFieldDesc& field = Field(kWordsField);
    if (image[field.Offset()] != 1) return;
    const char* text = reinterpret_cast<const char*>(image + field.Offset() + 1);
    TextIndexSettings settings;
    settings.SetDefaults();
    TLanguageStringList words = MakeWordList(uint16_t(cursor_.LanguageId()), uint16_t(cursor_.SortId()));
    // strnlen stops at the field's 60 bytes, so text that fills the field needs no terminator.
    SplitWords(text, strnlen(text, 60), words, false, true, settings.IncludeChars, settings.SpaceChars);
    TKeyOrder order = keys_.Order(kTextIndex);
    order.language = {uint16_t(cursor_.LanguageId()), uint16_t(cursor_.SortId())};
    int32_t identity;
    std::memcpy(&identity, image + record_image::kIdentity, 4);
    for (int i = 0; i < words.Count(); ++i) {
      if (settings.IsStopWord(words[i])) continue;
      uint8_t key[kTextKeyLength];
      // The identity is part of the key, so the same word in two records gives two different keys.
      order.BuildTextKey(kWordsField, words[i].data(), int(words[i].size()), identity, key);
      f(key);
    }
  }

  // Ends the write that Append or Delete began. The buffers and both headers are flushed before
  // EndWrite, while the write is still in force.
  void Flush() {
    TDataTable& t = *cursor_.Table();
    t.FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true});
    t.EndWrite();
  }

  TDataCursor& cursor_;
  // Used only for its key orders; the records and index entries are written by this class.
  TTestWriter keys_;
  std::unique_ptr<TActiveIndex> index_;
};

}  // namespace dorv::test
