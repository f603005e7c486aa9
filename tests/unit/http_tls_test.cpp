// HTTPS with certificate authorities and host names, and keep-alive connections, in the plain client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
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

// A server that sends, after its first answer, the start of another in a record of its own that arrives in
// the same read: bytes nobody asked for, held inside the TLS connection. The next request must not meet them.
TEST_F(HttpTlsTest, ARecordLeftUnreadAfterAnAnswerKeepsItsConnectionFromTheNextRequest) {
  using asio::ip::tcp;
  const TestCertificate certificate = authority.issue({"localhost"}, {"127.0.0.1"});
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain(asio::buffer(certificate.cert_pem()));
  context.use_private_key(asio::buffer(certificate.key_pem()), asio::ssl::context::pem);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> connections = 0;
  std::atomic<bool> request_on_a_used_connection = false;
  std::vector<std::thread> served;
  std::atomic<bool> stop = false;
  acceptor.non_blocking(true);
  std::thread accepting([&] {
    for (int n = 1; n <= 2;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec == asio::error::would_block && !stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (ec) return;
      socket.non_blocking(false);
      ++connections;
      served.emplace_back([&, n, socket = std::move(socket)]() mutable {
        asio::ssl::stream<tcp::socket&> tls(socket, context);
        boost::system::error_code ec;
        asio::streambuf request;
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (ec || asio::read_until(tls, request, "\r\n\r\n", ec) == 0) return;
        request.consume(request.size());
        // Corked, the two records leave in one segment and reach the client together.
        int cork = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        if (n == 1) {
          asio::write(tls, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")), ec);
          asio::write(tls, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale")), ec);
        } else {
          asio::write(tls,
                      asio::buffer(std::string_view(
                          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond")),
                      ec);
        }
        cork = 0;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        // Whatever comes next on this connection is a request that should have gone elsewhere.
        if (n == 1 && asio::read_until(tls, request, "\r\n\r\n", ec) > 0) request_on_a_used_connection = true;
      });
      ++n;
    }
  });
  const Client client = authority.client();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto first = get(client, url);
  auto second = get(client, url);
  stop = true;
  accepting.join();
  for (auto& t : served) t.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->body, "first");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(connections, 2);
  EXPECT_FALSE(request_on_a_used_connection);
}

}  // namespace
}  // namespace kavelo::http
