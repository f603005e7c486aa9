#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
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

// One socket to one of the kernel's netlink interfaces per thread, kept: making and closing one costs about as
// much as the question itself, and the proxy asks once per connection. Dropped after anything unexpected, so
// that an answer that came late can never be taken for the next question's.
class NetlinkSocket {
 public:
  explicit NetlinkSocket(int protocol) : protocol_(protocol) {}
  ~NetlinkSocket() { drop(); }
  int get() {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol_);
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
  int protocol_;
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

thread_local NetlinkSocket diagnostics(NETLINK_SOCK_DIAG);
thread_local NetlinkSocket routes(NETLINK_ROUTE);
thread_local unsigned long routes_asked = 0;

// The addresses and ports of one end of a connection as the kernel's socket diagnostics name them.
struct End {
  int family = 0;
  __be16 port = 0;
  __be32 address[4] = {};
  __u32 scope = 0;  // an IPv6 link-local address's device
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
    end.scope = in6.sin6_scope_id;
    return true;
  }
  return false;
}

// Where a connection made on this computer to an address arrives.
struct Holder {
  enum Kind : unsigned char {
    ThisComputer,  // an address of this computer: `device` holds it
    Elsewhere,     // the kernel sends what goes there out to another computer (or nowhere)
    NotKnown,      // the kernel would not say
  };
  Kind kind = NotKnown;
  __u32 device = 0;
};

// A route question (as `ip route get fibmatch` asks): the kernel's own choice of route for `end`'s address, as a
// connection from this computer there takes it. A local route is an address of this computer, and the device
// it names holds the address: a connection there arrives as of that device (whatever device carries it), so
// that is the device a listener bound to one must be bound to, to be reached. One exact lookup, as current as
// the kernel's routes, whatever the number of addresses and devices.
Holder holder_of(const End& end) {
  struct {
    nlmsghdr head;
    rtmsg route;
    char attributes[RTA_SPACE(16) + RTA_SPACE(sizeof(__u32))];
  } question{};
  const std::size_t size = end.family == AF_INET ? 4 : 16;
  question.route.rtm_family = static_cast<unsigned char>(end.family);
  question.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
  question.route.rtm_flags = RTM_F_FIB_MATCH;
  auto* attribute = reinterpret_cast<rtattr*>(question.attributes);
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), end.address, size);
  std::size_t attributes = RTA_ALIGN(attribute->rta_len);
  if (end.scope != 0) {
    attribute = reinterpret_cast<rtattr*>(question.attributes + attributes);
    attribute->rta_type = RTA_OIF;
    attribute->rta_len = RTA_LENGTH(sizeof(__u32));
    std::memcpy(RTA_DATA(attribute), &end.scope, sizeof(__u32));
    attributes += RTA_ALIGN(attribute->rta_len);
  }
  question.head.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(sizeof(rtmsg)) + attributes);
  question.head.nlmsg_type = RTM_GETROUTE;
  question.head.nlmsg_flags = NLM_F_REQUEST;
  question.head.nlmsg_seq = routes.next_sequences(1);

  ++routes_asked;
  const int fd = routes.get();
  if (fd < 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &question, question.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(question.head.nlmsg_len)) {
    routes.drop();
    return {};
  }
  alignas(nlmsghdr) char room[2048];
  ssize_t got;
  do got = ::recv(fd, room, sizeof room, MSG_TRUNC);
  while (got < 0 && errno == EINTR);
  const auto* answer = reinterpret_cast<const nlmsghdr*>(room);
  // An answer that does not read, or came late to an earlier question, is never taken for this one's.
  if (got <= 0 || static_cast<std::size_t>(got) > sizeof room || !NLMSG_OK(answer, static_cast<unsigned>(got)) ||
      answer->nlmsg_seq != question.head.nlmsg_seq) {
    routes.drop();
    return {};
  }
  if (answer->nlmsg_type == NLMSG_ERROR && answer->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    // No route there (or one that refuses), or no routes of that family at all (IPv6 switched off at boot):
    // nothing this computer holds.
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
    const bool no_way = error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EAFNOSUPPORT ||
                        error == EOPNOTSUPP;
    return {no_way ? Holder::Elsewhere : Holder::NotKnown};
  }
  if (answer->nlmsg_type != RTM_NEWROUTE || answer->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return {};
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(answer));
  if (route->rtm_type != RTN_LOCAL) return {Holder::Elsewhere};
  int left = static_cast<int>(RTM_PAYLOAD(answer));
  for (const rtattr* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(__u32)) {
      Holder holder{Holder::ThisComputer};
      std::memcpy(&holder.device, RTA_DATA(a), sizeof(__u32));
      return holder;
    }
  }
  return {};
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

// The question's sequence number is set when it is asked. `device` is the one that holds `local`'s address
// (holder_of): a socket bound to a device (SO_BINDTODEVICE, which any user may set) is found only by a question
// that names the device its packets arrive on, and one bound to none is found by that question all the same.
Question question_for(const End& local, const End& remote, __u32 device) {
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
  id.idiag_if = device;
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

// The socket of this computer whose own end is `local` and other end `remote`, `holder` being where `local`'s
// address is (holder_of): asked as of the device that holds it; none without a question where no device of
// this computer does.
Found find_socket(const Holder& holder, const End& local, const End& remote) {
  if (holder.kind == Holder::Elsewhere) return {Found::Absent};
  if (holder.kind != Holder::ThisComputer) return {Found::NotKnown};
  Question question = question_for(local, remote, holder.device);
  Found found;
  ask({&question, 1}, {&found, 1});
  return found;
}

bool same_address(const End& a, const End& b) {
  return a.family == b.family && a.scope == b.scope &&
         std::equal(std::begin(a.address), std::end(a.address), b.address);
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
  return find_socket(holder_of(peer), peer, own).owner_if_known();
}

std::optional<unsigned> tcp_peer_owner(const sockaddr_storage& own, const sockaddr_storage& peer) {
  std::optional<unsigned> owner;
  tcp_peer_owners(own, {&peer, 1}, {&owner, 1});
  return owner;
}

namespace {

// The owners of `peers`, connections to a listener at `own`; `own_holder` is where `own`'s address is when that
// is known already.
// `known` names addresses whose device the caller knows already; any other peer address has its route asked.
// Returns the place among `peers` of the last one whose address's route was asked, with the answer, when that
// named a device of this computer.
std::optional<std::pair<std::size_t, Holder>> find_peer_owners(const sockaddr_storage& own,
                                                       std::span<const std::pair<End, Holder>> known,
                                                       std::span<const sockaddr_storage> peers,
                                                       std::span<std::optional<unsigned>> owners) {
  std::fill(owners.begin(), owners.end(), std::nullopt);
  std::optional<std::pair<std::size_t, Holder>> learned;
  const auto holder_for = [&](const End& peer, std::size_t place) {
    for (const auto& [address, holder] : known)
      if (same_address(address, peer)) return holder;
    const Holder holder = holder_of(peer);
    if (holder.kind == Holder::ThisComputer) learned.emplace(place, holder);
    return holder;
  };
  for (std::size_t from = 0; from < peers.size() && from < owners.size(); from += kMostAtOnce) {
    const std::size_t n = std::min({kMostAtOnce, peers.size() - from, owners.size() - from});
    Question questions[kMostAtOnce];
    std::size_t asked[kMostAtOnce];  // the place of each question's connection among `peers`
    std::size_t k = 0;
    // The connections of a burst mostly come from one address: its route is asked once.
    std::optional<std::pair<End, Holder>> last;
    for (std::size_t i = from; i < from + n; ++i) {
      const auto ends = read_ends(own, peers[i]);
      if (!ends) continue;
      const auto& [own_end, peer] = *ends;
      if (!last || !same_address(last->first, peer)) last.emplace(peer, holder_for(peer, i));
      if (last->second.kind != Holder::ThisComputer) continue;
      questions[k] = question_for(peer, own_end, last->second.device);
      asked[k++] = i;
    }
    Found found[kMostAtOnce];
    ask({questions, k}, {found, k});
    for (std::size_t j = 0; j < k; ++j) owners[asked[j]] = found[j].owner_if_known();
  }
  return learned;
}

}  // namespace

void tcp_peer_owners(const sockaddr_storage& own, std::span<const sockaddr_storage> peers,
                     std::span<std::optional<unsigned>> owners) {
  find_peer_owners(own, {}, peers, owners);
}

ListenerPeerOwners::ListenerPeerOwners(const sockaddr_storage& own, Clock clock) : clock_(std::move(clock)), own_(own) {
  End at;
  if (!read_end(own, at)) return;
  if (const Holder holder = holder_of(at); holder.kind == Holder::ThisComputer) own_device_ = holder.device;
}

void ListenerPeerOwners::find(std::span<const sockaddr_storage> peers, std::span<std::optional<unsigned>> owners) {
  std::pair<End, Holder> known[2];
  std::size_t k = 0;
  if (own_device_ && read_end(own_, known[k].first)) known[k++].second = Holder{Holder::ThisComputer, *own_device_};
  const auto now = clock_();
  if (recent_ && now < recent_->until && read_end(recent_->address, known[k].first))
    known[k++].second = Holder{Holder::ThisComputer, recent_->device};
  if (const auto learned = find_peer_owners(own_, {known, k}, peers, owners))
    recent_ = RecentPeer{peers[learned->first], learned->second.device, now + kRecentPeerKept};
}

std::optional<unsigned> tcp_listener_owner(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  // The listener, not the connection it made for `fd`: that one has no owner until the program takes it in,
  // which a busy server may do late or never.
  const End& peer = ends->second;
  return find_socket(holder_of(peer), peer, End{.family = peer.family}).owner_if_known();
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
  const Found found = find_socket(holder_of(at), at, End{.family = at.family});
  if (found.kind == Found::Absent) return {.here = false};
  return {.here = true, .owner = found.owner_if_known()};
}

LocalSocket tcp_server_side(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return {.here = true};
  const auto& [own, peer] = *ends;
  const Holder holder = holder_of(peer);
  // An address no device of this computer holds: the connection went out to another computer.
  if (holder.kind == Holder::Elsewhere) return {.here = false};
  const Found far = find_socket(holder, peer, own);
  switch (far.kind) {
    case Found::Owned: return {.here = true, .owner = far.owner};
    case Found::Waiting: {
      // Made by a listener and not taken in yet: the program that listens takes it in. Were that listener
      // gone, the connection would have been reset with it.
      const Found listener = find_socket(holder, peer, End{.family = peer.family});
      return {.here = true, .owner = listener.owner_if_known()};
    }
    // At an address of this computer, a far end the kernel does not name is not known to be anyone's: one
    // that went away, or one the question did not find.
    case Found::Absent:
    case Found::Unowned:
    case Found::NotKnown: break;
  }
  return {.here = true};
}

unsigned long route_questions_asked() { return routes_asked; }

SocketReportStandIn set_socket_report_stand_in(SocketReportStandIn replacement) {
  auto next = replacement ? std::make_shared<const SocketReportStandIn>(std::move(replacement)) : nullptr;
  auto previous = stand_in.exchange(std::move(next), std::memory_order_acq_rel);
  return previous ? *previous : SocketReportStandIn{};
}

}  // namespace kavelo
