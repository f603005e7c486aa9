// This computer's loopback address of either family with a port, as the socket calls take it, and any literal
// address so.
#pragma once
#include <arpa/inet.h>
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

// The literal address `text` (IPv4 or IPv6) with a port; an unspecified address of its family when it does
// not read.
inline sockaddr_storage address_of(const char* text, std::uint16_t port) {
  sockaddr_storage at{};
  auto& in = reinterpret_cast<sockaddr_in&>(at);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
  if (::inet_pton(AF_INET, text, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
  } else {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, text, &in6.sin6_addr) != 1) in6.sin6_addr = in6addr_any;
  }
  return at;
}

// The size of the address the socket calls read.
inline socklen_t address_size(const sockaddr_storage& at) {
  return at.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace kavelo::testing
