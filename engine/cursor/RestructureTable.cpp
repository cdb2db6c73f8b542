#include "engine/cursor/RestructureTable.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "components/EngineError.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/Language.h"
#include "engine/expr/TextFormats.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/ByteOrder.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"

namespace dorv {

namespace {

// A BLOB field's value bytes: the first block, then the value number.
constexpr int kBlobFirstBlockOffset = 0;
constexpr int kBlobValueNumberOffset = 4;

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The local date and time of day as day number and milliseconds.
void LocalNow(int32_t& day, int32_t& milliseconds) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  day = DayNumberFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  milliseconds = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000;
}

template <typename T>
int Compare(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

TRestructureTable::TRestructureTable(TDataTable& table, TextIndexSettings settings)
    : table_(table), settings_(std::move(settings)), fields_(table.DataFile().FieldDescs()),
      recordSize_(table.RecordSize()) {
  language_.languageId = uint16_t(table.LanguageId());
  language_.sortId = uint16_t(table.SortId());
}

void TRestructureTable::Raise(uint16_t code, const std::string& field, const std::string& index) const {
  RaiseEngineError(code, {}, {}, {}, table_.TableName(), field, index, {});
}

int TRestructureTable::PositionOf(int16_t number) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].Number() == number) return int(i);
  return -1;
}

bool TRestructureTable::HasAutoIncField() const {
  return std::any_of(fields_.begin(), fields_.end(), [](const TFieldDesc& f) { return f.IsAutoInc(); });
}

bool TRestructureTable::IsNull(int position, const uint8_t* image) const {
  const TFieldDesc& f = fields_[size_t(position)];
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
    std::memcpy(node.Value.get(), image + kRecordIdentityOffset, 4);
    node.IsNull = 0;
    return;
  }
  FitValue(node, f.StorageSize());
  std::memcpy(node.Value.get(), image + f.Offset() + 1, f.StorageSize());
  node.IsNull = image[f.Offset()] == 0 ? 1 : 0;
}

void TRestructureTable::SetField(int position, const TExpToken& value, uint8_t* image) const {
  const TFieldDesc& f = fields_[size_t(position)];
  if (f.IsAutoInc()) {
    if (!value.IsNull) std::memcpy(image + kRecordIdentityOffset, value.Value.get(), 4);
    return;
  }
  uint8_t* presence = image + f.Offset();
  uint8_t* bytes = presence + 1;
  const size_t size = f.StorageSize();
  std::memset(presence, 0, size + 1);
  if (value.IsNull || !value.Value) return;
  if (f.Type() == field_type::kString) {
    std::string text(TextOf(value));
    if (text.size() > size - 1) text.resize(size - 1);
    text = TrimRight(text);
    if (f.CharCase() == TCharCase::kLower) ToLowerByLanguage(language_.languageId, language_.sortId, text);
    if (f.CharCase() == TCharCase::kUpper) ToUpperByLanguage(language_.languageId, language_.sortId, text);
    if (text.empty()) return;  // an empty string is NULL
    std::memcpy(bytes, text.data(), text.size());
  } else {
    std::memcpy(bytes, value.Value.get(), std::min<size_t>(size, size_t(std::max(value.ValueSize, 0))));
  }
  *presence = 1;
}

void TRestructureTable::InitRecord(std::vector<uint8_t>& image) const {
  image.assign(size_t(recordSize_), 0);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TFieldDesc& f = fields_[i];
    const std::string text = f.DefaultValue();
    if (text.empty() || f.IsBlob() || f.IsAutoInc()) continue;
    const std::string upper = UpperAscii(TrimText(text));
    uint8_t* presence = image.data() + f.Offset();
    uint8_t* bytes = presence + 1;
    bool set = true;
    int32_t today = 0, now = 0;
    if (upper.rfind("CURRENT_", 0) == 0) LocalNow(today, now);
    using namespace field_type;
    switch (f.Type()) {
      case kString: {
        TExpToken node;
        PutText(node, text);
        SetField(int(i), node, image.data());
        continue;
      }
      case kBytes: case kVarBytes:
        std::memcpy(bytes, text.data(), std::min<size_t>(text.size(), f.StorageSize()));
        break;
      case kDate: {
        const auto v = upper == "CURRENT_DATE" ? std::optional<int32_t>(today) : TryParseDateText(text);
        if ((set = v.has_value())) le::PutI32(bytes, *v);
        break;
      }
      case kTime: {
        const auto v = upper == "CURRENT_TIME" ? std::optional<int32_t>(now) : TryParseTimeText(text);
        if ((set = v.has_value())) le::PutI32(bytes, *v);
        break;
      }
      case kTimestamp: {
        std::optional<double> v;
        if (upper == "CURRENT_TIMESTAMP") v = TimestampFrom(today, now);
        else if (upper == "CURRENT_DATE") v = TimestampFrom(today, 0);
        else if (upper == "CURRENT_TIME") v = TimestampFrom(0, now);
        else v = TryParseTimestampText(text);
        if ((set = v.has_value())) le::PutF64(bytes, *v);
        break;
      }
      case kBoolean: {
        const auto v = TryParseBooleanText(text);
        if ((set = v.has_value())) le::PutI16(bytes, *v ? 1 : 0);
        break;
      }
      case kSmallInt: case kWord: case kInteger: case kUnsignedInt: case kLargeInt: {
        const auto v = TryParseIntegerText(text);
        if ((set = v.has_value())) {
          if (f.Type() == kLargeInt) le::PutI64(bytes, *v);
          else if (f.StorageSize() == 2) le::PutU16(bytes, uint16_t(*v));
          else le::PutU32(bytes, uint32_t(*v));
        }
        break;
      }
      case kFloat: {
        const auto v = TryParseFloatText(text);
        if ((set = v.has_value())) le::PutF64(bytes, *v);
        break;
      }
      case kBcd: {
        const auto v = TryParseDecimalText(text);
        if ((set = v.has_value())) EncodeBcd(*v, f.Scale(), bytes);
        break;
      }
      default:
        set = false;
    }
    *presence = set ? 1 : 0;
  }
}

void TRestructureTable::ValidateRecord(const uint8_t* image) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TFieldDesc& f = fields_[i];
    if (f.IsAutoInc() || f.IsBlob()) {
      if (f.IsBlob() && f.Required() && image[f.Offset()] == 0) Raise(DORV_REQDERR, f.Name());
      continue;
    }
    const bool null = image[f.Offset()] == 0;
    if (f.Required() && null) Raise(DORV_REQDERR, f.Name());
    const uint8_t* v = image + f.Offset() + 1;
    // A NULL value compares as zero or as the empty text.
    const auto compare = [&](const std::string& limit, bool& known) -> int {
      known = true;
      using namespace field_type;
      switch (f.Type()) {
        case kString: {
          const std::string value = null ? std::string() : std::string(reinterpret_cast<const char*>(v));
          return CompareByLanguage(language_.languageId, language_.sortId, value.c_str(), false, 0, limit.c_str());
        }
        case kDate: case kTime: {
          const auto l = f.Type() == kDate ? TryParseDateText(limit) : TryParseTimeText(limit);
          if (!l) break;
          return Compare(null ? 0 : le::I32(v), *l);
        }
        case kTimestamp: {
          const auto l = TryParseTimestampText(limit);
          if (!l) break;
          return Compare(null ? 0.0 : le::F64(v), *l);
        }
        case kSmallInt: case kWord: case kInteger: case kUnsignedInt: case kLargeInt: case kBoolean: {
          const auto l = f.Type() == kBoolean ? std::optional<int64_t>() : TryParseIntegerText(limit);
          if (!l) break;
          int64_t x = 0;
          if (!null) {
            if (f.Type() == kSmallInt) x = le::I16(v);
            else if (f.Type() == kWord) x = le::U16(v);
            else if (f.Type() == kInteger) x = le::I32(v);
            else if (f.Type() == kUnsignedInt) x = le::U32(v);
            else x = le::I64(v);
          }
          return Compare(x, *l);
        }
        case kFloat: {
          const auto l = TryParseFloatText(limit);
          if (!l) break;
          return Compare(null ? 0.0 : le::F64(v), *l);
        }
        case kBcd: {
          const auto l = TryParseDecimalText(limit);
          if (!l) break;
          return Compare(null ? int64_t(0) : DecodeBcd(v), *l);
        }
        default:
          break;
      }
      known = false;
      return 0;
    };
    bool known = false;
    const std::string minText = f.MinValue();
    if (!minText.empty() && compare(minText, known) < 0 && known) Raise(DORV_MINVALERR, f.Name());
    const std::string maxText = f.MaxValue();
    if (!maxText.empty() && compare(maxText, known) > 0 && known) Raise(DORV_MAXVALERR, f.Name());
  }
}

// --- keys --------------------------------------------------------------------------------------

TKeyOrder TRestructureTable::OrderOf(int indexNumber) const {
  TKeyOrder order;
  order.Load(indexNumber, table_.IndexFile().Descriptor(indexNumber), [this](int number) -> const uint8_t* {
    const int p = PositionOf(int16_t(number));
    return p < 0 ? nullptr : fields_[size_t(p)].data();
  });
  order.language = language_;
  return order;
}

std::vector<TKeyOrder> TRestructureTable::KeyOrders() const {
  std::vector<TKeyOrder> orders;
  if (table_.GetIndexDesc(kPrimaryIndex).KeyFieldCount() > 0) orders.push_back(OrderOf(kPrimaryIndex));
  for (int n = 1; n <= table_.IndexCount(); ++n) orders.push_back(OrderOf(n));
  return orders;
}

// --- records -----------------------------------------------------------------------------------

std::vector<uint8_t> TRestructureTable::ReadBlob(int position, const uint8_t* image) const {
  const TFieldDesc& f = fields_[size_t(position)];
  const uint8_t* v = image + f.Offset() + 1;
  const int32_t first = le::I32(v + kBlobFirstBlockOffset);
  if (image[f.Offset()] == 0 || first <= 0) return {};
  TBlobBuffer buffer(table_.BlobFile(), nullptr);
  buffer.SetReference(first, le::I32(v + kBlobValueNumberOffset));
  buffer.Load();
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

void TRestructureTable::InsertWords(const uint8_t* image, int32_t slot,
                                    const std::function<std::string(int)>& memoText, bool insert) {
  const TIndexDesc text(table_.IndexFile().Descriptor(kTextIndex));
  if (text.KeyFieldCount() == 0) return;
  const TKeyOrder order = OrderOf(kTextIndex);
  TActiveIndex index(table_.IndexFile());
  index.Select(order);
  const int32_t identity = le::I32(image + kRecordIdentityOffset);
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
      value = reinterpret_cast<const char*>(image + f.Offset() + 1);
    }
    if (value.empty()) continue;
    SplitWords(value.data(), value.size(), words, false, true, settings_.IncludeChars, settings_.SpaceChars);
    for (int w = 0; w < words.Count(); ++w) {
      const std::string& word = words[w];
      if (settings_.IsStopWord(word)) continue;
      order.BuildTextKey(number, word.data(), int(word.size()), identity, key);
      if (insert) index.InsertKey(key, slot);
      else index.DeleteKey(key);
    }
  }
}

void TRestructureTable::IndexRecordWords(const uint8_t* image, int32_t slot) {
  InsertWords(image, slot, [&](int p) {
    const std::vector<uint8_t> data = ReadBlob(p, image);
    return std::string(data.begin(), data.end());
  }, true);
}

void TRestructureTable::InsertRecord(uint8_t* image, const std::vector<TBlobValue>& blobs) {
  TDataFile& data = table_.DataFile();
  TIndexFile& indexFile = table_.IndexFile();
  const int32_t identity = le::I32(image + kRecordIdentityOffset);
  image[record_image::kStatus] = record_image::kLive;

  // Checks before writes: every unique key and the record identity.
  const std::vector<TKeyOrder> orders = KeyOrders();
  std::vector<std::vector<uint8_t>> keys(orders.size());
  TActiveIndex index(indexFile);
  for (size_t i = 0; i < orders.size(); ++i) {
    keys[i].assign(size_t(std::max(orders[i].keyLength, 1)), 0);
    orders[i].BuildKey(image, keys[i].data());
    index.Select(orders[i]);
    if (orders[i].unique && index.KeyExists(keys[i].data())) Raise(DORV_KEYVIOL, {}, orders[i].name);
  }
  const TKeyOrder deleted = OrderOf(kDeletedIndex);
  uint8_t liveKey[kDeletedKeyLength];
  TKeyOrder::BuildStatusKey(image, liveKey);
  index.Select(deleted);
  if (index.KeyExists(liveKey)) Raise(DORV_KEYVIOL, {}, deleted.name);
  if (!blobs.empty()) {
    int64_t blocks = 0;
    for (const TBlobValue& b : blobs) blocks += blobfmt::BlocksFor(int64_t(b.data.size()), table_.BlobFile().DataPerBlock());
    table_.BlobFile().CheckRoomFor(nullptr, blocks);
  }

  TRecord* record = nullptr;
  if (!data.AllocateRecord(nullptr, record) || record == nullptr) Raise(DORV_FILECORRUPT);
  struct TUnpin {
    TDataFile& f;
    TRecord* r;
    ~TUnpin() { f.UnpinRecord(r); }
  } unpin{data, record};
  const int32_t slot = record->SlotNumber();
  const bool reused = record->Status() == record_image::kDeleted;
  for (size_t i = 0; i < orders.size(); ++i) {
    index.Select(orders[i]);
    index.InsertKey(keys[i].data(), slot);
  }
  index.Select(deleted);
  if (reused) {
    uint8_t oldKey[kDeletedKeyLength];
    TKeyOrder::BuildStatusKey(record->Image(), oldKey);
    index.ReplaceKey(oldKey, liveKey, slot);
  } else {
    index.InsertKey(liveKey, slot);
  }

  // BLOB values get fresh value numbers and their chains before the image is copied in.
  for (const TBlobValue& b : blobs) {
    const TFieldDesc& f = fields_[size_t(b.position)];
    uint8_t* presence = image + f.Offset();
    std::memset(presence, 0, size_t(f.StorageSize()) + 1);
    if (b.data.empty()) continue;
    TBlobBuffer buffer(table_.BlobFile(), nullptr);
    buffer.SetValueNumber(table_.NextBlobNumber());
    buffer.SetSize(uint32_t(b.data.size()));
    std::memcpy(buffer.Data(), b.data.data(), b.data.size());
    buffer.SetModified(true);
    buffer.Store();
    *presence = 1;
    le::PutI32(presence + 1 + kBlobFirstBlockOffset, buffer.FirstBlock());
    le::PutI32(presence + 1 + kBlobValueNumberOffset, buffer.ValueNumber());
  }

  record->Clear(false);
  record->CopyFields(image);
  record->SetStatus(record_image::kLive);
  record->SetIdentity(identity);
  record->SetSlotNumber(slot);
  record->SetDirty(true);
  indexFile.IncLiveCount();
  if (identity > table_.LastAutoIncValue()) table_.SetLastAutoIncValue(identity);

  InsertWords(record->Image(), slot, [&](int p) {
    for (const TBlobValue& b : blobs)
      if (b.position == p) return std::string(b.data.begin(), b.data.end());
    return std::string();
  }, true);
  table_.MarkChanged(true, true, !blobs.empty());
}

void TRestructureTable::DeleteRecord(int32_t slot, const std::vector<int>& indexes, bool removeWords) {
  TDataFile& data = table_.DataFile();
  TRecord* record = nullptr;
  if (!data.GetRecord(nullptr, slot, data_file::kForward, false, false, record) || record == nullptr)
    Raise(DORV_FILECORRUPT);
  struct TUnpin {
    TDataFile& f;
    TRecord* r;
    ~TUnpin() { f.UnpinRecord(r); }
  } unpin{data, record};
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
  TKeyOrder::BuildStatusKey(image.data(), liveKey);
  std::vector<uint8_t> deletedImage = image;
  deletedImage[record_image::kStatus] = record_image::kDeleted;
  TKeyOrder::BuildStatusKey(deletedImage.data(), deletedKey);
  index.Select(OrderOf(kDeletedIndex));
  index.ReplaceKey(liveKey, deletedKey, slot);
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
