// DORV_DCHECK(condition): a rule our own code keeps (a REQUIRES: line, a state a function leaves
// behind) checked where it must hold. In debug and sanitizer builds (DORV_CHECK_INVARIANTS) a
// broken rule prints the condition and its place and aborts the process; in release builds the
// condition is not evaluated and costs nothing. Damage found in a file is not such a rule: it
// stays an engine error the caller can handle.
#pragma once

namespace dorv::os {

// Prints "DORV_DCHECK failed: <condition> at <file>:<line>" to standard error and aborts.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace dorv::os

#ifdef DORV_CHECK_INVARIANTS
#define DORV_DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::dorv::os::CheckFailed(#condition, __FILE__, __LINE__))
#else
// Unevaluated, so the names in it still count as used and a side effect in it never runs.
#define DORV_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif
