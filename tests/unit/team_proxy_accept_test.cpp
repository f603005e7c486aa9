// The local proxy when accepting a connection fails (the process out of file descriptors, for example): it
// pauses before the next accept, and keeps serving once accepting works again.
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "team_test_app.hpp"

namespace {

// The accepts on one listening port that are to fail, and how many did.
std::atomic<int> g_failing_port{0};
std::atomic<int> g_failures_left{0};
std::atomic<int> g_failures{0};
// The ports of the listeners that accept was called on (the proxy's first accept tries at once, before any
// connection is there).
std::mutex g_accepted_on_m;
std::set<int> g_accepted_on;

bool accept_called_on(int port) {
  std::lock_guard lock(g_accepted_on_m);
  return g_accepted_on.contains(port);
}

// A connection waits to be taken on the listening socket.
bool connection_waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return -1;
}

}  // namespace

// Stands in for the C library's accept4 in this test program: while failures are asked for on a port, an
// accept there that has a connection to take fails as it does when no descriptor is left; every other
// accept is the real one.
extern "C" int accept4(int fd, sockaddr* __restrict address, socklen_t* __restrict size, int flags) {
  using Accept = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept4"));
  {
    std::lock_guard lock(g_accepted_on_m);
    g_accepted_on.insert(local_port(fd));
  }
  if (g_failures_left.load() > 0 && local_port(fd) == g_failing_port.load() && connection_waiting(fd) &&
      g_failures_left.fetch_sub(1) > 0) {
    g_failures.fetch_add(1);
    errno = EMFILE;
    return -1;
  }
  return real(fd, address, size, flags);
}

namespace kavelo {
namespace {

using namespace kavelo::testing;

class ProxyAcceptTest : public TeamProxyTest {
 protected:
  void TearDown() override {
    g_failures_left = 0;
    g_failing_port = 0;
    TeamProxyTest::TearDown();
  }
  // Once the proxy's first accept has found nothing and it waits for a connection: a connection that comes
  // before then could be taken between the stand-in's look and the real accept.
  void fail_accepts(std::uint16_t port, int count) {
    ASSERT_TRUE(wait_until([&] { return accept_called_on(port); }));
    g_failures = 0;
    g_failing_port = port;
    g_failures_left = count;
  }
};

TEST_F(ProxyAcceptTest, AfterFailedAcceptsTheProxyKeepsServing) {
  const std::uint16_t port = start_for(entry_for(server));
  fail_accepts(port, 3);
  EXPECT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).status, 200);
  EXPECT_EQ(g_failures.load(), 3);
}

// After a failed accept the proxy waits before it tries again; a stop ends that wait. With a pause longer
// than the test, the connection that met the failure is never taken: the stop closes the port under it.
TEST_F(ProxyAcceptTest, AFailedAcceptPausesTheNextUntilTheStop) {
  app.state<TeamRuntime>()->timings.set(
      TeamTimings{.accept_backoff = std::chrono::hours(1), .accept_backoff_max = std::chrono::hours(1)});
  const std::uint16_t port = start_for(entry_for(server));
  fail_accepts(port, 1);
  RawAnswer answer;
  std::thread client([&] {
    try {
      answer = raw_exchange(port, request("GET", "/api/echo", port));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_TRUE(wait_until([] { return g_failures.load() == 1; }));
  stop_local_proxy(app);
  client.join();
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(served("/api/echo").empty());
}

}  // namespace
}  // namespace kavelo
