// Table files from outside: the bytes of a table's .DAT and .IDX files replace those of a created
// in-memory table, which is then opened and verified. Damaged files may only be refused with an
// engine error, and a refused open leaves no handle behind.
//
// Input: one byte of options (exclusive, walk the records with a cursor), the .DAT length (4 bytes, little-endian, taken modulo the rest),
// the .DAT bytes, then the .IDX bytes.
//
// With DORV_FUZZ_WRITE_SEEDS=<folder> in the environment the program writes the files of a few
// created tables in that form into the folder and stops (the seed corpus).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
constexpr uint8_t kWalkRecords = 2;  // also walk the records with a cursor
constexpr int kWalkedRecords = 64;
constexpr size_t kPrefixSize = 5;  // options byte and .DAT length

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

void WriteSeeds(const char* folder) {
  const std::pair<const char*, TTableStructure> seeds[] = {
      {"book", BookStructure()}, {"mixed", MixedStructure()}, {"plain", PlainStructure()}};
  for (const auto& [name, structure] : seeds) {
    CreateTable(structure);
    const Bytes dat = ReadMemoryFile(TableFileName(kTableName, kDataExtension));
    const Bytes idx = ReadMemoryFile(TableFileName(kTableName, kIndexExtension));
    for (uint8_t options : {uint8_t(0), kOpenExclusive, kWalkRecords}) {
      Bytes seed{options};
      for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(dat.size() >> (8 * i)));
      seed.insert(seed.end(), dat.begin(), dat.end());
      seed.insert(seed.end(), idx.begin(), idx.end());
      const std::string path = std::string(folder) + "/" + name +
                               (options == kOpenExclusive ? "-exclusive" : options ? "-walk" : "-shared");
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
  const uint32_t declared = data[1] | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24;
  const size_t rest = size - kPrefixSize;
  const size_t datSize = rest == 0 ? 0 : declared % (rest + 1);
  const uint8_t* dat = data + kPrefixSize;
  WriteMemoryFile(TableFileName(kTableName, kDataExtension), dat, datSize);
  WriteMemoryFile(TableFileName(kTableName, kIndexExtension), dat + datSize, rest - datSize);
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

  // A cursor reads the records of a table that opened: the first few, forward and back.
  if (options & kWalkRecords) {
    TDataCursor cursor(dir);
    cursor.SetTableName(kTableName);
    cursor.SetInMemory(true);
    cursor.SetExclusive(options & kOpenExclusive);
    try {
      cursor.Open();
      cursor.RecordCount();
      cursor.First();
      for (int i = 0; i < kWalkedRecords && cursor.Next(nullptr) == 0; ++i) {
      }
      cursor.Last();
      for (int i = 0; i < kWalkedRecords && cursor.Prior(nullptr) == 0; ++i) {
      }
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
