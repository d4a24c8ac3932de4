// A scope guard: an action that runs when the scope it guards is left, by
// any way out (return, exception), or earlier when fired. Counters and
// charges that a path changes are put back by one of these, so that no way
// out can leave them changed.
#pragma once

#include <utility>

namespace printprep {

template <typename Action>
class scopeGuard {
 public:
  explicit scopeGuard(Action action) : action_(std::move(action)) {}
  ~scopeGuard() { fire(); }
  scopeGuard(const scopeGuard&) = delete;
  scopeGuard& operator=(const scopeGuard&) = delete;

  // The end of the scope does nothing: the action is not wanted.
  void dismiss() { armed_ = false; }

  // Runs the action now; the end of the scope then does nothing.
  void fire() {
    if (!armed_) return;
    armed_ = false;
    action_();
  }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace printprep
