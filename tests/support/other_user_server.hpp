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

  struct Options {
    std::string body = R"({"status":"ok"})";
    std::string content_type = "application/json";
    bool ipv6 = false;         // listens on ::1 instead of 127.0.0.1
    std::uint16_t port = 0;    // 0: a port of the system's choice
    bool keep_alive = false;   // answers each request on a connection and keeps it open, else closes it
    std::string device;        // its listener is bound to this device (SO_BINDTODEVICE), as any user may
    std::string address;       // a literal address of the family `ipv6` says to listen at, else its loopback
  };

  // Starts the child at once; `body` is the answer's body, sent as JSON with status 200.
  explicit OtherUserServer(std::string body = R"({"status":"ok"})");
  explicit OtherUserServer(Options options);
  ~OtherUserServer();  // ends the child and waits for it
  OtherUserServer(const OtherUserServer&) = delete;
  OtherUserServer& operator=(const OtherUserServer&) = delete;

  // 0 when the child could not start listening.
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or "http://[::1]:<port>" (or the address it was given)
  std::string url() const;

  // The child stops listening and goes on serving the connections it holds, as a program that lets the port
  // go but keeps its connections. Returns once the listener is closed.
  bool close_listener();
  // The requests the child has answered so far (each counted as its answer starts).
  int requests();
  // The connections the child has taken in so far.
  int connections();

 private:
  void take_counts();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;
  std::string address_;
  int control_ = -1;  // to the child: 'c' closes its listener
  int events_ = -1;   // from the child: 'a' per connection taken in, 'r' per request answered, 'c' once closed
  int requests_ = 0;
  int connections_ = 0;
  bool closed_ = false;
};

}  // namespace kavelo::testing
