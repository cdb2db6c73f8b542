// Building blocks for the table structures the creation and alteration tests describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/TableCreation.h"

namespace dorv::testing {

inline TFieldParam Field(int16_t number, const std::string& name, uint8_t type, uint8_t subType = 0,
                         uint8_t size = 0) {
  return {TFieldDesc::Make(number, name, type, subType, size), name};
}

inline TIndexDesc Index(const std::string& name, std::vector<int16_t> fields, bool unique = true) {
  TIndexDesc d;
  d.SetName(name);
  d.SetKeyFields(fields);
  d.SetUnique(unique);
  return d;
}

}  // namespace dorv::testing
