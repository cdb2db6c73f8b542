// Tables for the cursor tests and a record writer: it inserts records through the cursor's record
// maintenance, and deletes a record by slot the way record maintenance does (its keys go, its
// status key becomes a deleted one), inside the table's write bracket, without moving the cursor.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"
#include "engine/storage/TableStructure.h"

namespace dorv::test {

// The engine error code raised by f, or 0 when it raises nothing.
inline uint16_t CursorErrorFrom(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDorvEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// id (auto-increment), a and b (32-bit integers), name (string of 20); the primary index is on
// the given fields (field numbers), or none.
inline TTableStructure NumbersStructure(const std::vector<int16_t>& primaryFields, bool descending = false) {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(2, "a", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(3, "b", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(4, "name", field_type::kString, 0, 20));
  if (!primaryFields.empty()) {
    s.primaryIndex.SetKeyFields(primaryFields);
    s.primaryIndex.SetKeyLength(int16_t(5 * primaryFields.size()));
    s.primaryIndex.SetUnique(true);
    s.primaryIndex.SetDescending(descending);
  }
  return s;
}

// The same with a non-unique secondary index "ByB" on b (key: b, then the record identity).
inline TTableStructure NumbersWithSecondary() {
  TTableStructure s = NumbersStructure({2});
  TIndexDesc byB;
  byB.SetName("ByB");
  byB.SetKeyFields({3});
  byB.SetKeyLength(5 + 4);
  s.secondaryIndexes.push_back(byB);
  return s;
}

inline void CreateTable(TDataDirectory* dir, const std::string& name, const TTableStructure& s) {
  TDataTable* table = nullptr;
  dir->CreateTable(name, dir->InMemory(), false, s, table);
  dir->CloseTable(table);
}

// Field values of the numbers table in a record image.
struct TRow {
  int32_t a = 0;
  int32_t b = 0;
  std::string name;
};

inline void PutInt(const TFieldDesc& f, uint8_t* image, int32_t v) {
  image[f.Offset()] = 1;
  std::memcpy(image + f.Offset() + 1, &v, 4);
}

inline int32_t GetInt(const TFieldDesc& f, const uint8_t* image) {
  int32_t v;
  std::memcpy(&v, image + f.Offset() + 1, 4);
  return v;
}

// Writes records of one table the way record maintenance does, for tests only.
class TTestWriter {
 public:
  explicit TTestWriter(TDataCursor& cursor) : cursor_(cursor) {}

  TDataTable& Table() { return *cursor_.Table(); }
  const TFieldDesc& Field(int n) const { return cursor_.FieldDescs()[size_t(n - 1)]; }

  // A record image with the row's values (identity 0).
  std::vector<uint8_t> Image(const TRow& row) const {
    std::vector<uint8_t> image(size_t(cursor_.RecordSize()), 0);
    PutInt(Field(2), image.data(), row.a);
    PutInt(Field(3), image.data(), row.b);
    const TFieldDesc& n = Field(4);
    image[n.Offset()] = 1;
    std::memcpy(image.data() + n.Offset() + 1, row.name.data(), std::min<size_t>(row.name.size(), 20));
    return image;
  }

  // Inserts a record through the cursor's record maintenance; answers its slot. The cursor keeps
  // its position.
  int32_t Append(const TRow& row) {
    std::vector<uint8_t> image = Image(row);
    cursor_.InsertRecord(image.data(), false);
    return le::I32(image.data() + record_image::kLink);
  }

  // Deletes the record of a slot: its keys go, its status key becomes a deleted one.
  void Delete(int32_t slot) {
    TDataTable& t = Table();
    t.BeginWrite();
    TRecord* record = nullptr;
    if (!t.DataFile().GetRecord(nullptr, slot, 1, false, false, record)) throw std::runtime_error("read");
    std::vector<uint8_t> image(record->Image(), record->Image() + record->Size());
    uint8_t oldStatus[kDeletedKeyLength], newStatus[kDeletedKeyLength];
    TKeyOrder::BuildStatusKey(image.data(), oldStatus);
    if (TKeyOrder primary = Order(kPrimaryIndex); !primary.fields.empty() && !t.IndexFile().NoReuse()) {
      std::vector<uint8_t> key(kMaxKeyLength);
      primary.BuildKey(image.data(), key.data());
      TActiveIndex index(t.IndexFile());
      index.Select(primary);
      index.DeleteKey(key.data());
    }
    for (int n = 1; n <= t.IndexCount(); ++n) {
      TKeyOrder secondary = Order(n);
      std::vector<uint8_t> key(kMaxKeyLength);
      secondary.BuildKey(image.data(), key.data());
      TActiveIndex index(t.IndexFile());
      index.Select(secondary);
      index.DeleteKey(key.data());
    }
    t.DataFile().FreeRecord(record);
    TKeyOrder::BuildStatusKey(record->Image(), newStatus);
    t.DataFile().UnpinRecord(record);
    TActiveIndex deleted(t.IndexFile());
    deleted.Select(Order(kDeletedIndex));
    deleted.ReplaceKey(oldStatus, newStatus, slot);
    t.IndexFile().DecLiveCount();
    Flush();
  }

  TKeyOrder Order(int n) {
    TKeyOrder order;
    order.Load(n, Table().IndexFile().Descriptor(n), [this](int number) -> const uint8_t* {
      for (const TFieldDesc& f : cursor_.FieldDescs())
        if (f.Number() == number) return f.data();
      return nullptr;
    });
    return order;
  }

 private:
  void InsertKeys(const uint8_t* image, int32_t slot) {
    TDataTable& t = Table();
    TKeyOrder primary = Order(kPrimaryIndex);
    if (!primary.fields.empty() && !t.IndexFile().NoReuse()) {
      std::vector<uint8_t> key(kMaxKeyLength);
      primary.BuildKey(image, key.data());
      TActiveIndex index(t.IndexFile());
      index.Select(primary);
      index.InsertKey(key.data(), slot);
    }
    for (int n = 1; n <= t.IndexCount(); ++n) {
      TKeyOrder secondary = Order(n);
      std::vector<uint8_t> key(kMaxKeyLength);
      secondary.BuildKey(image, key.data());
      TActiveIndex index(t.IndexFile());
      index.Select(secondary);
      index.InsertKey(key.data(), slot);
    }
    uint8_t status[kDeletedKeyLength];
    TKeyOrder::BuildStatusKey(image, status);
    TActiveIndex deleted(t.IndexFile());
    deleted.Select(Order(kDeletedIndex));
    deleted.InsertKey(status, slot);
  }

  void Flush() {
    TDataTable& t = Table();
    t.FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true});
    t.EndWrite();
  }

  TDataCursor& cursor_;
};

}  // namespace dorv::test
