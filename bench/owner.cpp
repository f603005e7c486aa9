// What knowing who is at the other end costs: who listens at the engine's address (asked at each page command
// that acts for this computer), who serves a connection just made (once per connection of the engine's client
// and of the web views' gate), and what the gate adds to a new connection and to a large transfer, beside the
// same without it. The lookups are timed again with thousands of other connections open, as on a busy machine:
// the system finds a socket by its address, so their cost should not grow with the sockets there are. Medians
// over the rounds, with the load average.
//
//   bench_owner [rounds]   (default 20000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/socks_gate.hpp"
#include "platform/peer_owner.hpp"
#include "platform/text.hpp"
#include "src/base/engine_owner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void usage(FILE* to) { std::fprintf(to, "usage: bench_owner [rounds]   (rounds: 100 to 1000000, default 20000)\n"); }

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_each(int rounds, F f) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median_us(std::move(us));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  return at;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool read_n(int fd, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd, buffer + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// A server that answers each byte it gets with one byte, or swallows what it gets and answers its count.
class Server {
 public:
  Server() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at = loopback(0);
    socklen_t size = sizeof at;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 512);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([fd] {
          std::vector<char> buffer(1 << 16);
          ssize_t n;
          while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0)
            if (n == 1 && ::send(fd, buffer.data(), 1, MSG_NOSIGNAL) != 1) break;
          ::close(fd);
        }).detach();
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Opens a tunnel through the gate to the server's port; the connection, or -1.
int through_gate(std::uint16_t gate, std::uint16_t port) {
  const int fd = connect_to(gate);
  if (fd < 0) return -1;
  const unsigned char hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
  char answer[12];
  if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello || !read_n(fd, answer, sizeof answer) ||
      answer[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A new connection, one byte there and back, closed.
double first_answer_us(int rounds, const std::function<int()>& open) {
  return time_each(rounds, [&] {
    const int fd = open();
    char byte = 'x';
    if (fd >= 0 && ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1) read_n(fd, &byte, 1);
    if (fd >= 0) ::close(fd);
  });
}

// MB/s of `bytes` sent over the connection.
double throughput(int fd, std::size_t bytes) {
  std::vector<char> piece(1 << 16, 'y');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += piece.size())
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return 0;
  ::shutdown(fd, SHUT_WR);
  char rest;
  while (::recv(fd, &rest, 1, 0) > 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// Loopback connections held open, both of their ends in this process: the sockets of a busy machine. Fewer
// when the process may not open that many files.
std::vector<int> hold_connections(std::size_t count) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> held;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = loopback(0);
  socklen_t size = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    ::close(listener);
    return held;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const int near = connect_to(ntohs(at.sin_port));
    if (near < 0) break;
    const int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    held.push_back(near);
    if (far < 0) break;
    held.push_back(far);
  }
  ::close(listener);
  return held;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20000;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc > 2) {
    usage(stderr);
    return 2;
  }
  if (argc == 2) {
    const auto n = kavelo::parse_unsigned(argv[1], 1000000);
    if (!n || *n < 100) {
      std::fprintf(stderr, "bench_owner: rounds must be a number from 100 to 1000000: %s\n", argv[1]);
      usage(stderr);
      return 2;
    }
    rounds = static_cast<int>(*n);
  }
  std::printf("load average before: %s\n", load().c_str());
  Server server;
  const std::string ipv4 = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string localhost = "http://localhost:" + std::to_string(server.port());
  std::printf("who listens at the engine's address, by address alone (median of %d):\n", rounds);
  std::printf("  %-40s %8.2f us\n", "127.0.0.1 (one question)", time_each(rounds, [&] { (void)kavelo::address_holder(ipv4); }));
  std::printf("  %-40s %8.2f us\n", "localhost (127.0.0.1 and ::1)",
              time_each(rounds, [&] { (void)kavelo::address_holder(localhost); }));
  const int made = connect_to(server.port());
  std::printf("who serves a connection just made:\n  %-40s %8.2f us\n", "tcp_server_side",
              time_each(rounds, [&] { (void)kavelo::tcp_server_side(made); }));
  {
    const std::vector<int> others = hold_connections(5000);
    std::printf("the same with %zu other loopback sockets open:\n", others.size());
    std::printf("  %-40s %8.2f us\n", "127.0.0.1 (one question)",
                time_each(rounds, [&] { (void)kavelo::address_holder(ipv4); }));
    std::printf("  %-40s %8.2f us\n", "tcp_server_side", time_each(rounds, [&] { (void)kavelo::tcp_server_side(made); }));
    for (const int fd : others) ::close(fd);
  }
  ::close(made);

  auto gate = kavelo::http::SocksGate::start();
  if (!gate) {
    std::fprintf(stderr, "bench_owner: no gate: %s\n", gate.error().c_str());
    return 1;
  }
  const std::uint16_t gate_port = (*gate)->port();
  const int connections = std::max(100, rounds / 20);
  std::printf("a new connection, one byte there and back (median of %d):\n", connections);
  std::printf("  %-40s %8.2f us\n", "direct", first_answer_us(connections, [&] { return connect_to(server.port()); }));
  std::printf("  %-40s %8.2f us\n", "through the gate",
              first_answer_us(connections, [&] { return through_gate(gate_port, server.port()); }));
  constexpr std::size_t kBulk = std::size_t{256} << 20;
  std::printf("256 MiB sent over one connection:\n");
  std::printf("  %-40s %8.0f MB/s\n", "direct", throughput(connect_to(server.port()), kBulk));
  std::printf("  %-40s %8.0f MB/s\n", "through the gate", throughput(through_gate(gate_port, server.port()), kBulk));
  std::printf("load average after: %s\n", load().c_str());
  return 0;
}
