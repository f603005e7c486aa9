// A computer with a second network device, as one with a LAN card: a thread in a network namespace of its own,
// with the loopback device up and a device "lan0" that holds 10.77.0.1/24 and fd77::1/64. What the thread
// starts (threads, child processes, sockets) lives in that namespace with it; the rest of the test program
// does not. Making one needs root (as CI runs the suite) and a kernel with network namespaces.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavelo::testing {

struct SecondDevice {
  static constexpr const char* kName = "lan0";
  static constexpr const char* kAddress = "10.77.0.1";
  static constexpr const char* kAddress6 = "fd77::1";
  static constexpr const char* kNeighbour = "10.77.0.2";  // on lan0's network, not this computer's

  // Runs `body` on such a thread and waits for it. When the namespace cannot be had at all (no root, no
  // network namespaces), `body` is not run and the reason is returned, for a skip; a namespace that was made
  // but whose device could not be is a failure of the test.
  static std::optional<std::string> run(const std::function<void()>& body);
};

// Another computer on the calling thread's network (made in a thread of SecondDevice::run): a thread in a
// network namespace of its own, joined to the caller's by a pair of virtual Ethernet devices, with kAddress
// there and kNear on the caller's side. What `in_it` runs (a server's threads and sockets) lives there.
class AnotherComputer {
 public:
  static constexpr const char* kAddress = "10.78.0.2";
  static constexpr const char* kNear = "10.78.0.1";
  AnotherComputer();
  ~AnotherComputer();
  AnotherComputer(const AnotherComputer&) = delete;
  AnotherComputer& operator=(const AnotherComputer&) = delete;
  // Whether it was made.
  bool made() const { return made_; }
  // Runs `f` on its thread and waits for it.
  void in_it(const std::function<void()>& f);

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
  bool made_ = false;
};

}  // namespace kavelo::testing
