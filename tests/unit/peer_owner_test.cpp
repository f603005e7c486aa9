#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/other_user.hpp"
#include "support/other_user_server.hpp"

namespace kavelo {
namespace {

sockaddr_storage loopback(int family, std::uint16_t port) {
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

// A loopback listener of that family; each accepted connection is judged, then closed.
class Listener {
 public:
  explicit Listener(int family, int backlog = 4) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at = family == AF_INET ? loopback(AF_INET, 0) : sockaddr_storage{};
    if (family == AF_INET6) {
      // Every address, so that an IPv4 peer arrives as a mapped address.
      auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_any;
    }
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);  // at the same place in both forms
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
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
};

int connected(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage to = loopback(family, port);
  const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), size), 0);
  return fd;
}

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
  {
    Listener mine(AF_INET);
    const int waiting = connected(AF_INET, mine.port());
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

}  // namespace
}  // namespace kavelo
