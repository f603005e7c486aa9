// The asynchronous runtime: an io_context run by a few threads for coroutine tasks, and a separate
// pool of threads for blocking work (dialogs, external programs, file system scans). An exception that
// escapes a handler on any of these threads is logged and the thread goes on serving; it never ends the
// program.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavelo {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned threads = 4, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  asio::io_context& blocking_pool() { return blocking_; }

  // Starts a task that nobody waits for; an exception escaping it is logged.
  void spawn_detached(Task<void> task, const char* name = "task");

  // Runs a task to its end from outside the runtime (tests, start-up) and returns its value.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the threads; pending tasks are dropped.
  void stop();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context io_;
  asio::io_context blocking_;
  std::optional<WorkGuard> work_;
  std::optional<WorkGuard> blocking_work_;
  std::vector<std::thread> threads_;
};

// Runs the context's handlers on the calling thread until it is stopped. A handler that throws is logged
// under `what` and the thread goes on with the next one.
void run_guarded(asio::io_context& io, const char* what);

// Runs a blocking function on the runtime's blocking pool and resumes the caller with its result.
template <class F>
auto run_blocking(Runtime& rt, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // g++ 12 destroys a lambda temporary of a co_await expression twice: keep the job in a named local.
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  auto spawned = asio::co_spawn(rt.blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// Starts work that answers once, later and on any thread, through the callback it is given (a dialog that
// waits for the person), and resumes the caller with that answer on the caller's executor. No thread waits
// meanwhile. The work must call the callback exactly once; a second call is ignored.
template <class T>
Task<T> await_answer(std::function<void(std::function<void(T)>)> start) {
  auto initiation = [start = std::move(start)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Waiting {
      explicit Waiting(Handler h) : handler(std::move(h)) {}
      std::atomic<bool> answered{false};
      Handler handler;
    };
    auto waiting = std::make_shared<Waiting>(std::move(handler));
    start([waiting](T value) {
      if (waiting->answered.exchange(true)) return;
      auto executor = asio::get_associated_executor(waiting->handler);
      asio::post(executor, [waiting, value = std::move(value)]() mutable { std::move(waiting->handler)(std::move(value)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiation),
                                                                                   asio::use_awaitable);
}

// Suspends the current task for the given time.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Hands the memory that the program has freed back to the system. The allocator keeps freed pages for
// reuse, so after a burst of work the program would otherwise stay at its peak size.
void release_free_memory();

}  // namespace kavelo
