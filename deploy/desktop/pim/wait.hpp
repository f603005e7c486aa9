// Blocking hand-off between a platform completion (called on a thread of the platform's choosing) and the
// helper's main thread, which waits for it with a deadline.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace kavelo::pim {

// A counting semaphore with a timed wait. A signal that comes before the wait, or after it gave up, is kept
// and harms nothing.
class Semaphore {
 public:
  void signal() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    ready_.notify_one();
  }

  // Returns when signalled (true) or at the deadline (false), whichever comes first. The helper's waits do
  // not look at which: they read their cell either way.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int count_ = 0;
};

// One value handed over by a completion. The lock makes a write that races a read after a time-out give
// the reader either the old value or the whole new one.
template <class T>
class AnswerCell {
 public:
  explicit AnswerCell(T initial) : value_(std::move(initial)) {}

  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace kavelo::pim
