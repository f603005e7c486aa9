#include "support/second_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

extern char** environ;

namespace kavelo::testing {
namespace {

// Runs iproute2's `ip` with `args` from the calling thread (so in its network namespace); its exit status.
int ip(std::initializer_list<const char*> args) {
  std::vector<char*> argv{const_cast<char*>("ip")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  // What it prints (a device type this kernel lacks, tried first) is of no use to the test's reader.
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "ip", &quiet, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The device: a dummy one where the kernel has them, else one end of a pair of virtual Ethernet devices.
bool make_device() {
  const bool dummy = ip({"link", "add", SecondDevice::kName, "type", "dummy"}) == 0;
  if (!dummy && ip({"link", "add", SecondDevice::kName, "type", "veth", "peer", "name", "lan0peer"}) != 0)
    return false;
  const std::string v4 = std::string(SecondDevice::kAddress) + "/24";
  const std::string v6 = std::string(SecondDevice::kAddress6) + "/64";
  return ip({"link", "set", "lo", "up"}) == 0 && ip({"addr", "add", v4.c_str(), "dev", SecondDevice::kName}) == 0 &&
         ip({"-6", "addr", "add", v6.c_str(), "dev", SecondDevice::kName, "nodad"}) == 0 &&
         ip({"link", "set", SecondDevice::kName, "up"}) == 0 &&
         (dummy || ip({"link", "set", "lan0peer", "up"}) == 0);
}

// Whether a connection to a listener of this thread's at `address` is made: the kernel readies a new IPv6
// address (and its route) on a work queue of its own, so on a busy machine it may not be usable yet when `ip`
// has returned. Tried until it is, for up to 20 s.
bool reachable(const char* address) {
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, address, &at.sin6_addr) != 1) return false;
  for (int tried = 0; tried < 400; ++tried) {
    if (tried > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 bound = at;
    socklen_t size = sizeof bound;
    const bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
                      ::listen(listener, 1) == 0 &&
                      ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size) == 0 &&
                      ::connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
    ::close(client);
    ::close(listener);
    if (made) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> SecondDevice::run(const std::function<void()>& body) {
  if (::geteuid() != 0) return "a network namespace with a second device needs a test run as root";
  std::optional<std::string> skipped;
  // A network namespace is a thread's own: unshare on a thread of the test's leaves the test program's other
  // threads where they were.
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("network namespaces are not available here: unshare: ") + std::strerror(errno);
      return;
    }
    if (!make_device()) {
      ADD_FAILURE() << "a network namespace was made, but not its device " << kName << " (" << kAddress
                    << ", " << kAddress6 << ") with iproute2's `ip`";
      return;
    }
    if (!reachable(kAddress6)) {
      ADD_FAILURE() << "the device's address " << kAddress6 << " could not be connected to within 20 s";
      return;
    }
    body();
  });
  thread.join();
  return skipped;
}

struct AnotherComputer::Thread {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool stop = false;
  pid_t tid = -1;
  bool in_namespace = false;
  std::thread thread;
};

AnotherComputer::AnotherComputer() : thread_(std::make_unique<Thread>()) {
  Thread& t = *thread_;
  t.thread = std::thread([&t] {
    const bool own = ::unshare(CLONE_NEWNET) == 0;
    {
      std::lock_guard lock(t.m);
      t.tid = static_cast<pid_t>(::gettid());
      t.in_namespace = own;
      t.cv.notify_all();
    }
    for (;;) {
      std::unique_lock lock(t.m);
      t.cv.wait(lock, [&] { return t.stop || !t.work.empty(); });
      if (t.work.empty()) return;
      auto f = std::move(t.work.front());
      t.work.pop_front();
      lock.unlock();
      f();
      lock.lock();
      t.cv.notify_all();
    }
  });
  {
    std::unique_lock lock(t.m);
    t.cv.wait(lock, [&] { return t.tid != -1; });
    if (!t.in_namespace) return;
  }
  const std::string there = std::to_string(t.tid);
  const std::string near = std::string(kNear) + "/24";
  const std::string far = std::string(kAddress) + "/24";
  if (ip({"link", "add", "near0", "type", "veth", "peer", "name", "far0", "netns", there.c_str()}) != 0 ||
      ip({"addr", "add", near.c_str(), "dev", "near0"}) != 0 || ip({"link", "set", "near0", "up"}) != 0)
    return;
  bool far_up = false;
  in_it([&] {
    far_up = ip({"link", "set", "lo", "up"}) == 0 && ip({"addr", "add", far.c_str(), "dev", "far0"}) == 0 &&
             ip({"link", "set", "far0", "up"}) == 0;
  });
  made_ = far_up;
}

AnotherComputer::~AnotherComputer() {
  {
    std::lock_guard lock(thread_->m);
    thread_->stop = true;
    thread_->cv.notify_all();
  }
  thread_->thread.join();
  // The pair of devices goes with the namespace of its far end.
}

void AnotherComputer::in_it(const std::function<void()>& f) {
  Thread& t = *thread_;
  bool done = false;
  {
    std::lock_guard lock(t.m);
    t.work.push_back([&] {
      f();
      done = true;
    });
    t.cv.notify_all();
  }
  std::unique_lock lock(t.m);
  t.cv.wait(lock, [&] { return done; });
}

}  // namespace kavelo::testing
