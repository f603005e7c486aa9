/*
 * Tests the client header. client_header_value builds a version/platform/device-id string, and
 * with_client_header adds that value to an outgoing request, which a local HTTP server records.
 * The second test sends each request through a one-thread runtime. It checks which device ids the
 * HTTP client refuses to send, and that a header value already on the request is kept beside the
 * new one.
 */
#include "src/team/client_header.hpp"

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/http_server.hpp"

namespace kavelo {
namespace {

using testing::HttpServer;
using testing::Reply;

TEST(ClientHeader, ValueWithAndWithoutDeviceId) {
  // A missing id and an empty one give the same value, which ends in the slash.
  EXPECT_EQ(client_header_value(std::nullopt), "2.1.23/macos/");
  EXPECT_EQ(client_header_value(std::string("")), "2.1.23/macos/");
  EXPECT_EQ(client_header_value(std::string("dev-42")), "2.1.23/macos/dev-42");
  // The id is appended as given, without trimming, so its surrounding spaces stay.
  EXPECT_EQ(client_header_value(std::string(" spaced ")), "2.1.23/macos/ spaced ");
}

TEST(ClientHeader, SentAsGivenOrRefusedWhenSending) {
  Runtime rt{1, 1};
  HttpServer server;
  server.route("GET", "/api/hub/status", Reply::json(200, {{"ok", true}}));
  const http::Client client;
  struct Case {
    std::string device_id;
    bool sent;
  } cases[] = {
      {"dev-1", true},
      {"Gerät-ünï", true},  // sent as its UTF-8 bytes
      {"a\tb", true},
      {"a\nb", false},
      {"a\rb", false},
  };
  for (const auto& c : cases) {
    const std::string value = client_header_value(c.device_id);
    auto request = with_client_header(http::Request::get(server.url("/api/hub/status")).header("x-kavelo-client", "first"),
                                      value);
    auto r = rt.block_on(client.send(std::move(request)));
    // client.send refuses a value with a line feed or carriage return before anything goes out,
    // and names the header in its error.
    if (!c.sent) {
      ASSERT_FALSE(r) << c.device_id;
      EXPECT_EQ(r.error(), "invalid header value for \"x-kavelo-client\"");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const auto seen = server.requests().back().headers;
    std::vector<std::string> values;
    for (const auto& [n, v] : seen)
      if (n == "x-kavelo-client") values.push_back(v);
    // Appended: a value already there stays.
    EXPECT_EQ(values, (std::vector<std::string>{"first", value}));
  }
  // Only the three cases marked sent reach the server, so the two refused ones left no request
  // behind.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace kavelo
