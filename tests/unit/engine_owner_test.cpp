// Whose program listens at the engine's address, asked of the system by address alone, and the engine's client,
// which uses a connection only when this user's program is at its other end.
#include "src/base/engine_owner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/base/page.hpp"
#include "support/fake_resolver.hpp"
#include "support/http_server.hpp"
#include "support/other_user_server.hpp"
#include "support/second_device.hpp"
#include "support/socket_reports.hpp"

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

// A program of this user that listens on 127.0.0.1 (at `port`, or one of the system's choice) and never takes
// a connection in, as an engine busy with other work is for a while: its address is held all the same.
class ListenerThatNeverAccepts {
 public:
  explicit ListenerThatNeverAccepts(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
  }
  ~ListenerThatNeverAccepts() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Whether a connection waits to be taken in.
  bool connection_waits() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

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
      {"http://[::1]:" + mine_port, EngineHolder::Nobody},  // this user holds 127.0.0.1 only
      {"http://127.0.0.1:" + closed, EngineHolder::Nobody},
      // The unspecified address is where a connection to it goes: this computer's loopback address.
      {"http://0.0.0.0:" + mine_port, EngineHolder::ThisUser},
      {"http://0.0.0.0:" + closed, EngineHolder::Nobody},
      {"http://localhost:" + closed, EngineHolder::Nobody},
      // A name is what the resolver makes of it (these two it reads without asking anyone): this computer's
      // loopback address is judged by who holds it, another computer's address is nobody's here.
      {"http://2130706433:" + mine_port, EngineHolder::ThisUser},
      {"http://3325256711:" + mine_port, EngineHolder::Nobody},
      {"http://engine.localhost:" + mine_port, EngineHolder::ThisUser},
      // A name that does not resolve: who answers there is not known.
      {"http://engine.invalid:" + mine_port, EngineHolder::Unknown},
      {"not an address", EngineHolder::Unknown},
  };
  std::optional<testing::OtherUserServer> other, squatter, on_device, on_device6;
  if (testing::OtherUserServer::possible()) {
    other.emplace();
    ASSERT_NE(other->port(), 0);
    const std::string other_port = std::to_string(other->port());
    cases.push_back({other->url(), EngineHolder::OtherUser});
    cases.push_back({"http://localhost:" + other_port + "/", EngineHolder::OtherUser});
    cases.push_back({"http://0.0.0.0:" + other_port, EngineHolder::OtherUser});
    cases.push_back({"http://2130706433:" + other_port, EngineHolder::OtherUser});
    // "localhost" is two addresses: another user on ::1 where this user holds 127.0.0.1 takes nothing from
    // this user, whose connections there reach only this user's program.
    squatter.emplace(testing::OtherUserServer::Options{.ipv6 = true, .port = busy.port()});
    ASSERT_EQ(squatter->port(), busy.port());
    cases.push_back({"http://localhost:" + busy_port, EngineHolder::ThisUser});
    cases.push_back({"http://127.0.0.1:" + busy_port, EngineHolder::ThisUser});
    cases.push_back({"http://[::1]:" + busy_port, EngineHolder::OtherUser});
    cases.push_back({"http://[::]:" + busy_port, EngineHolder::OtherUser});
    // A listener bound to the device "lo", which any user may make, is found as any other.
    on_device.emplace(testing::OtherUserServer::Options{.device = "lo"});
    on_device6.emplace(testing::OtherUserServer::Options{.ipv6 = true, .device = "lo"});
    ASSERT_NE(on_device->port(), 0);
    ASSERT_NE(on_device6->port(), 0);
    cases.push_back({on_device->url(), EngineHolder::OtherUser});
    cases.push_back({"http://localhost:" + std::to_string(on_device->port()), EngineHolder::OtherUser});
    cases.push_back({"http://0.0.0.0:" + std::to_string(on_device->port()), EngineHolder::OtherUser});
    cases.push_back({on_device6->url(), EngineHolder::OtherUser});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(address_holder(c.url), c.holder);
  }
  // Asked by address alone: no connection was made to the listener that never takes one in.
  EXPECT_FALSE(busy.connection_waits());
  if (!other) GTEST_SKIP() << "another user's program needs a test run as root; the rest was checked";
}

// A listener the system will not describe (its diagnostics missing, no answer in time, an answer that does
// not read) is not "nothing here": its owner is not known, and the engine is not taken to be this user's.
TEST(EngineOwner, AListenerTheSystemWillNotDescribeIsNotKnownToBeThisUsers) {
  testing::HttpServer mine;
  const std::uint16_t port = mine.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(address_holder(url), EngineHolder::ThisUser);
  testing::ScopedSocketReports will_not_say([port](const SocketQuestion& q, SocketReport system) {
    return testing::asks_for_listener_at(q, port) ? testing::kNotKnown : system;
  });
  EXPECT_EQ(address_holder(url), EngineHolder::Unknown);
  EXPECT_EQ(address_holder("http://localhost:" + std::to_string(port)), EngineHolder::Unknown);
  EXPECT_TRUE(held_by_another(address_holder(url)));
}

// The engine at this computer's LAN address, as an `engine_url` may name it: another user's listener bound to
// the device that holds that address is another user's, never "another computer's". The engine's client does
// not connect to it, and the engine's page there is not this computer's engine; this user's program there is.
TEST(EngineOwner, AnotherUsersListenerOnTheLanDeviceIsNotTheEngine) {
  if (!testing::OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  using testing::SecondDevice;
  const auto skipped = SecondDevice::run([] {
    Runtime runtime(1, 1);
    const http::Client engine = engine_client(std::chrono::milliseconds(5000));
    using Other = testing::OtherUserServer;
    Other other(Other::Options{.device = SecondDevice::kName, .address = SecondDevice::kAddress});
    ASSERT_NE(other.port(), 0);
    EXPECT_EQ(address_holder(other.url()), EngineHolder::OtherUser);
    auto refused = runtime.block_on(engine.send(http::Request::get(other.url() + "/api/health")));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not known to be this user's"), std::string::npos) << refused.error();
    EXPECT_EQ(other.connections(), 0);

    testing::HttpServer mine(SecondDevice::kAddress, 0);
    mine.route("GET", "/api/health", testing::Reply{.body = R"({"status":"ok"})"});
    EXPECT_EQ(address_holder(mine.url()), EngineHolder::ThisUser);
    auto answered = runtime.block_on(engine.send(http::Request::get(mine.url("/api/health"))));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, R"({"status":"ok"})");
  });
  if (skipped) GTEST_SKIP() << *skipped;
}

// The engine's client asks before it connects and again once connected: a listener that changes hands between
// the two (the engine's port let go and taken in that moment) is refused, and hears nothing.
TEST(EngineOwner, TheEnginesClientRefusesAnOwnerThatChangesOnceConnected) {
  Runtime runtime(1, 1);
  testing::HttpServer server;
  server.route("GET", "/api/health", testing::Reply{.body = R"({"status":"ok"})"});
  const std::uint16_t port = server.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  const http::Client engine = engine_client(std::chrono::milliseconds(5000));
  {
    // Before connecting, the listener is this user's; the end the connection reached is another user's.
    testing::ScopedSocketReports changed_hands([port](const SocketQuestion& q, SocketReport system) {
      if (testing::asks_for_connection_at(q, port)) return SocketReport{SocketReport::Owned, ::getuid() + 1};
      return system;
    });
    auto refused = runtime.block_on(engine.send(http::Request::get(url)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not known to be this user's"), std::string::npos) << refused.error();
    EXPECT_TRUE(server.requests().empty());
  }
  auto answered = runtime.block_on(engine.send(http::Request::get(url)));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->body, R"({"status":"ok"})");
}

// The engine's client asks who holds the other end of each connection it makes, and keeps none for a client
// that does not ask: another user's program that held the engine's port while it was down, and kept the
// connections it took in after the engine listened again, never hears from it.
TEST(EngineOwner, TheEnginesClientSpeaksOnlyToThisUsersProgram) {
  if (!testing::OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  Runtime runtime(1, 1);
  testing::OtherUserServer other(testing::OtherUserServer::Options{.body = R"({"who":"other"})", .keep_alive = true});
  ASSERT_NE(other.port(), 0);
  const std::string url = other.url() + "/api/health";

  // While the other user holds the port, the engine's client refuses it, and any other client is answered.
  const http::Client plain;
  const http::Client engine = engine_client(std::chrono::milliseconds(5000));
  auto refused = runtime.block_on(engine.send(http::Request::get(url)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not known to be this user's"), std::string::npos) << refused.error();
  auto answered = runtime.block_on(plain.send(http::Request::get(url)));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, R"({"who":"other"})");
  EXPECT_EQ(other.requests(), 1);

  // The other user lets the port go and keeps the connection; this user's engine listens there again.
  ASSERT_TRUE(other.close_listener());
  testing::HttpServer mine(other.port());
  mine.route("GET", "/api/health", testing::Reply{.body = R"({"who":"mine"})"});
  auto fresh = runtime.block_on(engine.send(http::Request::get(url)));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->body, R"({"who":"mine"})");
  EXPECT_EQ(other.requests(), 1);
  // What the engine's client is kept from: the plain client's kept connection still leads to the other user.
  auto kept = runtime.block_on(plain.send(http::Request::get(url)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, R"({"who":"other"})");
}

// The main thread asks who holds an address whose host is a name (window main's, a page's rights) and never
// waits for the name's lookup: a name whose answer is not known yet has an owner not known, at once, and the
// lookup goes on. A caller that may wait settles the name first and is then answered by who holds it.
TEST(EngineOwner, ANameIsNeverWaitedForOnTheMainThread) {
  testing::FakeResolver resolver;
  resolver.answer_with("slow-engine.test", HostAddresses{testing::ipv4_address("127.0.0.1")});
  ListenerThatNeverAccepts mine;
  const std::string url = "http://slow-engine.test:" + std::to_string(mine.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(address_holder(url), EngineHolder::Unknown);
  EXPECT_EQ(address_holder(url + "/again"), EngineHolder::Unknown);
  // The lookup hangs until it is let go; a caller that waited would have waited out kHostLookupLimit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHostLookupLimit / 2);
  for (int i = 0; i < 400 && resolver.hanging() == 0; ++i) ::usleep(5'000);
  EXPECT_EQ(resolver.hanging(), 1);
  resolver.release();
  testing::run_task(settle_host_of(url));
  EXPECT_EQ(address_holder(url), EngineHolder::ThisUser);
  EXPECT_EQ(resolver.asked("slow-engine.test"), 1);
}

}  // namespace
}  // namespace kavelo
