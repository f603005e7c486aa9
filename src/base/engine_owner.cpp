#include "src/base/engine_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/peer_owner.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/base/navigation.hpp"

namespace kavelo {
namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

Address ipv4(in_addr host, std::uint16_t port) {
  Address a;
  auto& in = reinterpret_cast<sockaddr_in&>(a.storage);
  in.sin_family = AF_INET;
  in.sin_addr = host;
  in.sin_port = htons(port);
  a.size = sizeof in;
  return a;
}

Address ipv6(const in6_addr& host, std::uint16_t port) {
  Address a;
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = host;
  in6.sin6_port = htons(port);
  a.size = sizeof in6;
  return a;
}

class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Nothing can listen at an address the connection is refused at, or that this computer does not have (IPv6
// switched off).
bool nobody_there(int error) {
  return error == ECONNREFUSED || error == EADDRNOTAVAIL || error == ENETUNREACH || error == EAFNOSUPPORT;
}

// Who holds one address: connected, then the owner of the listener reached; refused: nobody.
EngineHolder holder_of(const Address& to, std::chrono::milliseconds bound) {
  Socket s(to.storage.ss_family);
  if (s.fd() < 0) return nobody_there(errno) ? EngineHolder::Nobody : EngineHolder::Unknown;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to.storage), to.size) != 0) {
    if (nobody_there(errno)) return EngineHolder::Nobody;
    if (errno != EINPROGRESS) return EngineHolder::Unknown;
    pollfd ready{s.fd(), POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return EngineHolder::Unknown;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return EngineHolder::Unknown;
    if (nobody_there(error)) return EngineHolder::Nobody;
    if (error != 0) return EngineHolder::Unknown;
  }
  // The listener's owner: the connection the listener made for this one has none until the program takes
  // it in, which an engine busy with other work does late.
  const auto owner = tcp_listener_owner(s.fd());
  if (!owner) return EngineHolder::Unknown;
  return *owner == ::getuid() ? EngineHolder::ThisUser : EngineHolder::OtherUser;
}

// The addresses the engine's address stands for; nothing when it names a host that would have to be looked up.
std::optional<std::vector<Address>> addresses_of(std::string_view engine_url) {
  auto url = parse_url(engine_url);
  if (!url) return std::nullopt;
  std::uint16_t port = 0;
  if (url->has_port()) {
    const auto number = parse_unsigned(url->port(), 65535);
    if (!number || *number == 0) return std::nullopt;
    port = static_cast<std::uint16_t>(*number);
  } else {
    port = url->scheme_id() == boost::urls::scheme::https ? 443 : 80;
  }
  std::vector<Address> out;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4: {
      in_addr host{};
      const auto bytes = url->host_ipv4_address().to_bytes();
      std::memcpy(&host, bytes.data(), 4);
      out.push_back(ipv4(host, port));
      break;
    }
    case boost::urls::host_type::ipv6: {
      in6_addr host{};
      const auto bytes = url->host_ipv6_address().to_bytes();
      std::memcpy(&host, bytes.data(), 16);
      out.push_back(ipv6(host, port));
      break;
    }
    case boost::urls::host_type::name:
      if (!iequals(url->host(), "localhost")) return std::nullopt;
      out.push_back(ipv4(in_addr{htonl(INADDR_LOOPBACK)}, port));
      out.push_back(ipv6(in6addr_loopback, port));
      break;
    default: return std::nullopt;
  }
  return out;
}

}  // namespace

EngineHolder engine_address_holder(std::string_view engine_url, std::chrono::milliseconds bound) {
  const auto addresses = addresses_of(engine_url);
  if (!addresses) return EngineHolder::Unknown;
  // The page's own connection may reach any of them ("localhost" may be tried as ::1 first): the least
  // trusted holder decides.
  bool other = false, unknown = false, mine = false;
  for (const Address& address : *addresses) {
    switch (holder_of(address, bound)) {
      case EngineHolder::OtherUser: other = true; break;
      case EngineHolder::Unknown: unknown = true; break;
      case EngineHolder::ThisUser: mine = true; break;
      case EngineHolder::Nobody: break;
    }
  }
  if (other) return EngineHolder::OtherUser;
  if (unknown) return EngineHolder::Unknown;
  return mine ? EngineHolder::ThisUser : EngineHolder::Nobody;
}

EngineHolder local_engine_holder(const AppHandle& app) { return engine_address_holder(local_engine_url(app)); }

}  // namespace kavelo
