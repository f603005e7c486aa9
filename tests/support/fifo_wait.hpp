// Runs code that must not wait on a FIFO. Opening a FIFO for reading waits until something opens it for
// writing, for good when nothing does; a test of code that makes that mistake must fail, not hang.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace kavelo::testing {

// Makes a FIFO at `path`; true when it was made.
inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `body` on a thread of its own. True when it returned by itself; false when it was still waiting after
// 20 seconds (what it does takes microseconds when it opens nothing), in which case whatever waits on `fifo` is
// let go (a writer comes and goes, so a reader reads an empty file) until `body` returns.
inline bool returns_without_waiting_on(const std::filesystem::path& fifo, const std::function<void()>& body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  bool waited = false;
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    waited = true;
    do {
      if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    } while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  worker.join();
  return !waited;
}

}  // namespace kavelo::testing
