// HTTPS with certificate authorities and host names, and keep-alive connections, in the plain client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/http/tls.hpp"
#include "platform/runtime.hpp"
#include "support/certs.hpp"
#include "support/https_server.hpp"

namespace kavelo::http {
namespace {

using namespace std::chrono_literals;
using testing::CertificateSpec;
using testing::HttpServer;
using testing::HttpsServer;
using testing::make_certificate;
using testing::Reply;
using testing::ServedRequest;
using testing::TestCertificate;

// A test authority and leaf certificates it issued.
struct Authority {
  TestCertificate ca = make_certificate(CertificateSpec{.common_name = "kavelo test authority",
                                                        .dns_names = {},
                                                        .ip_addresses = {},
                                                        .is_authority = true});
  TestCertificate issue(std::vector<std::string> dns, std::vector<std::string> ips) const {
    return make_certificate(CertificateSpec{.dns_names = std::move(dns), .ip_addresses = std::move(ips), .issuer = &ca});
  }
  Client client() const {
    auto tls = TlsConfig::with_roots(ca.cert_pem());
    EXPECT_TRUE(tls) << tls.error();
    return Client(ClientOptions{.timeout = 10s, .tls = *tls});
  }
};

class HttpTlsTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  Authority authority;

  std::expected<Response, std::string> get(const Client& client, const std::string& url) {
    return rt.block_on(client.send(Request::get(url)));
  }
};

TEST_F(HttpTlsTest, TrustedAuthorityAndMatchingNameOrAddressConnect) {
  HttpsServer server(authority.issue({"localhost"}, {"127.0.0.1"}));
  server.route("GET", "/hello", Reply::text(200, "hello over tls"));
  const auto port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = get(authority.client(), "https://" + host + ":" + port + "/hello");
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ(r->body, "hello over tls");
  }
  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  // The address is never sent as a server name; the host name is.
  EXPECT_EQ(handshakes[0].server_name, std::nullopt);
  EXPECT_EQ(handshakes[1].server_name, "localhost");
  EXPECT_EQ(handshakes[1].offered_alpn, std::vector<std::string>{"http/1.1"});
}

TEST_F(HttpTlsTest, CertificateForAnotherNameIsRefused) {
  HttpsServer server(authority.issue({"printer.unrelated.example"}, {"192.0.2.7"}));
  server.route("GET", "/", Reply::text(200, "x"));
  auto r = get(authority.client(), server.url("/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TLS handshake with 127.0.0.1:" + std::to_string(server.port()) + " failed: "))
      << r.error();
  EXPECT_NE(r.error().find("IP address mismatch"), std::string::npos) << r.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTlsTest, UnknownAuthorityIsRefusedByTheSystemRoots) {
  HttpsServer server(make_certificate());
  server.route("GET", "/", Reply::text(200, "x"));
  auto r = get(Client(ClientOptions{.timeout = 10s}), server.url("/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("self-signed certificate"), std::string::npos) << r.error();
}

TEST_F(HttpTlsTest, HttpsOnlyClientRefusesPlainAddressesBeforeConnecting) {
  HttpServer plain;
  plain.route("GET", "/", Reply::text(200, "in clear"));
  auto r = get(Client(ClientOptions{.https_only = true}), plain.url("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused to send a request to \"" + plain.url("/") + "\": only https is allowed");
  EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(HttpTlsTest, KeepAliveConnectionsServeTheNextRequests) {
  HttpsServer secure(authority.issue({"localhost"}, {"127.0.0.1"}));
  HttpServer plain;
  for (HttpServer* s : {static_cast<HttpServer*>(&secure), &plain}) s->route("GET", "/n", Reply::text(200, "n"));
  const Client tls_client = authority.client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(get(tls_client, secure.url("/n")));
    ASSERT_TRUE(get(Client{}, plain.url("/n")));  // a new plain client each time shares the connection too
  }
  EXPECT_EQ(secure.connections(), 1u);
  EXPECT_EQ(secure.handshakes().size(), 1u);
  EXPECT_EQ(plain.connections(), 1u);
  // Another configuration, even one trusting the same authority, never takes over an accepted connection.
  ASSERT_TRUE(get(authority.client(), secure.url("/n")));
  EXPECT_EQ(secure.handshakes().size(), 2u);
}

// Bodies around the size that goes out together with the head, and one far above it, arrive whole.
TEST_F(HttpTlsTest, RequestBodiesOfEverySizeArriveWhole) {
  HttpsServer secure(authority.issue({"localhost"}, {"127.0.0.1"}));
  secure.route("POST", "/up", Reply::text(200, "ok"));
  const Client client = authority.client();
  for (const std::size_t size : {std::size_t{1}, std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}, std::size_t{3} << 20}) {
    auto answer = rt.block_on(client.send(Request{"POST", secure.url("/up"), {}, std::string(size, 'b')}));
    ASSERT_TRUE(answer) << size << ": " << answer.error();
    EXPECT_EQ(secure.requests_to("/up").back().body, std::string(size, 'b')) << size;
  }
}

TEST_F(HttpTlsTest, BodyThatRunsToTheEndOfTheConnectionEndsThere) {
  HttpsServer secure(authority.issue({"localhost"}, {"127.0.0.1"}));
  HttpServer plain;
  Reply reply = Reply::text(200, "until the end");
  reply.until_close = true;
  for (HttpServer* s : {static_cast<HttpServer*>(&secure), &plain}) s->route("GET", "/eof", reply);
  for (const auto& url : {secure.url("/eof"), plain.url("/eof")}) {
    auto r = get(authority.client(), url);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(r->body, "until the end");
    EXPECT_FALSE(r->header("content-length"));
  }
}

TEST_F(HttpTlsTest, AnswerThatEndsTheConnectionIsNotReused) {
  HttpServer server;
  server.route("GET", "/bye", [](const ServedRequest&) {
    Reply r = Reply::text(200, "bye");
    r.headers.emplace_back("Connection", "close");
    return r;
  });
  const Client client;
  ASSERT_TRUE(get(client, server.url("/bye")));
  ASSERT_TRUE(get(client, server.url("/bye")));
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(HttpTlsTest, IdleConnectionClosedByTheServerIsRetriedOnceOnANewOne) {
  HttpServer server;
  server.route("GET", "/a", Reply::text(200, "a"));
  int calls = 0;
  server.route("GET", "/b", [&](const ServedRequest&) {
    Reply r = Reply::text(200, "b");
    r.drop = ++calls == 1;  // the first arrives on the idle connection, which the server gives up
    return r;
  });
  const Client client;
  ASSERT_TRUE(get(client, server.url("/a")));
  auto r = get(client, server.url("/b"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "b");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(calls, 2);
}

TEST_F(HttpTlsTest, FreshConnectionThatIsDroppedFailsWithoutARetry) {
  HttpServer server;
  Reply drop;
  drop.drop = true;
  server.route("GET", "/drop", drop);
  auto r = get(Client{}, server.url("/drop"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not read the answer from " + server.url("/drop") + ": ")) << r.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

// An event loop that one thread runs, marked as such before its first request, as the proxy's is.
class OneThreadLoop {
 public:
  OneThreadLoop() {
    mark_single_threaded(io_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OneThreadLoop() {
    close_idle_connections(io_);
    work_.reset();
    thread_.join();
  }
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  // Returns once the loop has handled what had arrived on its sockets before the call: a task posted while
  // the loop waits runs before the handlers of the events that the same wait collects, and a second one after.
  void settle() {
    for (int round = 0; round < 2; ++round) block_on([]() -> Task<bool> { co_return true; }());
  }

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
};

// On such a loop an idle connection waits with a read under way, and the next answer starts with what it
// read: answers of every shape arrive whole, plain and over TLS, all on one connection each; a wait for the
// answer still ends at the read time-out, and the request after it takes a new connection.
TEST_F(HttpTlsTest, OnALoopOneThreadRunsIdleConnectionsWaitWithAReadThatTheNextAnswerStartsWith) {
  HttpsServer secure(authority.issue({"localhost"}, {"127.0.0.1"}));
  HttpServer plain;
  Reply chunked;
  chunked.chunks = {"a", std::string(40 * 1024, 'b'), "c"};
  Reply late = Reply::text(200, "late");
  late.delay = 2s;
  for (HttpServer* s : {static_cast<HttpServer*>(&secure), &plain}) {
    s->route("GET", "/small", Reply::text(200, "n"));
    s->route("GET", "/large", Reply::text(200, std::string(300 * 1024, 'l')));
    s->route("GET", "/chunked", chunked);
    s->route("GET", "/late", late);
  }
  auto tls = TlsConfig::with_roots(authority.ca.cert_pem());
  ASSERT_TRUE(tls) << tls.error();
  // Clients with a read time-out take the same idle connections as those without: the same trust.
  const Client tls_client(ClientOptions{.tls = *tls});
  const Client tls_timed(ClientOptions{.tls = *tls, .read_timeout = 300ms});
  const Client plain_client;
  const Client plain_timed(ClientOptions{.read_timeout = 300ms});
  OneThreadLoop loop;
  const struct {
    HttpServer* server;
    const Client* client;
    const Client* timed;
  } cases[] = {{&secure, &tls_client, &tls_timed}, {&plain, &plain_client, &plain_timed}};
  for (const auto& c : cases) {
    HttpServer& server = *c.server;
    for (int round = 0; round < 2; ++round) {
      for (const auto& [path, body] : {std::pair<std::string, std::string>{"/small", "n"},
                                       {"/large", std::string(300 * 1024, 'l')},
                                       {"/chunked", "a" + std::string(40 * 1024, 'b') + "c"}}) {
        auto r = loop.block_on(c.client->send(Request::get(server.url(path))));
        ASSERT_TRUE(r) << server.url(path) << ": " << r.error();
        EXPECT_EQ(r->body, body) << server.url(path);
      }
    }
    EXPECT_EQ(server.connections(), 1u) << server.url();
    auto r = loop.block_on(c.timed->send(Request::get(server.url("/late"))));
    ASSERT_FALSE(r) << server.url();
    EXPECT_EQ(r.error(), "could not read the answer from " + server.url("/late") + ": nothing received for 300 ms");
    const auto before = server.connections();
    auto next = loop.block_on(c.client->send(Request::get(server.url("/small"))));
    ASSERT_TRUE(next) << server.url() << ": " << next.error();
    EXPECT_EQ(next->body, "n");
    EXPECT_EQ(server.connections(), before + 1) << server.url();
  }
}

// Those waiting reads are work to the loop: it runs out of work once its idle connections are closed.
TEST_F(HttpTlsTest, ALoopOneThreadRunsEndsOnceItsIdleConnectionsAreClosed) {
  HttpServer plain;
  plain.route("GET", "/n", Reply::text(200, "n"));
  asio::io_context io{1};
  mark_single_threaded(io);
  auto work = asio::make_work_guard(io);
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  auto r = asio::co_spawn(io, Client{}.send(Request::get(plain.url("/n"))), asio::use_future).get();
  ASSERT_TRUE(r) << r.error();
  work.reset();
  EXPECT_EQ(ran.wait_for(300ms), std::future_status::timeout) << "the idle connection waits with no read";
  close_idle_connections(io);
  if (ran.wait_for(20s) != std::future_status::ready) {
    io.stop();
    FAIL() << "the loop still runs after its idle connections were closed";
  }
}

// A server whose first connection answers "first" and then sends the start of an answer nobody asked for
// ("stale"): in the same segment (`stale_after` zero), or later. A request that arrives on that connection
// afterwards should have gone elsewhere, and is noted. Its second connection answers "second" and closes. Over
// TLS with a certificate, plain without.
class StaleAnswerServer {
 public:
  StaleAnswerServer(const TestCertificate* certificate, std::chrono::milliseconds stale_after)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (certificate) {
      context_.use_certificate_chain(asio::buffer(certificate->cert_pem()));
      context_.use_private_key(asio::buffer(certificate->key_pem()), asio::ssl::context::pem);
    }
    acceptor_.non_blocking(true);
    accepting_ = std::thread([this, tls = certificate != nullptr, stale_after] {
      for (int n = 1; n <= 2;) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec == asio::error::would_block && !stop_) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (ec) return;
        socket.non_blocking(false);
        ++connections_;
        served_.emplace_back([this, n, tls, stale_after, socket = std::move(socket)]() mutable {
          if (!tls) return serve(socket, socket, n, stale_after);
          asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, context_);
          boost::system::error_code ec;
          stream.handshake(asio::ssl::stream_base::server, ec);
          if (!ec) serve(stream, socket, n, stale_after);
        });
        ++n;
      }
    });
  }
  ~StaleAnswerServer() {
    stop_ = true;
    accepting_.join();
    for (auto& t : served_) t.join();
  }
  std::string url(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  int connections() const { return connections_; }
  bool request_on_a_used_connection() const { return request_on_a_used_connection_; }
  // Whether the stale answer has gone out (on loopback: it is at the client's socket) within 20 s.
  bool stale_sent() { return stale_sent_future_.wait_for(20s) == std::future_status::ready; }

 private:
  template <class Stream>
  void serve(Stream& stream, asio::ip::tcp::socket& socket, int n, std::chrono::milliseconds stale_after) {
    boost::system::error_code ec;
    asio::streambuf request;
    if (asio::read_until(stream, request, "\r\n\r\n", ec) == 0) return;
    request.consume(request.size());
    // Corked, the two answers leave in one segment and reach the client together.
    int cork = stale_after.count() == 0 ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (n == 1) {
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")), ec);
      std::this_thread::sleep_for(stale_after);
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale")), ec);
      stale_sent_.set_value();
    } else {
      asio::write(stream,
                  asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond")),
                  ec);
    }
    cork = 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (n == 1 && asio::read_until(stream, request, "\r\n\r\n", ec) > 0) request_on_a_used_connection_ = true;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::context context_{asio::ssl::context::tls_server};
  std::atomic<int> connections_ = 0;
  std::atomic<bool> request_on_a_used_connection_ = false;
  std::atomic<bool> stop_ = false;
  std::promise<void> stale_sent_;
  std::future<void> stale_sent_future_ = stale_sent_.get_future();
  std::vector<std::thread> served_;  // touched only by the accepting thread until it has ended
  std::thread accepting_;
};

// Bytes nobody asked for keep a connection from the next request, whether they came with the answer (in the
// read that took it, or held inside the TLS connection) or while the connection was idle, whichever loop runs
// the requests (one thread's, whose idle connections wait with a read, or a runtime's).
TEST_F(HttpTlsTest, BytesNobodyAskedForKeepAConnectionFromTheNextRequest) {
  const TestCertificate certificate = authority.issue({"localhost"}, {"127.0.0.1"});
  const struct {
    bool tls;
    std::chrono::milliseconds stale_after;
  } cases[] = {{true, 0ms}, {true, 100ms}, {false, 0ms}, {false, 100ms}};
  for (const bool one_thread : {true, false}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.tls ? "TLS" : "plain") + (c.stale_after.count() ? ", later" : ", at once") +
                               (one_thread ? ", one thread's loop" : ", a runtime");
      std::optional<OneThreadLoop> loop;
      if (one_thread) loop.emplace();
      const auto get_on_loop = [&](const Client& client, const std::string& url) {
        return loop ? loop->block_on(client.send(Request::get(url))) : get(client, url);
      };
      StaleAnswerServer server(c.tls ? &certificate : nullptr, c.stale_after);
      const Client client = c.tls ? authority.client() : Client{};
      auto first = get_on_loop(client, server.url(c.tls));
      ASSERT_TRUE(server.stale_sent()) << name;
      if (loop) loop->settle();
      auto second = get_on_loop(client, server.url(c.tls));
      ASSERT_TRUE(first) << name << ": " << first.error();
      EXPECT_EQ(first->body, "first") << name;
      ASSERT_TRUE(second) << name << ": " << second.error();
      EXPECT_EQ(second->body, "second") << name;
      EXPECT_EQ(server.connections(), 2) << name;
      EXPECT_FALSE(server.request_on_a_used_connection()) << name;
    }
  }
}

}  // namespace
}  // namespace kavelo::http
