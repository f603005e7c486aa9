// A value behind its own lock: runtime states whose fields are locked one by one, settings, registries.
#pragma once
#include <mutex>
#include <utility>

namespace kavelo {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(m_);
    value_ = std::move(v);
  }
  // Takes the value out, leaving a default-constructed one.
  T take() {
    std::lock_guard lock(m_);
    return std::exchange(value_, T{});
  }
  // Runs `f` on the value with the lock held; answers what `f` answers.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(m_);
    return f(value_);
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

}  // namespace kavelo
