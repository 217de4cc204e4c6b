#pragma once
// Runs a callable when it goes out of scope: clean-up on every way out of a
// block, an exception included.
//
// In a coroutine, build it through a plain function (auto g = closeOnExit(x);):
// g++ 12 mishandles classes local to a coroutine body, lambdas among them.
#include <type_traits>
#include <utility>

namespace orvalent {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ScopeExit(ScopeExit&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  // Disarms it: the callable will not run.
  void release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace orvalent
