// This computer's loopback address of either family with a port, as the socket calls take it.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kavelo::testing {

inline sockaddr_storage loopback_address(int family, std::uint16_t port) {
  sockaddr_storage at{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(at);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
  }
  return at;
}

// The size of the address the socket calls read.
inline socklen_t address_size(const sockaddr_storage& at) {
  return at.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace kavelo::testing
