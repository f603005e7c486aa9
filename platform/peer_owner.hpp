// Who is at the other end of a TCP connection on this computer. A server on the loopback interface is
// reachable by every user of the machine; this tells it which user's program connected.
#pragma once
#include <optional>

namespace kavelo {

// The user id that owns the other end of the connected TCP socket `fd`, when that end is a socket of this
// computer that the system still lists; nothing otherwise (a peer elsewhere, or one that already closed).
// Decided from the system's table of TCP sockets: the peer's socket is the one whose own address is this
// socket's peer address and whose peer address is this socket's own address.
std::optional<unsigned> tcp_peer_owner(int fd);

}  // namespace kavelo
