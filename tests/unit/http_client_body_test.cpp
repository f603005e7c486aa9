// How much of an answer's body the client holds when it reads it whole: 16 MiB unless the caller says
// otherwise. A longer answer is refused as soon as its length or its bytes show it, and what is left of it
// is never read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/http/client.hpp"
#include "platform/runtime.hpp"
#include "platform/http/tls.hpp"
#include "support/certs.hpp"
#include "support/https_server.hpp"

namespace kavelo::http {
namespace {

using testing::HttpServer;
using testing::Reply;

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

}  // namespace
}  // namespace kavelo::http
