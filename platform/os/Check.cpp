/*
 * Reports a broken invariant on standard error and aborts, so control never returns.
 */
#include "platform/os/Check.h"

#include <cstdio>
#include <cstdlib>

namespace dorv::os {

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "DORV_DCHECK failed: %s at %s:%d\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace dorv::os
