/*
 * Runs a minimal HTTP server in a forked child that has become kUser. The constructor builds the
 * fixed response and forks. The child binds a listener, reports its port through one pipe, then
 * loops in serve. The parent steers the child with one-byte commands on a control pipe. The child
 * reports accepts ('a'), requests ('r') and the listener's closing ('c') as bytes on an event
 * pipe, which take_counts turns into counters. The destructor closes both pipes, then kills and
 * reaps the child.
 */
#include "support/other_user_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/other_user.hpp"

namespace kavelo::testing {
namespace {

// The child's loop: the test program has threads, so the child makes only system calls and ends with _exit.
[[noreturn]] void serve(int listener, int control, int events, const std::string& answer, bool keep_alive) {
  // Caps open connections: fds holds the listener, the control pipe and at most 64 clients. While
  // it is full, new connections wait in the listen backlog.
  constexpr int kMost = 64;
  pollfd fds[2 + kMost];
  int seen[2 + kMost] = {};  // per connection: how much of "\r\n\r\n" was seen last
  int n = 2;
  fds[0] = {listener, POLLIN, 0};
  fds[1] = {control, POLLIN, 0};
  // Removes entry i by moving the last entry into its slot. The scan below runs from the end, so
  // the moved entry has already been handled this round.
  auto drop = [&](int i) {
    ::close(fds[i].fd);
    fds[i] = fds[n - 1];
    seen[i] = seen[n - 1];
    --n;
  };
  for (;;) {
    // A timeout of -1 means poll waits until a connection, data or a command arrives.
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(7);
    }
    if (fds[1].revents) {
      char command = 0;
      if (::read(control, &command, 1) != 1) ::_exit(0);  // the test went away
      // Only 'c' is acted on; any other command byte is read and ignored.
      if (command == 'c' && fds[0].fd >= 0) {
        ::close(fds[0].fd);
        fds[0].fd = -1;  // poll skips it
        if (::write(events, "c", 1) != 1) ::_exit(8);
      }
    }
    // One accept per wakeup; further pending connections are taken in the following poll rounds.
    if (fds[0].fd >= 0 && (fds[0].revents & POLLIN) && n < 2 + kMost) {
      const int fd = ::accept(fds[0].fd, nullptr, nullptr);
      if (fd >= 0) {
        fds[n] = {fd, POLLIN, 0};
        seen[n] = 0;
        ++n;
        if (::write(events, "a", 1) != 1) ::_exit(8);
      }
    }
    for (int i = n - 1; i >= 2; --i) {
      if (!fds[i].revents) continue;
      char buffer[8192];
      // One read per readiness; any remaining data is reported by the next poll.
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        drop(i);
        continue;
      }
      // Each request's head ends with an empty line; its answer follows (bodies are not read).
      bool close_now = false;
      for (ssize_t k = 0; k < got && !close_now; ++k) {
        // seen counts how many characters of "\r\n\r\n" are matched. An even count expects '\r'
        // and an odd count '\n'; a mismatch restarts at 1 on '\r', else at 0. E.g.
        // "\r\n\r\r\n\r\n" goes 1,2,3,1,2,3,4. The count lasts across reads, so a head split over
        // two reads is still found.
        seen[i] = (buffer[k] == (seen[i] % 2 == 0 ? '\r' : '\n')) ? seen[i] + 1 : (buffer[k] == '\r' ? 1 : 0);
        if (seen[i] != 4) continue;
        seen[i] = 0;
        // Counted before the answer goes out, so a test that has the answer also sees the count.
        if (::write(events, "r", 1) != 1) ::_exit(8);
        // A failed send abandons the rest of the answer.
        for (std::size_t sent = 0; sent < answer.size();) {
          // A peer gone meanwhile must not end this program by a signal.
          const ssize_t w = ::send(fds[i].fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
        // Without keep_alive the scan stops after the first answered request and the connection is
        // closed, so any requests pipelined after it get no answer.
        close_now = !keep_alive;
      }
      if (close_now) drop(i);
    }
  }
}

// Binds as kUser to the loopback of the chosen family, or to options.address when one is given, on
// options.port. A port of 0 lets the kernel choose, and the bound port is read back.
int listen_as_nobody(const OtherUserServer::Options& options, std::uint16_t& bound) {
  const bool ipv6 = options.ipv6;
  const int listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const std::string& device = options.device;
  // SO_BINDTODEVICE limits the socket to one network interface; if it fails, the child exits.
  if (!device.empty() && ::setsockopt(listener, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                                      static_cast<socklen_t>(device.size())) != 0)
    return -1;
  sockaddr_storage at{};
  socklen_t size = 0;
  if (ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    if (!options.address.empty() && ::inet_pton(AF_INET6, options.address.c_str(), &in6.sin6_addr) != 1) return -1;
    in6.sin6_port = htons(options.port);
    size = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(at);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!options.address.empty() && ::inet_pton(AF_INET, options.address.c_str(), &in.sin_addr) != 1) return -1;
    in.sin_port = htons(options.port);
    size = sizeof in;
  }
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return -1;
  // getsockname rewrote `at`, so this is the port actually bound, including a kernel-chosen one.
  bound = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(at).sin6_port : reinterpret_cast<sockaddr_in&>(at).sin_port);
  return listener;
}

}  // namespace

bool OtherUserServer::possible() { return ::geteuid() == 0; }

OtherUserServer::OtherUserServer(std::string body) : OtherUserServer(Options{.body = std::move(body)}) {}

// The answer carries Content-Length and, without keep_alive, Connection: close, so a client can
// tell where each answer ends.
OtherUserServer::OtherUserServer(Options options) : ipv6_(options.ipv6), address_(options.address) {
  // Everything the child sends is made before the fork.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + options.content_type +
                             "\r\nContent-Length: " + std::to_string(options.body.size()) +
                             (options.keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + options.body;
  int port_pipe[2], control_pipe[2], event_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(control_pipe, O_CLOEXEC) != 0 || ::pipe2(event_pipe, O_CLOEXEC) != 0) {
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(port_pipe[0]);
    ::close(control_pipe[1]);
    ::close(event_pipe[0]);
    const uid_t user = OtherUserClient::kUser;
    // Group before user, since a process that is no longer root cannot change its group.
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    std::uint16_t port = 0;
    const int listener = listen_as_nobody(options, port);
    if (listener < 0) ::_exit(3);
    // The port is sent as raw bytes in host order; both ends are the same program on the same
    // machine.
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::close(port_pipe[1]);
    serve(listener, control_pipe[0], event_pipe[1], answer, options.keep_alive);
  }
  ::close(port_pipe[1]);
  ::close(control_pipe[0]);
  ::close(event_pipe[1]);
  control_ = control_pipe[1];
  events_ = event_pipe[0];
  // The parent blocks until the child writes the port or exits. A short read, e.g. end of file
  // from a child that failed, leaves port_ unchanged.
  if (pid_ > 0) {
    std::uint16_t port = 0;
    ssize_t n;
    do n = ::read(port_pipe[0], &port, sizeof port);
    while (n < 0 && errno == EINTR);
    if (n == sizeof port) port_ = port;
  }
  ::close(port_pipe[0]);
}

OtherUserServer::~OtherUserServer() {
  // Closing control_ makes the child's next read of it return 0 and end the child. The kill ends
  // it regardless, and the wait reaps it.
  if (control_ >= 0) ::close(control_);
  if (events_ >= 0) ::close(events_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string OtherUserServer::url() const {
  const std::string host = address_.empty() ? (ipv6_ ? "::1" : "127.0.0.1") : address_;
  return (ipv6_ ? "http://[" + host + "]:" : "http://" + host + ":") + std::to_string(port_);
}

// Drains the event pipe without blocking and restores its flags afterwards, so the counters take
// in only events already written. E.g. the bytes "aar" add two connections and one request.
void OtherUserServer::take_counts() {
  if (events_ < 0) return;
  const int flags = ::fcntl(events_, F_GETFL);
  ::fcntl(events_, F_SETFL, flags | O_NONBLOCK);
  char buffer[256];
  ssize_t n;
  while ((n = ::read(events_, buffer, sizeof buffer)) > 0)
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == 'a') ++connections_;
      if (buffer[i] == 'r') ++requests_;
      if (buffer[i] == 'c') closed_ = true;
    }
  ::fcntl(events_, F_SETFL, flags);
}

bool OtherUserServer::close_listener() {
  if (control_ < 0 || ::write(control_, "c", 1) != 1) return false;
  // Checks every 5 ms, up to 1000 times (about 5 s), and returns whether the child reported the
  // listener closed.
  for (int waited = 0; waited < 5000 && !closed_; waited += 5) {
    take_counts();
    if (!closed_) ::usleep(5000);
  }
  return closed_;
}

// Counts build up over the server's whole life; each call only adds events not yet taken.
int OtherUserServer::requests() {
  take_counts();
  return requests_;
}

int OtherUserServer::connections() {
  take_counts();
  return connections_;
}

}  // namespace kavelo::testing
