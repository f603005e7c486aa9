// The loopback HTTP server's answers as they go on the wire: the handler's head as given, then the framing
// and the connection header the server adds; framing headers that the handler gives itself merged with
// the server's own.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/runtime.hpp"

namespace kavelo::http {
namespace {

using tcp = asio::ip::tcp;

// A test's own client socket, connected to a listener on a runtime that serves what it accepts.
struct Connected {
  Runtime rt{1, 1};
  tcp::acceptor acceptor{rt.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  asio::io_context io;
  tcp::socket client{io};
  Connected() {
    // As a listener of the program's own sets it for its connections.
    acceptor.set_option(tcp::no_delay(true));
    client.connect(acceptor.local_endpoint());
  }
};

// Reads `exactly` bytes more into `got`, or (with none) until the server closes; gives up after a while, so
// that a server that waits for bytes it will never get fails the test instead of hanging it.
boost::system::error_code read_within(asio::io_context& io, tcp::socket& socket, std::string& got,
                                      std::size_t exactly = 0) {
  boost::system::error_code result = asio::error::timed_out;
  const std::size_t before = got.size();
  std::size_t read = 0;
  auto done = [&result, &read](boost::system::error_code ec, std::size_t n) {
    result = ec;
    read = n;
  };
  if (exactly > 0)
    asio::async_read(socket, asio::dynamic_buffer(got), asio::transfer_exactly(exactly), done);
  else
    asio::async_read(socket, asio::dynamic_buffer(got), done);
  io.restart();
  const bool ended = io.run_for(std::chrono::seconds(20)) > 0;
  if (!ended) {
    socket.cancel();
    io.run();
  }
  got.resize(before + read);  // a read that is cut off leaves the room it had made in `got`
  return ended ? result : asio::error::timed_out;
}

// Serves one connection with `handler` on a runtime, sends `request` and reads until the server closes (or
// gives up, as read_within does).
std::string served_bytes(ServerHandler handler, const std::string& request) {
  Connected c;
  auto& client = c.client;
  c.rt.spawn_detached(serve_connection(c.acceptor.accept(), std::move(handler)), "served connection");
  asio::write(client, asio::buffer(request));
  std::string got;
  read_within(c.io, client, got);
  return got;
}

TEST(HttpServerTest, AnswersGoOutAsTheHandlerGaveThemWithTheServersFraming) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string head = "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // HTTP/1.0 has no chunks: a body of unknown length ends with the connection, also where the client asked
  // to keep it.
  const std::string get10 = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  const std::string get10_kept = "GET / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
  const auto whole = [](ServerExchange& x) -> Task<void> {
    const Headers headers{{"x-a", "b"}};
    co_await x.respond(200, headers, "hi");
  };
  const auto streamed_in_two = [](ServerExchange& x) -> Task<void> {
    const Headers headers{{"x-a", "b"}};
    co_await x.start(200, headers);
    co_await x.write("h");
    co_await x.finish("i");
  };
  struct Case {
    const char* name;
    const std::string& request;
    std::function<Task<void>(ServerExchange&)> handler;
    std::string wire;
  } cases[] = {
      {"whole", get, whole,
       "HTTP/1.1 200 OK\r\nx-a: b\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
      {"whole, to HEAD", head, whole,
       "HTTP/1.1 200 OK\r\nx-a: b\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      {"streamed", get,
       [](ServerExchange& x) -> Task<void> {
         const Headers headers{{"X-B", "c d"}, {"x-b", "e"}};
         co_await x.start(404, headers);
         co_await x.finish("hi");
       },
       "HTTP/1.1 404 Not Found\r\nX-B: c d\r\nx-b: e\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\n"},
      {"streamed, no body by its status", get,
       [](ServerExchange& x) -> Task<void> {
         const Headers none;
         co_await x.start(204, none);
         co_await x.finish("dropped");
       },
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"a status without a name", get,
       [](ServerExchange& x) -> Task<void> {
         const Headers none;
         co_await x.respond(299, none, "");
       },
       "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"the handler's own connection header", get,
       [](ServerExchange& x) -> Task<void> {
         const Headers headers{{"connection", "close"}};
         co_await x.respond(200, headers, "hi");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
      {"the handler's own transfer coding", get,
       [](ServerExchange& x) -> Task<void> {
         const Headers headers{{"Transfer-Encoding", "gzip"}};
         co_await x.start(200, headers);
         co_await x.finish("hi");
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {"streamed, with headers of the server's own", get,
       [](ServerExchange& x) -> Task<void> {
         const Headers headers{{"x-a", "b"}};
         const std::pair<std::string_view, std::string_view> added[] = {{"x-own", "1"}, {"x-own-2", "two"}};
         co_await x.start(200, headers, false, added);
         co_await x.finish("hi");
       },
       "HTTP/1.1 200 OK\r\nx-a: b\r\nx-own: 1\r\nx-own-2: two\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {"the same beside the handler's own transfer coding, which goes last with the framing", get,
       [](ServerExchange& x) -> Task<void> {
         const Headers headers{{"Transfer-Encoding", "gzip"}};
         const std::pair<std::string_view, std::string_view> added[] = {{"x-own", "1"}};
         co_await x.start(200, headers, false, added);
         co_await x.finish("hi");
       },
       "HTTP/1.1 200 OK\r\nx-own: 1\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\n"},
      {"streamed, to HTTP/1.0", get10, streamed_in_two, "HTTP/1.1 200 OK\r\nx-a: b\r\nConnection: close\r\n\r\nhi"},
      {"streamed, to HTTP/1.0 with keep-alive", get10_kept, streamed_in_two,
       "HTTP/1.1 200 OK\r\nx-a: b\r\nConnection: close\r\n\r\nhi"},
      {"whole, to HTTP/1.0", get10, whole,
       "HTTP/1.1 200 OK\r\nx-a: b\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
  };
  for (const auto& c : cases) EXPECT_EQ(served_bytes(c.handler, c.request), c.wire) << c.name;
}

// Requests on one connection are answered in turn, whether their bytes arrive together (the next one already
// at hand when the server reads) or a few at a time (the server waits for each).
TEST(HttpServerTest, RequestsAreAnsweredInTurnHoweverTheirBytesArrive) {
  const std::string requests =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ServerHandler echo = [](ServerExchange& x) -> Task<void> {
    std::string got = x.request().target;
    for (;;) {
      auto piece = co_await x.read_body();
      if (!piece || !*piece) break;
      got += **piece;
    }
    static const Headers none;
    co_await x.respond(200, none, got);
  };
  const std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n/ahello"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n/b";
  for (const std::size_t piece : {requests.size(), std::size_t{9}, std::size_t{1}}) {
    Connected c;
    auto& client = c.client;
    c.rt.spawn_detached(serve_connection(c.acceptor.accept(), echo), "served connection");
    for (std::size_t at = 0; at < requests.size(); at += piece) {
      asio::write(client, asio::buffer(std::string_view(requests).substr(at, piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string got;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(got, wire) << "in pieces of " << piece;
  }
}

// A connection whose requests are all at hand (a long pipeline) is served a buffer's worth at a time, so that
// another connection on the same one-thread loop is served in between rather than after the whole pipeline.
TEST(HttpServerTest, AConnectionWithEveryRequestAtHandLetsTheOthersBeServedInBetween) {
  Connected c;
  tcp::socket other(c.io);
  other.connect(c.acceptor.local_endpoint());
  // Buffers large enough that the whole pipeline and its answers sit in them and no write ever waits.
  const auto roomy = [](tcp::socket& s) {
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    s.set_option(asio::socket_base::send_buffer_size(4 << 20));
  };
  roomy(c.client);
  roomy(other);
  tcp::socket busy_side = c.acceptor.accept();
  tcp::socket other_side = c.acceptor.accept();
  roomy(busy_side);
  roomy(other_side);
  constexpr int kPipelined = 4000;  // about 120 KB of requests
  std::string pipeline;
  for (int i = 0; i < kPipelined; ++i) pipeline += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(c.client, asio::buffer(pipeline));
  asio::write(other, asio::buffer(std::string_view("GET /other HTTP/1.1\r\nHost: x\r\n\r\n")));

  // Handlers run on the loop's one thread, in the order the loop gives them.
  auto order = std::make_shared<std::vector<std::string>>();
  ServerHandler note = [order](ServerExchange& x) -> Task<void> {
    order->push_back(x.request().target);
    static const Headers none;
    co_await x.respond(200, none, "");
  };
  // Both connections are handed to the loop before it runs either.
  std::promise<void> both_spawned;
  asio::post(c.rt.io(), [gate = both_spawned.get_future().share()] { gate.wait(); });
  c.rt.spawn_detached(serve_connection(std::move(busy_side), note), "busy connection");
  c.rt.spawn_detached(serve_connection(std::move(other_side), note), "other connection");
  both_spawned.set_value();

  // The other connection's answer, then every answer of the busy one.
  std::string answer;
  asio::read_until(other, asio::dynamic_buffer(answer), "\r\n\r\n");
  std::string busy_answers;
  const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  asio::read(c.client, asio::dynamic_buffer(busy_answers), asio::transfer_exactly(one.size() * kPipelined));
  std::promise<std::vector<std::string>> seen;
  asio::post(c.rt.io(), [&] { seen.set_value(*order); });
  const auto handled = seen.get_future().get();
  ASSERT_EQ(handled.size(), std::size_t{kPipelined + 1});
  const auto at = std::find(handled.begin(), handled.end(), "/other") - handled.begin();
  EXPECT_LT(at, kPipelined) << "the other connection was served only after the whole pipeline";
  EXPECT_GT(at, 0) << "the busy connection was handed to the loop first";
}

// Requests on one connection carry other headers each time (more, fewer, longer, none): each is read with
// exactly its own, none left over from the request before.
TEST(HttpServerTest, EachRequestOnAConnectionHasOnlyItsOwnHeaders) {
  const std::string requests =
      "GET /1 HTTP/1.1\r\nHost: x\r\nX-One: " + std::string(40, 'a') + "\r\nX-Two: " + std::string(30, 'b') +
      "\r\n\r\n"
      "GET /2 HTTP/1.1\r\nHost: y\r\n\r\n"
      "GET /3 HTTP/1.1\r\nX-Two: short\r\nHost: z\r\nX-Three: " + std::string(50, 'c') + "\r\n\r\n"
      "GET /4 HTTP/1.1\r\nConnection: close\r\n\r\n";
  ServerHandler echo_headers = [](ServerExchange& x) -> Task<void> {
    std::string got;
    for (const auto& [name, value] : x.request().headers) got += name + "=" + value + ";";
    static const Headers none;
    co_await x.respond(200, none, got);
  };
  const std::string wire = served_bytes(echo_headers, requests);
  const auto answer = [](const std::string& body, bool close = false) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n" + body;
  };
  EXPECT_EQ(wire, answer("Host=x;X-One=" + std::string(40, 'a') + ";X-Two=" + std::string(30, 'b') + ";") +
                      answer("Host=y;") + answer("X-Two=short;Host=z;X-Three=" + std::string(50, 'c') + ";") +
                      answer("Connection=close;", true));
}

// While an answer waits, the server watches the client's connection: a client that sends its next request
// meanwhile (at once, or in pieces before and after the answer) has not left, and that request is served next
// as it was sent; a client that stops sending is seen to have left.
TEST(HttpServerTest, AWatchedClientThatSendsMoreHasNotLeftAndIsServedWhatItSent) {
  const std::string first = "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string here = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere";
  const std::string next_answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/next";
  const std::string last_answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/last";
  struct Case {
    std::string what;
    std::string with_first;          // sent with the first request
    std::string while_waiting;       // sent once the server watches, before the answer
    bool stop_sending = false;       // the client shuts its sending side while the answer waits
    std::string after_first_answer;  // sent once the first answer has arrived
    std::string wire;
  } cases[] = {
      {"the next request in two pieces, around the answer", "", next.substr(0, 12), false,
       next.substr(12) + last, here + next_answer + last_answer},
      {"the next request whole, before the answer", "", next, false, last, here + next_answer + last_answer},
      {"the next request sent with the first, a last one later", next, "", false, last,
       here + next_answer + last_answer},
      {"the client stops sending", "", "", true, "", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngone"},
  };
  for (const auto& k : cases) {
    Connected c;
    auto& client = c.client;
    auto watching = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    ServerHandler handler = [watching, release](ServerExchange& x) -> Task<void> {
      static const Headers none;
      if (x.request().target != "/wait") {
        co_await x.respond(200, none, x.request().target);
        co_return;
      }
      for (;;) {
        auto piece = co_await x.read_body();
        if (!piece || !*piece) break;
      }
      auto gone = std::make_shared<bool>(false);
      x.watch_client([gone] { *gone = true; });
      watching->set_value();
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (!*gone && !*release) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::use_awaitable);
      }
      x.stop_watching();
      co_await x.respond(200, none, *gone ? "gone" : "here");
    };
    c.rt.spawn_detached(serve_connection(c.acceptor.accept(), handler), "served connection");
    asio::write(client, asio::buffer(first + k.with_first));
    watching->get_future().wait();
    if (!k.while_waiting.empty()) asio::write(client, asio::buffer(k.while_waiting));
    if (k.stop_sending) client.shutdown(tcp::socket::shutdown_send);
    // Time for the bytes to reach the server's watch; the answer is the same if they arrive later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!k.stop_sending) *release = true;
    std::string got;
    auto ec = read_within(c.io, client, got, here.size());
    if (!ec && !k.after_first_answer.empty()) asio::write(client, asio::buffer(k.after_first_answer));
    if (!ec) ec = read_within(c.io, client, got);
    EXPECT_EQ(got, k.wire) << k.what;
  }
}

// After a head it cannot read, the server answers 400, stops sending and lets the connection go a little
// later, also while the client keeps its end open and the wait for a next head would be far longer.
TEST(HttpServerTest, ARefusedConnectionEndsSoonWhateverTheHeadExpiry) {
  Connected c;
  auto& client = c.client;
  ServerHandler never = [](ServerExchange&) -> Task<void> { co_return; };
  auto ended = std::make_shared<std::promise<void>>();
  const ServerOptions hour_long{.header_timeout = std::chrono::hours(1)};
  asio::co_spawn(c.rt.io(), serve_connection(c.acceptor.accept(), never, hour_long),
                 [ended](std::exception_ptr) { ended->set_value(); });
  asio::write(client, asio::buffer(std::string_view("NOT HTTP\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(got), ec);  // to the server's half-close
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  // A guard far above the server's short wait after a refusal and far below the hour.
  EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A line inside a request body that never ends (a chunk's size line) fails the body's read once it is as long
// as a head may be, instead of being gathered in memory for as long as the client sends it.
TEST(HttpServerTest, ALineInARequestBodyThatNeverEndsIsCutOffAtTheBoundOfAHead) {
  Connected c;
  auto& client = c.client;
  auto failure = std::make_shared<std::promise<std::string>>();
  ServerHandler read_all = [failure](ServerExchange& exchange) -> Task<void> {
    for (;;) {
      auto piece = co_await exchange.read_body();
      if (!piece) {
        failure->set_value(piece.error());
        co_return;
      }
      if (!*piece) break;
    }
    failure->set_value("the body ended");
  };
  c.rt.spawn_detached(serve_connection(c.acceptor.accept(), read_all), "served connection");
  // Longer than the bound. The server may end the connection before the client has sent it all.
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(100 * 1024, '1');
  boost::system::error_code ignored;
  asio::write(client, asio::buffer(request), ignored);
  client.shutdown(tcp::socket::shutdown_send, ignored);
  auto result = failure->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result.get(), "buffer overflow");
}

// A streamed answer to an HTTP/1.0 client ends with the connection; one that breaks off resets the connection
// instead, so that the client does not take what came for the whole body.
TEST(HttpServerTest, AStreamedAnswerToAnHttp10ClientThatBreaksOffResetsTheConnection) {
  Connected c;
  ServerHandler broken_off = [](ServerExchange& x) -> Task<void> {
    static const Headers none;
    co_await x.start(200, none);
    co_await x.write("part");
    x.abort();
  };
  c.rt.spawn_detached(serve_connection(c.acceptor.accept(), broken_off), "served connection");
  asio::write(c.client, asio::buffer(std::string_view("GET / HTTP/1.0\r\nHost: x\r\n\r\n")));
  std::string got;
  EXPECT_EQ(read_within(c.io, c.client, got), asio::error::connection_reset) << got;
}

// Sends `bytes` in pieces of `piece` bytes, each once the server has taken the one before out of its socket
// (nothing unacknowledged on the client's side, nothing unread on the server's, seen through `server_side`, a
// descriptor of the server's socket), so that each of the server's reads ends where a piece does.
void send_in_reads(tcp::socket& client, int server_side, std::string_view bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    asio::write(client, asio::buffer(bytes.substr(at, piece)));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int unacknowledged = 0, unread = 0;
      ASSERT_EQ(::ioctl(client.native_handle(), TIOCOUTQ, &unacknowledged), 0);
      ASSERT_EQ(::ioctl(server_side, FIONREAD, &unread), 0);
      if (unacknowledged == 0 && unread == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the server stopped reading";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// A chunked request body is read whole however its bytes arrive: one read for each byte takes the parser through
// every place a body can be cut, a body that is only its last chunk included.
TEST(HttpServerTest, AChunkedBodyArrivingAByteAtATimeIsReadWhole) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string body;  // as sent
    std::string read;  // as the handler reads it
  } cases[] = {
      {"0\r\n\r\n", ""},
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", "abcde"},
  };
  ServerHandler echo = [](ServerExchange& x) -> Task<void> {
    std::string got;
    for (;;) {
      auto piece = co_await x.read_body();
      if (!piece) {
        static const Headers none;
        co_await x.respond(500, none, piece.error());
        co_return;
      }
      if (!*piece) break;
      got += **piece;
    }
    static const Headers none;
    co_await x.respond(200, none, got);
  };
  for (const auto& k : cases) {
    Connected c;
    tcp::socket served = c.acceptor.accept();
    const int server_side = ::dup(served.native_handle());
    ASSERT_GE(server_side, 0);
    c.rt.spawn_detached(serve_connection(std::move(served), echo), "served connection");
    send_in_reads(c.client, server_side, head, head.size());
    send_in_reads(c.client, server_side, k.body, 1);
    // The server's close is to end the connection.
    ::close(server_side);
    std::string got;
    EXPECT_EQ(read_within(c.io, c.client, got), asio::error::eof);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k.read.size()) +
                       "\r\nConnection: close\r\n\r\n" + k.read)
        << k.body;
  }
}

// A connection that does not send a whole request head within the server's limit is closed without an answer:
// one that sends nothing, one that sends half a head, and one that sends nothing more after an answer.
TEST(HttpServerTest, AConnectionWithoutARequestHeadInTimeIsClosedWithoutAnAnswer) {
  const ServerOptions short_limit{.header_timeout = std::chrono::milliseconds(300)};
  ServerHandler answer = [](ServerExchange& x) -> Task<void> {
    static const Headers none;
    co_await x.respond(200, none, x.request().target);
  };
  struct Case {
    const char* what;
    std::string sent;
    std::string wire;
  } cases[] = {
      {"nothing", "", ""},
      {"half a head", "GET /a HTTP/1.1\r\nHo", ""},
      {"nothing after an answer", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/a"},
  };
  for (const auto& k : cases) {
    Connected c;
    // Sent before the server begins, so that what there is to read is at hand within any limit.
    asio::write(c.client, asio::buffer(k.sent));
    c.rt.spawn_detached(serve_connection(c.acceptor.accept(), answer, short_limit), "served connection");
    std::string got;
    EXPECT_EQ(read_within(c.io, c.client, got), asio::error::eof) << k.what;
    EXPECT_EQ(got, k.wire) << k.what;
  }
}

// An answer given before the request's body has all been read ends the connection, and says so: the client
// sends its next request on another connection rather than behind the rest of a body that the handler may
// take only slowly or never. Before the close, the server reads and drops what the client still sends, so a
// client that goes on sending its body gets its answer and an orderly end, not a reset; a client that stops
// sending and keeps the connection has it closed within the time a head may take. A request whose body was
// read whole keeps its connection.
TEST(HttpServerTest, AnAnswerBeforeTheBodyIsInEndsTheConnectionAndTheRestIsDropped) {
  // Time enough to drop the whole body on a busy machine.
  const ServerOptions short_limit{.header_timeout = std::chrono::seconds(2)};
  ServerHandler answer = [](ServerExchange& x) -> Task<void> {
    static const Headers none;
    // "/read" takes the body first.
    if (x.request().target == "/read")
      while (true) {
        auto piece = co_await x.read_body();
        if (!piece || !*piece) break;
      }
    co_await x.respond(200, none, x.request().target);
  };
  constexpr std::size_t kBody = 8 * 1024 * 1024;
  struct Case {
    std::string what;
    std::string target;
    std::size_t sent;  // of the body's kBody bytes, before the client stops sending and waits
    std::string wire;
  } cases[] = {
      {"answered unread, the client stops sending", "/a", 1000,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n/a"},
      {"answered unread, the client sends it all", "/a", kBody,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n/a"},
      {"read whole, then answered", "/read", kBody, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/read"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Connected c;
    c.rt.spawn_detached(serve_connection(c.acceptor.accept(), answer, short_limit), "served connection");
    // The client sends what it sends before it reads anything; a server that closed under a body it left unread
    // has reset the connection by then, and the client's sending fails.
    bool sending = true;
    {
      const std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", k.target, kBody);
      const std::string piece(64 * 1024, 'b');
      const timeval bound{.tv_sec = 20, .tv_usec = 0};
      ::setsockopt(c.client.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      sending = ::send(c.client.native_handle(), head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (std::size_t sent = 0; sending && sent < k.sent;) {
        const ssize_t n = ::send(c.client.native_handle(), piece.data(), std::min(piece.size(), k.sent - sent), MSG_NOSIGNAL);
        sending = n > 0;
        if (sending) sent += static_cast<std::size_t>(n);
      }
    }
    EXPECT_TRUE(sending) << "the connection failed under the body: " << std::strerror(errno);
    std::string got;
    if (k.target == "/read") {
      EXPECT_EQ(read_within(c.io, c.client, got, k.wire.size()), boost::system::error_code());
      EXPECT_EQ(got, k.wire);
      // The connection serves the next request.
      asio::write(c.client, asio::buffer(std::string("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
      got.clear();
      EXPECT_EQ(read_within(c.io, c.client, got), asio::error::eof);
      EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/next");
    } else {
      EXPECT_EQ(read_within(c.io, c.client, got), asio::error::eof);
      EXPECT_EQ(got, k.wire);
    }
  }
}

// After an answer that leaves the body unread, a client that stops sending and keeps its connection has it for
// 2 s more (what it sends then is dropped), and no longer: the connection holds its place that long at most.
TEST(HttpServerTest, AfterAnAnswerThatLeftTheBodyUnreadTheConnectionLastsTwoSecondsAtMost) {
  ServerHandler answer = [](ServerExchange& x) -> Task<void> {
    static const Headers none;
    co_await x.respond(200, none, x.request().target);
  };
  Connected c;
  c.rt.spawn_detached(serve_connection(c.acceptor.accept(), answer, {}), "served connection");
  const int fd = c.client.native_handle();
  const std::string request = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b');
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The answer, then the end of what the server sends.
  std::string got;
  char block[4096];
  for (ssize_t n; (n = ::recv(fd, block, sizeof block, 0)) > 0;) got.append(block, static_cast<std::size_t>(n));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n/a");
  // A byte sent to a closed connection is answered with a reset, which the next send reports.
  const auto still_open = [fd] {
    if (::send(fd, "b", 1, MSG_NOSIGNAL) != 1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ::send(fd, "b", 1, MSG_NOSIGNAL) == 1;
  };
  std::this_thread::sleep_until(answered + std::chrono::seconds(1));
  EXPECT_TRUE(still_open()) << "closed within 1 s of the answer";
  bool open = true;
  while (open && std::chrono::steady_clock::now() < answered + std::chrono::seconds(10)) open = still_open();
  const auto lasted = std::chrono::steady_clock::now() - answered;
  EXPECT_FALSE(open) << "still open 10 s after the answer";
  EXPECT_LT(lasted, std::chrono::seconds(5)) << std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count()
                                             << " ms";
}

}  // namespace
}  // namespace kavelo::http
