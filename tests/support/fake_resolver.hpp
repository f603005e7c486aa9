// A resolver in place of the system's for the program's one host lookup: names beginning with "slow" hang
// until released (as under a name server that never answers them), names in `answers` stand for their
// addresses, every other name for none. Counts the names it was asked.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/host_lookup.hpp"

namespace kavelo::testing {

inline sockaddr_storage ipv4_address(const char* text, std::uint16_t port = 0) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in.sin_addr);
  in.sin_port = htons(port);
  return s;
}

class FakeResolver {
 public:
  FakeResolver() {
    set_host_resolver([this](const std::string& name) { return answer(name); });
  }
  ~FakeResolver() {
    release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inside_ == 0; });
    lock.unlock();
    set_host_resolver({});
  }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  void answer_with(const std::string& name, std::optional<HostAddresses> addresses) {
    const std::lock_guard lock(mutex_);
    answers_[name] = std::move(addresses);
  }
  // Lets every "slow" name that hangs, and every one asked later, answer as any other name.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // How many times `name` was asked, and how many names hang now.
  int asked(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }
  int hanging() const {
    const std::lock_guard lock(mutex_);
    return hanging_;
  }

 private:
  std::optional<HostAddresses> answer(const std::string& name) {
    std::unique_lock lock(mutex_);
    ++asked_[name];
    ++inside_;
    if (name.starts_with("slow")) {
      ++hanging_;
      changed_.wait(lock, [this] { return released_; });
      --hanging_;
    }
    std::optional<HostAddresses> out;
    if (auto it = answers_.find(name); it != answers_.end()) out = it->second;
    --inside_;
    changed_.notify_all();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<HostAddresses>> answers_;
  std::map<std::string, int> asked_;
  int inside_ = 0;
  int hanging_ = 0;
  bool released_ = false;
};

// Runs a task to its end on an executor of its own, on the calling thread.
template <class T>
T run_task(Task<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace kavelo::testing
