// How much of an answer's body the client holds when it reads it whole: 16 MiB unless the caller says
// otherwise. A longer answer is refused as soon as its length or its bytes show it, and what is left of it
// is never read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/runtime.hpp"
#include "platform/http/tls.hpp"
#include "support/certs.hpp"
#include "support/https_server.hpp"

namespace kavelo::http {
namespace {

using testing::HttpServer;
using testing::Reply;

// A loopback server of one connection that does exactly what the test says, byte by byte, on a thread.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int fd)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~OneConnectionServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Reads up to the end of the request's head; what came after it is left in `after`.
  static std::string read_head(int fd, std::string& after) {
    std::string got;
    char block[64 * 1024];
    for (;;) {
      if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        after = got.substr(end + 4);
        return got.substr(0, end + 4);
      }
      const ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) return {};
      got.append(block, static_cast<std::size_t>(n));
    }
  }
  // Reads until `done` says the bytes so far are enough, or the client closes its side; answers how many came.
  static std::size_t read_until(int fd, std::string& got, const std::function<bool(const std::string&)>& done) {
    char block[64 * 1024];
    while (!done(got)) {
      const ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) break;
      got.append(block, static_cast<std::size_t>(n));
    }
    return got.size();
  }
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A body of unknown length: `count` pieces of 64 KiB, then its end.
BodySource pieces_of(std::size_t count) {
  auto left = std::make_shared<std::size_t>(count);
  return [left]() -> Task<std::expected<std::optional<std::string>, std::string>> {
    if (*left == 0) co_return std::optional<std::string>();
    --*left;
    co_return std::optional<std::string>(std::string(64 * 1024, 'b'));
  };
}

TEST(HttpClientBody, AWholeBodyIsReadOnlyUpToItsBound) {
  Runtime rt{2, 1};
  HttpServer server;
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("GET", "/endless", Reply::endless(4 * kDefaultMaxBody, 'x', produced));
  server.route("*", "/announced", Reply::text(200, std::string(kDefaultMaxBody + 1, 'x')));
  server.route("GET", "/at-bound", Reply::text(200, std::string(kDefaultMaxBody, 'x')));
  server.route("GET", "/small", Reply::text(200, "twelve bytes"));
  const Client client;
  const std::string too_large = "the answer is larger than 16777216 bytes";

  auto endless_answer = rt.block_on(client.send(Request::get(server.url("/endless"))));
  ASSERT_FALSE(endless_answer);
  EXPECT_EQ(endless_answer.error(), too_large);
  auto announced = rt.block_on(client.send(Request::get(server.url("/announced"))));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), too_large);
  // The length of a HEAD answer is that of a body that never comes.
  auto head = rt.block_on(client.send(Request{"HEAD", server.url("/announced"), {}, {}}));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->header("content-length"), std::to_string(kDefaultMaxBody + 1));
  auto at_bound = rt.block_on(client.send(Request::get(server.url("/at-bound"))));
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(at_bound->body.size(), kDefaultMaxBody);
  // A caller's own bound.
  auto small = rt.block_on(client.send(Request::get(server.url("/small")), 11));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "the answer is larger than 11 bytes");
  auto exact = rt.block_on(client.send(Request::get(server.url("/small")), 12));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body, "twelve bytes");
  // What the server could hand over before the client closed: the bound and what the sockets' buffers held.
  EXPECT_LT(produced->load(), 2 * kDefaultMaxBody);
}

// The length an answer announces is checked on its head: the refusal does not wait for any of the body, not even
// for bytes that never come.
TEST(HttpClientBody, AnAnnouncedLengthOverTheBoundIsRefusedWithoutWaitingForTheBody) {
  Runtime rt{2, 1};
  HttpServer server;
  Reply announces_more;
  announces_more.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort";
  announces_more.stall = true;  // the rest never comes, and the connection stays open
  server.route("GET", "/announced", announces_more);
  // Far beyond what the refusal takes: a client that waited for the body would end here instead.
  const Client client(ClientOptions{.timeout = std::chrono::seconds(60)});
  auto answer = rt.block_on(client.send(Request::get(server.url("/announced")), 64));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the answer is larger than 64 bytes");
}

// A line that never ends (here a chunk's size line) is cut off once it is as long as a head may be, instead of
// being gathered in memory until the server stops.
TEST(HttpClientBody, ALineThatNeverEndsIsCutOffAtTheBoundOfAHead) {
  Runtime rt{2, 1};
  HttpServer server;
  Reply endless_line;
  endless_line.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(8 * 1024 * 1024, '1');
  server.route("GET", "/line", endless_line);
  const Client client;
  bool body_seen = false;
  auto status = rt.block_on(client.stream(
      Request::get(server.url("/line")), [](const Response&) { return true; },
      [&](std::string_view) {
        body_seen = true;
        return true;
      }));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "could not read the answer from " + server.url("/line") + ": buffer overflow");
  EXPECT_FALSE(body_seen);
}

// A server may answer before it has read a request's body, a refused upload say, and then close the
// connection at once (resetting it under the body still going out) or read and drop what comes until the
// client stops. Either way the client gets the answer while the body goes out, and stops sending it: a body
// of unknown length that would never end, ends there. Over plain HTTP and TLS, for a large body given whole
// and one given piece by piece.
TEST(HttpClientBody, AnAnswerThatComesBeforeTheBodyIsOutIsTakenAndTheRestIsNotSent) {
  Runtime rt{2, 1};
  const testing::TestCertificate authority =
      testing::make_certificate({.common_name = "kavelo test authority", .is_authority = true});
  HttpServer plain;
  testing::HttpsServer secure(testing::make_certificate({.issuer = &authority}));
  const auto trust = TlsConfig::with_roots(authority.cert_pem());
  ASSERT_TRUE(trust) << trust.error();
  for (HttpServer* server : {&plain, static_cast<HttpServer*>(&secure)}) {
    server->route_before_body("POST", "/closes", Reply::text(413, "too large"));
    server->route_before_body("POST", "/reads-on", Reply::text(413, "too large"), true);
  }
  constexpr std::size_t kBody = 32 * 1024 * 1024;
  const std::string whole(kBody, 'b');
  auto pieces = std::make_shared<std::atomic<std::size_t>>(0);
  const BodySource endless = [pieces]() -> Task<std::expected<std::optional<std::string>, std::string>> {
    ++*pieces;
    co_return std::optional<std::string>(std::string(64 * 1024, 'b'));
  };
  // Far beyond what the answer takes: a client that sent the whole body first would end here, or never.
  const Client client(ClientOptions{.timeout = std::chrono::seconds(20), .tls = *trust});
  for (HttpServer* server : {&plain, static_cast<HttpServer*>(&secure)}) {
    for (const char* path : {"/closes", "/reads-on"}) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(server->url(path) + (streamed ? ", piece by piece" : ", whole"));
        Request request{"POST", server->url(path), {}, streamed ? std::string() : whole};
        if (streamed) request.body_source = endless;
        const std::size_t dropped_before = server->dropped_after_answers();
        auto answer = rt.block_on(client.send(std::move(request)));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 413);
        EXPECT_EQ(answer->body, "too large");
        // What was on its way when the answer came (the sockets' buffers) at most, not the rest.
        EXPECT_LT(server->dropped_after_answers() - dropped_before, kBody / 2);
      }
    }
  }
  EXPECT_LT(pieces->load() * 64 * 1024, 4 * kBody);
}

// A server may answer early and still read the whole request: its answer keeps the connection. The body
// then goes out whole while the answer is taken, given whole or piece by piece; cut short, the person's upload
// would arrive short while both sides report success.
TEST(HttpClientBody, AnEarlyAnswerThatKeepsTheConnectionStillGetsTheWholeBody) {
  Runtime rt{2, 1};
  constexpr std::size_t kBody = 8 * 1024 * 1024;
  const Client client(ClientOptions{.timeout = std::chrono::seconds(20)});
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "piece by piece" : "whole");
    std::atomic<std::size_t> received{0};
    std::atomic<bool> ended{false};
    {
      OneConnectionServer server([&](int fd) {
        std::string body;
        if (OneConnectionServer::read_head(fd, body).empty()) return;
        OneConnectionServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The length given, or the last chunk of a body sent in chunks.
        OneConnectionServer::read_until(fd, body, [&](const std::string& got) {
          return streamed ? got.ends_with("\r\n0\r\n\r\n") : got.size() >= kBody;
        });
        // Each 64 KiB chunk framed by "10000\r\n" and "\r\n", the body ended by "0\r\n\r\n".
        const std::size_t framing = streamed ? kBody / (64 * 1024) * 9 + 5 : 0;
        received = body.size() - framing;
        ended = streamed ? body.ends_with("\r\n0\r\n\r\n") : body.size() == kBody;
      });
      Request request{"POST", server.url("/upload"), {}, streamed ? std::string() : std::string(kBody, 'b')};
      if (streamed) request.body_source = pieces_of(kBody / (64 * 1024));
      auto answer = rt.block_on(client.send(std::move(request)));
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "ok");
    }
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(received.load(), kBody);
  }
}

// An early answer that closes the connection wants no more of the body, even when it takes long to arrive: the
// client stops the body at its head and closes its side, here before the server sends the rest of the answer.
// A client that went on sending, waiting for the answer's end, would wait for good on a server that waits for
// the request's end.
TEST(HttpClientBody, AnEarlyAnswerThatClosesStopsTheBodyBeforeItsOwnEnd) {
  Runtime rt{2, 1};
  const Client client(ClientOptions{.timeout = std::chrono::seconds(20)});
  std::atomic<std::size_t> dropped{0};
  {
    OneConnectionServer server([&](int fd) {
      std::string rest;
      if (OneConnectionServer::read_head(fd, rest).empty()) return;
      OneConnectionServer::send_all(fd, "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 9\r\n\r\n");
      // Until the client closes its side.
      dropped = OneConnectionServer::read_until(fd, rest, [](const std::string&) { return false; });
      OneConnectionServer::send_all(fd, "too large");
    });
    Request request{"POST", server.url("/upload"), {}, {}};
    request.body_source = pieces_of(std::numeric_limits<std::size_t>::max());
    auto answer = rt.block_on(client.send(std::move(request)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->body, "too large");
  }
  EXPECT_LT(dropped.load(), 64u * 1024 * 1024);
}

// A handler that throws while the body still goes out: the exchange stops the body and waits for it before
// the exception leaves it, so nothing is left running on what the exchange held (AddressSanitizer builds see
// any use after it), and the server sees the connection end.
TEST(HttpClientBody, AHandlerThatThrowsMidUploadEndsTheUploadFirst) {
  Runtime rt{2, 1};
  const Client client(ClientOptions{.timeout = std::chrono::seconds(20)});
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "piece by piece" : "whole");
    std::atomic<bool> closed{false};
    {
      OneConnectionServer server([&](int fd) {
        std::string rest;
        if (OneConnectionServer::read_head(fd, rest).empty()) return;
        OneConnectionServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // Slowly, so that the body is still going out when the handler throws.
        char block[1024];
        for (;;) {
          const ssize_t n = ::recv(fd, block, sizeof block, 0);
          if (n <= 0) break;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        closed = true;
      });
      Request request{"POST", server.url("/upload"), {}, streamed ? std::string() : std::string(64 * 1024 * 1024, 'b')};
      if (streamed) request.body_source = pieces_of(std::numeric_limits<std::size_t>::max());
      bool thrown = false;
      try {
        auto status = rt.block_on(client.stream(
            std::move(request), [](Response&) -> bool { throw std::runtime_error("the handler failed"); },
            [](std::string_view) { return true; }));
        EXPECT_FALSE(status);
      } catch (const std::runtime_error& e) {
        thrown = true;
        EXPECT_STREQ(e.what(), "the handler failed");
      }
      EXPECT_TRUE(thrown);
    }
    EXPECT_TRUE(closed.load());
  }
}

// Until the test lets it go: a server that is told when the client has returned.
struct Release {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  // False when the wait ran out first.
  bool wait(std::chrono::seconds most) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, most, [&] { return released; });
  }
};

// A server may take an upload slowly, before its answer or after an early one that keeps the connection: the
// client's read time-out bounds each wait in which the server takes none of the body, not the whole upload,
// so the server gets all of it. The server takes a piece every 20 ms, so that the slow part lasts over twice
// the read time-out however loaded the machine (load only makes it longer), while no wait between two pieces
// comes near it: a client that counted from the answer's wait or from the body's start, or saw progress only
// when a whole write ended, cuts the upload; one that counts each wait does not, with a wide margin. The cases
// run at once.
TEST(HttpClientBody, AnUploadTheServerKeepsTakingIsNotCutByTheReadTimeOut) {
  Runtime rt{2, 1};
  constexpr std::size_t kBody = 32 * 1024 * 1024;
  // Up to its last 8 MiB, 64 KiB every 20 ms: about 7.7 s. The rest, more than the sockets' buffers hold, is
  // read at once, so that the client's last write does not end long before the answer.
  constexpr std::size_t kPiece = 64 * 1024, kSlowly = kBody - 8 * 1024 * 1024;
  static constexpr auto kPause = std::chrono::milliseconds(20);
  const Client client(ClientOptions{.read_timeout = std::chrono::seconds(3)});
  struct Case {
    bool early;
    bool streamed;
    std::string what() const {
      return std::string(early ? "answered early" : "answered at the end") + (streamed ? ", piece by piece" : ", whole");
    }
  };
  const Case cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  std::vector<std::future<std::string>> results;
  for (const Case c : cases)
    results.push_back(std::async(std::launch::async, [&client, &rt, c]() -> std::string {
      std::atomic<std::size_t> received{0};
      std::expected<Response, std::string> answer;
      {
        OneConnectionServer server([&](int fd) {
          // A fixed receive buffer: the system would otherwise grow it, up to 32 MiB here, and the client's last
          // write could end while the server still reads slowly, long before the answer.
          const int buffer = 256 * 1024;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
          std::string head_rest;
          if (OneConnectionServer::read_head(fd, head_rest).empty()) return;
          constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (c.early) OneConnectionServer::send_all(fd, kAnswer);
          std::size_t got = head_rest.size();
          std::string tail = head_rest;  // the last bytes, where a chunked body's end shows
          std::size_t next_pause = kPiece;
          std::vector<char> block(kPiece);
          for (;;) {
            if (c.streamed ? tail.ends_with("\r\n0\r\n\r\n") : got >= kBody) break;
            const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            tail.append(block.data(), static_cast<std::size_t>(n));
            if (tail.size() > 16) tail.erase(0, tail.size() - 16);
            for (; got < kSlowly && got >= next_pause; next_pause += kPiece) std::this_thread::sleep_for(kPause);
          }
          received = c.streamed ? got - (kBody / kPiece * 9 + 5) : got;
          if (!c.early) OneConnectionServer::send_all(fd, kAnswer);
        });
        Request request{"POST", server.url("/upload"), {}, c.streamed ? std::string() : std::string(kBody, 'b')};
        if (c.streamed) request.body_source = pieces_of(kBody / kPiece);
        answer = rt.block_on(client.send(std::move(request)));
      }
      if (!answer) return c.what() + ": " + answer.error() + " (" + std::to_string(received.load()) + " bytes taken)";
      if (answer->status != 200 || received.load() != kBody)
        return c.what() + ": status " + std::to_string(answer->status) + ", " + std::to_string(received.load()) +
               " bytes taken";
      return c.what() + ": whole";
    }));
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].get(), cases[i].what() + ": whole");
}

// A server that answers at once, keeps the connection, and then takes no more of the body (or none of it): the
// upload ends once a write has made no progress for the client's bound (its read time-out; with no time limit
// at all, the client's own bound on a body after its answer), the answer is the caller's, and the connection
// is closed. Here the server holds the connection for a minute: a client that waited for the body to go out
// whole would return only then.
TEST(HttpClientBody, AnUploadTheServerStopsTakingAfterAnEarlyAnswerEndsWithinABound) {
  struct Case {
    std::string what;
    ClientOptions options;
    std::size_t body;
    std::size_t taken;  // what the server reads before it stops
    bool streamed;
    // Far above the bound the case has, and below the next one (the 10 s of a client with no bound of its
    // own, the minute the server holds the connection): only a client that waited for more than its bound
    // passes it.
    std::chrono::seconds most;
  } cases[] = {
      {"read time-out 1 s, whole", {.read_timeout = std::chrono::seconds(1)}, 32u << 20, 4u << 20, false,
       std::chrono::seconds(5)},
      {"read time-out 1 s, piece by piece", {.read_timeout = std::chrono::seconds(1)}, 32u << 20, 4u << 20, true,
       std::chrono::seconds(5)},
      {"no time limit, never read, whole", {}, 8u << 20, 0, false, std::chrono::seconds(40)},
      {"no time limit, never read, piece by piece", {}, 8u << 20, 0, true, std::chrono::seconds(40)},
  };
  Runtime rt{2, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Release release;
    std::atomic<bool> closed{false};
    std::chrono::steady_clock::duration took{};
    std::expected<Response, std::string> answer;
    {
      OneConnectionServer server([&](int fd) {
        std::string body;
        if (OneConnectionServer::read_head(fd, body).empty()) return;
        OneConnectionServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
        OneConnectionServer::read_until(fd, body, [&](const std::string& got) { return got.size() >= c.taken; });
        release.wait(std::chrono::seconds(60));
        // Whether the client closed the connection: reading on, after what it had sent, finds its end.
        char block[64 * 1024];
        for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 10'000) == 1;) {
          const ssize_t n = ::recv(fd, block, sizeof block, 0);
          if (n > 0) continue;
          closed = n == 0 || errno == ECONNRESET;
          break;
        }
      });
      Request request{"POST", server.url("/upload"), {}, c.streamed ? std::string() : std::string(c.body, 'b')};
      if (c.streamed) request.body_source = pieces_of(c.body / (64 * 1024));
      const auto start = std::chrono::steady_clock::now();
      // With no time limit, as code outside the runtime sends it; else on the runtime, whose loop would keep
      // the connection for the next request.
      const Client client(c.options);
      answer = c.options.read_timeout ? rt.block_on(client.send(std::move(request))) : client.send_blocking(std::move(request));
      took = std::chrono::steady_clock::now() - start;
      release.release();
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_LT(took, c.most) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(closed.load());
  }
}

// A client whose answers may take as long as they take (the team proxy's) bounds only its writes: an upload the
// server takes none of, with no answer either, fails once a write has made no progress for the write time-out,
// and says so; an answer that comes long after the whole body went out is still waited for.
TEST(HttpClientBody, AWriteTimeOutEndsAnUploadTheServerDoesNotTakeAndLeavesTheAnswerUnbounded) {
  Runtime rt{2, 1};
  constexpr std::size_t kBody = 32 * 1024 * 1024;
  const Client client(ClientOptions{.write_timeout = std::chrono::seconds(1)});
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "piece by piece" : "whole");
    Release release;
    std::expected<Response, std::string> answer;
    auto took = std::chrono::steady_clock::duration::zero();
    {
      OneConnectionServer server([&](int fd) {
        std::string rest;
        if (OneConnectionServer::read_head(fd, rest).empty()) return;
        release.wait(std::chrono::seconds(60));
      });
      Request request{"POST", server.url("/upload"), {}, streamed ? std::string() : std::string(kBody, 'b')};
      if (streamed) request.body_source = pieces_of(kBody / (64 * 1024));
      const auto start = std::chrono::steady_clock::now();
      answer = rt.block_on(client.send(std::move(request)));
      took = std::chrono::steady_clock::now() - start;
      release.release();
    }
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), ::testing::EndsWith("/upload: the server took none of it for 1000 ms"));
    EXPECT_LT(took, std::chrono::seconds(20));

    OneConnectionServer late([&](int fd) {
      std::string body;
      if (OneConnectionServer::read_head(fd, body).empty()) return;
      OneConnectionServer::read_until(fd, body, [&](const std::string& got) {
        return streamed ? got.ends_with("\r\n0\r\n\r\n") : got.size() >= kBody;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      OneConnectionServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Request request{"POST", late.url("/upload"), {}, streamed ? std::string() : std::string(kBody, 'b')};
    if (streamed) request.body_source = pieces_of(kBody / (64 * 1024));
    auto late_answer = rt.block_on(client.send(std::move(request)));
    ASSERT_TRUE(late_answer) << late_answer.error();
    EXPECT_EQ(late_answer->body, "ok");
  }
}

}  // namespace
}  // namespace kavelo::http
