#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <future>
#include <thread>

#include "platform/host_lookup.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/fake_resolver.hpp"
#include "support/http_server.hpp"

namespace kavelo::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;
using testing::ServedRequest;

// Echoes what arrived, so a test sees the request as the server read it.
Reply echo(const ServedRequest& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [n, v] : r.headers) headers[n] = v;
  return Reply::json(200, {{"method", r.method}, {"target", r.target}, {"body", r.body}, {"headers", headers}});
}

class HttpClientTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  HttpServer server;

  std::expected<Response, std::string> send(const Client& client, Request r) {
    return rt.block_on(client.send(std::move(r)));
  }
};

TEST_F(HttpClientTest, SendsEveryMethodWithItsBody) {
  server.route("*", "/echo", echo);
  Client client;
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const std::string body = method == "GET" ? "" : "payload of " + method;
    auto r = send(client, Request{method, server.url("/echo?x=1&y=%20"), {}, body});
    ASSERT_TRUE(r) << method << ": " << r.error();
    EXPECT_EQ(r->status, 200);
    auto seen = r->json();
    ASSERT_TRUE(seen) << r->body;
    EXPECT_EQ((*seen)["method"], method);
    EXPECT_EQ((*seen)["target"], "/echo?x=1&y=%20");
    EXPECT_EQ((*seen)["body"], body);
    EXPECT_EQ((*seen)["headers"]["Host"], "127.0.0.1:" + std::to_string(server.port()));
  }
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(HttpClientTest, HeadAnswerEndsWithoutABody) {
  Reply reply = Reply::text(200, "twelve bytes");
  server.route("HEAD", "/file", reply);
  auto r = send(Client{}, Request{"HEAD", server.url("/file"), {}, {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header("content-length"), "12");
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClientTest, JsonBodiesBothWays) {
  server.route("POST", "/items", [](const ServedRequest& r) {
    auto in = nlohmann::json::parse(r.body);
    return Reply::json(201, {{"got", in["name"]}, {"type", r.header("content-type").value_or("")}});
  });
  server.route("GET", "/plain", Reply::text(200, "not json"));
  Client client;
  auto r = send(client, Request::json("POST", server.url("/items"), {{"name", "Ä \"quoted\""}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->ok());
  ASSERT_TRUE(r->json());
  EXPECT_EQ((*r->json())["got"], "Ä \"quoted\"");
  EXPECT_EQ((*r->json())["type"], "application/json");

  auto plain = send(client, Request::get(server.url("/plain")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->json());
}

TEST_F(HttpClientTest, StatusesAreAnswersNotErrors) {
  server.route("GET", "/teapot", Reply::json(418, {{"error", "short and stout"}}));
  auto r = send(Client{}, Request::get(server.url("/teapot")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 418);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ((*r->json())["error"], "short and stout");
  auto missing = send(Client{}, Request::get(server.url("/nowhere")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, RequestHeadersDefaultHeadersAndAnswerHeaders) {
  server.route("GET", "/h", [](const ServedRequest& r) {
    Reply reply = echo(r);
    reply.headers.emplace_back("X-Answer", "yes");
    return reply;
  });
  Client client(ClientOptions{.default_headers = {{"X-Default", "d"}, {"X-Both", "default"}}});
  auto r = send(client, Request::get(server.url("/h")).header("X-Both", "mine").header("X-Tab", "a\tb ü"));
  ASSERT_TRUE(r) << r.error();
  auto headers = (*r->json())["headers"];
  EXPECT_EQ(headers["X-Default"], "d");
  EXPECT_EQ(headers["X-Both"], "mine");
  EXPECT_EQ(headers["X-Tab"], "a\tb ü");
  EXPECT_EQ(r->header("x-answer"), "yes");
  EXPECT_EQ(r->header("X-ANSWER"), "yes");
  EXPECT_FALSE(r->header("x-missing"));
}

// Answers on one kept-alive connection carry other headers each time (more, fewer, longer, none): each is read
// with exactly its own, none left over from the answer before.
TEST_F(HttpClientTest, EachAnswerOnAKeptAliveConnectionHasOnlyItsOwnHeaders) {
  const std::vector<Headers> sets = {
      {{"X-One", std::string(40, 'a')}, {"X-Two", std::string(30, 'b')}, {"X-Three", "c"}},
      {{"X-Four", "d"}},
      {{"X-Two", "short"}, {"X-Five", std::string(50, 'e')}},
      {},
      {{"X-Six", "f"}, {"X-Six", std::string(20, 'g')}},
  };
  for (std::size_t i = 0; i < sets.size(); ++i) {
    server.route("GET", "/h" + std::to_string(i), [&sets, i](const ServedRequest& r) {
      Reply reply = Reply::text(200, std::to_string(r.on_connection));
      reply.headers.insert(reply.headers.end(), sets[i].begin(), sets[i].end());
      return reply;
    });
  }
  // Streamed, so that the head stays with the connection after its handler has looked at it.
  Client client;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    Headers own;
    std::string body;
    auto status = rt.block_on(client.stream(
        Request::get(server.url("/h" + std::to_string(i))),
        [&](const Response& head) {
          std::copy_if(head.headers.begin(), head.headers.end(), std::back_inserter(own),
                       [](const auto& h) { return h.first.starts_with("X-"); });
          return true;
        },
        [&](std::string_view piece) {
          body += piece;
          return true;
        }));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(body, std::to_string(i + 1)) << "not the same connection";
    EXPECT_EQ(own, sets[i]) << "answer " << i;
  }
}

// The same for the requests: each goes out with exactly its own head and body, whether the one before on the
// connection was longer or shorter, or went through the path that merges headers which bear on the framing.
TEST_F(HttpClientTest, EachRequestOnAKeptAliveConnectionCarriesOnlyItsOwnHead) {
  server.route("*", "/r", [](const ServedRequest&) { return Reply::text(200, "ok"); });
  const std::vector<Request> sent = {
      Request{"GET", server.url("/r?long=" + std::string(300, 'q')), {{"X-Long", std::string(2000, 'l')}}, ""},
      Request{"GET", server.url("/r"), {}, ""},
      Request{"GET", server.url("/r?merged"), {{"Connection", "keep-alive"}, {"X-Via", "beast"}}, ""},
      Request{"OPTIONS", server.url("/r"), {{"X-Short", "s"}}, "with a body"},
      Request{"DELETE", server.url("/r"), {}, ""},
  };
  const auto own = [](const Headers& all) {
    Headers x;
    std::copy_if(all.begin(), all.end(), std::back_inserter(x), [](const auto& h) { return h.first.starts_with("X-"); });
    return x;
  };
  Client client;
  for (const auto& r : sent) {
    auto answer = send(client, r);
    ASSERT_TRUE(answer) << answer.error();
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen[i].on_connection, i + 1) << "not the same connection";
    EXPECT_EQ(seen[i].method, sent[i].method);
    EXPECT_EQ(server.url(seen[i].target), sent[i].url);
    EXPECT_EQ(seen[i].body, sent[i].body);
    EXPECT_EQ(own(seen[i].headers), own(sent[i].headers)) << "request " << i;
  }
}

TEST_F(HttpClientTest, ControlCharactersInAHeaderFailBeforeAnythingIsSent) {
  server.route("GET", "/h", echo);
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    auto r = send(Client{}, Request::get(server.url("/h")).header("x-kavelo-client", bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid header value for \"x-kavelo-client\"");
  }
  auto r = send(Client{}, Request::get(server.url("/h")).header("bad name", "v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid header name \"bad name\"");
  EXPECT_TRUE(server.requests().empty());
}

// Each answer here never completes, whatever the load: the deadline is what ends it. The deadline is long
// beside what must come before it (a loopback connection and a request), so a slow machine only makes the
// test slower; the three wait side by side.
TEST_F(HttpClientTest, TimeOutCoversWaitingForTheHeadAndForTheBody) {
  Reply late = Reply::text(200, "late");
  late.delay = std::chrono::hours(1);
  server.route("GET", "/late", late);
  Reply stalled = Reply::text(200, "first part");
  stalled.stall = true;
  server.route("GET", "/stalled", stalled);
  // A body that keeps coming in small pieces and never ends.
  Reply slow_chunks;
  slow_chunks.chunk_delay = 100ms;
  slow_chunks.produce = [] { return std::optional<std::string>("piece"); };
  server.route("GET", "/slow-chunks", slow_chunks);

  Client client(ClientOptions{.timeout = 2s});
  std::vector<std::future<std::expected<Response, std::string>>> answers;
  const std::vector<std::string> paths = {"/late", "/stalled", "/slow-chunks"};
  for (const auto& path : paths)
    answers.push_back(std::async(std::launch::async, [&, path] { return send(client, Request::get(server.url(path))); }));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto r = answers[i].get();
    ASSERT_FALSE(r) << paths[i];
    EXPECT_EQ(r.error(), "could not read the answer from " + server.url(paths[i]) + ": timed out after 2000 ms");
  }
}

// Without a whole-request time-out, the read time-out bounds each wait for the server, not the whole answer:
// a body that keeps coming in small pieces runs past it.
TEST_F(HttpClientTest, ReadTimeOutBoundsEachWaitNotTheWholeAnswer) {
  Reply late = Reply::text(200, "late");
  late.delay = 5s;
  server.route("GET", "/late", late);
  Reply stalled = Reply::text(200, "first part");
  stalled.stall = true;
  server.route("GET", "/stalled", stalled);
  Reply slow_chunks;
  slow_chunks.chunks = std::vector<std::string>(16, "piece");
  slow_chunks.chunk_delay = 100ms;
  server.route("GET", "/slow-chunks", slow_chunks);

  Client client(ClientOptions{.connect_timeout = 1s, .read_timeout = 1s});
  for (const char* path : {"/late", "/stalled"}) {
    auto r = send(client, Request::get(server.url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "could not read the answer from " + server.url(path) + ": nothing received for 1000 ms");
  }
  auto slow = send(client, Request::get(server.url("/slow-chunks")));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->body.size(), 16u * 5u);
}

// The wait for a name's lookup is the request's: a request with a time limit, or a bound on connecting, to a
// name whose lookup hangs fails at that limit while the lookup is still under way (it would go on for minutes).
TEST_F(HttpClientTest, ARequestToANameWhoseLookupHangsEndsAtItsOwnLimit) {
  const ScopedHostLookupLimits limits({.longest = std::chrono::minutes(10)});
  testing::FakeResolver resolver;
  const std::pair<const char*, ClientOptions> cases[] = {
      {"time-out", {.timeout = 1s}},
      {"connect time-out", {.connect_timeout = 1s}},
  };
  for (const auto& [what, options] : cases) {
    SCOPED_TRACE(what);
    resolver.hold_again();
    const std::string host = std::string("slow-") + (options.timeout ? "whole" : "connect") + ".client.test";
    const Client client(options);
    auto done = std::async(std::launch::async, [&] { return send(client, Request::get("http://" + host + ":8080/")); });
    const bool ended = done.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the request waited for the lookup";
    EXPECT_EQ(resolver.hanging(), 1) << "the lookup ended first";
    resolver.release();  // a request that still waits then ends
    const auto answer = done.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "could not resolve " + host + ": timed out after 1000 ms");
  }
}

TEST_F(HttpClientTest, ErrorsShowTheAddressWithoutWhatTravelsInIt) {
  Reply stalled = Reply::text(200, "partial");
  stalled.stall = true;
  server.route("GET", "/cb", stalled);
  const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/cb?code=s3cret#frag";
  // The wait for the answer has its own bound, which starts once the request is out.
  auto r = send(Client(ClientOptions{.connect_timeout = 60s, .read_timeout = 1s}), Request::get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not read the answer from " + server.url("/cb") + ": nothing received for 1000 ms");
  EXPECT_EQ(server.requests().at(0).target, "/cb?code=s3cret");
}

TEST_F(HttpClientTest, TimeOutLeavesAQuickAnswerAlone) {
  Reply quick = Reply::text(200, "in time");
  quick.delay = 20ms;
  server.route("GET", "/quick", quick);
  auto r = send(Client(ClientOptions{.timeout = 5s}), Request::get(server.url("/quick")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "in time");
}

TEST_F(HttpClientTest, StreamHandsOverPiecesAsTheyArrive) {
  Reply sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
  sse.chunk_delay = 30ms;
  server.route("GET", "/events", sse);
  std::vector<std::string> seen;
  std::optional<int> head_status;
  auto status = rt.block_on(Client{}.stream(
      Request::get(server.url("/events")),
      [&](const Response& head) {
        head_status = head.status;
        seen.push_back("head " + head.header("content-type").value_or(""));
        return true;
      },
      [&](std::string_view piece) {
        seen.emplace_back(piece);
        return true;
      }));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"head text/event-stream", "data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
}

TEST_F(HttpClientTest, StreamStopsWhenTheHandlerSaysSo) {
  Reply endless;
  endless.chunks = {"one", "two"};
  endless.stall = true;
  server.route("GET", "/endless", endless);
  std::string got;
  auto status = rt.block_on(Client{}.stream(
      Request::get(server.url("/endless")), [](const Response&) { return true; },
      [&](std::string_view piece) {
        got.append(piece);
        return got.size() < 6;
      }));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(got, "onetwo");

  int chunks = 0;
  status = rt.block_on(Client{}.stream(
      Request::get(server.url("/endless")), [](const Response&) { return false; },
      [&](std::string_view) { return ++chunks, true; }));
  ASSERT_TRUE(status);
  EXPECT_EQ(chunks, 0);
}

TEST_F(HttpClientTest, LargeBodiesHaveNoSizeLimit) {
  // Larger than the parser's default limit, so a forgotten limit shows.
  const std::string big(12 * 1024 * 1024, 'k');
  server.route("POST", "/mirror", [](const ServedRequest& r) { return Reply::text(200, r.body); });
  auto r = send(Client{}, Request{"POST", server.url("/mirror"), {}, big});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(r->body, big);
}

TEST_F(HttpClientTest, RedirectIsReturnedAsItIsUnlessFollowingIsAsked) {
  server.route("GET", "/old", Reply::redirect(302, "/new"));
  server.route("GET", "/new", Reply::text(200, "arrived"));
  auto r = send(Client{}, Request::get(server.url("/old")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/new");
  EXPECT_EQ(server.requests().size(), 1u);

  auto followed = send(Client(ClientOptions{.follow_redirects = true}), Request::get(server.url("/old")));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
}

TEST_F(HttpClientTest, FollowedRedirectsChangeMethodLikeBrowsersAndKeepCredentialsAtHome) {
  HttpServer other;
  other.route("*", "/landing", echo);
  server.route("*", "/landing", echo);
  server.route("POST", "/see-other", Reply::redirect(303, "/landing"));
  server.route("PUT", "/temporary", Reply::redirect(307, "/landing"));
  server.route("POST", "/elsewhere", Reply::redirect(308, other.url("/landing")));
  const Client client(ClientOptions{.follow_redirects = true});
  auto post = [&](std::string method, std::string path) {
    auto r = send(client, Request{method, server.url(path), {{"Authorization", "Bearer k"}}, "data"});
    EXPECT_TRUE(r) << r.error();
    return r ? r->json().value_or(nullptr) : nullptr;
  };
  auto see_other = post("POST", "/see-other");
  EXPECT_EQ(see_other["method"], "GET");
  EXPECT_EQ(see_other["body"], "");
  EXPECT_EQ(see_other["headers"]["Authorization"], "Bearer k");
  auto temporary = post("PUT", "/temporary");
  EXPECT_EQ(temporary["method"], "PUT");
  EXPECT_EQ(temporary["body"], "data");
  auto elsewhere = post("POST", "/elsewhere");
  EXPECT_EQ(elsewhere["method"], "POST");
  EXPECT_FALSE(elsewhere["headers"].contains("Authorization"));
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(HttpClientTest, EndlessRedirectsStopAtTheLimit) {
  server.route("GET", "/loop", Reply::redirect(302, "/loop"));
  auto r = send(Client(ClientOptions{.follow_redirects = true, .max_redirects = 3}), Request::get(server.url("/loop")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too many redirects (more than 3) from \"" + server.url("/loop") + "\"");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(HttpClientTest, RefusedConnectionNamesTheAddressAndTheSystemError) {
  // A port that was just free: bound, then released.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto r = send(Client{}, Request::get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not connect to 127.0.0.1:" + std::to_string(port) + ": " + os_error_text(ECONNREFUSED));
}

TEST_F(HttpClientTest, StoppedServerClosesItsOpenConnections) {
  Reply stalled = Reply::text(200, "partial");
  stalled.stall = true;
  server.route("GET", "/stalled", stalled);
  std::thread stopper([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(5ms);
    server.stop();
  });
  auto r = send(Client{}, Request::get(server.url("/stalled")));
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not read the answer from " + server.url("/stalled") + ": ")) << r.error();
}

// A name without addresses says why, never a time-out that did not happen: a name that stands for nothing, a
// lookup that got no answer within its own limit, one not looked up for want of a place; only a request whose
// own limit came says it timed out.
TEST_F(HttpClientTest, ANameWithoutAddressesSaysWhy) {
  // The lookup's limit is far from its caller's own (twice it), so that the lookup's ends first.
  const ScopedHostLookupLimits limits({.longest = 1000ms, .most_at_once = 1, .most_unwaited = 0, .most_waiting = 0});
  testing::FakeResolver resolver;
  const Client client(ClientOptions{.timeout = 30s});
  const auto error_for = [&](const std::string& host) {
    auto r = send(client, Request::get("http://" + host + ":8080/"));
    return r ? std::string("answered") : r.error();
  };
  EXPECT_EQ(error_for("nothing.client.test"), "could not resolve nothing.client.test: no such name");
  EXPECT_EQ(error_for("slow-silent.client.test"),
            "could not resolve slow-silent.client.test: no answer from the name servers within the lookup's limit");
  // Its one place taken by a name that hangs, whose caller waits on.
  set_host_lookup_limits({.longest = 60s, .most_at_once = 1, .most_unwaited = 0, .most_waiting = 0});
  auto holding = std::async(std::launch::async, [] {
    return testing::run_task(look_up_host("slow-holding.client.test", 80, 60s));
  });
  for (int k = 0; k < 4000 && resolver.hanging() < 2; ++k) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(resolver.hanging(), 2);
  EXPECT_EQ(error_for("no-place.client.test"),
            "could not resolve no-place.client.test: not looked up: too many names are being looked up at once");
  const Client short_limit(ClientOptions{.timeout = 500ms});
  set_host_lookup_limits({.longest = 60s, .most_at_once = 2, .most_unwaited = 0, .most_waiting = 0});
  auto r = send(short_limit, Request::get("http://slow-own-limit.client.test:8080/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not resolve slow-own-limit.client.test: timed out after 500 ms");
  resolver.release();
  (void)holding.get();
}

TEST_F(HttpClientTest, BadAddressesAreRefusedWithTheirReason) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"ftp://example.org/x", "unsupported URL scheme \"ftp\" in \"ftp://example.org/x\""},
      {"http:///path", "invalid URL \"http:///path\": no host"},
      {"not a url", "invalid URL \"not a url\": "},
      {"http://127.0.0.1.example.com/x", "invalid URL \"http://127.0.0.1.example.com/x\": invalid authority"},
      {"http://a b/x", "invalid URL \"http://a b/x\": "},
      {"http://host.invalid./", "could not resolve host.invalid.: "},
  };
  // The time-out keeps a slow name server from holding the test.
  const Client client(ClientOptions{.timeout = 3s});
  for (const auto& c : cases) {
    auto r = send(client, Request::get(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST_F(HttpClientTest, SendBlockingRunsOnTheCallingThread) {
  server.route("GET", "/ping", Reply::text(200, "pong"));
  auto r = Client{}.send_blocking(Request::get(server.url("/ping")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "pong");
}

// Browsers send these characters in a path or query without escaping them; servers see them as typed.
TEST_F(HttpClientTest, RawCharactersInTheTargetReachTheServerAsSent) {
  server.route("*", "/raw", echo);
  for (std::string target : {"/raw?q=a|b^c{d}e", "/raw?x=\"quoted\"", "/raw?p=a\\b", "/raw?t=`tick`",
                             "/raw?all=|^{}\"\\`&more=1", "/raw?pct=%7C%zz"}) {
    auto r = send(Client{}, Request::get(server.url(target) + "#fragment|stays"));
    ASSERT_TRUE(r) << target << ": " << r.error();
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(nlohmann::json::parse(r->body)["target"], target);
  }
  // What could end the request line or split it is still refused, before anything is sent.
  for (const std::string& target :
       std::vector<std::string>{"/raw?a b", "/raw?a\r\nX-Injected: 1", std::string("/raw?a\0b", 8), "/raw?\x7f"}) {
    auto r = send(Client{}, Request::get(server.url(target)));
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().starts_with("invalid URL")) << r.error();
  }
  EXPECT_EQ(server.requests().size(), 6u);
}

// A kept-alive connection that the server gives up on just as a request goes out: only a request that is
// safe to send twice goes out on it, and again on a new connection; any other never takes a kept-alive
// connection, so what fails it is the server's own doing, reported once.
TEST_F(HttpClientTest, OnlyRequestsSafeToRepeatAreSentAgainAfterAReusedConnectionFails) {
  server.route("GET", "/warm", Reply::text(200, "warm"));
  Reply drop;
  drop.drop = true;
  server.route("*", "/drop", drop);
  struct Case {
    std::string method, body;
    std::size_t sent;
  } cases[] = {
      {"GET", "", 2},   {"HEAD", "", 2},        {"OPTIONS", "", 2},   {"PUT", "", 2},        {"DELETE", "", 2},
      {"POST", "", 1},  {"POST", "{\"a\":1}", 1}, {"PATCH", "x", 1}, {"PUT", "x", 1}, {"DELETE", "x", 1},
  };
  auto dropped = [&] {
    const auto requests = server.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const ServedRequest& s) { return s.path == "/drop"; }));
  };
  const Client client;
  for (const auto& c : cases) {
    ASSERT_TRUE(send(client, Request::get(server.url("/warm"))));
    const auto sent_before = dropped();
    const auto connections_before = server.connections();
    auto r = send(client, Request{c.method, server.url("/drop"), {}, c.body});
    ASSERT_FALSE(r) << c.method;
    EXPECT_TRUE(r.error().starts_with("could not read the answer from " + server.url("/drop"))) << r.error();
    EXPECT_EQ(dropped() - sent_before, c.sent) << c.method << " with body \"" << c.body << "\"";
    EXPECT_EQ(server.connections() - connections_before, 1u) << c.method;
  }
}

// Beast holds a header value of at most 65,533 bytes and throws beyond it; such a head, either way, is an
// error of the request and never reaches Beast.
TEST_F(HttpClientTest, HeadsLongerThanTheBoundFailTheRequest) {
  struct Case {
    std::size_t answer_header;
    bool passes;
  } cases[] = {{50 * 1024, true}, {70 * 1024, false}, {200 * 1024, false}};
  const Client client;
  for (const auto& c : cases) {
    server.route("GET", "/big", Reply::long_header(c.answer_header));
    auto r = send(client, Request::get(server.url("/big")));
    EXPECT_EQ(r.has_value(), c.passes) << c.answer_header << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->header("x-big")->size(), c.answer_header);
    } else {
      EXPECT_TRUE(r.error().starts_with("could not read the answer from " + server.url("/big"))) << r.error();
    }
  }
  server.route("GET", "/echo", echo);
  auto r = send(client, Request::get(server.url("/echo")).header("X-Big", std::string(70 * 1024, 'v')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "header \"X-Big\" is too long (71680 bytes)");
  EXPECT_TRUE(server.requests_to("/echo").empty());
}

// A cancelled request ends at once, whatever it waits for, and is not sent again; a signal cancelled after its
// request has ended touches nothing, so the kept-alive connection serves the next request.
TEST_F(HttpClientTest, CancellingEndsTheRequestThatWaitsAndNothingAfterIt) {
  Reply never;
  never.silent = true;
  server.route("GET", "/never", never);
  server.route("GET", "/echo", echo);
  const Client client;

  auto waiting_signal = std::make_shared<CancelSignal>();
  Request waiting = Request::get(server.url("/never"));
  waiting.cancel = waiting_signal;
  auto pending = asio::co_spawn(rt.io(), client.send(std::move(waiting)), asio::use_future);
  for (int i = 0; i < 1000 && server.requests_to("/never").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests_to("/never").size(), 1u);
  waiting_signal->cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().starts_with("could not read the answer from " + server.url("/never")))
      << cancelled.error();
  EXPECT_EQ(server.requests_to("/never").size(), 1u);

  auto ended_signal = std::make_shared<CancelSignal>();
  Request first = Request::get(server.url("/echo"));
  first.cancel = ended_signal;
  ASSERT_TRUE(send(client, std::move(first)));
  const std::size_t connections = server.connections();
  ended_signal->cancel();
  for (int i = 0; i < 3; ++i) {
    auto next = send(client, Request::get(server.url("/echo")));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->status, 200);
  }
  EXPECT_EQ(server.connections(), connections);
  const auto echoes = server.requests_to("/echo");
  ASSERT_EQ(echoes.size(), 4u);
  EXPECT_EQ(echoes.back().on_connection, 4u);
}

TEST_F(HttpClientTest, InterimAnswersAreSkippedForTheFinalOne) {
  for (std::vector<int> interim : {std::vector<int>{100}, std::vector<int>{100, 102, 103}}) {
    Reply final_answer = Reply::text(200, "the final body");
    final_answer.interim = interim;
    server.route("*", "/slow", final_answer);
    const Client client;
    for (Request request : {Request::get(server.url("/slow")), Request{"POST", server.url("/slow"), {}, "data"}}) {
      auto r = send(client, request);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "the final body");
    }
  }
  // The connection stayed in step: every GET above went over the first one (each POST has its own).
  EXPECT_EQ(server.connections(), 3u);
}

}  // namespace
}  // namespace kavelo::http

namespace kavelo::http {
namespace {

// Takes one connection on a loopback port, reads one request (its head, then as many body bytes as its
// Content-Length says, or up to the final chunk), answers 200 with no body and closes.
class RawListener {
 public:
  RawListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s = acceptor_.accept();
      std::string in;
      boost::system::error_code ec;
      asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      const auto head_end = in.find("\r\n\r\n") + 4;
      const auto length_at = in.find("Content-Length: ");
      if (length_at != std::string::npos && length_at < head_end) {
        const std::size_t length = std::stoul(in.substr(length_at + 16));
        if (in.size() < head_end + length)
          asio::read(s, asio::dynamic_buffer(in), asio::transfer_exactly(head_end + length - in.size()), ec);
      } else if (in.find("chunked") < head_end && !in.ends_with("0\r\n\r\n")) {
        asio::read_until(s, asio::dynamic_buffer(in), "0\r\n\r\n", ec);
      }
      received_.set_value(in);
      asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
    });
  }
  ~RawListener() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/p?q=1"; }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string received() { return received_.get_future().get(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::promise<std::string> received_;
  std::thread thread_;
};

// A request's bytes on the wire: the host unless given, the client's defaults unless given, the request's
// headers in order, the body's framing; a caller's own framing or connection header merged with it.
TEST(HttpClientWireTest, RequestsGoOutAsTheCallerGaveThemWithTheirFraming) {
  Runtime rt{1, 1};
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    std::string body;
    bool streamed;
    std::string head;  // "{port}" stands for the listener's port
    std::string body_out;
  } cases[] = {
      {"GET", "GET", {{"x-a", "b"}}, "", false, "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nd: 1\r\nx-a: b\r\n\r\n", ""},
      {"POST", "POST", {}, "hi", false,
       "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nd: 1\r\nContent-Length: 2\r\n\r\n", "hi"},
      {"PUT without a body", "PUT", {}, "", false,
       "PUT /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nd: 1\r\nContent-Length: 0\r\n\r\n", ""},
      {"DELETE without a body", "DELETE", {}, "", false,
       "DELETE /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nd: 1\r\n\r\n", ""},
      {"an extension method with the caller's host and default", "PURGE", {{"Host", "h"}, {"D", "2"}}, "", false,
       "PURGE /p?q=1 HTTP/1.1\r\nHost: h\r\nD: 2\r\n\r\n", ""},
      {"streamed", "POST", {}, "", true,
       "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nd: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "2\r\nhi\r\n2\r\nyo\r\n0\r\n\r\n"},  // the empty piece between them is no chunk (one of size 0 ends the body)
      {"the caller's connection header", "POST", {{"connection", "close"}}, "hi", false,
       "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nd: 1\r\nconnection: close\r\nContent-Length: 2\r\n\r\n", "hi"},
  };
  const Client client(ClientOptions{.default_headers = {{"d", "1"}}});
  for (const auto& c : cases) {
    RawListener listener;
    Request r{c.method, listener.url(), c.headers, c.body};
    if (c.streamed) {
      auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"yo", "", "hi"});
      r.body_source = [pieces]() -> Task<std::expected<std::optional<std::string>, std::string>> {
        if (pieces->empty()) co_return std::optional<std::string>{};
        std::string piece = std::move(pieces->back());
        pieces->pop_back();
        co_return std::optional<std::string>(std::move(piece));
      };
    }
    auto answer = rt.block_on(client.send(std::move(r)));
    EXPECT_TRUE(answer) << c.name << ": " << (answer ? "" : answer.error());
    std::string head = c.head;
    if (const auto at = head.find("{port}"); at != std::string::npos) head.replace(at, 6, listener.port());
    EXPECT_EQ(listener.received(), head + c.body_out) << c.name;
  }
}

// The server's address ends at the first "/", "?" or "#"; what follows up to a "#" is the request target.
TEST(HttpClientWireTest, TheTargetIsWhatFollowsTheServersAddressUpToAFragment) {
  Runtime rt{1, 1};
  const struct {
    std::string after;  // what follows "http://127.0.0.1:port"
    std::string target;
  } cases[] = {
      {"", "/"},         {"/", "/"},          {"?q=1", "/?q=1"},     {"#f", "/"},
      {"/p#f?x", "/p"},  {"/p?q=/a#b", "/p?q=/a"}, {"?q=a#b/c", "/?q=a"},
  };
  for (const auto& c : cases) {
    RawListener listener;
    auto answer = rt.block_on(Client{}.send(Request::get("http://127.0.0.1:" + listener.port() + c.after)));
    EXPECT_TRUE(answer) << c.after << ": " << (answer ? "" : answer.error());
    EXPECT_TRUE(listener.received().starts_with("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                listener.port() + "\r\n"))
        << c.after;
  }
}

}  // namespace
}  // namespace kavelo::http
