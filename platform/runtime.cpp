/*
 * Runs an io_context and a separate blocking-pool context on their own threads, each through
 * run_guarded, so a throwing handler is logged and the thread keeps serving. Work guards keep both
 * contexts running while idle until stop() drops them, stops the contexts and joins every thread.
 */
#include "platform/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/log.hpp"

namespace kavelo {

void run_guarded(asio::io_context& io, const char* what) {
  // A handler's exception leaves run() and nothing else; the context keeps its other work and may be run
  // again at once.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      klog("{}: a task failed and was dropped: {}", what, e.what());
    } catch (...) {
      klog("{}: a task failed and was dropped", what);
    }
  }
}

// The blocking pool's concurrency hint is its thread count, at least 1, matching the threads
// started below.
Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : blocking_(static_cast<int>(std::max(1u, blocking_threads))),
      work_(asio::make_work_guard(io_)),
      blocking_work_(asio::make_work_guard(blocking_)) {
  // Zero requested threads still start one, so block_on never waits on a context nobody runs.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run_guarded(io_, "runtime"); });
  for (unsigned i = 0; i < std::max(1u, blocking_threads); ++i)
    threads_.emplace_back([this] { run_guarded(blocking_, "blocking pool"); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  // Clearing the joined threads lets the destructor call stop() again after an explicit stop
  // without joining twice.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Runtime::spawn_detached(Task<void> task, const char* name) {
  asio::co_spawn(io_, std::move(task), [name](std::exception_ptr e) {
    // A null exception_ptr means the task ended normally.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      klog("{} ended with an error: {}", name, ex.what());
    } catch (...) {
      klog("{} ended with an error", name);
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void release_free_memory() {
#if defined(__GLIBC__)
  // Where glibc is absent this does nothing.
  malloc_trim(0);
#endif
}

}  // namespace kavelo
