#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kavelo {
namespace {

// One socket to the kernel's socket diagnostics per thread, kept: making and closing one costs about as much
// as the question itself, and the proxy asks once per connection. Dropped after anything unexpected, so that
// an answer that came late can never be taken for the next question's.
class DiagnosticsSocket {
 public:
  ~DiagnosticsSocket() { drop(); }
  int get() {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      // The kernel answers while it takes the question; the bound only keeps a lost answer from blocking.
      const timeval bound{1, 0};
      if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    return fd_;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

thread_local DiagnosticsSocket diagnostics;

// The addresses and ports of one end of a connection as the kernel's socket diagnostics name them.
struct End {
  int family = 0;
  __be16 port = 0;
  __be32 address[4] = {};
};

bool read_end(const sockaddr_storage& s, End& end) {
  end.family = s.ss_family;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    end.port = in.sin_port;
    std::memcpy(end.address, &in.sin_addr, 4);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    end.port = in6.sin6_port;
    std::memcpy(end.address, &in6.sin6_addr, 16);
    return true;
  }
  return false;
}


// The owner of the one TCP socket of this computer whose own end is `local` and whose other end is `remote`
// (all zero: a listener at `local`). One question to the kernel: it finds the socket in its hash tables as
// it would for an arriving packet, whatever the number of sockets on the machine.
std::optional<unsigned> owner_of_socket(const End& local, const End& remote) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } question{};
  question.head.nlmsg_len = sizeof question;
  question.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.head.nlmsg_flags = NLM_F_REQUEST;
  question.head.nlmsg_seq = diagnostics.next_sequence();
  question.request.sdiag_family = static_cast<__u8>(local.family);
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0U;
  auto& id = question.request.id;
  id.idiag_sport = local.port;
  id.idiag_dport = remote.port;
  std::memcpy(id.idiag_src, local.address, sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, remote.address, sizeof id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int diag = diagnostics.get();
  if (diag < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof question)) {
    diagnostics.drop();
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[1024];
  ssize_t got;
  do {
    got = ::recv(diag, answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
  if (got < 0 || !NLMSG_OK(head, static_cast<unsigned>(got)) || head->nlmsg_seq != question.head.nlmsg_seq) {
    diagnostics.drop();
    return std::nullopt;
  }
  // An error (no such socket) or anything but the one record asked for.
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  if (found->id.idiag_sport != local.port || found->id.idiag_dport != remote.port) return std::nullopt;
  // A socket no program holds (closed and waiting out its last packets, or a connection its listener has not
  // taken in yet) is reported without an inode and with user 0: its owner is not known, and root is not a
  // guess to make.
  if (found->idiag_inode == 0) return std::nullopt;
  return found->idiag_uid;
}

// The two ends of one connection, of one family.
std::optional<std::pair<End, End>> read_ends(const sockaddr_storage& own_address, const sockaddr_storage& peer_address) {
  End own, peer;
  if (!read_end(own_address, own) || !read_end(peer_address, peer) || own.family != peer.family) return std::nullopt;
  return std::pair{own, peer};
}

// The two ends of the connected socket `fd`.
std::optional<std::pair<End, End>> ends_of(int fd) {
  sockaddr_storage own_address{}, peer_address{};
  socklen_t own_size = sizeof own_address, peer_size = sizeof peer_address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own_address), &own_size) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_address), &peer_size) != 0) return std::nullopt;
  return read_ends(own_address, peer_address);
}

}  // namespace

std::optional<unsigned> tcp_peer_owner(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  // Seen from the peer's side, the two ends change places. An IPv4 peer of an IPv6 socket (a mapped
  // address) is looked for among the IPv4 sockets by the kernel itself.
  const auto& [own, peer] = *ends;
  return owner_of_socket(peer, own);
}

std::optional<unsigned> tcp_peer_owner(const sockaddr_storage& own, const sockaddr_storage& peer) {
  const auto ends = read_ends(own, peer);
  if (!ends) return std::nullopt;
  return owner_of_socket(ends->second, ends->first);
}

std::optional<unsigned> tcp_listener_owner(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  // The listener, not the connection it made for `fd`: that one has no owner until the program takes it in,
  // which a busy server may do late or never.
  return owner_of_socket(ends->second, End{.family = ends->second.family});
}

}  // namespace kavelo
