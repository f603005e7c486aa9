#include "platform/peer_owner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/other_user.hpp"

namespace kavelo {
namespace {

// A loopback listener; each accepted connection is judged, then closed.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd_); }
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

TEST(PeerOwner, TheUserOfTheConnectingProgramIsFound) {
  Listener listener;
  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(listener.owner_of_next(), ::getuid());
  ::close(own);

  if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "becoming another user needs root";
  testing::OtherUserClient other(listener.port(), "hello");
  EXPECT_EQ(listener.owner_of_next(), testing::OtherUserClient::kUser);
  EXPECT_TRUE(other.answer());
}

TEST(PeerOwner, NothingForASocketThatIsNotAConnection) {
  EXPECT_EQ(tcp_peer_owner(-1), std::nullopt);
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(tcp_peer_owner(unconnected), std::nullopt);
  ::close(unconnected);
}

}  // namespace
}  // namespace kavelo
