#include "support/other_user_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/other_user.hpp"

namespace kavelo::testing {

bool OtherUserServer::possible() { return ::geteuid() == 0; }

OtherUserServer::OtherUserServer(std::string body) {
  // Everything the child sends is made before the fork: the test program has threads, so the child makes
  // only system calls and ends with _exit.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipe_fds[0]);
    const uid_t user = OtherUserClient::kUser;
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ::_exit(3);
    const std::uint16_t port = ntohs(at.sin_port);
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::close(pipe_fds[1]);
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // Reads the request's head (or whatever comes before the peer stops sending), then answers.
      // A connection that closes before its head ended (one that only asked who listens) gets nothing.
      char buffer[8192];
      std::size_t seen = 0;
      bool end = false;
      while (!end) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !end; ++i) {
          seen = (buffer[i] == (seen % 2 == 0 ? '\r' : '\n')) ? seen + 1 : (buffer[i] == '\r' ? 1 : 0);
          end = seen == 4;
        }
      }
      for (std::size_t sent = 0; end && sent < answer.size();) {
        // A peer gone meanwhile must not end this program by a signal.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  ::close(pipe_fds[1]);
  if (pid_ > 0) {
    std::uint16_t port = 0;
    ssize_t n;
    do n = ::read(pipe_fds[0], &port, sizeof port);
    while (n < 0 && errno == EINTR);
    if (n == sizeof port) port_ = port;
  }
  ::close(pipe_fds[0]);
}

OtherUserServer::~OtherUserServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string OtherUserServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kavelo::testing
