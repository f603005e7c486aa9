#include "platform/peer_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kavelo {
namespace {

// An address and port as the system's socket table writes them: the address as the 32-bit words of its
// bytes, each printed in the machine's byte order, and the port as a number.
struct TableAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;  // 4 or 16
  std::uint16_t port = 0;
  bool operator==(const TableAddress&) const = default;
};

std::optional<TableAddress> from_socket(const sockaddr_storage& s) {
  TableAddress a;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    std::memcpy(a.bytes.data(), &in.sin_addr, 4);
    a.size = 4;
    a.port = ntohs(in.sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
    a.size = 16;
    a.port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  return a;
}

// "0100007F:1F90" (or 32 hex digits before the colon for IPv6).
std::optional<TableAddress> from_table(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  TableAddress a;
  a.size = colon / 2;
  for (std::size_t word = 0; word < colon / 8; ++word) {
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(word * 8, 8)), nullptr, 16));
    std::memcpy(a.bytes.data() + word * 4, &value, 4);
  }
  a.port = static_cast<std::uint16_t>(std::stoul(std::string(text.substr(colon + 1)), nullptr, 16));
  return a;
}

// The owner of the table's row whose own address is `own` and whose peer address is `peer`.
std::optional<unsigned> owner_in(const char* table, const TableAddress& own, const TableAddress& peer) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    try {
      if (from_table(local) == own && from_table(remote) == peer) return uid;
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> tcp_peer_owner(int fd) {
  sockaddr_storage own_address{}, peer_address{};
  socklen_t own_size = sizeof own_address, peer_size = sizeof peer_address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own_address), &own_size) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_address), &peer_size) != 0) return std::nullopt;
  const auto own = from_socket(own_address);
  const auto peer = from_socket(peer_address);
  if (!own || !peer) return std::nullopt;
  // Seen from the peer's side, the two addresses change places.
  return owner_in(own->size == 4 ? "/proc/net/tcp" : "/proc/net/tcp6", *peer, *own);
}

}  // namespace kavelo
