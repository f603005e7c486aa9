// A page's side of the web views' gate, for the benchmarks that time name lookups through it: a SOCKS5
// request for a name, and its reply; and a listener for what good names stand for.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace kavelo::bench {

using Clock = std::chrono::steady_clock;

// A listener on loopback that takes every connection, what a good name stands for: its descriptor and port.
inline std::pair<int, std::uint16_t> listen_for_good_names() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), size);
  ::listen(listener, 4096);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  return {listener, ntohs(at.sin_port)};
}

inline int connect_gate(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a SOCKS request for `name`:`port` through the gate; the descriptor, its reply not read (-1: no gate).
inline int ask_gate(std::uint16_t gate, const std::string& name, std::uint16_t port) {
  const int fd = connect_gate(gate);
  if (fd < 0) return -1;
  std::string request{5, 1, 0, 5, 1, 0, 3, static_cast<char>(name.size())};
  request += name;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// The SOCKS reply code (-1: closed without one, or no descriptor) and the seconds since `from`.
inline std::pair<int, double> reply_of(int fd, Clock::time_point from) {
  unsigned char bytes[12];  // the method choice, then a reply for an IPv4 address
  std::size_t got = 0;
  while (fd >= 0 && got < sizeof bytes) {
    const ssize_t n = ::recv(fd, bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double took = std::chrono::duration<double>(Clock::now() - from).count();
  return {got >= 4 ? bytes[3] : -1, took};
}

// Asks for `name`:`port` and waits for the reply: its code and the seconds it took.
inline std::pair<int, double> timed(std::uint16_t gate, const std::string& name, std::uint16_t port) {
  const auto start = Clock::now();
  const int fd = ask_gate(gate, name, port);
  auto out = reply_of(fd, start);
  if (fd >= 0) ::close(fd);
  return out;
}

}  // namespace kavelo::bench
