// Stands in for the system's answers on who holds a socket, for as long as it lives: the owner lookups of
// platform/peer_owner.hpp then see what `answer` makes of each question and of the system's own answer.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <utility>

#include "platform/peer_owner.hpp"

namespace kavelo::testing {

class ScopedSocketReports {
 public:
  explicit ScopedSocketReports(SocketReportStandIn answer) : previous_(set_socket_report_stand_in(std::move(answer))) {}
  ~ScopedSocketReports() { set_socket_report_stand_in(std::move(previous_)); }
  ScopedSocketReports(const ScopedSocketReports&) = delete;
  ScopedSocketReports& operator=(const ScopedSocketReports&) = delete;

 private:
  SocketReportStandIn previous_;
};

// The port of an address of either family.
inline std::uint16_t port_of(const sockaddr_storage& at) {
  return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(at).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(at).sin_port);
}

// The question names a listener at `port`.
inline bool asks_for_listener_at(const SocketQuestion& q, std::uint16_t port) {
  return !q.remote && port_of(q.local) == port;
}
// The question names the end of a connection that sits at `port` (the server's end of a connection to it).
inline bool asks_for_connection_at(const SocketQuestion& q, std::uint16_t port) {
  return q.remote && port_of(q.local) == port;
}
// The question names the end of a connection whose other end sits at `port` (a client of a server there).
inline bool asks_for_client_of(const SocketQuestion& q, std::uint16_t port) {
  return q.remote && port_of(*q.remote) == port;
}

inline constexpr SocketReport kNotKnown{SocketReport::NotKnown};

}  // namespace kavelo::testing
