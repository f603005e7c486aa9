// The web views' gate, as a SOCKS5 client (the web view's network process) sees it: which servers it reaches,
// what it refuses and answers, and how bytes go through a tunnel.
#include "platform/host_lookup.hpp"
#include "platform/http/socks_gate.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_resolver.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/second_device.hpp"
#include "support/socket_reports.hpp"

namespace kavelo {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::address_size;

sockaddr_storage loopback(int family, std::uint16_t port) { return testing::loopback_address(family, port); }

int connect_to(const sockaddr_storage& at) {
  const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), address_size(at)) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval bound{10, 0};  // no test hangs on a read that never ends
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

bool send_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool send_all(int fd, const Bytes& bytes) { return send_all(fd, bytes.data(), bytes.size()); }
bool send_all(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

// Exactly `n` bytes, or fewer when the other side closed first.
Bytes read_exactly(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// What came before the other side closed the connection (a close with what it was sent left unread is a
// reset); nothing when the reading stopped at this side's own receive time-out, which a closing gate never
// causes.
std::optional<Bytes> read_until_closed(int fd) {
  Bytes out;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
    if (n < 0) return std::nullopt;
    out.insert(out.end(), buffer, buffer + n);
  }
}

// A server of this user on a loopback address; each connection is handed to `serve` on a thread of its own.
class Server {
 public:
  Server(int family, std::uint16_t port, std::function<void(int)> serve)
      : Server(loopback(family, port), std::move(serve)) {}
  Server(sockaddr_storage at, std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t size = address_size(at);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);  // at the same place in both forms
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        workers_.emplace_back([this, fd] {
          serve_(fd);
          ::close(fd);
        });
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Answers "hello from <name>" to whatever it is sent first.
std::function<void(int)> greeter(std::string name) {
  return [name](int fd) {
    char buffer[1024];
    if (::recv(fd, buffer, sizeof buffer, 0) > 0) send_all(fd, "hello from " + name);
  };
}

Bytes ipv4(std::uint16_t port) { return {1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}; }
Bytes ipv6(std::uint16_t port) {
  Bytes b{4};
  for (int i = 0; i < 15; ++i) b.push_back(0);
  b.push_back(1);
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}
// A literal address of either family, as a SOCKS request names it.
Bytes literal(const char* text, std::uint16_t port) {
  const sockaddr_storage at = testing::address_of(text, port);
  Bytes b;
  if (at.ss_family == AF_INET) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(at).sin_addr);
    b.push_back(1);
    b.insert(b.end(), bytes, bytes + 4);
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(at).sin6_addr);
    b.push_back(4);
    b.insert(b.end(), bytes, bytes + 16);
  }
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

Bytes name(const std::string& host, std::uint16_t port) {
  Bytes b{3, static_cast<std::uint8_t>(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

// A client of the gate, as the web view's network process is: asks to be connected to the address that
// `where` names (its type byte, address and port) and answers the gate's reply code, -1 when it closed.
struct Tunnel {
  int fd = -1;
  int reply = -1;
  ~Tunnel() {
    if (fd >= 0) ::close(fd);
  }
};

// Leaves t.reply at -1 when the gate closed the connection before replying.
void try_tunnel(Tunnel& t, const http::SocksGate& gate, const Bytes& where) {
  t.fd = connect_to(loopback(AF_INET, gate.port()));
  if (t.fd < 0 || !send_all(t.fd, Bytes{5, 1, 0}) || read_exactly(t.fd, 2) != Bytes{5, 0}) return;
  Bytes request{5, 1, 0};
  request.insert(request.end(), where.begin(), where.end());
  if (!send_all(t.fd, request)) return;
  const Bytes reply = read_exactly(t.fd, 10);
  if (reply.size() == 10 && reply[0] == 5) t.reply = reply[1];
}

void open_tunnel(Tunnel& t, const http::SocksGate& gate, const Bytes& where) {
  try_tunnel(t, gate, where);
  ASSERT_NE(t.reply, -1) << "the gate closed the connection";
}

std::string ask(const Tunnel& t) {
  if (t.reply != 0 || !send_all(t.fd, std::string("hi"))) return {};
  return read_to_end(t.fd);
}

std::unique_ptr<http::SocksGate> start_gate(http::GateLimits limits = {}) {
  auto gate = http::SocksGate::start(limits);
  EXPECT_TRUE(gate) << (gate ? "" : gate.error());
  return gate ? std::move(*gate) : nullptr;
}

TEST(SocksGate, ReachesThisUsersProgramsByAddressOrByName) {
  testing::FakeResolver resolver;  // answers none of these names
  auto gate = start_gate();
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->proxy_uri(), "socks5://127.0.0.1:" + std::to_string(gate->port()));
  Server v4(AF_INET, 0, greeter("v4"));
  Server v6(AF_INET6, 0, greeter("v6"));
  struct Case {
    const char* what;
    Bytes where;
    std::string answer;
  } cases[] = {
      {"an IPv4 address", ipv4(v4.port()), "hello from v4"},
      {"an IPv6 address", ipv6(v6.port()), "hello from v6"},
      {"localhost, held on 127.0.0.1 only", name("localhost", v4.port()), "hello from v4"},
      {"LocalHost, held on ::1 only", name("LocalHost", v6.port()), "hello from v6"},
      // This computer's names in their other forms stand for loopback too, which no resolver is asked about.
      {"LOCALHOST. with its trailing dot", name("LOCALHOST.", v4.port()), "hello from v4"},
      {"a name under localhost", name("chat.localhost", v6.port()), "hello from v6"},
      {"an address written as a name", name("127.0.0.1", v4.port()), "hello from v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tunnel t;
    open_tunnel(t, *gate, c.where);
    EXPECT_EQ(t.reply, 0);
    EXPECT_EQ(ask(t), c.answer);
  }
}

TEST(SocksGate, AnswersWhatItDoesNotServeAndReportsWhatFailed) {
  auto gate = start_gate({.handshake_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(gate);
  const int nothing_there = [] {
    Server gone(AF_INET, 0, greeter("gone"));
    return gone.port();
  }();
  struct Case {
    const char* what;
    Bytes sent;
    Bytes answer;  // then the gate closes the connection
  } cases[] = {
      {"another protocol's greeting", {4, 1, 0, 80, 127, 0, 0, 1, 0}, {}},
      {"only methods with a password", {5, 1, 2}, {5, 0xff}},
      {"a binding instead of a connection", {5, 1, 0, 5, 2, 0, 1}, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"an address type that does not exist", {5, 1, 0, 5, 1, 0, 2}, {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"a port that nothing listens at", {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                                          static_cast<std::uint8_t>(nothing_there >> 8),
                                          static_cast<std::uint8_t>(nothing_there)},
       {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"a name that does not resolve", [] {
         Bytes b{5, 1, 0, 5, 1, 0};
         const Bytes n = name("kavelo-gate-test.invalid", 80);
         b.insert(b.end(), n.begin(), n.end());
         return b;
       }(),
       {5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"a greeting that never ends", {5, 3, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connect_to(loopback(AF_INET, gate->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.sent));
    EXPECT_EQ(read_until_closed(fd), c.answer) << "the gate must answer and close, not leave the client waiting";
    ::close(fd);
  }
}

TEST(SocksGate, PassesBytesBothWaysAndEachSidesEnd) {
  auto gate = start_gate();
  ASSERT_TRUE(gate);
  // Reads to the client's end, then answers with what it counted, and closes.
  Server counter(AF_INET, 0, [](int fd) {
    const std::string all = read_to_end(fd);
    send_all(fd, "got " + std::to_string(all.size()) + (all == std::string(all.size(), 'x') ? " x" : " other"));
  });
  Tunnel t;
  open_tunnel(t, *gate, ipv4(counter.port()));
  ASSERT_EQ(t.reply, 0);
  ASSERT_TRUE(send_all(t.fd, std::string(3 << 20, 'x')));
  ::shutdown(t.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(t.fd), "got " + std::to_string(3 << 20) + " x");
}

TEST(SocksGate, HoldsABoundedNumberOfTunnels) {
  auto gate = start_gate({.most_tunnels = 2});
  ASSERT_TRUE(gate);
  Server idle(AF_INET, 0, [](int fd) { read_to_end(fd); });
  Tunnel first, second;
  open_tunnel(first, *gate, ipv4(idle.port()));
  open_tunnel(second, *gate, ipv4(idle.port()));
  ASSERT_EQ(first.reply, 0);
  ASSERT_EQ(second.reply, 0);
  // A third is closed before it is served.
  const int third = connect_to(loopback(AF_INET, gate->port()));
  ASSERT_GE(third, 0);
  send_all(third, Bytes{5, 1, 0});
  EXPECT_EQ(read_to_end(third), "");
  ::close(third);
  // A tunnel that ends makes room.
  ::close(first.fd);
  first.fd = -1;
  for (int i = 0; i < 200; ++i) {
    Tunnel again;
    try_tunnel(again, *gate, ipv4(idle.port()));
    if (again.reply == 0) return;
    ::usleep(10'000);
  }
  ADD_FAILURE() << "no room after a tunnel ended";
}

TEST(SocksGate, AnotherUsersProgramIsNeverReached) {
  if (!testing::OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  auto gate = start_gate();
  ASSERT_TRUE(gate);
  testing::OtherUserServer other;
  ASSERT_NE(other.port(), 0);
  {
    Tunnel t;
    open_tunnel(t, *gate, ipv4(other.port()));
    EXPECT_EQ(t.reply, 2);  // not allowed
    EXPECT_EQ(read_to_end(t.fd), "");
  }
  // "localhost" stands for two addresses; the other user took ::1 at the port this user's program holds on
  // 127.0.0.1. The gate goes to this user's program, whichever it tries first.
  testing::OtherUserServer squatter(testing::OtherUserServer::Options{.ipv6 = true});
  ASSERT_NE(squatter.port(), 0);
  Server mine(AF_INET, squatter.port(), greeter("mine"));
  for (int i = 0; i < 3; ++i) {
    Tunnel t;
    open_tunnel(t, *gate, name("localhost", squatter.port()));
    EXPECT_EQ(t.reply, 0);
    EXPECT_EQ(ask(t), "hello from mine");
  }
  {
    Tunnel t;
    open_tunnel(t, *gate, ipv6(squatter.port()));
    EXPECT_EQ(t.reply, 2);
  }
  EXPECT_EQ(other.requests(), 0);
  EXPECT_EQ(squatter.requests(), 0);
}

// An address in one of its forms, with the port of the other user's program there.
struct Form {
  const char* address;
  std::uint16_t port;
};

// Each form is refused (2, not allowed), and neither of the other user's programs saw a connection.
void expect_passed_over(const http::SocksGate& gate, std::initializer_list<Form> forms, testing::OtherUserServer& v4,
                        testing::OtherUserServer& v6) {
  for (const auto& form : forms) {
    SCOPED_TRACE(form.address);
    Tunnel t;
    open_tunnel(t, gate, literal(form.address, form.port));
    EXPECT_EQ(t.reply, 2);
  }
  EXPECT_EQ(v4.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);
}

// Another user's program is refused before the gate connects, at every form of an address of this computer:
// the unspecified addresses and IPv4-mapped forms reach its loopback, and a listener bound to the device that
// holds this computer's LAN address is reached there. The other program never sees a connection.
TEST(SocksGate, AnotherUsersProgramAtAnyAddressOfThisComputerIsPassedOverWithoutConnecting) {
  if (!testing::OtherUserServer::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  auto gate = start_gate();
  ASSERT_TRUE(gate);
  testing::OtherUserServer v4, v6(testing::OtherUserServer::Options{.ipv6 = true});
  ASSERT_NE(v4.port(), 0);
  ASSERT_NE(v6.port(), 0);
  expect_passed_over(*gate,
                     {{"127.0.0.1", v4.port()}, {"0.0.0.0", v4.port()}, {"::ffff:127.0.0.1", v4.port()},
                      {"::ffff:0.0.0.0", v4.port()}, {"::1", v6.port()}, {"::", v6.port()}},
                     v4, v6);

  using testing::SecondDevice;
  const auto skipped = SecondDevice::run([] {
    auto gate = start_gate();
    ASSERT_TRUE(gate);
    using Other = testing::OtherUserServer;
    Other v4(Other::Options{.device = SecondDevice::kName, .address = SecondDevice::kAddress});
    Other v6(Other::Options{.ipv6 = true, .device = SecondDevice::kName, .address = SecondDevice::kAddress6});
    ASSERT_NE(v4.port(), 0);
    ASSERT_NE(v6.port(), 0);
    const std::string mapped = std::string("::ffff:") + SecondDevice::kAddress;
    expect_passed_over(
        *gate, {{SecondDevice::kAddress, v4.port()}, {mapped.c_str(), v4.port()}, {SecondDevice::kAddress6, v6.port()}},
        v4, v6);

    // Once connected there, a far end the kernel does not name is refused too, as on loopback; the same
    // server is reached when it names this user's.
    Server mine(testing::address_of(SecondDevice::kAddress, 0), greeter("mine"));
    const std::uint16_t port = mine.port();
    {
      testing::ScopedSocketReports unnamed([port](const SocketQuestion& q, SocketReport system) {
        return testing::asks_for_connection_at(q, port) ? SocketReport{SocketReport::Absent} : system;
      });
      Tunnel t;
      open_tunnel(t, *gate, literal(SecondDevice::kAddress, port));
      EXPECT_EQ(t.reply, 2);
      EXPECT_EQ(ask(t), "");
    }
    Tunnel t;
    open_tunnel(t, *gate, literal(SecondDevice::kAddress, port));
    EXPECT_EQ(t.reply, 0);
    EXPECT_EQ(ask(t), "hello from mine");
  });
  if (skipped) GTEST_SKIP() << *skipped << "; the loopback forms were checked";
}

// A server on another computer is reached: the checks of who holds an address are for this computer's
// addresses, and a server elsewhere has no owner here to ask about.
TEST(SocksGate, AServerOnAnotherComputerIsReached) {
  using testing::AnotherComputer;
  using testing::SecondDevice;
  const auto skipped = SecondDevice::run([] {
    AnotherComputer far;
    ASSERT_TRUE(far.made()) << "no other computer beside this one (iproute2's veth devices)";
    std::unique_ptr<Server> there;
    far.in_it([&] { there = std::make_unique<Server>(testing::address_of(AnotherComputer::kAddress, 0), greeter("far")); });
    const std::uint16_t port = there->port();
    auto gate = start_gate();
    ASSERT_TRUE(gate);
    Tunnel t;
    open_tunnel(t, *gate, literal(AnotherComputer::kAddress, port));
    EXPECT_EQ(t.reply, 0);
    EXPECT_EQ(ask(t), "hello from far");
    EXPECT_EQ(there->accepted(), 1);
    far.in_it([&] { there.reset(); });
  });
  if (skipped) GTEST_SKIP() << *skipped;
}

TEST(SocksGate, ServesOnlyThisUsersPrograms) {
  if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "another user's program needs a test run as root";
  auto gate = start_gate();
  ASSERT_TRUE(gate);
  Server mine(AF_INET, 0, greeter("mine"));
  std::string request{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  request += static_cast<char>(mine.port() >> 8);
  request += static_cast<char>(mine.port() & 0xff);
  testing::OtherUserClient other(gate->port(), request + "hi");
  // Closed at once: nothing answered (its sending may fail first), and nothing passed on.
  const auto answer = other.answer();
  EXPECT_TRUE(!answer || answer->empty()) << *answer;
  EXPECT_EQ(mine.accepted(), 0);
}

// A listener whose queue is full: a connection to it is neither taken nor refused, as a server elsewhere that
// does not answer. Its port, while it lives.
class Unanswering {
 public:
  explicit Unanswering(const char* address = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage at = loopback(AF_INET, 0);
    ::inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(at).sin_addr);
    socklen_t size = address_size(at);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);
    // The queue takes one connection; the others wait for an answer to their first packet, as will the gate's.
    for (int i = 0; i < 3; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&at), size);
      fillers_.push_back(filler);
    }
  }
  ~Unanswering() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// The client's greeting has a limit of its own; the connection to the server has its own too, and the client
// is answered "timed out" (6) when it passes, not left with a connection closed without a word.
TEST(SocksGate, AnswersTimedOutAtItsConnectLimit) {
  auto gate = start_gate({.handshake_timeout = std::chrono::milliseconds(200),
                          .connect_timeout = std::chrono::milliseconds(800)});
  ASSERT_TRUE(gate);
  Unanswering nowhere;
  Tunnel t;
  try_tunnel(t, *gate, ipv4(nowhere.port()));
  EXPECT_EQ(t.reply, 6);
}

Bytes request_for(const Bytes& where) {
  Bytes request{5, 1, 0, 5, 1, 0};
  request.insert(request.end(), where.begin(), where.end());
  return request;
}

// Connects under way to one address are bounded: a page's connects to an address that never answers are
// answered "general failure" (1) at once beyond the bound, so they hold only that many of the tunnels, and a
// tunnel to another address is still made while they wait.
TEST(SocksGate, ConnectsToOneAddressTakeOnlyTheirShareOfTheTunnels) {
  auto gate = start_gate({.most_tunnels = 6, .most_connecting_per_address = 2,
                          .connect_timeout = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(gate);
  Unanswering nowhere("127.0.0.2");
  Server mine(AF_INET, 0, greeter("mine"));
  Bytes to_nowhere{1, 127, 0, 0, 2, static_cast<std::uint8_t>(nowhere.port() >> 8),
                   static_cast<std::uint8_t>(nowhere.port() & 0xff)};
  std::vector<int> waiting;
  for (int i = 0; i < 6; ++i) {
    const int fd = connect_to(loopback(AF_INET, gate->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request_for(to_nowhere)));
    ASSERT_EQ(read_exactly(fd, 2), (Bytes{5, 0}));
    waiting.push_back(fd);
  }
  // Beyond the first two, each is answered at once.
  std::vector<int> replies;
  for (std::size_t i = 2; i < waiting.size(); ++i) {
    const Bytes reply = read_exactly(waiting[i], 10);
    replies.push_back(reply.size() == 10 ? reply[1] : -1);
  }
  EXPECT_EQ(replies, std::vector<int>(4, 1));
  Tunnel t;
  try_tunnel(t, *gate, ipv4(mine.port()));
  EXPECT_EQ(t.reply, 0);
  EXPECT_EQ(ask(t), "hello from mine");
  // The first two are still being connected: nothing was said to them.
  for (int i = 0; i < 2; ++i) {
    pollfd ready{waiting[i], POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << i;
  }
  for (const int fd : waiting) ::close(fd);
}

// Every connect under way counts against its address until it ends, however it ends: connected, refused, or
// its client gone while it waited. With one connect to an address at a time, the next client to the same
// address is connected, never answered "general failure" (1) for a count that was not given back.
TEST(SocksGate, EachConnectGivesBackItsCountOfItsAddress) {
  auto gate = start_gate({.most_connecting_per_address = 1, .connect_timeout = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(gate);
  Server mine(testing::address_of("127.0.0.2", 0), greeter("mine"));
  const auto to = [](std::uint16_t port) {
    return Bytes{1, 127, 0, 0, 2, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
  };
  const auto next_is_connected = [&](const char* after) {
    Tunnel next;
    try_tunnel(next, *gate, to(mine.port()));
    EXPECT_EQ(next.reply, 0) << "after a connect that " << after
                             << ", the next to its address was refused: its count was not given back";
    if (next.reply == 0) {
      EXPECT_EQ(ask(next), "hello from mine");
    }
  };
  {
    Tunnel first;
    try_tunnel(first, *gate, to(mine.port()));
    ASSERT_EQ(first.reply, 0);
    EXPECT_EQ(ask(first), "hello from mine");
  }
  next_is_connected("was made");
  {
    // A port nobody listens on any more: refused (5).
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at = testing::address_of("127.0.0.2", 0);
    socklen_t size = sizeof(sockaddr_in);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), size), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
    ::close(fd);
    Tunnel refused;
    try_tunnel(refused, *gate, to(ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port)));
    EXPECT_EQ(refused.reply, 5);
  }
  next_is_connected("was refused");
  {
    Unanswering nowhere("127.0.0.2");
    const int leaving = connect_to(loopback(AF_INET, gate->port()));
    ASSERT_GE(leaving, 0);
    ASSERT_TRUE(send_all(leaving, request_for(to(nowhere.port()))));
    ASSERT_EQ(read_exactly(leaving, 2), (Bytes{5, 0}));
    // While it waits, its address is at its bound.
    Tunnel beside;
    try_tunnel(beside, *gate, to(mine.port()));
    EXPECT_EQ(beside.reply, 1);
    ::close(leaving);
    // The gate hears of the close on its own loop: the next is tried until it is connected, or the count
    // was kept.
    int reply = 1;
    for (int i = 0; i < 200 && reply == 1; ++i) {
      if (i > 0) ::usleep(20'000);
      Tunnel next;
      try_tunnel(next, *gate, to(mine.port()));
      reply = next.reply;
    }
    EXPECT_EQ(reply, 0) << "after a connect whose client went away, the next to its address was refused for "
                                "4 s: its count was not given back";
  }
}

// Whether a next client is served within 2 s, on a gate whose one place a client that went away held.
bool a_place_is_freed(const http::SocksGate& gate, std::uint16_t mine) {
  for (int i = 0; i < 100; ++i) {
    Tunnel next;
    try_tunnel(next, gate, ipv4(mine));
    if (next.reply == 0) return ask(next) == "hello from mine";
    ::usleep(20'000);
  }
  return false;
}

// A client that goes away while the gate connects for it frees its place at once, not when the connection's
// limit passes: a page that gives up on a server that does not answer takes none of the places from the next.
TEST(SocksGate, AClientThatGoesAwayWhileItConnectsFreesItsPlace) {
  auto gate = start_gate({.most_tunnels = 1, .connect_timeout = std::chrono::milliseconds(30'000)});
  ASSERT_TRUE(gate);
  Unanswering nowhere;
  Server mine(AF_INET, 0, greeter("mine"));
  {
    const int leaving = connect_to(loopback(AF_INET, gate->port()));
    ASSERT_GE(leaving, 0);
    ASSERT_TRUE(send_all(leaving, request_for(ipv4(nowhere.port()))));
    ASSERT_EQ(read_exactly(leaving, 2), (Bytes{5, 0}));
    ::usleep(100'000);  // the gate is connecting for it
    ::close(leaving);
  }
  EXPECT_TRUE(a_place_is_freed(*gate, mine.port())) << "the place of the client that went away was still held after 2 s";
}

// Each name is looked up on its own: names whose lookup hangs hold up only the clients that asked for them,
// which are answered "timed out" (6) at the connection's limit, not "host unreachable"; a name that resolves
// at once, asked after them, is connected at once.
TEST(SocksGate, ASlowNameHoldsUpOnlyTheClientsThatAskedForIt) {
  testing::FakeResolver resolver;
  resolver.answer_with("fast.gate.test", HostAddresses{testing::ipv4_address("127.0.0.1")});
  auto gate = start_gate({.connect_timeout = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(gate);
  Server mine(AF_INET, 0, greeter("mine"));
  std::vector<std::thread> slow_clients;
  std::vector<int> slow_replies(6, -1);
  for (std::size_t i = 0; i < slow_replies.size(); ++i)
    slow_clients.emplace_back([&, i] {
      Tunnel t;
      try_tunnel(t, *gate, name("slow-" + std::to_string(i) + ".gate.test", 80));
      slow_replies[i] = t.reply;
    });
  for (int i = 0; i < 400 && resolver.hanging() < 6; ++i) ::usleep(5'000);
  EXPECT_EQ(resolver.hanging(), 6);  // (the clients' threads end on their own: no return before they are joined)
  {
    const auto start = std::chrono::steady_clock::now();
    Tunnel t;
    open_tunnel(t, *gate, name("fast.gate.test", mine.port()));
    EXPECT_EQ(t.reply, 0);
    EXPECT_EQ(ask(t), "hello from mine");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << "the name waited for the names that hang";
  }
  for (auto& client : slow_clients) client.join();
  EXPECT_EQ(slow_replies, std::vector<int>(6, 6));
}

// What a name's failure was, the reply says: "host unreachable" (4) for a name that stands for nothing,
// "timed out" (6) for one whose lookup got no answer within its limit, and "general failure" (1), at once, for
// one not looked up for want of a place.
TEST(SocksGate, TheReplyToANameSaysWhyItHasNoAddress) {
  // Lookups nobody waits for keep no place: the name given up on frees its place before its reply, whichever
  // limit, the lookup's or its caller's (twice that), came first.
  const ScopedHostLookupLimits limits(
      {.longest = std::chrono::milliseconds(1000), .most_at_once = 1, .most_unwaited = 0, .most_waiting = 0});
  testing::FakeResolver resolver;
  auto gate = start_gate({.connect_timeout = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(gate);
  const auto reply_for = [&](const std::string& host) {
    Tunnel t;
    try_tunnel(t, *gate, name(host, 80));
    return t.reply;
  };
  EXPECT_EQ(reply_for("nothing.gate.test"), 4);
  EXPECT_EQ(reply_for("slow-silent.gate.test"), 6);
  set_host_lookup_limits(
      {.longest = std::chrono::milliseconds(60'000), .most_at_once = 1, .most_unwaited = 0, .most_waiting = 0});
  Tunnel holding;
  std::thread holder([&] { try_tunnel(holding, *gate, name("slow-holding.gate.test", 80)); });
  for (int i = 0; i < 4000 && resolver.hanging() < 2; ++i) ::usleep(5'000);
  EXPECT_EQ(resolver.hanging(), 2);
  EXPECT_EQ(reply_for("no-place.gate.test"), 1);
  resolver.release();
  holder.join();
  EXPECT_EQ(holding.reply, 4);
}

// A client that goes away while its name is looked up frees its place at once, whether or not the lookup
// ends: a page cannot hold the gate's places with names that never answer.
TEST(SocksGate, AClientThatGoesAwayWhileItsNameIsLookedUpFreesItsPlace) {
  testing::FakeResolver resolver;
  auto gate = start_gate({.most_tunnels = 1, .connect_timeout = std::chrono::milliseconds(30'000)});
  ASSERT_TRUE(gate);
  Server mine(AF_INET, 0, greeter("mine"));
  {
    const int leaving = connect_to(loopback(AF_INET, gate->port()));
    ASSERT_GE(leaving, 0);
    ASSERT_TRUE(send_all(leaving, request_for(name("slow.leaving.gate.test", 80))));
    ASSERT_EQ(read_exactly(leaving, 2), (Bytes{5, 0}));
    for (int i = 0; i < 400 && resolver.hanging() < 1; ++i) ::usleep(5'000);
    ASSERT_EQ(resolver.hanging(), 1);
    ::close(leaving);
  }
  EXPECT_TRUE(a_place_is_freed(*gate, mine.port())) << "the place of the client that went away was still held after 2 s";
  EXPECT_EQ(resolver.hanging(), 1) << "the lookup itself ends on its own";
}

// A gate that stops while a name it asked for hangs is gone before the lookup ends: the lookup's end, later,
// tells nothing to what went with the gate.
TEST(SocksGate, ALookupThatEndsAfterTheGateStoppedTouchesNothingOfIt) {
  testing::FakeResolver resolver;
  auto gate = start_gate();
  ASSERT_TRUE(gate);
  const int waiting = connect_to(loopback(AF_INET, gate->port()));
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(send_all(waiting, request_for(name("slow.stopping.gate.test", 80))));
  for (int i = 0; i < 400 && resolver.hanging() < 1; ++i) ::usleep(5'000);
  EXPECT_EQ(resolver.hanging(), 1);
  gate.reset();
  EXPECT_EQ(read_until_closed(waiting), (Bytes{5, 0}));
  ::close(waiting);
  resolver.release();
  for (int i = 0; i < 400 && resolver.hanging() > 0; ++i) ::usleep(5'000);
  ::usleep(50'000);  // the lookup's thread ends it
  testing::FakeResolver next;
  next.answer_with("after.stopping.gate.test", HostAddresses{testing::ipv4_address("127.0.0.1")});
  EXPECT_TRUE(testing::run_task(look_up_host("after.stopping.gate.test", 80, std::chrono::seconds(5))));
}

// A client may send its first request bytes with its SOCKS request, in one write: bytes waiting to be read
// are not a client that went away, and it is answered "timed out" at the connection's limit.
TEST(SocksGate, AClientWhoseFirstBytesCameWithItsRequestIsAnsweredAtTheLimit) {
  auto gate = start_gate({.handshake_timeout = std::chrono::milliseconds(300),
                          .connect_timeout = std::chrono::milliseconds(800)});
  ASSERT_TRUE(gate);
  Unanswering nowhere;
  const int fd = connect_to(loopback(AF_INET, gate->port()));
  ASSERT_GE(fd, 0);
  Bytes all = request_for(ipv4(nowhere.port()));
  const std::string first = "GET / HTTP/1.1\r\nHost: nowhere\r\n\r\n";
  all.insert(all.end(), first.begin(), first.end());
  ASSERT_TRUE(send_all(fd, all));
  EXPECT_EQ(read_exactly(fd, 12), (Bytes{5, 0, 5, 6, 0, 1, 0, 0, 0, 0, 0, 0}));
  ::close(fd);
}

// What the system will not say is refused: a client whose owner is not known is closed before it is
// answered, and a server whose listener or whose end of the connection has an owner not known is not
// connected to (2, not allowed), and hears nothing.
TEST(SocksGate, RefusesWhatTheSystemWillNotPlace) {
  auto gate = start_gate({.handshake_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(gate);
  Server mine(AF_INET, 0, greeter("mine"));
  const std::uint16_t gate_port = gate->port(), server_port = mine.port();
  {
    testing::ScopedSocketReports unknown_client([gate_port](const SocketQuestion& q, SocketReport system) {
      return testing::asks_for_client_of(q, gate_port) ? testing::kNotKnown : system;
    });
    const int fd = connect_to(loopback(AF_INET, gate->port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, Bytes{5, 1, 0}));
    EXPECT_EQ(read_until_closed(fd), Bytes{});
    ::close(fd);
  }
  struct Case {
    const char* what;
    std::function<bool(const SocketQuestion&)> not_known;
  } cases[] = {
      {"the listener's owner", [&](const SocketQuestion& q) { return testing::asks_for_listener_at(q, server_port); }},
      {"the owner of the server's end of the connection",
       [&](const SocketQuestion& q) { return testing::asks_for_connection_at(q, server_port); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedSocketReports unknown([&](const SocketQuestion& q, SocketReport system) {
      return c.not_known(q) ? testing::kNotKnown : system;
    });
    Tunnel t;
    open_tunnel(t, *gate, ipv4(server_port));
    EXPECT_EQ(t.reply, 2);
    EXPECT_EQ(ask(t), "");
    // By name, the other address of "localhost" has nothing listening: refused one way or the other.
    Tunnel by_name;
    open_tunnel(by_name, *gate, name("localhost", server_port));
    EXPECT_NE(by_name.reply, 0);
    EXPECT_EQ(ask(by_name), "");
  }
  // What it was kept from: the same server, once the system says it is this user's.
  Tunnel t;
  open_tunnel(t, *gate, ipv4(server_port));
  EXPECT_EQ(t.reply, 0);
  EXPECT_EQ(ask(t), "hello from mine");
}

}  // namespace
}  // namespace kavelo
