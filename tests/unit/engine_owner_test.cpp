// Whose program listens at the engine's address: decided by a connection to it and the system's answer
// about the listener it reached, never by the address alone.
#include "src/base/engine_owner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_server.hpp"
#include "support/other_user_server.hpp"

namespace kavelo {
namespace {

// A loopback port that nothing listens at (it was bound a moment ago and let go).
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  ::close(fd);
  return ntohs(at.sin_port);
}

// A program of this user that listens and has not taken any connection in yet, as an engine busy with other
// work is for a while: its address is held all the same.
class ListenerThatNeverAccepts {
 public:
  ListenerThatNeverAccepts() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
  }
  ~ListenerThatNeverAccepts() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(EngineOwner, WhoHoldsTheEnginesAddress) {
  testing::HttpServer mine;
  const std::string mine_port = std::to_string(mine.port());
  ListenerThatNeverAccepts busy;
  const std::string busy_port = std::to_string(busy.port());
  const std::string closed = std::to_string(closed_port());
  struct Case {
    std::string url;
    EngineHolder holder;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + mine_port, EngineHolder::ThisUser},
      {"http://localhost:" + mine_port + "/chat", EngineHolder::ThisUser},
      {"http://LOCALHOST:" + mine_port, EngineHolder::ThisUser},
      {"http://127.0.0.1:" + busy_port, EngineHolder::ThisUser},
      {"http://127.0.0.1:" + busy_port + "/again", EngineHolder::ThisUser},
      {"http://127.0.0.1:" + closed, EngineHolder::Nobody},
      {"http://localhost:" + closed, EngineHolder::Nobody},
      // A name would have to be looked up; nothing is asked.
      {"http://engine.example:" + mine_port, EngineHolder::Unknown},
      {"not an address", EngineHolder::Unknown},
  };
  std::optional<testing::OtherUserServer> other;
  if (testing::OtherUserServer::possible()) {
    other.emplace();
    ASSERT_NE(other->port(), 0);
    cases.push_back({other->url(), EngineHolder::OtherUser});
    cases.push_back({"http://localhost:" + std::to_string(other->port()) + "/", EngineHolder::OtherUser});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(engine_address_holder(c.url), c.holder);
  }
  if (!other) GTEST_SKIP() << "another user's program needs a test run as root; the rest was checked";
}

}  // namespace
}  // namespace kavelo
