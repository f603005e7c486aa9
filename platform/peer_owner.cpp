#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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
  // The first of `n` sequence numbers of their own.
  std::uint32_t next_sequences(std::uint32_t n) {
    const std::uint32_t first = sequence_ + 1;
    sequence_ += n;
    return first;
  }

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
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // An IPv4 address in an IPv6 socket's terms is IPv4 on the wire: its listener, and the other end of its
      // connection, are among the IPv4 sockets, where an IPv6 question does not look.
      end.family = AF_INET;
      std::memcpy(end.address, &in6.sin6_addr.s6_addr[12], 4);
      return true;
    }
    std::memcpy(end.address, &in6.sin6_addr, 16);
    return true;
  }
  return false;
}


// One question: the socket of this computer whose own end is `local` and whose other end is `remote` (all
// zero: a listener at `local`). The kernel finds it in its hash tables as it would for an arriving packet,
// whatever the number of sockets on the machine.
struct Question {
  nlmsghdr head;
  inet_diag_req_v2 request;
};

// A batch of questions goes to the kernel in one message and their answers come back together, each
// question's in a datagram of its own.
constexpr std::size_t kMostAtOnce = 32;
constexpr std::size_t kAnswerRoom = 1024;

// The loopback interface's number. A socket bound to a device (SO_BINDTODEVICE, which any user may set for
// "lo") is found only by a question that names the device its packets arrive on; one bound to none is found
// by that question all the same. Packets between two sockets of this computer arrive on "lo".
__u32 loopback_interface() {
  static const __u32 index = ::if_nametoindex("lo");
  return index;
}

// The question's sequence number is set when it is asked.
Question question_for(const End& local, const End& remote) {
  Question question{};
  question.head.nlmsg_len = sizeof question;
  question.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.head.nlmsg_flags = NLM_F_REQUEST;
  question.request.sdiag_family = static_cast<__u8>(local.family);
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0U;
  auto& id = question.request.id;
  id.idiag_sport = local.port;
  id.idiag_dport = remote.port;
  std::memcpy(id.idiag_src, local.address, sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, remote.address, sizeof id.idiag_dst);
  id.idiag_if = loopback_interface();
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return question;
}

// What an answer says of the socket its question named.
struct Found : SocketReport {
  Found() = default;
  Found(Kind k, unsigned uid = 0) : SocketReport{k, uid} {}
  Found(SocketReport report) : SocketReport(report) {}

  std::optional<unsigned> owner_if_known() const { return kind == Owned ? std::optional(owner) : std::nullopt; }
};

// The stand-in for the system's answers, when a test put one in place.
std::atomic<std::shared_ptr<const SocketReportStandIn>> stand_in;

sockaddr_storage address_of(int family, const __be32 (&address)[4], __be16 port) {
  sockaddr_storage s{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = port;
    std::memcpy(&in.sin_addr, address, 4);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = port;
    std::memcpy(&in6.sin6_addr, address, 16);
  }
  return s;
}

SocketQuestion question_in_words(const Question& question) {
  const auto& id = question.request.id;
  const int family = question.request.sdiag_family;
  SocketQuestion asked{.local = address_of(family, id.idiag_src, id.idiag_sport)};
  const bool listener = id.idiag_dport == 0 && std::all_of(std::begin(id.idiag_dst), std::end(id.idiag_dst),
                                                           [](__be32 part) { return part == 0; });
  if (!listener) asked.remote = address_of(family, id.idiag_dst, id.idiag_dport);
  return asked;
}

// What an answer says of the socket its question asked for: the record of that one socket, or the kernel's
// error that there is none.
Found found_in(const nlmsghdr& answer, const Question& question) {
  if (answer.nlmsg_type == NLMSG_ERROR && answer.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&answer));
    return {error->error == -ENOENT ? Found::Absent : Found::NotKnown};
  }
  if (answer.nlmsg_type != SOCK_DIAG_BY_FAMILY || answer.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return {};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&answer));
  const auto& asked = question.request.id;
  if (found->id.idiag_sport != asked.idiag_sport || found->id.idiag_dport != asked.idiag_dport) return {};
  // A socket no program holds is reported without an inode and with user 0: its owner is not known, and root
  // is not a guess to make.
  if (found->idiag_inode == 0)
    return {found->idiag_state == TCP_ESTABLISHED || found->idiag_state == TCP_SYN_RECV ? Found::Waiting : Found::Unowned};
  return {Found::Owned, found->idiag_uid};
}

// Asks the kernel `questions` (at most kMostAtOnce) and puts what each answer says in `found`. Two system
// calls whatever the number of questions: the kernel answers each while it takes the message, so every
// answer waits by the time the send returns.
void ask_kernel(std::span<Question> questions, std::span<Found> found) {
  std::fill(found.begin(), found.end(), Found{});
  const std::size_t n = questions.size();
  if (n == 0) return;
  const std::uint32_t first = diagnostics.next_sequences(static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) questions[i].head.nlmsg_seq = first + static_cast<std::uint32_t>(i);

  const int diag = diagnostics.get();
  if (diag < 0) return;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto bytes = static_cast<ssize_t>(n * sizeof(Question));
  if (::sendto(diag, questions.data(), static_cast<std::size_t>(bytes), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != bytes) {
    diagnostics.drop();
    return;
  }
  alignas(nlmsghdr) char room[kMostAtOnce][kAnswerRoom];
  iovec pieces[kMostAtOnce];
  mmsghdr answers[kMostAtOnce]{};
  std::size_t answered = 0;
  while (answered < n) {
    const std::size_t left = n - answered;
    for (std::size_t i = 0; i < left; ++i) {
      pieces[i] = {room[i], kAnswerRoom};
      answers[i] = {};
      answers[i].msg_hdr.msg_iov = &pieces[i];
      answers[i].msg_hdr.msg_iovlen = 1;
    }
    // The first answer is waited for (within the socket's bound), the others taken as they are.
    const int got = ::recvmmsg(diag, answers, static_cast<unsigned>(left), MSG_WAITFORONE, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      diagnostics.drop();
      return;
    }
    for (int k = 0; k < got; ++k) {
      const auto* head = reinterpret_cast<const nlmsghdr*>(room[k]);
      const std::uint32_t index = head->nlmsg_seq - first;
      // An answer that came late to an earlier batch can never be taken for one of this one's.
      if (!NLMSG_OK(head, answers[k].msg_len) || index >= n || (answers[k].msg_hdr.msg_flags & MSG_TRUNC)) {
        diagnostics.drop();
        return;
      }
      found[index] = found_in(*head, questions[index]);
    }
    answered += static_cast<std::size_t>(got);
  }
}

// As ask_kernel, each answer then passed through a test's stand-in when one is in place.
void ask(std::span<Question> questions, std::span<Found> found) {
  ask_kernel(questions, found);
  const auto replace = stand_in.load(std::memory_order_acquire);
  if (!replace) return;
  for (std::size_t i = 0; i < questions.size(); ++i) found[i] = (*replace)(question_in_words(questions[i]), found[i]);
}

Found find_socket(const End& local, const End& remote) {
  Question question = question_for(local, remote);
  Found found;
  ask({&question, 1}, {&found, 1});
  return found;
}

bool loopback(const End& end) {
  if (end.family == AF_INET) return (ntohl(end.address[0]) >> 24) == 127;
  in6_addr v6;
  std::memcpy(&v6, end.address, sizeof v6);
  return IN6_IS_ADDR_LOOPBACK(&v6);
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
  // Seen from the peer's side, the two ends change places.
  const auto& [own, peer] = *ends;
  return find_socket(peer, own).owner_if_known();
}

std::optional<unsigned> tcp_peer_owner(const sockaddr_storage& own, const sockaddr_storage& peer) {
  std::optional<unsigned> owner;
  tcp_peer_owners(own, {&peer, 1}, {&owner, 1});
  return owner;
}

void tcp_peer_owners(const sockaddr_storage& own, std::span<const sockaddr_storage> peers,
                     std::span<std::optional<unsigned>> owners) {
  std::fill(owners.begin(), owners.end(), std::nullopt);
  for (std::size_t from = 0; from < peers.size() && from < owners.size(); from += kMostAtOnce) {
    const std::size_t n = std::min({kMostAtOnce, peers.size() - from, owners.size() - from});
    Question questions[kMostAtOnce];
    std::size_t asked[kMostAtOnce];  // the place of each question's connection among `peers`
    std::size_t k = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      const auto ends = read_ends(own, peers[i]);
      if (!ends) continue;
      questions[k] = question_for(ends->second, ends->first);
      asked[k++] = i;
    }
    Found found[kMostAtOnce];
    ask({questions, k}, {found, k});
    for (std::size_t j = 0; j < k; ++j) owners[asked[j]] = found[j].owner_if_known();
  }
}

std::optional<unsigned> tcp_listener_owner(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  // The listener, not the connection it made for `fd`: that one has no owner until the program takes it in,
  // which a busy server may do late or never.
  return find_socket(ends->second, End{.family = ends->second.family}).owner_if_known();
}

LocalSocket tcp_listener_at(const sockaddr_storage& address) {
  End at;
  if (!read_end(address, at)) return {.here = true};
  // A connection to the unspecified address (0.0.0.0, ::) reaches this computer's loopback address of its
  // family: whoever listens there takes it.
  if (at.family == AF_INET && at.address[0] == 0) {
    at.address[0] = htonl(INADDR_LOOPBACK);
  } else if (at.family == AF_INET6) {
    in6_addr v6;
    std::memcpy(&v6, at.address, sizeof v6);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) std::memcpy(at.address, &in6addr_loopback, sizeof v6);
  }
  const Found found = find_socket(at, End{.family = at.family});
  if (found.kind == Found::Absent) return {.here = false};
  return {.here = true, .owner = found.owner_if_known()};
}

LocalSocket tcp_server_side(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return {.here = true};
  const auto& [own, peer] = *ends;
  const Found far = find_socket(peer, own);
  switch (far.kind) {
    case Found::Owned: return {.here = true, .owner = far.owner};
    case Found::Waiting: {
      // Made by a listener and not taken in yet: the program that listens takes it in. Were that listener
      // gone, the connection would have been reset with it.
      const Found listener = find_socket(peer, End{.family = peer.family});
      return {.here = true, .owner = listener.owner_if_known()};
    }
    case Found::Absent:
      // No socket of this computer is the other end: another computer's, unless the address is this
      // computer's own loopback, where the other end went away.
      return {.here = loopback(peer)};
    case Found::Unowned:
    case Found::NotKnown: break;
  }
  return {.here = true};
}

SocketReportStandIn set_socket_report_stand_in(SocketReportStandIn replacement) {
  auto next = replacement ? std::make_shared<const SocketReportStandIn>(std::move(replacement)) : nullptr;
  auto previous = stand_in.exchange(std::move(next), std::memory_order_acq_rel);
  return previous ? *previous : SocketReportStandIn{};
}

}  // namespace kavelo
