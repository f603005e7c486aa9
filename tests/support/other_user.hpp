// A program of another user of this computer: a child process that takes the user "nobody", connects to a
// loopback port, sends its bytes and reads until the other side closes. Needs a test run as root (the
// only way to become another user); `possible()` says whether it can.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kavelo::testing {

class OtherUserClient {
 public:
  static constexpr uid_t kUser = 65534;  // nobody
  static bool possible();

  OtherUserClient(std::uint16_t port, std::string bytes);  // starts the child at once
  ~OtherUserClient();
  OtherUserClient(const OtherUserClient&) = delete;
  OtherUserClient& operator=(const OtherUserClient&) = delete;

  // Waits for the child: what it read, or nothing when it could not become the user or connect.
  std::optional<std::string> answer();

 private:
  std::string bytes_;
  pid_t pid_ = -1;
  int out_ = -1;  // the child's reading comes through this pipe
  std::optional<std::optional<std::string>> answer_;
};

}  // namespace kavelo::testing
