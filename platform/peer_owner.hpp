// Who is at the other end of a TCP connection on this computer. A server on the loopback interface is
// reachable by every user of the machine; this tells it which user's program connected.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>

namespace kavelo {

// The user id that owns the other end of the connected TCP socket `fd`, when that end is a socket of this
// computer that a program still holds; nothing otherwise (a peer elsewhere, one that already closed, or
// an answer the system would not give), so that a caller refuses what it cannot place.
//
// Linux: one question to the kernel's socket diagnostics (netlink) names the peer's socket by both its
// ends, the two addresses and ports of `fd` changed round; the kernel finds it in its connection hash, so
// the cost does not grow with the number of sockets on the machine, and it needs no privilege.
//
// macOS (a plan; it cannot be built here): the same question has no exact form there. The kernel's list of
// TCP connections (sysctl "net.inet.tcp.pcblist_n") carries, per connection, its two ends (`xinpcb_n`)
// and the owning user of its socket (`xsocket_n.so_uid`); the backend reads it and picks the record whose
// local end is this socket's peer and whose foreign end is this socket. Reading it costs in proportion to
// the machine's connections, so the backend reads it once per batch of accepted connections rather than
// once each. A record with no socket (`xso_so` zero) or none found answers nothing.
std::optional<unsigned> tcp_peer_owner(int fd);

// The same for a connection whose two ends are known already, as an accept and the listener's own address
// tell them for a listener bound to one address: `own` is this socket's end, `peer` the other. It spares
// the two questions that learn them, on a path that pays for each new connection.
std::optional<unsigned> tcp_peer_owner(const sockaddr_storage& own, const sockaddr_storage& peer);

// The same for several connections to one listener at `own`, `owners[i]` for `peers[i]`: on Linux one
// message to the kernel asks for them all (in batches of a few dozen) and one call takes the answers, where a
// question each would cost two system calls per connection. A burst of connections taken in at once is
// judged at the cost of one.
void tcp_peer_owners(const sockaddr_storage& own, std::span<const sockaddr_storage> peers,
                     std::span<std::optional<unsigned>> owners);

// The same for a listener that judges every connection it takes in, made once for it, on one thread. Which
// device holds the listener's own address (the device a peer's socket is asked as of) is learned here, once: a
// program of this computer that names no source address of its own connects from the address it connects to,
// or, to a loopback address other than the device's first, from that first one (127.0.0.1 for 127.a.b.c). The
// device of the last other peer address asked for is kept a second: so nearly every peer costs the owner
// question alone. Only root can move an address to another device; a second after that, peers are asked as of
// the new one. Where the own device could not be learned here, every burst asks as tcp_peer_owners does.
class ListenerPeerOwners {
 public:
  // `clock` tells the time the device of a peer address is kept by (tests set it).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ListenerPeerOwners(const sockaddr_storage& own, Clock clock = std::chrono::steady_clock::now);
  void find(std::span<const sockaddr_storage> peers, std::span<std::optional<unsigned>> owners);

 private:
  static constexpr std::chrono::seconds kRecentPeerKept{1};
  struct RecentPeer {
    sockaddr_storage address;
    unsigned device;
    std::chrono::steady_clock::time_point until;
  };
  Clock clock_;
  sockaddr_storage own_{};
  std::optional<unsigned> own_device_;  // the device holding `own`'s address, when it is this computer's
  std::optional<RecentPeer> recent_;    // the last other peer address asked for, and its device
};

// The user id that owns the TCP socket listening at the address the connected socket `fd` reached: the
// program that holds that address. Nothing when no program of this computer listens there any more or the
// system would not say. Unlike the owner of the other end, it is known from the moment the connection is
// made: the connection a listener made for `fd` has no owner until its program takes it in, which a busy
// server may do late. The same question on macOS: the record of the listening socket in the list above.
std::optional<unsigned> tcp_listener_owner(int fd);

// How many route questions (which device holds an address) this thread has asked the kernel: what a lookup
// costs, for the tests and benchmarks that show it.
unsigned long route_questions_asked();

// A socket of this computer as the system tells of it, without making or taking any connection.
struct LocalSocket {
  bool here = true;               // false: no socket of this computer is there
  std::optional<unsigned> owner;  // when `here`: its owner, when the system says and a program holds it
};

// The socket listening at `address` (an IPv4 or IPv6 address with its port), a wildcard listener that
// takes connections there included: `here` false when nothing listens there, or when the address is not one
// of this computer's. Every address of this computer counts, loopback or not, and a listener bound to a device
// (SO_BINDTODEVICE) is found where a connection from this computer reaches it. Asked by address alone, it
// costs two questions to the kernel (the address's route, then its socket; a few microseconds) and never
// waits for a program.
LocalSocket tcp_listener_at(const sockaddr_storage& address);

// Who serves the connection `fd` that this program made: the owner of the socket at its other end. An end
// that its listener has not taken in yet belongs to the program that listens; `here` is false only when the
// other end's address is not one of this computer's (the kernel routes it out: a server elsewhere). At an
// address of this computer, an end the kernel does not name (gone, or one the question did not find) or
// anything the system would not say is here with no owner: a caller refuses what it cannot place.
LocalSocket tcp_server_side(int fd);

// What the system says of the one socket a question names, for a stand-in of the system's answers.
struct SocketReport {
  enum Kind : unsigned char {
    Owned,     // a socket that a program holds: `owner` is that program's user
    Waiting,   // a connection that its listener made and no program has taken in yet: no owner so far
    Unowned,   // a socket no program holds any more (closed, waiting out its last packets)
    Absent,    // no socket of this computer answers to the question
    NotKnown,  // the system would not say (no answer in time, an answer that does not read, no diagnostics)
  };
  Kind kind = NotKnown;
  unsigned owner = 0;
};

// A question: the socket whose own end is `local` and whose other end is `remote` (no value: a listener).
struct SocketQuestion {
  sockaddr_storage local{};
  std::optional<sockaddr_storage> remote;
};

// Tests stand in for the kernel with this, as they do for the programs of the host system: each question,
// with what the system answered, goes through it and its answer is taken instead. Every lookup above goes
// through it, so a test can make an owner "not known" or change it between two questions. Returns the one
// in place before; an empty one gives the system's answers as they are (the default).
using SocketReportStandIn = std::function<SocketReport(const SocketQuestion& question, SocketReport system)>;
SocketReportStandIn set_socket_report_stand_in(SocketReportStandIn stand_in);

}  // namespace kavelo
