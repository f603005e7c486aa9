// A program of another user of this computer: a child process that takes the user "nobody", connects to a
// loopback port, sends its bytes and reads until the other side closes. Needs a test run as root (the
// only way to become another user); `possible()` says whether it can.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kavelo::testing {

class OtherUserClient {
 public:
  static constexpr uid_t kUser = 65534;  // nobody
  static bool possible();

  enum class Family { IPv4, IPv6 };  // which loopback address it connects to: `ipv4_host` or ::1
  // Starts the child at once. With more than one connection, each is opened (all before any is read) and
  // sent the bytes, then each is read to its end in turn.
  OtherUserClient(std::uint16_t port, std::string bytes, int connections = 1, Family family = Family::IPv4,
                  const std::string& ipv4_host = "127.0.0.1");
  ~OtherUserClient();
  OtherUserClient(const OtherUserClient&) = delete;
  OtherUserClient& operator=(const OtherUserClient&) = delete;

  // Waits until every connection is open and its bytes are sent; false when the child failed first.
  bool connected();
  // Waits for the child: what it read on all connections, one after another, or nothing when it could not
  // become the user or connect. Without this call, the child is ended when the client goes.
  std::optional<std::string> answer();

 private:
  std::string bytes_;
  int connections_ = 1;
  pid_t pid_ = -1;
  int out_ = -1;    // the child's reading comes through this pipe
  int ready_ = -1;  // one byte when every connection is open
  std::optional<std::optional<std::string>> answer_;
};

// Runs `body` in a child process that has become the user `uid` (its group the same number, no other
// groups) and answers the text it returned, or "could not become uid <n>". Needs a test run as root.
std::string as_other_user(uid_t uid, const std::function<std::string()>& body);

}  // namespace kavelo::testing
