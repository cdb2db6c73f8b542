// Small helpers the engine tests share.
#pragma once

#include <cstdint>

#include "engine/base/EngineError.h"

namespace dorv::testing {

// The engine error code `f` throws, or 0 when it returns.
template <class F>
uint16_t CodeOf(F&& f) {
  try {
    f();
  } catch (const EDorvEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace dorv::testing
