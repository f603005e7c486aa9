#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/second_device.hpp"
#include "support/socket_reports.hpp"

namespace kavelo {
namespace {

sockaddr_storage ipv4(const char* host, std::uint16_t port) {
  sockaddr_storage at{};
  auto& in = reinterpret_cast<sockaddr_in&>(at);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &in.sin_addr);
  return at;
}

sockaddr_storage loopback(int family, std::uint16_t port) { return testing::loopback_address(family, port); }

// A port named for a bind may still be held by a connection of an earlier test that is closing.
void reuse_address(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Every IPv6 address, so that an IPv4 peer arrives as a mapped address.
sockaddr_storage any_ipv6() {
  sockaddr_storage at{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_any;
  return at;
}

// A loopback listener of that family (or at that address); each accepted connection is judged, then closed.
class Listener {
 public:
  explicit Listener(int family, int backlog = 4)
      : Listener(family == AF_INET ? loopback(AF_INET, 0) : any_ipv6(), backlog) {}
  explicit Listener(sockaddr_storage at, int backlog = 4) {
    fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reuse_address(fd_);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);  // at the same place in both forms
    at_ = at;
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Where it listens, its port included.
  const sockaddr_storage& address() const { return at_; }
  std::optional<unsigned> owner_of_next() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto owner = tcp_peer_owner(fd);
    ::close(fd);
    return owner;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_storage at_{};
};

// 127.0.0.1 in an IPv6 socket's terms: ::ffff:127.0.0.1.
sockaddr_storage mapped_loopback(std::uint16_t port) {
  sockaddr_storage at = loopback(AF_INET6, port);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &reinterpret_cast<sockaddr_in6&>(at).sin6_addr);
  return at;
}

int connected_to(const sockaddr_storage& to) {
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), testing::address_size(to)), 0);
  return fd;
}

int connected(int family, std::uint16_t port) { return connected_to(loopback(family, port)); }

TEST(PeerOwner, TheUserOfTheConnectingProgramIsFoundOverEitherFamily) {
  struct Case {
    const char* what;
    int listener, client;
  } cases[] = {
      {"IPv4", AF_INET, AF_INET},
      {"IPv6", AF_INET6, AF_INET6},
      {"IPv4 to an IPv6 listener", AF_INET6, AF_INET},
  };
  for (const auto& c : cases) {
    Listener listener(c.listener);
    const int own = connected(c.client, listener.port());
    EXPECT_EQ(listener.owner_of_next(), ::getuid()) << c.what;
    ::close(own);
  }
}

TEST(PeerOwner, AnotherUsersProgramIsToldApart) {
  if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "becoming another user needs root";
  Listener listener(AF_INET);
  testing::OtherUserClient other(listener.port(), "hello");
  EXPECT_EQ(listener.owner_of_next(), testing::OtherUserClient::kUser);
  EXPECT_TRUE(other.answer());
}

// A peer that no program holds any more (it sent its bytes and closed before it was looked at): the system
// still knows the connection, but not whose it was. Nothing, rather than a guess.
TEST(PeerOwner, APeerThatClosedHasNoOwner) {
  for (const int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    const int gone = connected(family, listener.port());
    ASSERT_EQ(::write(gone, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    ::close(gone);
    EXPECT_EQ(listener.owner_of_next(), std::nullopt) << family;
  }
}

// Connections taken in together are judged together, each answer in its place: this user's, another user's,
// one whose program closed it before it was looked at, an address that cannot be a connection of the
// listener, and more of them than one message to the kernel asks for.
TEST(PeerOwner, TheOwnersOfABurstOfConnectionsAreFoundEachInItsPlace) {
  Listener listener(AF_INET, 128);
  std::vector<int> clients;
  std::vector<std::optional<unsigned>> expected;
  auto connect_own = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clients.push_back(connected(AF_INET, listener.port()));
      expected.push_back(::getuid());
    }
  };
  connect_own(20);
  std::optional<testing::OtherUserClient> other;
  if (testing::OtherUserClient::possible()) {
    other.emplace(listener.port(), "hello");
    ASSERT_TRUE(other->connected());
    expected.push_back(testing::OtherUserClient::kUser);
  }
  const int gone = connected(AF_INET, listener.port());
  ::close(gone);
  expected.push_back(std::nullopt);
  connect_own(25);

  std::vector<sockaddr_storage> peers;
  std::vector<int> taken;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    taken.push_back(fd);
    peers.push_back(peer);
  }
  // Not an end of any connection to an IPv4 listener.
  peers.insert(peers.begin() + 10, loopback(AF_INET6, listener.port()));
  expected.insert(expected.begin() + 10, std::nullopt);

  std::vector<std::optional<unsigned>> owners(peers.size(), 12345u);
  tcp_peer_owners(loopback(AF_INET, listener.port()), peers, owners);
  EXPECT_EQ(owners, expected);
  for (const int fd : taken) ::close(fd);
  for (const int fd : clients) ::close(fd);
}

// A listener's connections from its own address (where a program of this computer connects from unless it
// names another) cost the owner question alone: which device holds that address was learned once, when the
// listener's judge was made. A connection from another address still has its address's device asked, once a
// burst, and every owner is found as before.
TEST(PeerOwner, AListenersJudgeAsksTheRouteOfItsOwnAddressOnce) {
  Listener listener(AF_INET, 128);
  ListenerPeerOwners judge(loopback(AF_INET, listener.port()));
  std::vector<int> clients;
  auto connect_from = [&](const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage from = ipv4(source, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in)), 0);
    const sockaddr_storage to = loopback(AF_INET, listener.port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
    clients.push_back(fd);
  };
  // The owners of the next `n` connections, and how many route questions finding them asked.
  auto judge_next = [&](std::size_t n) {
    std::vector<sockaddr_storage> peers(n);
    for (auto& peer : peers) {
      socklen_t size = sizeof peer;
      const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      EXPECT_GE(fd, 0);
      clients.push_back(fd);
    }
    std::vector<std::optional<unsigned>> owners(n);
    const unsigned long before = route_questions_asked();
    judge.find(peers, owners);
    return std::pair{owners, route_questions_asked() - before};
  };
  const std::vector<std::optional<unsigned>> mine(40, ::getuid());
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < 40; ++i) connect_from("127.0.0.1");
    EXPECT_EQ(judge_next(40), std::pair(mine, 0ul)) << burst;
  }
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.1"}) connect_from(source);
  EXPECT_EQ(judge_next(4), std::pair(std::vector<std::optional<unsigned>>(4, ::getuid()), 1ul));
  for (const int fd : clients) ::close(fd);
}

// One new connection to `listener` (at 127.77.x, reached from 127.0.0.1), taken and judged: the peer's
// address, its owner and the routes asked to judge it. Both ends are kept in `clients`.
struct Judged {
  sockaddr_storage peer{};
  std::optional<unsigned> owner;
  unsigned long routes = 0;
};
Judged judge_next(const Listener& listener, ListenerPeerOwners& judge, std::vector<int>& clients) {
  const sockaddr_storage to = listener.address();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)), 0);
  clients.push_back(fd);
  Judged out;
  socklen_t size = sizeof out.peer;
  const int taken = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&out.peer), &size, SOCK_CLOEXEC);
  EXPECT_GE(taken, 0);
  clients.push_back(taken);
  const unsigned long before = route_questions_asked();
  judge.find({&out.peer, 1}, {&out.owner, 1});
  out.routes = route_questions_asked() - before;
  return out;
}

// A listener on a loopback host of its own (as each team server's proxy has) is reached from 127.0.0.1, the
// source the kernel picks: that address's route is asked once, not again for each connection that follows.
TEST(PeerOwner, AListenersJudgeKeepsTheRouteOfTheAddressItsPeersComeFrom) {
  Listener listener(ipv4("127.77.0.9", 0), 8);
  ListenerPeerOwners judge(ipv4("127.77.0.9", listener.port()));
  std::vector<int> clients;
  unsigned long routes = 0;
  for (int connection = 0; connection < 5; ++connection) {
    const Judged next = judge_next(listener, judge, clients);
    EXPECT_EQ(::ntohl(reinterpret_cast<const sockaddr_in&>(next.peer).sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(next.owner, ::getuid()) << connection;
    routes += next.routes;
  }
  EXPECT_EQ(routes, 1ul);
  for (const int fd : clients) ::close(fd);
}

// The device of the address peers come from is kept for a second, not for ever: a second after the route was
// asked, the next peer has it asked again (only root can move an address to another device, and then peers
// are judged as of the new one). On a clock of the test's own.
TEST(PeerOwner, AListenersJudgeKeepsThePeersDeviceForASecondOnly) {
  Listener listener(ipv4("127.77.0.10", 0), 8);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ListenerPeerOwners judge(ipv4("127.77.0.10", listener.port()), [&now] { return now; });
  std::vector<int> clients;
  // The routes asked to judge one new connection, at the test's `now`.
  const auto routes_for_next = [&]() -> unsigned long {
    const Judged next = judge_next(listener, judge, clients);
    EXPECT_EQ(next.owner, ::getuid());
    return next.routes;
  };
  using std::chrono::milliseconds;
  const struct {
    milliseconds after;  // since the route was last asked
    unsigned long routes;
  } steps[] = {{milliseconds(0), 1}, {milliseconds(500), 0}, {milliseconds(999), 0}, {milliseconds(1000), 1},
               {milliseconds(1), 0}, {milliseconds(5000), 1}, {milliseconds(86'400'000), 1}};
  auto asked_at = now;
  for (const auto& step : steps) {
    now = asked_at + step.after;
    const unsigned long routes = routes_for_next();
    EXPECT_EQ(routes, step.routes) << step.after.count() << " ms after the route was asked";
    if (routes > 0) asked_at = now;
  }
  for (const int fd : clients) ::close(fd);
}

// The sockets to the kernel's socket diagnostics that this program holds.
std::vector<int> diagnostics_sockets() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK) continue;
    size = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_SOCK_DIAG)
      found.push_back(fd);
  }
  return found;
}

// Asks the kernel on `diagnostics`, under sequence number `sequence`, for the owner of the IPv4 socket whose
// own end is `own` and whose other end is `peer`, and leaves the answer unread.
void ask_and_leave_unread(int diagnostics, const sockaddr_storage& own, const sockaddr_storage& peer,
                          std::uint32_t sequence) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } question{};
  question.head.nlmsg_len = sizeof question;
  question.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.head.nlmsg_flags = NLM_F_REQUEST;
  question.head.nlmsg_seq = sequence;
  question.request.sdiag_family = AF_INET;
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0U;
  const auto& from = reinterpret_cast<const sockaddr_in&>(own);
  const auto& to = reinterpret_cast<const sockaddr_in&>(peer);
  auto& id = question.request.id;
  id.idiag_sport = from.sin_port;
  id.idiag_dport = to.sin_port;
  std::memcpy(id.idiag_src, &from.sin_addr, 4);
  std::memcpy(id.idiag_dst, &to.sin_addr, 4);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ASSERT_EQ(::sendto(diagnostics, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel),
            static_cast<ssize_t>(sizeof question));
  pollfd waiting{.fd = diagnostics, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "no answer waits";
}

// The lookups of a thread share one socket to the kernel. An answer that waits there unread, to an earlier
// question of that thread, must never be taken for a later question's, even when it names a socket with the
// same two ports: here another user's connection (127.0.0.1:P to 127.0.0.1:L) is asked about while the
// answer about this user's (127.0.0.2:P to 127.0.0.2:L) still waits. The owner given is never this user,
// and the lookups after it are right again.
TEST(PeerOwner, ALateAnswerToAnEarlierQuestionIsNeverTakenForTheNextOnes) {
  if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "becoming another user needs root";
  Listener first(AF_INET);
  testing::OtherUserClient other(first.port(), "hello");
  ASSERT_TRUE(other.connected());
  sockaddr_storage others_end{};
  socklen_t size = sizeof others_end;
  const int from_other = ::accept4(first.fd(), reinterpret_cast<sockaddr*>(&others_end), &size, SOCK_CLOEXEC);
  ASSERT_GE(from_other, 0);
  const std::uint16_t other_port = ntohs(reinterpret_cast<sockaddr_in&>(others_end).sin_port);

  // This user's connection with the same two ports, between other loopback addresses.
  Listener second(ipv4("127.0.0.2", first.port()));
  const sockaddr_storage own_end = ipv4("127.0.0.2", other_port);
  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  reuse_address(own);
  ASSERT_EQ(::bind(own, reinterpret_cast<const sockaddr*>(&own_end), sizeof(sockaddr_in)), 0);
  const sockaddr_storage second_at = ipv4("127.0.0.2", second.port());
  ASSERT_EQ(::connect(own, reinterpret_cast<const sockaddr*>(&second_at), sizeof(sockaddr_in)), 0);
  const int from_own = ::accept4(second.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(from_own, 0);

  // On a thread of its own, whose socket to the kernel opens with its first question.
  std::thread([&] {
    const auto before = diagnostics_sockets();
    EXPECT_EQ(tcp_peer_owner(from_own), ::getuid());
    std::vector<int> opened;
    for (const int fd : diagnostics_sockets())
      if (std::find(before.begin(), before.end(), fd) == before.end()) opened.push_back(fd);
    ASSERT_EQ(opened.size(), 1u);
    // The answer to that first question (a thread numbers its questions from 1) comes once more, late.
    ask_and_leave_unread(opened[0], own_end, second_at, 1);

    EXPECT_NE(tcp_peer_owner(from_other), ::getuid());
    EXPECT_EQ(tcp_peer_owner(from_other), testing::OtherUserClient::kUser);
    EXPECT_EQ(tcp_peer_owner(from_own), ::getuid());
  }).join();
  ::close(from_own);
  ::close(own);
  ::close(from_other);
  EXPECT_TRUE(other.answer());
}

TEST(PeerOwner, NothingForASocketThatIsNotAConnection) {
  EXPECT_EQ(tcp_peer_owner(-1), std::nullopt);
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(tcp_peer_owner(unconnected), std::nullopt);
  ::close(unconnected);
}

// A listener found by its address alone, a wildcard one included, with no connection made: a listener that
// never takes one in has nothing waiting after the questions.
TEST(LocalSockets, TheListenerAtAnAddressIsFoundByAddressAlone) {
  Listener v4(AF_INET);
  Listener any(AF_INET6);  // every address of both families
  struct Case {
    const char* what;
    sockaddr_storage at;
    bool here;
  } cases[] = {
      {"the IPv4 listener", loopback(AF_INET, v4.port()), true},
      {"a wildcard listener, asked for 127.0.0.1", loopback(AF_INET, any.port()), true},
      {"a wildcard listener, asked for ::1", loopback(AF_INET6, any.port()), true},
      {"::1 where only 127.0.0.1 is held", loopback(AF_INET6, v4.port()), false},
      {"the IPv4 listener, asked for ::ffff:127.0.0.1", mapped_loopback(v4.port()), true},
      {"a wildcard listener, asked for ::ffff:127.0.0.1", mapped_loopback(any.port()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LocalSocket found = tcp_listener_at(c.at);
    EXPECT_EQ(found.here, c.here);
    EXPECT_EQ(found.owner, c.here ? std::optional<unsigned>(::getuid()) : std::nullopt);
  }
  pollfd waiting[] = {{v4.fd(), POLLIN, 0}, {any.fd(), POLLIN, 0}};
  EXPECT_EQ(::poll(waiting, 2, 0), 0);
  if (!testing::OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  testing::OtherUserServer other;
  EXPECT_EQ(tcp_listener_at(loopback(AF_INET, other.port())).owner, testing::OtherUserClient::kUser);
}

// Who serves a connection this program made is known from the moment it is made (its listener's program),
// and stays with the connection: another user who took it in and then let the port go still holds it, when
// this user's program listens at that address again.
TEST(LocalSockets, WhoServesAConnectionStaysWithTheConnection) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "reached at ::ffff:127.0.0.1" : "reached at 127.0.0.1");
    Listener mine(AF_INET);
    const int waiting = connected_to(mapped ? mapped_loopback(mine.port()) : loopback(AF_INET, mine.port()));
    EXPECT_EQ(tcp_server_side(waiting).owner, ::getuid());  // not taken in yet
    const int taken = ::accept4(mine.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(tcp_server_side(waiting).owner, ::getuid());
    // The server closed its end: on this computer still, but nobody's.
    ::close(taken);
    const LocalSocket closed = tcp_server_side(waiting);
    EXPECT_TRUE(closed.here);
    EXPECT_EQ(closed.owner, std::nullopt);
    ::close(waiting);
  }
  if (!testing::OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  testing::OtherUserServer other(testing::OtherUserServer::Options{.keep_alive = true});
  ASSERT_NE(other.port(), 0);
  const int kept = connected(AF_INET, other.port());
  EXPECT_EQ(tcp_server_side(kept).owner, testing::OtherUserClient::kUser);
  ASSERT_EQ(::write(kept, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  char answer[512];
  ASSERT_GT(::read(kept, answer, sizeof answer), 0);
  ASSERT_TRUE(other.close_listener());
  // This user's program takes the address again.
  const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_storage at = loopback(AF_INET, other.port());
  ASSERT_EQ(::bind(again, reinterpret_cast<const sockaddr*>(&at), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(again, 4), 0);
  EXPECT_EQ(tcp_listener_at(at).owner, ::getuid());
  EXPECT_EQ(tcp_server_side(kept).owner, testing::OtherUserClient::kUser);
  ::close(again);
  ::close(kept);
}


// Every address of this computer counts, not only loopback: a listener another user binds to the device that
// holds the address (SO_BINDTODEVICE, which needs no privilege) is found, as is the far end of a connection to
// it, over either family; an address on that device's network that this computer does not hold is not here.
// And at an address of this computer, a far end the kernel does not name is not "another computer's".
TEST(LocalSockets, EveryAddressOfThisComputerWhateverDeviceItsListenerIsBoundTo) {
  if (!testing::OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  using testing::SecondDevice;
  const auto skipped = SecondDevice::run([] {
    using Other = testing::OtherUserServer;
    Other v4(Other::Options{.keep_alive = true, .device = SecondDevice::kName, .address = SecondDevice::kAddress});
    Other v6(Other::Options{
        .ipv6 = true, .keep_alive = true, .device = SecondDevice::kName, .address = SecondDevice::kAddress6});
    ASSERT_NE(v4.port(), 0);
    ASSERT_NE(v6.port(), 0);
    const std::string mapped = std::string("::ffff:") + SecondDevice::kAddress;
    const struct Case {
      const char* what;
      sockaddr_storage at;
    } cases[] = {
        {SecondDevice::kAddress, testing::address_of(SecondDevice::kAddress, v4.port())},
        {"the same, IPv4-mapped", testing::address_of(mapped.c_str(), v4.port())},
        {SecondDevice::kAddress6, testing::address_of(SecondDevice::kAddress6, v6.port())},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const LocalSocket listener = tcp_listener_at(c.at);
      EXPECT_TRUE(listener.here);
      EXPECT_EQ(listener.owner, testing::OtherUserClient::kUser);
      const int fd = connected_to(c.at);
      const LocalSocket far = tcp_server_side(fd);
      EXPECT_TRUE(far.here);
      EXPECT_EQ(far.owner, testing::OtherUserClient::kUser);
      ::close(fd);
    }
    EXPECT_FALSE(tcp_listener_at(testing::address_of(SecondDevice::kNeighbour, v4.port())).here);

    // This user's program at that address, and a far end there that the kernel does not name.
    Listener mine(testing::address_of(SecondDevice::kAddress, 0));
    EXPECT_EQ(tcp_listener_at(testing::address_of(SecondDevice::kAddress, mine.port())).owner, ::getuid());
    const int fd = connected_to(testing::address_of(SecondDevice::kAddress, mine.port()));
    EXPECT_EQ(tcp_server_side(fd).owner, ::getuid());
    const std::uint16_t port = mine.port();
    testing::ScopedSocketReports none([port](const SocketQuestion& q, SocketReport system) {
      return testing::asks_for_connection_at(q, port) ? SocketReport{SocketReport::Absent} : system;
    });
    const LocalSocket unnamed = tcp_server_side(fd);
    EXPECT_TRUE(unnamed.here);
    EXPECT_EQ(unnamed.owner, std::nullopt);
    ::close(fd);
  });
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace kavelo
