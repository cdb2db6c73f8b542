/*
 * Appends and deletes single records by changing the data, index and BLOB files of one table
 * together. The constructor loads the key orders once, and Append and Delete then walk that same
 * list, so that each key one of them inserts can be rebuilt and removed by the other. Keys are
 * always built from a record image: the caller's in Append, a copy of the stored one in Delete.
 * Both methods hold one pinned record while they work and unpin it on success and on an exception
 * alike. MarkChanged comes last and is reached only when every step succeeded.
 */
#include "tools/dorvdb/RecordWriter.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "components/EngineError.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/expr/TextFormats.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/DataTable.h"
#include "tools/dorvdb/FieldText.h"

namespace dorv::tools {

namespace {

namespace ft = field_type;

// Field numbers start at 1 and the descriptor vector at 0, hence number - 1 in the lookup. The
// order is returned by value, so it outlives the temporary TActiveIndex it was selected with.
TKeyOrder LoadOrder(TDataCursor& cursor, int n) {
  TActiveIndex index(cursor.Table()->IndexFile());
  const auto& fields = cursor.FieldDescs();
  index.SelectIndex(
      n, [&](int number) { return fields[size_t(number - 1)].data(); },
      TKeyLanguage{uint16_t(cursor.LanguageId()), uint16_t(cursor.SortId())});
  return index.Order();
}

// The value a limit compares with: numbers, dates and times as numbers; NULL as zero.
long double NumericValue(TDataTable& table, const TFieldDesc& f, const uint8_t* image) {
  if (FieldIsNull(f, image)) return 0;
  const uint8_t* s = image + f.Offset() + kHasValueSize;
  // The decoded BCD value carries four implied decimals: 125000 stands for 12.5.
  if (f.Type() == ft::kBcd) return static_cast<long double>(DecodeBcd(s)) / 10000;
  const std::optional<std::string> text = FieldText(table, f, image);
  // Dates, times and timestamps are compared by their stored binary value, because strtold would
  // read only the leading digits of a formatted text. memcpy is used since a field may start at an
  // unaligned offset of the image.
  switch (f.Type()) {
    case ft::kDate: { int32_t v; std::memcpy(&v, s, 4); return v; }
    case ft::kTime: { int32_t v; std::memcpy(&v, s, 4); return v; }
    case ft::kTimestamp: { double v; std::memcpy(&v, s, 8); return v; }
    default: return text ? std::strtold(text->c_str(), nullptr) : 0;
  }
}

// The local date (day number) and time of day in milliseconds.
void LocalMoment(int32_t& day, int32_t& milliseconds) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millisPart = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted to civil values first.
  day = DayNumberFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // Example: 01:02:03 and 4 ms give ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
  milliseconds = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + int32_t(millisPart);
}

// The cast matters for 8-bit text: std::toupper is undefined for the negative values a signed char
// gives above 127.
std::string UpperText(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<uint8_t> TRecordWriter::NewImage() const {
  std::vector<uint8_t> image(size_t(cursor_.RecordSize()), 0);
  for (const TFieldDesc& f : cursor_.FieldDescs()) {
    const std::string text = f.DefaultValue();
    // Skipped fields keep the zero bytes of the new image, so their has-value byte stays 0. BLOB
    // values arrive through Append instead.
    if (text.empty() || f.IsBlob() || f.IsAutoInc()) continue;
    const std::string upper = UpperText(text);
    int32_t day = 0, ms = 0;
    std::string value = text;
    if (upper == "CURRENT_DATE" || upper == "CURRENT_TIME" || upper == "CURRENT_TIMESTAMP") {
      LocalMoment(day, ms);
      if (f.Type() == ft::kDate) value = FormatDateText(day);
      if (f.Type() == ft::kTime) value = FormatTimeText(ms);
      if (f.Type() == ft::kTimestamp) {
        // A timestamp takes only the part its default names: CURRENT_DATE gives midnight of today,
        // CURRENT_TIME the time on day 0.
        const double ts = upper == "CURRENT_DATE" ? TimestampFrom(day, 0)
                          : upper == "CURRENT_TIME" ? TimestampFrom(0, ms)
                                                    : TimestampFrom(day, ms);
        // The double is stored directly, without a detour through text, so the has-value byte must
        // be set here and SetFieldText is bypassed.
        std::memcpy(image.data() + f.Offset() + kHasValueSize, &ts, sizeof ts);
        image[f.Offset()] = 1;
        continue;
      }
    }
    SetFieldText(f, cursor_.LanguageId(), cursor_.SortId(), value, image.data());
  }
  return image;
}

TRecordWriter::TRecordWriter(TDataCursor& cursor)
    : cursor_(cursor), table_(*cursor.Table()), textSettings_(uint16_t(cursor.LanguageId()), uint16_t(cursor.SortId())),
      key_(size_t(kMaxKeyLength)) {
  const TIndexDescriptors d = table_.IndexDescriptors();
  const TIndexDesc& primary = d.GetIndexDesc(kPrimaryIndex);
  // The primary index has a descriptor even when the table has no primary key; no key fields means
  // there is no order to maintain. Secondary indexes are numbered from 1 up to and including
  // IndexCount.
  if (primary.KeyFieldCount() > 0) indexes_.push_back(LoadOrder(cursor, kPrimaryIndex));
  for (int n = 1; n <= d.IndexCount(); ++n) indexes_.push_back(LoadOrder(cursor, n));
  deleted_ = LoadOrder(cursor, kDeletedIndex);
  const TIndexDesc& text = d.GetIndexDesc(kTextIndex);
  for (int i = 0; i < text.KeyFieldCount(); ++i) textFields_.push_back(text.KeyField(i));
  // Without full-text fields text_ stays unloaded, which is why Append and Delete test textFields_
  // before they select it.
  if (!textFields_.empty()) {
    text_ = LoadOrder(cursor, kTextIndex);
    textSettings_ = LoadTextIndexSettings(table_.IndexFile(), uint16_t(cursor.LanguageId()), uint16_t(cursor.SortId()),
                                          table_.Name());
  }
}

// Raises on the first field that breaks a rule and otherwise changes nothing. BLOB fields rely on
// the has-value byte that Append sets beforehand from the given values.
void TRecordWriter::Validate(const uint8_t* image) const {
  const std::string& table = cursor_.TableName();
  for (const TFieldDesc& f : cursor_.FieldDescs()) {
    const bool null = FieldIsNull(f, image);
    if (f.Required() && null) RaiseEngineError(DORV_REQDERR, {}, {}, {}, table, f.Name());
    const std::string min = f.MinValue(), max = f.MaxValue();
    if (min.empty() && max.empty()) continue;
    // The limit text is converted into a scratch copy of the image, so limit and value pass
    // through the same field format before they are compared. The result is negative, zero or
    // positive, as with strncmp.
    auto compare = [&](const std::string& limitText) {
      std::vector<uint8_t> limit(image, image + cursor_.RecordSize());
      SetFieldText(f, cursor_.LanguageId(), cursor_.SortId(), limitText, limit.data(), true);
      if (f.Type() == ft::kString) {
        const char* a = reinterpret_cast<const char*>(image + f.Offset() + kHasValueSize);
        const char* b = reinterpret_cast<const char*>(limit.data() + f.Offset() + kHasValueSize);
        // A NULL string compares as empty text, so it falls below any non-empty minimum. Likewise
        // a NULL number counts as 0: a minimum of 1 refuses it, a maximum of 10 does not.
        if (null) a = "";
        return std::strncmp(a, b, f.StorageSize());
      }
      const long double v = NumericValue(table_, f, image), l = NumericValue(table_, f, limit.data());
      return v < l ? -1 : v > l ? 1 : 0;
    };
    if (!min.empty() && compare(min) < 0) RaiseEngineError(DORV_MINVALERR, {}, {}, {}, table, f.Name());
    if (!max.empty() && compare(max) > 0) RaiseEngineError(DORV_MAXVALERR, {}, {}, {}, table, f.Name());
  }
}

// Calls `use` once for each word of the list that is not a stop word. The key points into the
// shared buffer key_, which the next word overwrites, so `use` must be done with it when it
// returns. The identity is part of the key: Delete has to pass the one Append stored, or it would
// look for other keys.
void TRecordWriter::ForEachWord(int fieldNumber, const std::string& text, int32_t identity,
                                const std::function<void(const uint8_t* key)>& use) {
  TLanguageStringList words = MakeWordList(uint16_t(cursor_.LanguageId()), uint16_t(cursor_.SortId()));
  SplitWords(text.data(), text.size(), words, false, true, textSettings_.IncludeChars, textSettings_.SpaceChars);
  for (int i = 0; i < words.Count(); ++i) {
    const std::string& w = words[i];
    if (textSettings_.IsStopWord(w)) continue;
    // Words differ in length; without the reset, bytes of a longer word before could remain behind
    // a shorter one.
    std::fill(key_.begin(), key_.end(), uint8_t(0));
    text_.BuildTextKey(fieldNumber, w.data(), int(w.size()), identity, key_.data());
    use(key_.data());
  }
}

// For a BLOB field the image holds only a reference, so the text comes from `blob`; a null pointer
// gives empty text.
std::string TRecordWriter::TextOfField(const TFieldDesc& f, const uint8_t* image, const std::vector<uint8_t>* blob) {
  if (f.IsBlob()) return blob ? std::string(blob->begin(), blob->end()) : std::string();
  return FieldText(table_, f, image).value_or(std::string());
}

// Works in the caller's image: on return it holds the identity, the live status and the BLOB
// references that were stored in the record.
int32_t TRecordWriter::Append(std::vector<uint8_t>& image, const std::vector<std::optional<std::string>>& blobs) {
  if (cursor_.ReadOnly()) RaiseEngineError(DORV_OSEACCES, {}, {}, {}, cursor_.TableName());
  const auto& fields = cursor_.FieldDescs();
  // BLOB fields with a value count as set for the required check.
  for (size_t i = 0; i < fields.size() && i < blobs.size(); ++i)
    if (fields[i].IsBlob()) image[fields[i].Offset()] = blobs[i] && !blobs[i]->empty() ? 1 : 0;
  Validate(image.data());

  TDataFile& data = table_.DataFile();
  TIndexFile& file = table_.IndexFile();
  // Past INT32_MAX the identity starts again at 1, which also avoids a signed overflow.
  int32_t identity = table_.LastAutoIncValue() == INT32_MAX ? 1 : table_.LastAutoIncValue() + 1;
  std::memcpy(image.data() + record_image::kIdentity, &identity, sizeof identity);

  // Duplicate keys are refused before anything is written.
  std::vector<std::vector<uint8_t>> keys;
  // Each key goes into its own zeroed buffer, and keys[i] belongs to indexes_[i]. The loop
  // finishes for all indexes before the first insertion, so a duplicate in the last one leaves the
  // earlier ones untouched.
  for (const TKeyOrder& order : indexes_) {
    std::vector<uint8_t> key(size_t(kMaxKeyLength), 0);
    order.BuildKey(image.data(), key.data());
    if (order.unique) {
      TActiveIndex index(file);
      index.Select(order);
      if (index.KeyExists(key.data())) index.RaiseDuplicateKey();
    }
    keys.push_back(std::move(key));
  }

  // Must be read before AllocateRecord takes the slot. With 10 slots, a next free record of 4
  // means a deleted slot is reused, while 11 means the file grows.
  const bool reused = data.NextFreeRecord() <= data.RecordSlotCount();
  TRecord* record = nullptr;
  if (!data.AllocateRecord(nullptr, record) || !record)
    RaiseEngineError(DORV_INDEXCORRUPT, {}, {}, {}, cursor_.TableName());
  const int32_t slot = record->SlotNumber();
  try {
    for (size_t i = 0; i < indexes_.size(); ++i) {
      TActiveIndex index(file);
      index.Select(indexes_[i]);
      index.InsertKey(keys[i].data(), slot);
    }
    TActiveIndex deleted(file);
    deleted.Select(deleted_);
    uint8_t liveKey[kDeletedKeyLength], oldKey[kDeletedKeyLength];
    image[record_image::kStatus] = record_image::kLive;
    TKeyOrder::BuildStatusKey(image.data(), liveKey);
    // A reused slot already has an entry under its old status, so that entry is replaced, not
    // added a second time. The old key is still readable here because the record's own image is
    // not overwritten until the end.
    if (reused) {
      TKeyOrder::BuildStatusKey(record->Image(), oldKey);
      deleted.ReplaceKey(oldKey, liveKey, slot);
    } else {
      deleted.InsertKey(liveKey, slot);
    }
    table_.SetLastAutoIncValue(identity);

    // BLOB values, each under a fresh value number.
    std::vector<std::vector<uint8_t>> blobBytes(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      const TFieldDesc& f = fields[i];
      if (!f.IsBlob()) continue;
      uint8_t* s = image.data() + f.Offset() + kHasValueSize;
      // Clears the reference and the provisional has-value byte set for Validate. The byte becomes
      // 1 again only once the value has been stored.
      std::memset(s, 0, size_t(f.StorageSize()));
      image[f.Offset()] = 0;
      if (i >= blobs.size() || !blobs[i] || blobs[i]->empty()) continue;
      blobBytes[i].assign(blobs[i]->begin(), blobs[i]->end());
      TBlobBuffer buffer(table_.BlobFile(), nullptr);
      buffer.SetReference(0, 0);
      buffer.SetValueNumber(table_.NextBlobNumber());
      buffer.SetSize(uint32_t(blobBytes[i].size()));
      std::memcpy(buffer.Data(), blobBytes[i].data(), blobBytes[i].size());
      buffer.Store();
      // Read back after Store, then kept in the image; Delete finds the value again through these
      // two numbers.
      const int32_t first = buffer.FirstBlock(), number = buffer.ValueNumber();
      std::memcpy(s + kBlobFirstBlock, &first, 4);
      std::memcpy(s + kBlobValueNumber, &number, 4);
      image[f.Offset()] = 1;
    }

    // Runs after the BLOB loop because the words of BLOB fields are taken from blobBytes.
    if (!textFields_.empty()) {
      TActiveIndex words(file);
      words.Select(text_);
      for (int number : textFields_) {
        const TFieldDesc& f = fields[size_t(number - 1)];
        if (!f.IsBlob() && FieldIsNull(f, image.data())) continue;
        const std::string text = TextOfField(f, image.data(), f.IsBlob() ? &blobBytes[size_t(number - 1)] : nullptr);
        ForEachWord(number, text, identity, [&](const uint8_t* key) { words.InsertKey(key, slot); });
      }
    }

    // The image goes into the record only now, when its BLOB references are complete and the old
    // status is no longer needed.
    std::memcpy(record->Image(), image.data(), image.size());
    record->SetSlotNumber(slot);
    record->SetStatus(record_image::kLive);
    record->SetDirty(true);
    file.IncLiveCount();
  } catch (...) {
    data.UnpinRecord(record);
    throw;
  }
  data.UnpinRecord(record);
  table_.MarkChanged(true, true, table_.HasBlobFields());
  return slot;
}

void TRecordWriter::Delete(int32_t slot) {
  if (cursor_.ReadOnly()) RaiseEngineError(DORV_OSEACCES, {}, {}, {}, cursor_.TableName());
  TDataFile& data = table_.DataFile();
  TIndexFile& file = table_.IndexFile();
  const std::string message = "record " + std::to_string(slot);
  // Slots are numbered from 1, so the slot count itself is still a valid slot.
  if (slot < 1 || slot > data.RecordSlotCount())
    RaiseEngineError(DORV_KEYORRECDELETED, {}, {}, {}, cursor_.TableName(), {}, {}, message);
  TRecord* record = nullptr;
  if (!data.GetRecord(nullptr, slot, data_file::kForward, false, false, record) || !record)
    RaiseEngineError(DORV_INDEXCORRUPT, {}, {}, {}, cursor_.TableName());
  try {
    if (record->Status() != record_image::kLive)
      RaiseEngineError(DORV_KEYORRECDELETED, {}, {}, {}, cursor_.TableName(), {}, {}, message);
    // The remaining steps read this copy, so the keys and BLOB references stay those of the stored
    // record whatever happens to the pinned one.
    const std::vector<uint8_t> image(record->Image(), record->Image() + record->Size());
    const int32_t identity = record->Identity();
    std::vector<uint8_t> key(size_t(kMaxKeyLength), 0);
    for (const TKeyOrder& order : indexes_) {
      TActiveIndex index(file);
      index.Select(order);
      // Append builds its keys in zeroed buffers; the shared buffer is cleared for each index so
      // that the bytes match.
      std::fill(key.begin(), key.end(), uint8_t(0));
      order.BuildKey(image.data(), key.data());
      index.DeleteKey(key.data());
    }
    TActiveIndex deleted(file);
    deleted.Select(deleted_);
    uint8_t liveKey[kDeletedKeyLength], deadKey[kDeletedKeyLength];
    TKeyOrder::BuildStatusKey(image.data(), liveKey);
    // Only the status differs between the two keys. The slot keeps an entry, now as deleted, which
    // Append replaces when it uses the slot again.
    std::vector<uint8_t> dead = image;
    dead[record_image::kStatus] = record_image::kDeleted;
    TKeyOrder::BuildStatusKey(dead.data(), deadKey);
    deleted.ReplaceKey(liveKey, deadKey, slot);
    file.DecLiveCount();

    const auto& fields = cursor_.FieldDescs();
    if (!textFields_.empty()) {
      TActiveIndex words(file);
      words.Select(text_);
      for (int number : textFields_) {
        const TFieldDesc& f = fields[size_t(number - 1)];
        if (FieldIsNull(f, image.data())) continue;
        std::vector<uint8_t> blob;
        // The text has to be read before the loop below frees the BLOB blocks, since the word keys
        // are rebuilt from it.
        if (f.IsBlob()) blob = ReadBlobBytes(table_, f, image.data());
        const std::string text = TextOfField(f, image.data(), &blob);
        ForEachWord(number, text, identity, [&](const uint8_t* k) { words.DeleteKey(k); });
      }
    }
    for (const TFieldDesc& f : fields) {
      if (!f.IsBlob() || FieldIsNull(f, image.data())) continue;
      int32_t first = 0, number = 0;
      std::memcpy(&first, image.data() + f.Offset() + kHasValueSize + kBlobFirstBlock, 4);
      std::memcpy(&number, image.data() + f.Offset() + kHasValueSize + kBlobValueNumber, 4);
      // Without a positive first block there is no stored value to free.
      if (first <= 0) continue;
      TBlobBuffer buffer(table_.BlobFile(), nullptr);
      buffer.SetReference(first, number);
      buffer.Free();
    }
    data.FreeRecord(record);
    record->SetDirty(true);
  } catch (...) {
    data.UnpinRecord(record);
    throw;
  }
  data.UnpinRecord(record);
  table_.MarkChanged(true, true, table_.HasBlobFields());
}

void TRecordWriter::Flush() { table_.FlushBuffers(false, true, false, true, true); }

}  // namespace dorv::tools
