// The descriptors of this test program that are TCP sockets with a given port at one of their ends, and
// whether a program started from here would find them open.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavelo::testing {

struct SocketDescriptor {
  int fd;
  bool close_on_exec;
};

enum class End { own, peer };

// The TCP sockets whose own (or peer) port is `port`.
inline std::vector<SocketDescriptor> sockets_with_port(End end, std::uint16_t port) {
  std::vector<SocketDescriptor> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    const int got = end == End::own ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size)
                                    : ::getpeername(fd, reinterpret_cast<sockaddr*>(&at), &size);
    if (got != 0 || (at.ss_family != AF_INET && at.ss_family != AF_INET6)) continue;
    // The port is at the same place in both families' addresses.
    if (ntohs(reinterpret_cast<const sockaddr_in&>(at).sin_port) != port) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    out.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) != 0});
  }
  return out;
}

}  // namespace kavelo::testing
