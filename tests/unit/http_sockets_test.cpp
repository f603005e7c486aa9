// The connections a listener of the program's own takes in: how they come out of `accept`, and that Asio
// serves them to their end; the deadline that closes a connection whose wait ran out.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/socket_deadline.hpp"
#include "platform/http/sockets.hpp"
#include "platform/runtime.hpp"

namespace kavelo::http {
namespace {

using tcp = asio::ip::tcp;

// A connection to a loopback listener of the program's own, taken in: both ends, on one loop.
struct Accepted {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket client{io};
  tcp::socket served{io};
  sockaddr_storage peer{};
  boost::system::error_code ec;  // of the listen, else of the accept
};

std::unique_ptr<Accepted> accepted_on_loopback() {
  auto c = std::make_unique<Accepted>();
  if ((c->ec = listen_on(c->acceptor, {asio::ip::make_address_v4("127.0.0.1"), 0}))) return c;
  c->client.connect(c->acceptor.local_endpoint());
  auto [ec, served] = accept_waiting(c->acceptor, c->io.get_executor(), &c->peer);
  c->ec = ec;
  c->served = std::move(served);
  return c;
}

// A connection is taken in non-blocking, close-on-exec and without Nagle's delay, in the descriptor and in
// Asio's own view of it, and is then read and written to its end.
TEST(HttpSocketsTest, AnAcceptedConnectionIsNonBlockingCloseOnExecWithoutDelayAndServedToItsEnd) {
  const auto c = accepted_on_loopback();
  ASSERT_FALSE(c->ec) << c->ec.message();
  auto& [io, acceptor, client, served, peer, ec] = *c;
  const int fd = served.native_handle();
  // Checked first: Asio reading a descriptor that blocks would hang the test instead of failing it.
  ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_EQ(no_delay, 1);
  EXPECT_EQ(peer.ss_family, AF_INET);
  EXPECT_TRUE(served.non_blocking());
  char byte;
  boost::system::error_code nothing_yet;
  served.read_some(asio::buffer(&byte, 1), nothing_yet);
  EXPECT_EQ(nothing_yet, asio::error::would_block);

  // The server reads the client's bytes to their end, answers, and closes; the client sees all and the end.
  asio::write(client, asio::buffer(std::string_view("ping")));
  client.shutdown(tcp::socket::shutdown_send);
  std::string request, answer;
  boost::system::error_code read_end, answered, client_end;
  asio::async_read(served, asio::dynamic_buffer(request), [&](boost::system::error_code e, std::size_t) {
    read_end = e;
    asio::async_write(served, asio::buffer(std::string_view("pong")), [&](boost::system::error_code w, std::size_t) {
      answered = w;
      served.close();
    });
  });
  asio::async_read(client, asio::dynamic_buffer(answer), [&](boost::system::error_code e, std::size_t) { client_end = e; });
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(read_end, asio::error::eof);
  EXPECT_EQ(request, "ping");
  EXPECT_FALSE(answered);
  EXPECT_EQ(client_end, asio::error::eof);
  EXPECT_EQ(answer, "pong");
}

// A listener that cannot have its address leaves the acceptor as it found it, so that the same acceptor can
// take another address at once (a second loopback host, say, where the first is taken or missing).
TEST(HttpSocketsTest, AFailedListenLeavesTheAcceptorFreeForAnotherAddress) {
  asio::io_context io;
  tcp::acceptor holder(io);
  ASSERT_FALSE(listen_on(holder, {asio::ip::make_address_v4("127.0.0.1"), 0}));
  tcp::acceptor acceptor(io);
  const boost::system::error_code taken = listen_on(acceptor, holder.local_endpoint());
  EXPECT_EQ(taken, asio::error::address_in_use) << taken.message();
  EXPECT_FALSE(acceptor.is_open());

  const boost::system::error_code retried = listen_on(acceptor, {asio::ip::make_address_v4("127.0.0.1"), 0});
  ASSERT_FALSE(retried) << retried.message();
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto [ec, served] = accept_waiting(acceptor, io.get_executor(), nullptr);
  EXPECT_FALSE(ec) << ec.message();
}

// A deadline that ran out closed its socket for good, and says so from then on: a deadline set for the next
// wait (after a piece that came just in time, say) must not make the next failure look like another fault.
TEST(HttpSocketsTest, ADeadlineThatClosedItsSocketStaysTheReasonForWhatFollows) {
  const auto c = accepted_on_loopback();
  ASSERT_FALSE(c->ec) << c->ec.message();
  auto& [io, acceptor, client, served, peer, ec] = *c;

  SocketDeadline deadline(served);
  deadline.set(std::chrono::milliseconds(20));
  char byte;
  boost::system::error_code first = asio::error::would_block;
  served.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code e, std::size_t) { first = e; });
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(first, asio::error::operation_aborted);
  EXPECT_TRUE(deadline.expired());
  EXPECT_FALSE(served.is_open());

  deadline.set(std::chrono::hours(1));
  EXPECT_TRUE(deadline.expired());
  boost::system::error_code next;
  served.read_some(asio::buffer(&byte, 1), next);
  EXPECT_EQ(next, asio::error::bad_descriptor);
  EXPECT_TRUE(deadline.expired());
}

}  // namespace
}  // namespace kavelo::http
