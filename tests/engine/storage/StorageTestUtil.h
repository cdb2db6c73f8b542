// Helpers shared by the storage tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/TableStructure.h"
#include "tests/engine/EngineTestUtil.h"

namespace dorv::test {

// The engine error code raised by f, or 0 when it raises nothing.
inline uint16_t ErrorCodeFrom(const std::function<void()>& f) { return testing::CodeOf(f); }

// The book table: id (auto-increment), pdfname (string of 100), text (memo).
inline TTableStructure BookStructure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(2, "pdfname", field_type::kString, 0, 100));
  s.fields.push_back(TFieldDesc::Make(3, "text", field_type::kBlob, field_subtype::kMemo));
  s.primaryIndex.SetKeyFields({1});
  s.primaryIndex.SetKeyLength(5);
  return s;
}

// The bytes of a memory file, read through a handle of its own.
inline std::vector<uint8_t> MemoryFileBytes(const std::string& name) {
  TFileHandler raw;
  raw.SetFileName(name);
  raw.SetInMemory(true);
  raw.Open();
  std::vector<uint8_t> bytes(size_t(raw.GetFileSize()));
  raw.Seek(kSeekFromStart, 0);
  if (!bytes.empty()) raw.ReadBlock(bytes.data(), int32_t(bytes.size()), false);
  raw.Close();
  return bytes;
}

}  // namespace dorv::test
