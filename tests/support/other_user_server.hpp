// A server of another user of this computer: a child process that takes the user "nobody", listens on a
// loopback port and answers every request with the same page, as a program of someone else would when it
// takes a port that this user's program left. Needs a test run as root; `possible()` says whether it can.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kavelo::testing {

class OtherUserServer {
 public:
  static bool possible();

  // Starts the child at once; `body` is the answer's body, sent as JSON with status 200.
  explicit OtherUserServer(std::string body = R"({"status":"ok"})");
  ~OtherUserServer();  // ends the child and waits for it
  OtherUserServer(const OtherUserServer&) = delete;
  OtherUserServer& operator=(const OtherUserServer&) = delete;

  // 0 when the child could not start listening.
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kavelo::testing
