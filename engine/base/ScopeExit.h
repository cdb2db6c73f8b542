#pragma once
// TScopeExit runs a function when its scope ends, however it ends: the one form for the small
// clean-ups (a mark to clear, a position to restore, a component to close) that need no class of
// their own. The function must not throw; one that calls something that may wraps it in its own
// try.

#include <utility>

namespace dorv {

template <typename F>
class TScopeExit {
 public:
  explicit TScopeExit(F f) : f_(std::move(f)) {}
  ~TScopeExit() { f_(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace dorv
