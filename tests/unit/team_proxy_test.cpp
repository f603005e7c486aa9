#include "src/team/proxy.hpp"

#include <boost/asio/read_until.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "src/base/config.hpp"
#include "src/base/folders.hpp"
#include "src/base/pin.hpp"
#include "src/team/keys.hpp"
#include "src/team/team_status.hpp"
#include "platform/host_lookup.hpp"
#include "support/descriptors.hpp"
#include "support/fake_resolver.hpp"
#include "support/other_user.hpp"
#include "team_test_app.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's count of the bytes the program has allocated and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kavelo {
namespace {

using namespace kavelo::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(TeamProxyTest, NoActiveServerOrAnUnknownOneStartsNothingAndLogsNothing) {
  start_local_proxy(app);
  EXPECT_FALSE(team_proxy_url(app));
  AppConfig config;
  config.servers = {entry_for(server)};
  config.active_server = "srv";  // a prefix of the id is not the id
  ASSERT_TRUE(save_config(app, config));
  start_local_proxy(app);
  EXPECT_FALSE(team_proxy_url(app));
  stop_local_proxy(app);
  EXPECT_FALSE(team_proxy_url(app));
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

TEST_F(TeamProxyTest, StartLogsOnceAndARestartOrStopClosesTheOldListener) {
  const std::uint16_t first = start_for(entry_for(server));
  const std::string url = proxy_base(first);
  EXPECT_EQ(team_proxy_url(app), url);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[kavelo] team: proxy for Team Een on " + url});
  EXPECT_EQ(raw_exchange(first, request("GET", "/api/echo", first)).status, 200);

  start_local_proxy(app);
  ASSERT_TRUE(team_proxy_url(app));
  const std::uint16_t second = port_of(*team_proxy_url(app));
  if (second != first) {
    EXPECT_TRUE(testing::wait_until([&] { return !accepts(first); }));
  }
  EXPECT_EQ(raw_exchange(second, request("GET", "/api/echo", second)).status, 200);
  EXPECT_EQ(log.lines().size(), 2u);

  stop_local_proxy(app);
  EXPECT_FALSE(team_proxy_url(app));
  EXPECT_TRUE(testing::wait_until([&] { return !accepts(second); }));
  stop_local_proxy(app);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(TeamProxyTest, OverlappingStartsLeaveOnlyTheRecordedProxyListening) {
  start_for(entry_for(server));
  std::vector<std::thread> starters;
  for (int t = 0; t < 6; ++t)
    starters.emplace_back([&] {
      for (int i = 0; i < 5; ++i) start_local_proxy(app);
    });
  for (auto& t : starters) t.join();
  const auto recorded = team_proxy_url(app);
  ASSERT_TRUE(recorded);
  const std::uint16_t live = port_of(*recorded);
  EXPECT_TRUE(accepts(live));
  // Every proxy that was started said so in the log; all but the recorded one must have stopped.
  std::set<std::uint16_t> started;
  for (const auto& line : log.lines()) started.insert(port_of(line));
  for (std::uint16_t port : started) {
    if (port == live) continue;
    EXPECT_TRUE(wait_until([&] { return !accepts(port); })) << "port " << port << " still listens";
  }
}

// A page's connection, kept alive, with a GET of the echo sent on it.
tcp::socket kept_alive_page(asio::io_context& io, std::uint16_t port) {
  tcp::socket page(io);
  page.connect({proxy_address(port), port});
  asio::write(page, asio::buffer(fmt::format("GET /api/echo HTTP/1.1\r\nHost: {}\r\n\r\n", proxy_authority(port))));
  return page;
}

// A connection taken in before a stop is served on, request after request, until the page closes it.
TEST_F(TeamProxyTest, AConnectionTakenInBeforeAStopIsServedOnAfterIt) {
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  tcp::socket page = kept_alive_page(io, port);
  ASSERT_TRUE(wait_until([&] { return served("/api/echo").size() == 1; }));
  stop_local_proxy(app);
  ASSERT_TRUE(wait_until([&] { return !accepts(port); }));
  asio::write(page, asio::buffer(request("GET", "/api/echo", port)));
  boost::system::error_code ec;
  const std::string both = read_to_close(page, ec);
  std::size_t answers = 0;
  for (auto at = both.find("HTTP/1.1 200 "); at != std::string::npos; at = both.find("HTTP/1.1 200 ", at + 1)) ++answers;
  EXPECT_EQ(answers, 2u) << both;
  EXPECT_EQ(served("/api/echo").size(), 2u);
}

// A program started from this one (the web views' processes, the engine, a command), by whichever library
// and however, finds none of the proxy's sockets open: not its listener, not the connections it serves,
// not its connection to the server.
TEST_F(TeamProxyTest, NoSocketOfTheProxyPassesToAStartedProgram) {
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  // Kept alive, as the page's and the server's connections are once the answer has gone.
  tcp::socket page = kept_alive_page(io, port);
  char first[1];
  asio::read(page, asio::buffer(first));
  const auto listening_and_served = sockets_with_port(End::own, port);
  const auto to_server = sockets_with_port(End::peer, server.port());
  EXPECT_EQ(listening_and_served.size(), 2u);
  EXPECT_FALSE(to_server.empty());
  for (const auto& found : {listening_and_served, to_server})
    for (const auto& socket : found) EXPECT_TRUE(socket.close_on_exec) << "descriptor " << socket.fd;
}

// A stopped proxy serves on the connections it took in, but not past the app's end: by the time the app is
// gone, so are the proxy's connections, the page's and its TLS connection to the server, and its thread, so
// that nothing of the proxy outlives the app (nor is left half freed when the program ends).
TEST_F(TeamProxyTest, TheAppsEndEndsTheConnectionsOfItsProxies) {
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  tcp::socket page = kept_alive_page(io, port);
  ASSERT_TRUE(wait_until([&] { return served("/api/echo").size() == 1; }));
  ASSERT_FALSE(sockets_with_port(End::peer, server.port()).empty());
  stop_local_proxy(app);
  const WeakAppHandle weak(app);
  app = AppHandle();
  ASSERT_FALSE(weak.lock()) << "something besides the test still holds the app";
  EXPECT_TRUE(sockets_with_port(End::peer, server.port()).empty());
  EXPECT_TRUE(sockets_with_port(End::own, port).empty());
  // The page reads the rest of its answer, then the end of the connection, with no wait for the proxy.
  boost::system::error_code ec;
  char piece[4096];
  for (pollfd ready{page.native_handle(), POLLIN, 0}; !ec;) {
    ASSERT_EQ(::poll(&ready, 1, 2000), 1) << "the proxy still holds the page's connection";
    page.read_some(asio::buffer(piece), ec);
  }
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(TeamProxyTest, ServerEntryWithoutDeviceIdOrKeyStillGetsAProxy) {
  auto entry = entry_for(server);
  entry.device_id.reset();
  const std::uint16_t port = start_for(entry, std::nullopt);
  auto answer = raw_exchange(port, request("GET", "/api/echo", port));
  ASSERT_EQ(answer.status, 200);
  auto headers = echo_headers_of(answer);
  EXPECT_THAT(values_in(headers, "authorization"), ::testing::IsEmpty());
  EXPECT_EQ(values_in(headers, "x-kavelo-client"), std::vector<std::string>{"2.1.23/macos/"});
}

TEST_F(TeamProxyTest, HeadersArePrunedAndTheMemberKeyAndClientAreAdded) {
  server.route("GET", "/api/cookies", [](const ServedRequest&) {
    Reply r = Reply::text(200, "ok");
    r.headers.emplace_back("Set-Cookie", "a=1");
    r.headers.emplace_back("Set-Cookie", "b=2");
    return r;
  });
  const std::uint16_t port = start_for(entry_for(server, "Team Eén 日本"));
  const std::string origin = proxy_base(port);
  const std::string page_headers = "Origin: " + origin +
                                   "\r\nAuthorization: Bearer page-token\r\nCookie: session=abc\r\n"
                                   "X-Kavelo-Client: forged\r\nX-Forwarded-For: 10.0.0.1\r\nReferer: " +
                                   origin +
                                   "/x\r\nVia: 1.1 elsewhere\r\nAccept-Language: nl\r\nAccept-Language: en\r\n"
                                   "Content-Type: text/plain\r\nContent-Length: 11\r\n";
  auto answer = raw_exchange(port, request("POST", "/api/echo?a=1&b=%20x", port, page_headers, "hello world"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto echo = nlohmann::json::parse(answer.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/api/echo?a=1&b=%20x");
  EXPECT_EQ(echo["body"], "hello world");
  const auto& headers = echo["headers"];
  for (const char* dropped : {"cookie", "origin", "referer", "x-forwarded-for", "via", "content-length"})
    EXPECT_THAT(values_in(headers, dropped), ::testing::IsEmpty()) << dropped;
  EXPECT_EQ(values_in(headers, "authorization"), std::vector<std::string>{"Bearer key-1"});
  EXPECT_EQ(values_in(headers, "x-kavelo-client"), std::vector<std::string>{"2.1.23/macos/dev-1"});
  EXPECT_EQ(values_in(headers, "host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(values_in(headers, "accept-language"), (std::vector<std::string>{"nl", "en"}));
  EXPECT_EQ(values_in(headers, "content-type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(values_in(headers, "transfer-encoding"), std::vector<std::string>{"chunked"});
  EXPECT_EQ(answer.header("x-kavelo-upstream"), "primary");
  EXPECT_EQ(answer.header("x-kavelo-upstream-name"), "Team E?n ??");

  auto cookies = raw_exchange(port, request("GET", "/api/cookies", port));
  EXPECT_EQ(cookies.all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(cookies.body, "ok");
  EXPECT_TRUE(cookies.chunked);
  EXPECT_THAT(cookies.all("content-length"), ::testing::IsEmpty());

  // A body sent with GET stays behind.
  auto get = raw_exchange(port, request("GET", "/api/echo", port, "Content-Length: 5\r\n", "abcde"));
  EXPECT_EQ(nlohmann::json::parse(get.body)["body"], "");
  EXPECT_THAT(values_in(echo_headers_of(get), "transfer-encoding"), ::testing::IsEmpty());
}

TEST_F(TeamProxyTest, AStoredEmptyKeyIsStillSent) {
  const std::uint16_t port = start_for(entry_for(server), "");
  auto answer = raw_exchange(port, request("GET", "/api/echo", port));
  // "Bearer " goes out; the receiving parser drops the blank at the end of a header value.
  EXPECT_EQ(values_in(echo_headers_of(answer), "authorization"), std::vector<std::string>{"Bearer"});
}

TEST_F(TeamProxyTest, UpstreamNameHeaderReplacesEachCharacterOutsidePrintableAscii) {
  struct Case {
    const char* name;
    const char* header;
  } cases[] = {{"Plain name", "Plain name"}, {"Café", "Caf?"}, {"日本", "??"}, {"tab\there", "tab?here"},
               {"emoji 😀!", "emoji ?!"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(upstream_name_header(c.name), c.header) << c.name;
}

// The host of a proxy's URL.
asio::ip::address_v4 host_of(const std::string& url) { return proxy_address(port_of(url)).to_v4(); }

// A host the proxy may have: IPv4 loopback, outside 127.0.0.0/16 (this computer's engine at 127.0.0.1 and
// "localhost", the system's own names and resolvers, and the hosts proxies of earlier versions had).
bool a_proxy_host(const asio::ip::address_v4& host) {
  const auto b = host.to_bytes();
  return b[0] == 127 && b[1] != 0;
}

class TeamProxyOrigins : public TeamProxyTest {
 protected:
  FakeTeamServer other;

  // Servers A and B, and this computer's membership of A (the own server's certificate under another id).
  AppConfig servers() {
    AppConfig config = load_config(app);
    config.engine_url = engine_url;
    ServerEntry b = entry_for(other, "Team B");
    b.id = "srv2";
    ServerEntry membership = entry_for(server, "Team A (me)");
    membership.id = "me-srv1";
    config.servers = {entry_for(server, "Team A"), b, membership};
    return config;
  }
  // Starts the proxy of `id` as the active server, and answers its URL once it answered a request.
  std::string start(const std::string& id) {
    AppConfig config = servers();
    config.active_server = id;
    EXPECT_TRUE(save_config(app, config));
    EXPECT_TRUE(save_member_keys(app, MemberKeys{{"srv1", "key-1"}, {"srv2", "key-2"}, {"me-srv1", "key-3"}}));
    start_local_proxy(app);
    const auto url = team_proxy_url(app);
    if (!url) {
      ADD_FAILURE() << "no proxy for " << id;
      return "";
    }
    http::Client client;
    auto answer = runtime.block_on(client.send(http::Request::get(*url + "/api/echo")));
    EXPECT_TRUE(answer && answer->status == 200) << id << ": " << (answer ? "" : answer.error());
    stop_local_proxy(app);
    return *url;
  }
};

// Each server's page has a host of its own, so that no server's page reads or sets another's cookies (pages
// keep cookies per host, whatever the port), and keeps it, with its port, from start to start, so that what
// the page kept is found again. A host the engine is at is never a proxy's: a server whose address became the
// engine's moves to a new one. CTest runs this also where IPv6 is off on the loopback device and where no IPv6
// socket can be made (team.proxy_without_ipv6_*).
TEST_F(TeamProxyOrigins, EachServersPageHasAHostOfItsOwnKeptFromStartToStart) {
  std::map<std::string, std::string> first;
  std::set<asio::ip::address_v4> hosts;
  for (const char* id : {"srv1", "srv2", "me-srv1"}) {
    first[id] = start(id);
    EXPECT_TRUE(a_proxy_host(host_of(first[id]))) << first[id];
    hosts.insert(host_of(first[id]));
  }
  EXPECT_EQ(hosts.size(), 3u);
  for (int again = 0; again < 2; ++again)
    for (const char* id : {"me-srv1", "srv2", "srv1"}) EXPECT_EQ(start(id), first[id]) << id;

  engine_url = "http://" + host_of(first["srv1"]).to_string() + ":9";
  const std::string moved = start("srv1");
  EXPECT_TRUE(a_proxy_host(host_of(moved))) << moved;
  EXPECT_FALSE(hosts.contains(host_of(moved))) << moved;
  EXPECT_EQ(start("srv2"), first["srv2"]);
}

// Where a program holds a server's address (any user of this computer may take a loopback address and port
// while this program is not running), the server's proxy moves to a new host that no server had, says so, and
// keeps that one; the address it left is never given to another server. So is it where a program holds the
// port on every address (a wildcard listener).
TEST_F(TeamProxyOrigins, ATakenAddressMovesTheServerToANewHostNoServerHad) {
  for (const bool wildcard : {false, true}) {
    SCOPED_TRACE(wildcard ? "the port on every address" : "the address");
    AppConfig fresh = load_config(app);
    fresh.proxy_origins.clear();
    ASSERT_TRUE(save_config(app, fresh));
    const std::string before = start("srv1");
    const std::uint16_t port = port_of(before);
    {
      asio::io_context io;
      asio::ip::tcp::acceptor squatter(io);
      squatter.open(asio::ip::tcp::v4());
      squatter.set_option(asio::ip::tcp::acceptor::reuse_address(true));  // the proxy's last connection waits out its close
      squatter.bind({wildcard ? asio::ip::address_v4::any() : host_of(before), port});
      squatter.listen();
      const std::string moved = start("srv1");
      EXPECT_NE(host_of(moved), host_of(before)) << moved;
      EXPECT_TRUE(a_proxy_host(host_of(moved))) << moved;
      EXPECT_TRUE(log.has(fmt::format("team: {} is taken; the proxy for Team A moves to a new address, and its "
                                      "pages start anew",
                                      before.substr(7))));
      for (const char* id : {"srv2", "me-srv1"}) {
        const auto host = host_of(start(id));
        EXPECT_NE(host, host_of(before)) << id;
        EXPECT_NE(host, host_of(moved)) << id;
      }
      squatter.close();
      EXPECT_EQ(start("srv1"), moved);
      const std::string key = server.fingerprint() + " srv1";
      EXPECT_EQ(load_config(app).proxy_origins.at(key),
                (std::vector<std::string>{before.substr(7), moved.substr(7)}));
    }
  }
}

// A record that names no address a proxy may have, or another server's host (a file changed by hand), is
// never used: the server takes a new host of its own.
TEST_F(TeamProxyOrigins, ARecordThatIsNoneOfTheProxysOrAnotherServersIsNeverUsed) {
  const std::string a = start("srv1");
  const std::string key = other.fingerprint() + " srv2";
  const std::vector<std::string> records = {
      a.substr(7),       host_of(a).to_string() + ":1", "127.0.0.1:24001",   "127.0.0.2:24001",
      "[::1]:24001",     "10.1.2.3:24001",              "127.5.6.7",         "127.5.6.7:0",
      "127.5.6.7:70000", "127.005.6.7:24001",           "127.255.255.255:24001", "localhost:24001", ""};
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    AppConfig config = load_config(app);
    config.proxy_origins[key] = {record};
    ASSERT_TRUE(save_config(app, config));
    const std::string b = start("srv2");
    EXPECT_TRUE(a_proxy_host(host_of(b))) << b;
    EXPECT_NE(host_of(b), host_of(a)) << b;
    EXPECT_NE(b.substr(7), record);
    EXPECT_EQ(load_config(app).proxy_origins.at(key), (std::vector<std::string>{record, b.substr(7)}));
  }
  EXPECT_EQ(start("srv1"), a);
}

// A server's record keeps its newest addresses: when it is full, the oldest is let go and the address just
// taken is kept, so that the next start finds the server's page where it was.
TEST_F(TeamProxyOrigins, AFullRecordLetsGoOfItsOldestAddress) {
  const std::string key = other.fingerprint() + " srv2";
  std::vector<std::string> records;
  for (int i = 1; i <= 15; ++i) records.push_back(fmt::format("127.50.0.{}:{}", i, 24000 + i));
  records.push_back("10.1.2.3:24001");  // the last it took: none a proxy may have (a file changed by hand)
  AppConfig config = load_config(app);
  config.proxy_origins[key] = records;
  ASSERT_TRUE(save_config(app, config));
  const std::string taken = start("srv2");
  ASSERT_TRUE(a_proxy_host(host_of(taken))) << taken;
  std::vector<std::string> expected(records.begin() + 1, records.end());
  expected.push_back(taken.substr(7));
  EXPECT_EQ(load_config(app).proxy_origins.at(key), expected);
  EXPECT_EQ(start("srv2"), taken) << "the next start moved the server's page to a new host";
}

TEST_F(TeamProxyTest, RequestsNotAddressedToTheProxyAreRefusedAndNeverForwarded) {
  const std::uint16_t port = start_for(entry_for(server));
  const std::string p = std::to_string(port);
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET /api/echo HTTP/1.1\r\nHost: evil.example:" + p + "\r\nConnection: close\r\n\r\n", 403},
      {"GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n", 403},
      {"GET /api/echo HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {request("GET", "/api/echo", port, "Origin: http://evil.example\r\n"), 403},
      {request("POST", "/api/echo", port, "Origin: " + proxy_base(port) + ".evil.example\r\n"), 403},
      // Under another of this computer's names, a team page would share the engine page's cookies.
      {"GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: close\r\n\r\n", 403},
      {"GET /api/echo HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", 403},
      {"GET /api/echo HTTP/1.1\r\nHost: [::1]:" + p + "\r\nConnection: close\r\n\r\n", 403},
      {request("POST", "/api/echo", port, "Origin: http://127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n"), 403},
      {request("POST", "/api/echo", port, "Origin: http://localhost:" + p + "\r\n"), 403},
      {request("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/api/echo", port), 400},
      {request("OPTIONS", "*", port), 400},
      {request("GET", "@evil.example/api/echo", port), 400},
      // A page of another site that names no origin (a link, an image, a no-cors fetch), or names none it
      // may name, is known by the browser's mark.
      {request("GET", "/api/echo", port, "Sec-Fetch-Site: cross-site\r\n"), 403},
      {request("GET", "/api/echo", port, "Sec-Fetch-Site: same-site\r\n"), 403},
      {request("GET", "/api/echo", port, "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"), 403},
      {request("POST", "/api/echo", port, "Origin: null\r\nSec-Fetch-Site: cross-site\r\n"), 403},
      {request("POST", "/api/echo", port, "Origin: null\r\n"), 403},
      // A service worker's script, from the proxy's own page: it would outlive a switch to another server.
      {request("GET", "/api/echo", port, "Service-Worker: script\r\nSec-Fetch-Site: same-origin\r\n"), 403},
      {request("GET", "/api/echo", port, "Sec-Fetch-Dest: serviceworker\r\nSec-Fetch-Site: same-origin\r\n"), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_exchange(port, c.raw).status, c.status) << c.raw;
  EXPECT_THAT(served(FakeTeamServer::kEchoPath), ::testing::IsEmpty());

  // The proxy's own pages, the embedded pages, a form of the proxy's own page sent without a referrer and
  // this user's programs (no mark) are served.
  const std::string admitted[] = {
      "Origin: " + proxy_base(port) + "\r\nSec-Fetch-Site: same-origin\r\n",
      "Origin: kavelo-app://localhost\r\nSec-Fetch-Site: cross-site\r\n",
      "Origin: null\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/x-www-form-urlencoded\r\n",
      "Sec-Fetch-Site: none\r\n",
  };
  for (const std::string& extra : admitted) {
    auto answer = raw_exchange(port, request("POST", "/api/echo", port, extra + "Content-Length: 6\r\n", "note=1"));
    EXPECT_EQ(answer.status, 200) << extra << answer.body;
    if (answer.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(answer.body)["body"], "note=1") << extra;
    }
  }
  EXPECT_EQ(served(FakeTeamServer::kEchoPath).size(), std::size(admitted));
}

// A link or a redirect of another site opens the proxy's page in the window: such a navigation carries
// nothing of the page it came from. Whatever else another site asks for (a frame, an object, a fetch, a
// form it posts) stays refused.
TEST_F(TeamProxyTest, NavigationsFromOtherSitesOpenPagesAndNothingElseOfTheirsIsServed) {
  const std::uint16_t port = start_for(entry_for(server));
  const std::string document = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  struct Case {
    const char* method;
    std::string extra;
    int status;
  } cases[] = {
      {"GET", "Sec-Fetch-Site: same-site\r\n" + document, 200},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-User: ?1\r\n" + document, 200},
      {"HEAD", "Sec-Fetch-Site: same-site\r\n" + document, 200},
      {"GET", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", 403},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: object\r\n", 403},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: document\r\n", 403},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 403},
      {"GET", "Sec-Fetch-Site: cross-site\r\n" + document + "Sec-Fetch-Dest: image\r\n", 403},
      {"POST", "Sec-Fetch-Site: cross-site\r\n" + document + "Content-Length: 6\r\n", 403},
      {"GET", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n" + document, 403},
  };
  std::size_t admitted = 0;
  for (const auto& c : cases) {
    const std::string body = c.method == std::string("POST") ? "note=1" : "";
    EXPECT_EQ(raw_exchange(port, request(c.method, "/api/echo", port, c.extra, body)).status, c.status)
        << c.method << " " << c.extra;
    if (c.status == 200) ++admitted;
  }
  EXPECT_EQ(served(FakeTeamServer::kEchoPath).size(), admitted);
}

// A body in a transfer coding besides chunked would reach the server as its decoded chunks, the coding
// lost: such a request is answered 501 and not passed on.
TEST_F(TeamProxyTest, ARequestBodyInAnotherTransferCodingIsNotPassedOn) {
  const std::uint16_t port = start_for(entry_for(server));
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string framing;
    int status;
  } cases[] = {
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked;ext=1\r\n", 501},
      {"Transfer-Encoding: Chunked\r\n", 200},
      {"Transfer-Encoding: , chunked\r\n", 200},
  };
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    const auto answer = raw_exchange(port, request("POST", "/api/echo", port, c.framing, chunks));
    EXPECT_EQ(answer.status, c.status) << c.framing;
    if (c.status == 200 && answer.status == 200) {
      ++forwarded;
      EXPECT_EQ(nlohmann::json::parse(answer.body)["body"], "hello") << c.framing;
    }
  }
  EXPECT_EQ(served(FakeTeamServer::kEchoPath).size(), forwarded);
}

// Trailer fields of a chunked answer are not the answer's head: they never reach the page as such, also
// when they arrive in the same read as the body's last chunk.
TEST_F(TeamProxyTest, TrailersOfAnAnswerNeverJoinItsHead) {
  Reply with_trailers;
  with_trailers.raw =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nTrailer: Set-Cookie\r\n\r\n"
      "5\r\nhello\r\n0\r\nSet-Cookie: planted=1\r\nContent-Type: text/html\r\nLocation: /elsewhere\r\n\r\n";
  server.route("GET", "/api/trailers", with_trailers);
  const std::uint16_t port = start_for(entry_for(server));
  const auto answer = raw_exchange(port, request("GET", "/api/trailers", port));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");
  EXPECT_EQ(answer.all("content-type"), std::vector<std::string>{"text/plain"});
  EXPECT_THAT(answer.all("set-cookie"), ::testing::IsEmpty());
  EXPECT_THAT(answer.all("location"), ::testing::IsEmpty());
}

// Every user of this computer reaches the loopback port. Another user's connections are answered 403 and
// closed as soon as they are taken: nothing of theirs is forwarded, and idle ones, many more than the
// proxy's places and each allowed a long head wait, hold none of them, so this user's request that comes
// after them all is answered.
TEST_F(TeamProxyTest, ConnectionsOfOtherUsersAreRefusedAtOnceAndHoldNoPlace) {
  if (!OtherUserClient::possible()) GTEST_SKIP() << "becoming another user needs root";
  app.state<TeamRuntime>()->timings.set(
      TeamTimings{.proxy_header_timeout = std::chrono::minutes(10), .proxy_max_connections = 4});
  const std::uint16_t port = start_for(entry_for(server));
  struct Case {
    const char* what;
    std::string bytes;
    int connections;
  } cases[] = {
      {"a request", request("GET", "/api/echo", port), 1},
      {"idle connections", "", 200},
  };
  for (const auto& c : cases) {
    OtherUserClient other(port, c.bytes, c.connections, OtherUserClient::Family::IPv4,
                          proxy_address(port).to_string());
    ASSERT_TRUE(other.connected()) << c.what;
    ASSERT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).status, 200) << c.what;
    const auto answers = other.answer();
    ASSERT_TRUE(answers) << c.what;
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                                "Connection: close\r\n\r\nforbidden";
    std::string all_refused;
    for (int i = 0; i < c.connections; ++i) all_refused += refusal;
    EXPECT_EQ(*answers, all_refused) << c.what;
  }
  // This user's two requests alone.
  EXPECT_EQ(served(FakeTeamServer::kEchoPath).size(), 2);
}

// A connection whose program sent its request and closed before the proxy looked at it: whose it was can
// no longer be learned, and it is refused as another user's would be, never forwarded. The proxy's one
// place is held meanwhile, so that the connection surely waits in the listener's queue until its program
// has let go of it.
TEST_F(TeamProxyTest, AConnectionWhoseOwnerCannotBeLearnedIsNeverForwarded) {
  app.state<TeamRuntime>()->timings.set(TeamTimings{.proxy_max_connections = 1});
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  const tcp::endpoint proxy{proxy_address(port), port};
  // Holds the place: a kept-alive connection whose request reached the server.
  tcp::socket holder = kept_alive_page(io, port);
  ASSERT_TRUE(wait_until([&] { return served(FakeTeamServer::kEchoPath).size() == 1; }));
  // Taken in next, it waits for the place; nothing after it is taken in meanwhile.
  tcp::socket next(io);
  next.connect(proxy);
  {
    tcp::socket gone(io);
    gone.connect(proxy);
    asio::write(gone, asio::buffer(request("GET", "/api/echo?from=gone", port)));
  }
  holder.close();
  asio::write(next, asio::buffer(request("GET", "/api/echo?from=next", port)));
  EXPECT_EQ(read_answer(next).status, 200);
  // Behind the one that went in the queue: once this is answered, that one was dealt with.
  EXPECT_EQ(raw_exchange(port, request("GET", "/api/echo?from=last", port)).status, 200);
  std::vector<std::string> targets;
  for (const auto& r : served(FakeTeamServer::kEchoPath)) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/echo", "/api/echo?from=next", "/api/echo?from=last"}));
}

constexpr std::string_view kWaitingPage =
    "<!doctype html><html lang=\"nl\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"2\">"
    "<title>Kavelo</title><style>html,body{height:100%;margin:0;background:#faf7f1;color:#2b2622;font:16px "
    "-apple-system,system-ui,sans-serif}body{display:flex;align-items:center;justify-content:center;"
    "text-align:center}p{margin:6px 0;color:#6f665e;font-size:14px}</style></head><body><div><b>De verbinding met "
    "de server wordt hersteld…</b><p>Dit duurt een paar seconden.</p></div></body></html>";

TEST_F(TeamProxyTest, ServerDownGivesPageLoadsTheWaitingPageAndEverythingElseTheJsonError) {
  const std::uint16_t port = start_for(entry_for(server));
  server.stop();
  struct Case {
    const char* method;
    const char* accept;  // null: no accept header
    bool page;
  } cases[] = {
      {"GET", "application/json, text/html;q=0.9", true},
      {"GET", "text/html", true},
      {"GET", "application/json", false},
      {"GET", nullptr, false},
      {"GET", "TEXT/HTML", false},
      {"GET", "t\xc3\xa9xt/plain, text/html", false},
      {"HEAD", "text/html", false},
      {"POST", "text/html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.accept ? c.accept : "(none)"));
    std::string extra = c.accept ? fmt::format("Accept: {}\r\n", c.accept) : "";
    if (std::string_view(c.method) == "POST") extra += "Content-Length: 2\r\n";
    auto answer = raw_exchange(port, request(c.method, "/", port, extra, std::string_view(c.method) == "POST" ? "{}" : ""));
    if (c.page) {
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(answer.header("retry-after"), "2");
      EXPECT_EQ(answer.body, kWaitingPage);
      EXPECT_EQ(answer.body.size(), 490u);
      continue;
    }
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(answer.body, "");
      continue;
    }
    EXPECT_THAT(answer.body, StartsWith(R"({"error":"server_unreachable","message":"De server is niet bereikbaar: )"));
    EXPECT_GT(nlohmann::json::parse(answer.body)["message"].get<std::string>().size(),
              std::string_view("De server is niet bereikbaar: ").size());
  }
}

// A request to a server whose name's lookup hangs is answered within the bound on connecting (the waiting page
// for a page load, the JSON error for anything else) while the lookup is still under way, and its place serves
// the next request.
TEST_F(TeamProxyTest, ARequestToAServerWhoseNameHangsIsAnsweredAndFreesItsPlace) {
  const ScopedHostLookupLimits limits({.longest = std::chrono::minutes(10)});
  FakeResolver resolver;
  app.state<TeamRuntime>()->timings.set(
      TeamTimings{.proxy_max_connections = 1, .proxy_connect_timeout = std::chrono::seconds(1)});
  ServerEntry entry = entry_for(server);
  entry.url = "https://slow-team.test:" + std::to_string(server.port());
  const std::uint16_t port = start_for(entry);
  const std::pair<const char*, int> cases[] = {{"text/html", 503}, {"application/json", 502}};
  for (const auto& [accept, status] : cases) {
    SCOPED_TRACE(accept);
    auto done = std::async(std::launch::async, [&, accept = accept] {
      return raw_exchange(port, request("GET", "/", port, fmt::format("Accept: {}\r\n", accept)));
    });
    const bool answered = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "no answer while the name's lookup hangs";
    EXPECT_EQ(resolver.hanging(), 1) << "the lookup ended first";
    if (!answered) resolver.release();
    const RawAnswer answer = done.get();
    EXPECT_EQ(answer.status, status);
    if (status == 503) EXPECT_EQ(answer.body, kWaitingPage);
    else EXPECT_EQ(answer.body, R"({"error":"server_unreachable","message":"De server is niet bereikbaar: could not resolve slow-team.test: timed out after 1000 ms"})");
  }
  EXPECT_TRUE(served("/").empty());
}

TEST_F(TeamProxyTest, PinProblemsGiveTheJsonError) {
  auto bad = entry_for(server);
  bad.cert_fp = "not a fingerprint";
  std::uint16_t port = start_for(bad);
  // No waiting page here, even for a page load: the pin cannot be fixed by waiting.
  auto answer = raw_exchange(port, request("GET", "/", port, "Accept: text/html\r\n"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, R"({"error":"server_unreachable","message":"ongeldige vingerafdruk"})");

  auto other = entry_for(server);
  other.cert_fp = testing::make_certificate().fingerprint;
  port = start_for(other);
  answer = raw_exchange(port, request("GET", "/api/echo", port, "Accept: application/json\r\n"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_THAT(nlohmann::json::parse(answer.body)["message"].get<std::string>(),
              ::testing::AllOf(StartsWith("De server is niet bereikbaar: "), HasSubstr(kPinMismatchText)));
  EXPECT_THAT(served(FakeTeamServer::kEchoPath), ::testing::IsEmpty());
}

TEST_F(TeamProxyTest, RedirectsAndErrorStatusesPassUntouched) {
  server.route("GET", "/go", Reply::redirect(302, "/elsewhere?x=%2F"));
  const std::uint16_t port = start_for(entry_for(server));
  auto moved = raw_exchange(port, request("GET", "/go", port));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/elsewhere?x=%2F");
  EXPECT_THAT(served("/elsewhere"), ::testing::IsEmpty());
  auto missing = raw_exchange(port, request("GET", "/nothing-here", port));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no route");
  EXPECT_EQ(missing.header("x-kavelo-upstream"), "primary");
}

TEST_F(TeamProxyTest, AnAnswerThatBreaksOffReachesThePageIncomplete) {
  server.route("GET", "/api/broken", [](const ServedRequest&) {
    Reply r;
    auto calls = std::make_shared<int>(0);
    // The server's connection ends in the middle of the body.
    r.produce = [calls]() -> std::optional<std::string> {
      if ((*calls)++ == 0) return std::string("the first part");
      throw std::runtime_error("server gone");
    };
    return r;
  });
  const std::uint16_t port = start_for(entry_for(server));
  auto answer = raw_exchange(port, request("GET", "/api/broken", port));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.chunked);
  EXPECT_EQ(answer.body, "the first part");
  EXPECT_FALSE(answer.complete);
  // A whole answer, for comparison, ends with its final chunk.
  EXPECT_TRUE(raw_exchange(port, request("GET", "/api/echo", port)).complete);
}

TEST_F(TeamProxyTest, BodilessAnswersCarryNoBody) {
  server.route("GET", "/empty", Reply::text(204, ""));
  server.route("GET", "/same", Reply::text(304, ""));
  const std::uint16_t port = start_for(entry_for(server));
  for (const char* path : {"/empty", "/same"}) {
    auto answer = raw_exchange(port, request("GET", path, port));
    EXPECT_FALSE(answer.chunked) << path;
    EXPECT_EQ(answer.body, "") << path;
  }
  auto head = raw_exchange(port, request("HEAD", "/api/echo", port));
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.chunked);
  EXPECT_EQ(head.body, "");
}

// The proxy meets a page's "100-continue" itself, before it reads the body, and so does not pass the
// expectation on: a server may refuse one it does not meet (417), and the body goes to it whole anyway.
TEST_F(TeamProxyTest, ExpectContinueIsAnsweredBeforeTheBodyIsReadAndNotPassedOn) {
  server.route("PUT", "/api/no-expectations", [](const ServedRequest& r) {
    if (r.header("expect")) return Reply::text(417, "expectation failed");
    return Reply::json(200, {{"body", r.body}});
  });
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({proxy_address(port), port});
  asio::write(socket, asio::buffer(request("PUT", "/api/no-expectations", port,
                                           "Expect: 100-continue\r\nContent-Length: 4\r\n")));
  std::string interim;
  asio::read_until(socket, asio::dynamic_buffer(interim), "\r\n\r\n");
  EXPECT_THAT(interim, StartsWith("HTTP/1.1 100 Continue\r\n"));
  asio::write(socket, asio::buffer(std::string("data")));
  std::string rest;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(rest), ec);
  EXPECT_THAT(rest, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(rest, HasSubstr(R"({"body":"data"})"));
}

// The head lines of a plain-text upload of that length.
std::string length_of(std::size_t body) {
  return fmt::format("Content-Type: text/plain\r\nContent-Length: {}\r\n", body);
}

// The page sends the request's head, then `body` bytes as a browser does, reading what comes meanwhile, and stops
// once it cannot go on; answers what it read until the connection closed.
RawAnswer upload_as_a_browser(tcp::socket& page, const std::string& head, std::size_t body) {
  std::thread upload([&, fd = page.native_handle()] {
    const std::string piece(64 * 1024, 'b');
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (std::size_t sent = 0; sent < body; sent += piece.size())
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
  });
  const RawAnswer answer = read_answer(page);
  ::shutdown(page.native_handle(), SHUT_RDWR);
  upload.join();
  return answer;
}

// A server that refuses an upload as soon as it has the request's head and closes without reading the rest
// (as a server with a bound on bodies does): the page gets that answer, not a failure to reach the server,
// while it is still sending.
TEST_F(TeamProxyTest, AnAnswerThatComesBeforeAnUploadIsOutReachesThePage) {
  server.route_before_body("POST", "/api/upload", Reply::text(413, "too large"));
  const std::uint16_t port = start_for(entry_for(server));
  constexpr std::size_t kBody = 20 * 1024 * 1024;
  asio::io_context io;
  tcp::socket page(io);
  page.connect({proxy_address(port), port});
  const RawAnswer answer = upload_as_a_browser(page, request("POST", "/api/upload", port, length_of(kBody)), kBody);
  EXPECT_EQ(answer.status, 413) << answer.body;
  EXPECT_EQ(answer.body, "too large");
  EXPECT_EQ(served("/api/upload").size(), 1u);
}

// Whether a page's GET of the echo through the proxy at `port` is answered 200 within 20 s: far beyond the bounds
// that free a place, which the tests set to a second; a place never freed holds it back for good.
::testing::AssertionResult next_page_served(std::uint16_t port) {
  asio::io_context io;
  tcp::socket next(io);
  next.connect({proxy_address(port), port});
  asio::write(next, asio::buffer(fmt::format("GET /api/echo HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                             proxy_authority(port))));
  pollfd ready{next.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, 20'000) != 1) return ::testing::AssertionFailure() << "the next page is still not served";
  const int status = read_answer(next).status;
  if (status != 200) return ::testing::AssertionFailure() << "the next page got " << status;
  return ::testing::AssertionSuccess();
}

// A page that stops sending its upload part way: the proxy ends it once the next piece is overdue (as a head
// that does not come is), and its place serves the next page; the page sees its connection end.
TEST_F(TeamProxyTest, AnUploadThatStallsIsEndedAndFreesItsPlace) {
  app.state<TeamRuntime>()->timings.set(
      TeamTimings{.proxy_header_timeout = std::chrono::seconds(1), .proxy_max_connections = 1});
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.connect({proxy_address(port), port});
  asio::write(stalled, asio::buffer(request("POST", "/api/echo", port, "Content-Type: text/plain\r\nContent-Length: 1048576\r\n",
                                            std::string(64 * 1024, 'b'))));
  EXPECT_TRUE(next_page_served(port));
  boost::system::error_code ec;
  read_to_close(stalled, ec);
  EXPECT_NE(ec, asio::error::timed_out);
}

// A server that takes none of an upload, after an early answer that keeps the connection or with no answer at
// all: the proxy's writes to it make no progress, and once they have made none for the bound on an upload's
// pieces the request to the server ends (the page gets the early answer, or the answer of a server that cannot
// be reached), its place serves the next page, and a stop leaves no connection of the proxy's behind.
TEST_F(TeamProxyTest, AnUploadTheServerStopsTakingEndsAndFreesItsPlace) {
  app.state<TeamRuntime>()->timings.set(
      TeamTimings{.proxy_header_timeout = std::chrono::seconds(1), .proxy_max_connections = 1});
  server.route_before_body_unread("POST", "/api/answers-early", Reply::text(200, "ok"));
  Reply never;
  never.silent = true;
  server.route_before_body_unread("POST", "/api/never-answers", never);
  const std::uint16_t port = start_for(entry_for(server));
  constexpr std::size_t kBody = 256 * 1024 * 1024;
  struct Case {
    std::string path;
    int status;
    std::string body_part;
  } cases[] = {
      {"/api/answers-early", 200, "ok"},
      {"/api/never-answers", 502, "the server took none of it for 1000 ms"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    tcp::socket page(io);
    page.connect({proxy_address(port), port});
    const RawAnswer answer = upload_as_a_browser(page, request("POST", c.path, port, length_of(kBody)), kBody);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_THAT(answer.body, HasSubstr(c.body_part));
    ASSERT_TRUE(next_page_served(port));
  }
  stop_local_proxy(app);
  EXPECT_TRUE(wait_until([&] { return sockets_with_port(End::peer, server.port()).empty(); }, std::chrono::seconds(20)))
      << "the stopped proxy still holds a connection to the server";
}

// Reads one answer whose body comes in chunks (as the proxy sends every body), up to its final chunk, without
// waiting for the connection to end; what the head says of the connection is in `headers`. Gives up after 20 s.
RawAnswer read_one_chunked_answer(tcp::socket& page) {
  std::string data;
  char block[16 * 1024];
  for (pollfd ready{page.native_handle(), POLLIN, 0}; ::poll(&ready, 1, 20'000) == 1;) {
    const ssize_t n = ::recv(page.native_handle(), block, sizeof block, 0);
    if (n <= 0) break;
    data.append(block, static_cast<std::size_t>(n));
    const auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos && data.find("\r\n0\r\n\r\n", head_end) != std::string::npos) break;
  }
  RawAnswer answer;
  const auto head_end = data.find("\r\n\r\n");
  if (data.size() < 12 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(data.substr(9, 3));
  for (std::size_t at = data.find("\r\n") + 2; at < head_end;) {
    const auto eol = data.find("\r\n", at);
    const std::string line = data.substr(at, eol - at);
    const auto colon = line.find(':');
    answer.headers.emplace_back(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
    at = eol + 2;
  }
  answer.body = dechunk(std::string_view(data).substr(head_end + 4), answer.complete);
  return answer;
}

// A server that answers an upload as soon as its head is in, keeping the connection. A browser that has its
// answer sends its next request on the same connection once its body is out, unless the answer says that the
// connection ends; on a connection that is still passing the body on, that request would wait for the server to
// take the rest, or, from a server that has stopped taking it, for the bound on an upload's pieces (here 30 s).
// The page's answer says that its connection ends, so the next request is served at once on another one, while
// a server that takes the rest still gets the whole body.
TEST_F(TeamProxyTest, AnAnswerBeforeTheUploadIsInSendsThePagesNextRequestElsewhere) {
  app.state<TeamRuntime>()->timings.set(TeamTimings{.proxy_header_timeout = std::chrono::seconds(30)});
  server.route_before_body_then_read("POST", "/api/takes-it-after", Reply::text(200, "ok"));
  server.route_before_body_unread("POST", "/api/stopped-taking", Reply::text(200, "ok"));
  const std::uint16_t port = start_for(entry_for(server));
  constexpr std::size_t kBody = 32 * 1024 * 1024;
  asio::io_context io;
  for (const std::string path : {"/api/takes-it-after", "/api/stopped-taking"}) {
    SCOPED_TRACE(path);
    tcp::socket page(io);
    page.connect({proxy_address(port), port});
    std::atomic<bool> body_out{false};
    std::thread upload([&, fd = page.native_handle()] {
      const std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", path, proxy_authority(port),
                                           length_of(kBody));
      const std::string piece(64 * 1024, 'b');
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      for (std::size_t sent = 0; sent < kBody; sent += piece.size())
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
      body_out = true;
    });
    const RawAnswer answer = read_one_chunked_answer(page);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
    const bool same_connection = answer.header("connection") != "close";
    const auto asked = std::chrono::steady_clock::now();
    tcp::socket other(io);
    if (!same_connection) other.connect({proxy_address(port), port});
    tcp::socket& next = same_connection ? page : other;
    // A browser sends its next request on the same connection only after the body.
    if (same_connection) wait_until([&] { return body_out.load(); }, std::chrono::seconds(5));
    const std::string get = fmt::format("GET /api/echo HTTP/1.1\r\nHost: {}\r\n\r\n", proxy_authority(port));
    ::send(next.native_handle(), get.data(), get.size(), MSG_NOSIGNAL);
    const RawAnswer served_next = read_one_chunked_answer(next);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(served_next.status, 200) << "on the " << (same_connection ? "same" : "other") << " connection";
    EXPECT_LT(waited, std::chrono::seconds(10))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms on the "
        << (same_connection ? "same" : "other") << " connection";
    if (path == "/api/takes-it-after") {
      EXPECT_TRUE(wait_until([&] { return server.read_after_answers() == kBody; }, std::chrono::seconds(20)))
          << server.read_after_answers() << " of " << kBody << " bytes";
    }
    ::shutdown(page.native_handle(), SHUT_RDWR);
    upload.join();
  }
}

// A chunk source for the fake server that the test drives.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
};

TEST_F(TeamProxyTest, TheFirstChunkArrivesBeforeTheServerSendsTheSecond) {
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.route("GET", "/api/events", [gate, calls](const ServedRequest&) {
    Reply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.produce = [gate, calls]() -> std::optional<std::string> {
      switch ((*calls)++) {
        case 0: return "data: first\n\n";
        case 1: gate->wait(); return "data: second\n\n";
        default: return std::nullopt;
      }
    };
    return r;
  });
  const std::uint16_t port = start_for(entry_for(server));
  std::vector<std::string> pieces;
  int calls_when_first_arrived = -1;
  http::Client client;
  auto status = runtime.block_on(client.stream(
      http::Request::get(proxy_base(port) + "/api/events"),
      [](const http::Response&) { return true; },
      [&](std::string_view piece) {
        if (pieces.empty()) {
          calls_when_first_arrived = calls->load();
          gate->release();
        }
        pieces.emplace_back(piece);
        return true;
      }));
  gate->release();
  ASSERT_TRUE(status) << status.error();
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), "data: first\n\n");
  // The fake had been asked for the second chunk at most, and it was held back until now.
  EXPECT_LE(calls_when_first_arrived, 2);
  EXPECT_EQ(fmt::format("{}", fmt::join(pieces, "")), "data: first\n\ndata: second\n\n");
}

// The proxy sends a streamed answer's head together with the body bytes that came with it; a head whose body
// is not there yet goes out at once, before the server has produced any of it.
TEST_F(TeamProxyTest, AHeadGoesOutBeforeABodyThatIsNotThereYet) {
  auto gate = std::make_shared<Gate>();
  auto produced = std::make_shared<std::atomic<bool>>(false);
  server.route("GET", "/api/later", [gate, produced](const ServedRequest&) {
    Reply r;
    auto calls = std::make_shared<int>(0);
    r.produce = [gate, produced, calls]() -> std::optional<std::string> {
      if ((*calls)++ > 0) return std::nullopt;
      gate->wait();
      *produced = true;
      return std::string("the body");
    };
    return r;
  });
  const std::uint16_t port = start_for(entry_for(server));
  bool body_there_at_head = true;
  std::string body;
  http::Client client;
  auto status = runtime.block_on(client.stream(
      http::Request::get(proxy_base(port) + "/api/later"),
      [&](const http::Response&) {
        body_there_at_head = produced->load();
        gate->release();
        return true;
      },
      [&](std::string_view piece) {
        body += piece;
        return true;
      }));
  gate->release();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(body_there_at_head);
  EXPECT_EQ(body, "the body");
}

// How much more memory the process holds at its peak than when this was made. Without AddressSanitizer that
// is the resident peak. AddressSanitizer keeps freed blocks resident in its quarantine on purpose, so there it
// is the live heap, sampled as the body arrives.
class MemoryGrowth {
 public:
  MemoryGrowth() {
    // The resident peak so far is forgotten, so that what follows is measured alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = peak_ = now_kib();
  }
  void sample() { peak_ = std::max(peak_, now_kib()); }
  std::size_t kib() {
    sample();
    return peak_ - before_;
  }

 private:
  static std::size_t now_kib() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes() / 1024;
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
#endif
  }
  std::size_t before_ = 0;
  std::size_t peak_ = 0;
};

TEST_F(TeamProxyTest, AHugeBodyPassesWithFlatMemory) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kTotal = 500u * 1024 * 1024;
  server.route("GET", "/api/big", [](const ServedRequest&) {
    Reply r;
    auto sent = std::make_shared<std::size_t>(0);
    r.produce = [sent]() -> std::optional<std::string> {
      if (*sent >= kTotal) return std::nullopt;
      *sent += kPiece;
      return std::string(kPiece, 'k');
    };
    return r;
  });
  const std::uint16_t port = start_for(entry_for(server));
  MemoryGrowth growth;
  std::size_t received = 0;
  http::Client client;
  auto status = runtime.block_on(client.stream(
      http::Request::get(proxy_base(port) + "/api/big"),
      [](const http::Response&) { return true; },
      [&](std::string_view piece) {
        received += piece.size();
        growth.sample();
        return true;
      }));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(received, kTotal);
  EXPECT_LT(growth.kib(), 64u * 1024) << "peak memory grew by more than 64 MiB";
}

TEST_F(TeamProxyTest, APageThatDoesNotReadHoldsTheServerBack) {
  constexpr std::size_t kLimit = 1024u * 1024 * 1024;
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("GET", "/api/big", [produced](const ServedRequest&) { return Reply::endless(kLimit, 'k', produced); });
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  tcp::socket page(io);
  page.connect({proxy_address(port), port});
  page.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  asio::write(page, asio::buffer(request("GET", "/api/big", port)));
  // The page reads nothing: the server's writes must come to a halt long before the whole body.
  std::size_t last = 0;
  int still = 0;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const std::size_t now = produced->load();
        still = now > 0 && now == last ? still + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return still >= 5;
      },
      std::chrono::seconds(60)));
  EXPECT_LT(last, 256u * 1024 * 1024) << "the proxy read " << last << " bytes ahead of a page that took none";
}

// Beast holds a header value of at most 65,533 bytes and throws beyond it, on a runtime thread: such a
// head from a page (whatever its Host) is refused as malformed, and one from the server is no answer.
TEST_F(TeamProxyTest, HeadsLongerThanTheBoundAreRefusedAndTheProxyGoesOn) {
  server.route("GET", "/api/big-head", Reply::long_header(70 * 1024));
  const std::uint16_t port = start_for(entry_for(server));
  const std::string big(70 * 1024, 'h');
  struct Case {
    std::string what, raw;
    int status;
  } cases[] = {
      {"a page's header", request("GET", "/api/echo", port, "X-Big: " + big + "\r\n"), 400},
      {"with a refused host", "GET /api/echo HTTP/1.1\r\nHost: evil.example\r\nX-Big: " + big + "\r\n\r\n", 400},
      {"a long target", request("GET", "/api/echo?q=" + big, port), 400},
      {"the server's head", request("GET", "/api/big-head", port, "Accept: application/json\r\n"), 502},
      {"the server's head to a page load", request("GET", "/api/big-head", port, "Accept: text/html\r\n"), 503},
  };
  for (const auto& c : cases) {
    auto answer = raw_exchange(port, c.raw);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.status == 502) {
      EXPECT_THAT(nlohmann::json::parse(answer.body)["message"].get<std::string>(),
                  StartsWith("De server is niet bereikbaar: "));
    }
  }
  EXPECT_THAT(served(FakeTeamServer::kEchoPath), ::testing::IsEmpty());
  EXPECT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).status, 200);
}

// What the proxy adds itself can be too long as well: a member key fails the request before anything is
// sent, and a server name makes an answer that cannot be passed on.
TEST_F(TeamProxyTest, AKeyOrNameLongerThanAHeadCanHoldFailsTheRequestNotTheProxy) {
  std::uint16_t port = start_for(entry_for(server), std::string(70 * 1024, 'k'));
  auto answer = raw_exchange(port, request("GET", "/api/echo", port));
  EXPECT_EQ(answer.status, 502);
  EXPECT_THAT(answer.body, HasSubstr(R"(header \"authorization\" is too long)"));
  EXPECT_THAT(served(FakeTeamServer::kEchoPath), ::testing::IsEmpty());

  // A server's name is read within its bound (an older version stored one of any length): it no longer makes
  // an answer head the proxy cannot write, and the request goes through.
  port = start_for(entry_for(server, std::string(70 * 1024, 'n')));
  answer = raw_exchange(port, request("GET", "/api/echo", port));
  EXPECT_EQ(answer.status, 200);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Fetches that the server never answers, each abandoned by the page while it waits: the proxy lets go of
// both connections, and the descriptor count comes back to where it was.
TEST_F(TeamProxyTest, AbandonedRequestsLeaveNoDescriptorsBehind) {
  Reply never;
  never.silent = true;
  server.route("GET", "/api/never", never);
  server.route("POST", "/api/never", never);
  const std::uint16_t port = start_for(entry_for(server));
  ASSERT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).status, 200);
  const std::size_t before = open_descriptors();
  constexpr std::size_t kAbandoned = 150;
  asio::io_context io;
  for (std::size_t i = 1; i <= kAbandoned; ++i) {
    tcp::socket page(io);
    page.connect({proxy_address(port), port});
    // As a browser sends it: kept alive. Every third one carries a body.
    const std::string fetch =
        i % 3 == 0 ? fmt::format("POST /api/never HTTP/1.1\r\nHost: {}\r\nContent-Length: 4\r\n\r\nbody", proxy_authority(port))
                   : fmt::format("GET /api/never HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", proxy_authority(port));
    asio::write(page, asio::buffer(fetch));
    ASSERT_TRUE(wait_until([&] { return served("/api/never").size() == i; })) << i;
    page.close();
  }
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before + 4; }, std::chrono::seconds(30)))
      << open_descriptors() - before << " descriptors more than before";
  EXPECT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).status, 200);
}

// A connection that sends no request, half a head, or nothing after its answer is closed once the head
// expiry has passed, without an answer of its own.
TEST_F(TeamProxyTest, ConnectionsThatSendNoRequestAreClosedAfterTheHeadExpiry) {
  app.state<TeamRuntime>()->timings.set(TeamTimings{.proxy_header_timeout = std::chrono::seconds(1)});
  const std::uint16_t port = start_for(entry_for(server));
  const std::string host = fmt::format("Host: {}\r\n", proxy_authority(port));
  struct Case {
    std::string what, sent, answer_start;
  } cases[] = {
      {"nothing", "", ""},
      {"half a head", "GET /api/echo HTTP/1.1\r\n" + host, ""},
      {"a kept-alive request, then nothing", "GET /api/echo HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    tcp::socket idle(io);
    idle.connect({proxy_address(port), port});
    asio::write(idle, asio::buffer(c.sent));
    boost::system::error_code ec;
    const std::string got = read_to_close(idle, ec);
    EXPECT_EQ(ec, asio::error::eof) << c.what << ": " << ec.message();
    EXPECT_THAT(got, StartsWith(c.answer_start)) << c.what;
    if (c.answer_start.empty()) {
      EXPECT_EQ(got, "") << c.what;
    }
  }
}

// How many connections wait, not yet accepted, in the queue of the proxy's listener on that port.
std::size_t accept_queue(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  // The table writes an IPv4 address as the 32-bit number its bytes make on this (little-endian) machine.
  const auto b = proxy_address(port).to_v4().to_bytes();
  const std::string local = fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", b[3], b[2], b[1], b[0], port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address == local && state == "0A") return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// Beyond the bound, connections wait in the listener's queue and are served once others end.
TEST_F(TeamProxyTest, ConnectionsBeyondTheBoundWaitToBeAcceptedAndAreThenServed) {
  app.state<TeamRuntime>()->timings.set(TeamTimings{.proxy_max_connections = 2});
  const std::uint16_t port = start_for(entry_for(server));
  asio::io_context io;
  const tcp::endpoint proxy{proxy_address(port), port};
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 6; ++i) silent.emplace_back(io).connect(proxy);
  // Two are taken in (and wait for a request), one is taken in and waits for a place; three wait to be
  // accepted.
  EXPECT_TRUE(wait_until([&] { return accept_queue(port) == 3; })) << accept_queue(port) << " waiting";
  tcp::socket page(io);
  page.connect(proxy);
  asio::write(page, asio::buffer(request("GET", "/api/echo", port)));
  EXPECT_TRUE(wait_until([&] { return accept_queue(port) == 4; })) << accept_queue(port) << " waiting";
  for (auto& s : silent) s.close();
  EXPECT_EQ(read_answer(page).status, 200);
}

// The server gives up on a kept-alive connection just as a request arrives on it. A request with a body
// cannot be sent again, so it never goes out on such a connection; one that can be sent again still does.
TEST_F(TeamProxyTest, ARequestWithABodyNeverGoesOutOnAKeptAliveConnection) {
  server.route("POST", "/api/form", [](const ServedRequest& r) {
    if (r.on_connection > 1) {
      Reply drop;
      drop.drop = true;
      return drop;
    }
    return Reply::text(200, "got " + r.body);
  });
  const std::uint16_t port = start_for(entry_for(server));
  ASSERT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).status, 200);  // leaves one kept alive
  auto answer = raw_exchange(port, request("POST", "/api/form", port, "Content-Length: 5\r\n", "hello"));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "got hello");
  const std::size_t connections = server.connections();
  ASSERT_EQ(raw_exchange(port, request("GET", "/api/echo", port)).status, 200);
  EXPECT_EQ(server.connections(), connections);
}

TEST_F(TeamProxyTest, TeamStatusReportsTheRunningProxy) {
  auto status = team_status(app);
  EXPECT_EQ(status.dump(), R"({"mode":"local","server":null,"own":null,"proxy_url":null,"on_backup":false})");

  auto entry = entry_for(server);
  ServerEntry own{"abcdef012345", "Deze machine", "https://127.0.0.1:9443", server.fingerprint(), true, std::nullopt,
                  "operator"};
  AppConfig config;
  config.servers = {own, entry};
  config.active_server = "nope";
  ASSERT_TRUE(save_config(app, config));
  status = team_status(app);
  EXPECT_EQ(status["mode"], "local");
  EXPECT_TRUE(status["server"].is_null());
  EXPECT_EQ(status["own"], serialize_server_entry(own));

  config.active_server = entry.id;
  ASSERT_TRUE(save_config(app, config));
  start_local_proxy(app);
  status = team_status(app);
  EXPECT_EQ(status["mode"], "team");
  EXPECT_EQ(status["server"], serialize_server_entry(entry));
  EXPECT_EQ(status["proxy_url"], *team_proxy_url(app));
  EXPECT_EQ(status["on_backup"], false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "server", "own", "proxy_url", "on_backup"}));
  app.state<TeamRuntime>()->proxy.get()->failover.set({true, 3});
  EXPECT_EQ(team_status(app)["on_backup"], true);
}

}  // namespace
}  // namespace kavelo
