// Helpers shared by the storage tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "components/EngineError.h"
#include "engine/storage/TableStructure.h"

namespace dorv::test {

// The engine error code raised by f, or 0 when it raises nothing.
inline uint16_t ErrorCodeFrom(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDorvEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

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

}  // namespace dorv::test
