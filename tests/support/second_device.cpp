#include "support/second_device.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    body();
  });
  thread.join();
  return skipped;
}

}  // namespace kavelo::testing
