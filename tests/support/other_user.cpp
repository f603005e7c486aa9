/*
 * Runs code as another, unprivileged user in forked children. OtherUserClient's constructor
 * prepares the address, opens two pipes and forks. The child takes kUser, opens and writes every
 * connection, marks the ready pipe, then copies what it reads into the output pipe. connected()
 * blocks on the ready pipe; answer() drains the output pipe, reaps the child and caches the
 * result. as_other_user forks once, changes identity and sends body's text back through a pipe.
 */
#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cerrno>
#include <string>

namespace kavelo::testing {

bool OtherUserClient::possible() { return ::geteuid() == 0; }

OtherUserClient::OtherUserClient(std::uint16_t port, std::string bytes, int connections, Family family,
                                 const std::string& ipv4_host)
    : bytes_(std::move(bytes)), connections_(connections) {
  // Made before the fork: the child only makes system calls.
  sockaddr_storage to{};
  socklen_t to_size = 0;
  if (family == Family::IPv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    to_size = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(to);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    // A host that does not parse leaves pid_, out_ and ready_ at -1, so connected() is false and
    // answer() gives nullopt.
    if (::inet_pton(AF_INET, ipv4_host.c_str(), &in.sin_addr) != 1) return;
    to_size = sizeof in;
  }
  int pipe_fds[2], ready_fds[2];
  // O_CLOEXEC keeps these pipe ends out of programs the test process later executes.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  if (::pipe2(ready_fds, O_CLOEXEC) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // The test program has threads: the child does nothing but system calls, and ends with _exit.
    ::close(pipe_fds[0]);
    ::close(ready_fds[0]);
    // Group before user: once the uid is no longer root, setgid would be refused.
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
    constexpr int kMost = 1024;
    int fds[kMost];
    // Bounds connections to the fds array. Exit codes 2 to 6 tell the failing step apart, but
    // answer() only tells 0 from the rest.
    if (connections_ < 1 || connections_ > kMost) ::_exit(6);
    for (int i = 0; i < connections_; ++i) {
      const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_size) != 0) ::_exit(3);
      for (std::size_t sent = 0; sent < bytes_.size();) {
        const ssize_t n = ::write(fd, bytes_.data() + sent, bytes_.size() - sent);
        if (n <= 0) ::_exit(4);
        sent += static_cast<std::size_t>(n);
      }
      fds[i] = fd;
    }
    // Written only after every connection is open and sent its bytes, so connected() cannot return
    // true earlier.
    if (::write(ready_fds[1], "+", 1) != 1) ::_exit(5);
    char buffer[4096];
    // Connections are read in order, each to its end; data a server sends on a later one waits in
    // that socket meanwhile.
    for (int i = 0; i < connections_; ++i) {
      for (;;) {
        const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (::write(pipe_fds[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
      }
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ::close(ready_fds[1]);
  // On fork failure both read ends are closed and out_ and ready_ stay -1, so the object reports
  // failure.
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    ::close(ready_fds[0]);
    return;
  }
  out_ = pipe_fds[0];
  ready_ = ready_fds[0];
}

bool OtherUserClient::connected() {
  if (ready_ < 0) return false;
  char mark = 0;
  ssize_t n;
  // The read gives 1 for the mark, or 0 when the child exited without writing it and its write end
  // closed.
  while ((n = ::read(ready_, &mark, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// A child whose answer was not asked for (a test that stopped early) is ended rather than waited for.
OtherUserClient::~OtherUserClient() {
  if (!answer_ && pid_ > 0) ::kill(pid_, SIGKILL);
  // Still needed after a kill: it closes the pipes and reaps the child.
  answer();
}

std::optional<std::string> OtherUserClient::answer() {
  // Later calls return the cached result without touching the already closed pipes.
  if (answer_) return *answer_;
  std::string read;
  char buffer[4096];
  // Reads to end of file, which comes when the child's write end closes; EINTR retries the read.
  for (ssize_t n; out_ >= 0 && ((n = ::read(out_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) read.append(buffer, static_cast<std::size_t>(n));
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  if (ready_ >= 0) ::close(ready_);
  ready_ = -1;
  int status = 0;
  const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  // Only exit status 0 yields the text. Any other code, a signal or a failed wait gives nullopt,
  // even when bytes were read.
  answer_ = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::optional(read) : std::nullopt;
  return *answer_;
}

std::string as_other_user(uid_t uid, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string said = "could not become uid " + std::to_string(uid);
    // Supplementary groups are cleared and the group set before the user, since neither call is
    // allowed after root is dropped.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)
      said = body();
    // Writes the whole text, stopping early only on a write error.
    for (std::string_view left = said; !left.empty();) {
      const ssize_t n = ::write(out[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  // If fork failed, the write end was just closed, so the read sees end of file at once and the
  // result is empty.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return said;
}

}  // namespace kavelo::testing
