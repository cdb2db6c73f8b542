// Table files from outside: the bytes of a table's .DAT, .IDX and .BLB files replace those of a
// created in-memory table, which is then opened and verified, walked and written to. Damaged files
// may only be refused with an engine error (no crash, no endless walk), and a refused open or a
// closed cursor leaves no handle behind.
//
// Input: one byte of options (exclusive, walk the records with a cursor, write: append a record,
// modify the first, delete the last, write memos), the .DAT length and the .IDX length (4 bytes
// each, little-endian, taken modulo what is left), the .DAT bytes, the .IDX bytes, then the .BLB
// bytes (none: the BLOB file of a created book table).
//
// With DORV_FUZZ_WRITE_SEEDS=<folder> in the environment the program writes the files of a few
// created tables, with records, memos and free slots and blocks, in that form into the folder and
// stops (the seed corpus).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/AbstractFile.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileList.h"
#include "engine/storage/TableStructure.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace {

using namespace dorv;
using test::BookStructure;

constexpr const char* kTableName = "FuzzTable";
constexpr uint8_t kOpenExclusive = 1;
constexpr uint8_t kWalkRecords = 2;   // also walk the records with a cursor
constexpr uint8_t kWriteRecords = 4;  // also append, modify and delete records and write memos
constexpr int kWalkedRecords = 64;
constexpr size_t kPrefixSize = 9;  // options byte, .DAT length and .IDX length

using Bytes = std::vector<uint8_t>;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "table_open_fuzz: %s\n", what);
    abort();
  }
}

Bytes ReadMemoryFile(const std::string& name) {
  TAbstractFile* file = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  const int32_t id = TFileList::Global().OpenSharedFile(name, {.InMemory = true}, readOnly,
                                                        readOnlyAttribute, file);
  Check(id > 0, "a table file cannot be opened for reading");
  Bytes bytes(static_cast<size_t>(file->GetSize()));
  file->Seek(id, kSeekFromStart, 0);
  Check(file->Read(id, bytes.data(), static_cast<int32_t>(bytes.size())) == static_cast<int32_t>(bytes.size()),
        "short read of a table file");
  TFileList::Global().CloseSharedFile(file, true, id);
  return bytes;
}

void WriteMemoryFile(const std::string& name, const uint8_t* data, size_t size) {
  TAbstractFile* file = nullptr;
  const int32_t id = TFileList::Global().CreateSharedFile(name, true, false, file);
  // A handle left open by the last input makes this fail.
  Check(id > 0, "a table file is still in use after its table was closed");
  if (size > 0)
    Check(file->Write(id, data, static_cast<int32_t>(size)) == static_cast<int32_t>(size), "short write");
  TFileList::Global().CloseSharedFile(file, true, id);
}

// One field of most types and a secondary index, in German.
TTableStructure MixedStructure() {
  TTableStructure s;
  const struct {
    const char* name;
    uint8_t type, subType, size, scale;
  } fields[] = {{"code", field_type::kString, 0, 20, 0},      {"born", field_type::kDate, 0, 0, 0},
                {"note", field_type::kBlob, field_subtype::kMemo, 0, 0}, {"ok", field_type::kBoolean, 0, 0, 0},
                {"small", field_type::kSmallInt, 0, 0, 0},    {"count", field_type::kInteger, 0, 0, 0},
                {"ratio", field_type::kFloat, 0, 0, 0},       {"price", field_type::kBcd, 0, 0, 2},
                {"raw", field_type::kBytes, 0, 8, 0},         {"at", field_type::kTime, 0, 0, 0},
                {"stamp", field_type::kTimestamp, 0, 0, 0},   {"w", field_type::kWord, 0, 0, 0},
                {"u", field_type::kUnsignedInt, 0, 0, 0},     {"var", field_type::kVarBytes, 0, 16, 0},
                {"big", field_type::kLargeInt, 0, 0, 0}};
  int16_t number = 1;
  for (const auto& f : fields) s.fields.push_back(TFieldDesc::Make(number++, f.name, f.type, f.subType, f.size, f.scale));
  s.primaryIndex.SetKeyFields({1});
  s.primaryIndex.SetKeyLength(1 + 21);
  TIndexDesc byCount;
  byCount.SetName("ByCount");
  byCount.SetKeyFields({6, 5});
  byCount.SetKeyLength(5 + 3 + 4);
  s.secondaryIndexes.push_back(byCount);
  s.languageId = 0x0407;
  s.blobBlockSize = 1024;
  s.description = "mixed";
  return s;
}

// A table without BLOB fields or primary index.
TTableStructure PlainStructure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "name", field_type::kString, 0, 30));
  s.fields.push_back(TFieldDesc::Make(2, "n", field_type::kInteger, 0));
  return s;
}

void CreateTable(const TTableStructure& structure) {
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  TDataTable* table = nullptr;
  if (dir->TableExists(kTableName, true)) dir->DeleteTable(kTableName, true);
  dir->CreateTable(kTableName, true, false, structure, table);
  dir->CloseTable(table);
}

// Values for a record's fields, taken from `pattern` (bytes past its end are 0): a string gets the
// pattern's first characters, every other type its storage bytes. BLOB and auto-increment fields
// are left alone.
void FillFields(TDataCursor& cursor, uint8_t* image, const uint8_t* pattern, size_t patternSize) {
  uint8_t value[260] = {};
  std::memcpy(value, pattern, std::min(patternSize, sizeof value - 4));
  for (int n = 1; n <= int(cursor.FieldDescs().size()); ++n) {
    const TFieldDesc& f = cursor.FieldDescs()[size_t(n - 1)];
    if (f.IsBlob() || f.IsAutoInc()) continue;
    uint8_t field[260] = {};
    std::memcpy(field, value, sizeof field);
    if (f.Type() == field_type::kString) field[std::min<size_t>(f.DeclaredSize(), 8)] = 0;
    cursor.SetField(n, image, field);
  }
}

// Replaces every BLOB field's value with `bytes` bytes.
void WriteMemos(TDataCursor& cursor, uint8_t* image, size_t bytes) {
  const std::string text(bytes, 'm');
  for (const TFieldDesc& f : cursor.FieldDescs()) {
    if (!f.IsBlob()) continue;
    uint32_t size = 0;
    if (cursor.OpenBlob(f.Number(), image, TBlobOpenMode::kReadWrite, size) != 0) continue;
    cursor.TruncateBlob(f.Number(), image, 0);
    cursor.WriteBlob(f.Number(), image, 0, uint32_t(text.size()), text.data());
  }
}

void CancelEdit(TDataCursor& cursor) {
  try {
    cursor.CancelEdit();
  } catch (const EDorvEngineError&) {
  }
}

// The writes of an import and of editing: an append with memos, a modify of the first record
// with a longer memo, a delete of the last record. Each may be refused with an engine error.
void WriteRecords(TDataCursor& cursor, const uint8_t* pattern, size_t patternSize) {
  std::vector<uint8_t> image(size_t(cursor.RecordSize()));
  try {
    cursor.InitRecord(image.data());
    FillFields(cursor, image.data(), pattern, patternSize);
    WriteMemos(cursor, image.data(), 300);
    cursor.InsertRecord(image.data(), false);
  } catch (const EDorvEngineError&) {
    CancelEdit(cursor);
  }
  try {
    cursor.First();
    if (cursor.Next(nullptr) == 0) {
      image = cursor.CurrentRecord();
      FillFields(cursor, image.data(), pattern + patternSize / 2, patternSize - patternSize / 2);
      WriteMemos(cursor, image.data(), 1500);
      cursor.ModifyRecord(image.data(), true, false);
    }
  } catch (const EDorvEngineError&) {
    CancelEdit(cursor);
  }
  try {
    cursor.Last();
    if (cursor.Prior(nullptr) == 0) cursor.DeleteRecord(nullptr, false);
  } catch (const EDorvEngineError&) {
  }
}

// A cursor over the table that is now in the memory files.
void OpenCursor(TDataCursor& cursor, bool exclusive) {
  cursor.SetTableName(kTableName);
  cursor.SetInMemory(true);
  cursor.SetExclusive(exclusive);
  cursor.Open();
}

void WriteSeeds(const char* folder) {
  const std::pair<const char*, TTableStructure> seeds[] = {
      {"book", BookStructure()}, {"mixed", MixedStructure()}, {"plain", PlainStructure()}};
  for (const auto& [name, structure] : seeds) {
    CreateTable(structure);
    // Records with memos of one and of several blocks, two of them deleted again: the free lists
    // of slots and blocks are in use.
    {
      TDataSession session;
      TDataCursor cursor(session.OpenDirectory("Memory", ""));
      OpenCursor(cursor, true);
      const uint8_t pattern[] = {'s', 'e', 'e', 'd', 7, 0, 0, 0};
      for (int k = 0; k < 5; ++k) {
        std::vector<uint8_t> image(size_t(cursor.RecordSize()));
        cursor.InitRecord(image.data());
        uint8_t own[sizeof pattern];
        std::memcpy(own, pattern, sizeof own);
        own[4] = uint8_t('a' + k);  // a letter: the table's language ignores control characters
        FillFields(cursor, image.data(), own, sizeof own);
        WriteMemos(cursor, image.data(), k % 2 ? 700 : 40);
        cursor.InsertRecord(image.data(), false);
      }
      for (int k = 0; k < 2; ++k) {
        cursor.First();
        if (cursor.Next(nullptr) == 0 && cursor.Next(nullptr) == 0) cursor.DeleteRecord(nullptr, false);
      }
      cursor.Close();
    }
    const Bytes dat = ReadMemoryFile(TableFileName(kTableName, kDataExtension));
    const Bytes idx = ReadMemoryFile(TableFileName(kTableName, kIndexExtension));
    Bytes blb;
    bool blobs = false;
    for (const TFieldDesc& f : structure.fields) blobs = blobs || f.IsBlob();
    if (blobs) blb = ReadMemoryFile(TableFileName(kTableName, kBlobExtension));
    const std::pair<uint8_t, const char*> variants[] = {{0, "-shared"},
                                                        {kOpenExclusive, "-exclusive"},
                                                        {kWalkRecords, "-walk"},
                                                        {kWriteRecords, "-write"},
                                                        {kWriteRecords | kOpenExclusive, "-write-exclusive"}};
    for (const auto& [options, suffix] : variants) {
      Bytes seed{options};
      for (size_t length : {dat.size(), idx.size()})
        for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(length >> (8 * i)));
      seed.insert(seed.end(), dat.begin(), dat.end());
      seed.insert(seed.end(), idx.begin(), idx.end());
      seed.insert(seed.end(), blb.begin(), blb.end());
      const std::string path = std::string(folder) + "/" + name + suffix;
      FILE* out = std::fopen(path.c_str(), "wb");
      Check(out && std::fwrite(seed.data(), 1, seed.size(), out) == seed.size() && std::fclose(out) == 0,
            "a seed file cannot be written");
    }
  }
}

// The BLOB file of the created table, put back before every input (closing a table may write it).
Bytes gBlobFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("DORV_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(folder);
    std::exit(0);
  }
  CreateTable(BookStructure());
  gBlobFile = ReadMemoryFile(TableFileName(kTableName, kBlobExtension));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefixSize) return -1;  // not worth keeping
  const uint8_t options = data[0];
  const size_t rest = size - kPrefixSize;
  const size_t datSize = le::U32(data + 1) % (rest + 1);
  const size_t idxSize = le::U32(data + 5) % (rest - datSize + 1);
  const size_t blbSize = rest - datSize - idxSize;
  const uint8_t* dat = data + kPrefixSize;
  WriteMemoryFile(TableFileName(kTableName, kDataExtension), dat, datSize);
  WriteMemoryFile(TableFileName(kTableName, kIndexExtension), dat + datSize, idxSize);
  if (blbSize > 0)
    WriteMemoryFile(TableFileName(kTableName, kBlobExtension), dat + datSize + idxSize, blbSize);
  else
    WriteMemoryFile(TableFileName(kTableName, kBlobExtension), gBlobFile.data(), gBlobFile.size());

  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  TDataTable* table = nullptr;
  try {
    dir->OpenTable(kTableName, {.InMemory = true, .Exclusive = (options & kOpenExclusive) != 0},
                   table);
  } catch (const EDorvEngineError&) {
    Check(dir->TableCount() == 0, "a refused table stays in its directory");
    return 0;
  }
  try {
    table->VerifyStructure();
    // What a cursor reads next: every descriptor and the header texts.
    for (int i = 0; i < table->FieldCount(); ++i) table->GetFieldDesc(i);
    const TIndexDescriptors indexes = table->IndexDescriptors();
    for (int i = 0; i < indexes.IndexCount(); ++i) indexes.GetIndexDesc(i);
    table->GetDescription();
    table->HeaderSnapshot();
  } catch (const EDorvEngineError&) {
  }
  try {
    dir->CloseTable(table);
  } catch (const EDorvEngineError&) {
  }
  Check(dir->TableCount() == 0, "a closed table stays in its directory");

  // A cursor reads the records of a table that opened: the first few, forward and back; and it
  // writes to them. After writes the table is read once more.
  const int rounds = (options & kWriteRecords) ? 2 : (options & kWalkRecords) ? 1 : 0;
  for (int round = 0; round < rounds; ++round) {
    TDataCursor cursor(dir);
    try {
      OpenCursor(cursor, options & kOpenExclusive);
      cursor.RecordCount();
      cursor.First();
      for (int i = 0; i < kWalkedRecords && cursor.Next(nullptr) == 0; ++i) {
      }
      cursor.Last();
      for (int i = 0; i < kWalkedRecords && cursor.Prior(nullptr) == 0; ++i) {
      }
      if (round == 0 && (options & kWriteRecords)) WriteRecords(cursor, data + 1, std::min<size_t>(size - 1, 64));
    } catch (const EDorvEngineError&) {
    }
    try {
      cursor.Close();
    } catch (const EDorvEngineError&) {
    }
    Check(dir->TableCount() == 0, "a closed cursor leaves its table in the directory");
  }
  return 0;
}
