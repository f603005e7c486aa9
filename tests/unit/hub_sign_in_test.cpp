/*
 * Tests browser sign-in in two layers. CallbackTest drives the loopback listener alone with raw
 * sockets. Its wait() takes a state, a deadline and a per-connection hold; it refuses wrong visits
 * while the wait goes on and ends on the first callback with the right state (code or cancel) or
 * at the deadline, then closes the port. SignInTest runs the whole flow against the fake team
 * server and browser: read the sign-in configuration, open the authorize address, take the
 * callback, redeem the code with its verifier, and store the key.
 */
#include "src/team/sign_in.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <future>
#include <regex>

#include "src/base/config.hpp"
#include "src/team/join.hpp"
#include "src/team/oidc_listener.hpp"
#include "src/team/pkce.hpp"
#include "support/fake_browser.hpp"
#include "support/descriptors.hpp"
#include "support/other_user.hpp"
#include "team_join_app.hpp"

namespace kavelo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeBrowser;
using testing::raw_exchange_bytes;
using testing::Reply;

// Tests compare whole answers byte for byte, so any change to this page or its headers,
// Content-Length included, must be made here.
const std::string kSuccessAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
    "Content-Length: 246\r\n\r\n"
    "<!doctype html><meta charset=utf-8><title>Kavelo</title><body style=\"font:16px system-ui;max-width:28em;"
    "margin:20vh auto;padding:0 1em\"><h1 style=\"font-size:1.3em\">Je bent aangemeld</h1><p>Je kunt dit venster "
    "sluiten en teruggaan naar Kavelo.</p>";
// Its Content-Length of 43 is the byte length of the one-line text.
const std::string kCancelAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 43\r\n\r\n"
    "Inloggen is geannuleerd. Sluit dit venster.";
std::string refused(int status) { return fmt::format("HTTP/1.1 {} Nee\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status); }

// A visitor that sends a few bytes and then nothing more.
struct Loiterer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  // The constructor connects and writes synchronously and then reads nothing, so the listener sees
  // a request that never finishes; an empty string sends no bytes at all.
  Loiterer(std::uint16_t port, const std::string& bytes) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(bytes));
  }
  // What it gets until the listener lets go of it.
  std::string rest() {
    std::string got;
    boost::system::error_code ec;
    // The read ends when the listener closes the connection; the error is dropped, so an empty
    // result means the connection was closed without an answer.
    boost::asio::read(socket, boost::asio::dynamic_buffer(got), ec);
    return got;
  }
};

// The listener alone, met by raw sockets.
class CallbackTest : public ::testing::Test {
 protected:
  Runtime runtime{2, 1};
  // runtime, listener and port must stay in this order, since each initializer uses the member
  // before it; the open is assumed to succeed.
  std::unique_ptr<CallbackListener> listener = std::move(*CallbackListener::open(runtime.executor()));
  const std::uint16_t port = listener->port();
  // Twenty-four characters, the length of an 18-byte random token and so of a real state.
  const std::string state = "S7tq-Kx_0aZ9bYcW8vU6rT5s";
  std::future<std::expected<std::string, std::string>> outcome;

  // The deadline is now plus wait, and hold limits how long one connection is kept. The future
  // becomes ready only when the wait ends.
  void start(std::chrono::milliseconds wait = 20s, std::chrono::milliseconds hold = 5s) {
    outcome = asio::co_spawn(runtime.io(), listener->wait(state, std::chrono::steady_clock::now() + wait, hold),
                             asio::use_future);
  }
  // Returns nullopt when nothing answers the connection, which is how the tests see that the port
  // has closed.
  std::optional<std::string> send(const std::string& bytes) { return raw_exchange_bytes(port, bytes); }
  static std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
};

// Each refused row is answered while the wait goes on. A non-GET method or an unparsable request
// line gets 405. Another path, a trailing slash or a space in the path gets 404. A missing,
// changed, shortened or lengthened state, a missing or empty code, or a 513-character code gets
// 400.
TEST_F(CallbackTest, RefusalsLeaveTheWaitGoingAndTheRightCallbackEndsIt) {
  start();
  std::string other_state = state;
  // Only index 5 changes, so the state must be compared in full.
  other_state[5] = 'L';
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"POST /oidc/callback?state=" + state + "&code=c HTTP/1.1\r\n\r\n", refused(405)},
      {"GET\r\n\r\n", refused(405)},
      {"GET oidc/callback HTTP/1.1\r\n\r\n", refused(405)},
      {get("/favicon.ico"), refused(404)},
      {get("/oidc/callback/?state=" + state + "&code=c"), refused(404)},
      {get("/oidc/callback?code=c"), refused(400)},
      {get("/oidc/callback?state=" + other_state + "&code=c"), refused(400)},
      {get("/oidc/callback?state=" + state.substr(1) + "&code=c"), refused(400)},
      {get("/oidc/callback?state=" + state + "x&code=c"), refused(400)},
      {get("/oidc/callback?state=" + state), refused(400)},
      {get("/oidc/callback?state=" + state + "&code="), refused(400)},
      {get("/oidc/callback?state=" + state + "&code=" + std::string(513, 'c')), refused(400)},
      {get("/oidc/callback?state=" + state + "&code=c\xff"), ""},  // not UTF-8: closed without a word
      {get("/oidc/call back?state=" + state + "&code=c"), refused(404)},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.request), c.answer) << c.request;
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  // A 512-character code, one below the refused length, is accepted, and code may come before
  // state.
  const std::string code(512, 'k');
  EXPECT_EQ(send(get("/oidc/callback?code=" + code + "&state=" + state)), kSuccessAnswer);
  EXPECT_EQ(outcome.get(), code);
  EXPECT_EQ(send(get("/oidc/callback?code=again&state=" + state)), std::nullopt);  // closed
}

// An error with the right state cancels the wait even though a code is present, and the port then
// closes as it does after a success.
TEST_F(CallbackTest, AnErrorWithTheRightStateCancels) {
  start();
  EXPECT_EQ(send(get("/oidc/callback?state=" + state + "&error=access_denied&code=c")), kCancelAnswer);
  EXPECT_EQ(outcome.get(), std::unexpected(std::string("Inloggen is geannuleerd.")));
  EXPECT_EQ(send(get("/")), std::nullopt);
}

// With a 300 ms hold, the trickler's half request line is cut off without an answer. Meanwhile the
// real callback, sent from another thread, is served and ends the wait.
TEST_F(CallbackTest, ATricklingVisitorIsCutOffAndTheRealCallbackStillComes) {
  start(20s, 300ms);
  Loiterer trickler(port, "GET /oidc/cal");
  auto real = std::async(std::launch::async, [&] { return send(get("/oidc/callback?code=the-code&state=" + state)); });
  EXPECT_EQ(trickler.rest(), "");
  EXPECT_EQ(real.get(), kSuccessAnswer);
  EXPECT_EQ(outcome.get(), "the-code");
}

// Visitors are served side by side: silent connections, each held up to the whole wait, never hold back
// the browser's callback; they are let go when the wait ends.
TEST_F(CallbackTest, SilentVisitorsNeverHoldBackTheRealCallback) {
  start(20s, 20s);
  std::vector<std::unique_ptr<Loiterer>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<Loiterer>(port, i % 2 ? "" : "GET /oidc/callback?"));
  EXPECT_EQ(send(get("/oidc/callback?code=the-code&state=" + state)), kSuccessAnswer);
  EXPECT_EQ(outcome.get(), "the-code");
  for (auto& s : silent) EXPECT_EQ(s->rest(), "");
}

// Another user of this computer can reach the port while the person signs in. Their connections are
// refused as soon as they are taken, a callback with the right state included; idle ones, more than the
// listener's places and each allowed the whole wait, hold no place: the browser's callback, which comes
// after them all, is served.
TEST_F(CallbackTest, AnotherUsersConnectionsAreRefusedAtOnceAndHoldNoPlace) {
  if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "becoming another user needs root";
  start(20s, 20s);
  // Even with the right state, the other user's callback gets 403 and the wait goes on.
  testing::OtherUserClient thief(port, get("/oidc/callback?code=stolen&state=" + state));
  ASSERT_TRUE(thief.connected());
  EXPECT_EQ(thief.answer(), refused(403));
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);

  constexpr int kIdle = 40;
  testing::OtherUserClient idle(port, "", kIdle);
  ASSERT_TRUE(idle.connected());
  ASSERT_EQ(send(get("/oidc/callback?code=the-code&state=" + state)), kSuccessAnswer);
  EXPECT_EQ(outcome.get(), "the-code");
  std::string all_refused;
  for (int i = 0; i < kIdle; ++i) all_refused += refused(403);
  // Each idle connection gets its own 403, so the expected answer is forty refusals in a row.
  EXPECT_EQ(idle.answer(), all_refused);
}

// A callback whose sender closed before the wait took it in: no program holds that end any more, so whose it
// was cannot be learned (another user's program may have sent it, with the right state). It is refused as
// another user's would be, and the browser's callback after it ends the wait.
TEST_F(CallbackTest, ACallbackWhoseSendersOwnerCannotBeLearnedIsRefused) {
  { Loiterer gone(port, get("/oidc/callback?code=unplaced&state=" + state)); }
  start();
  // The browser's callback, sent after the unplaced one, still ends the wait with its own code.
  EXPECT_EQ(send(get("/oidc/callback?code=the-code&state=" + state)), kSuccessAnswer);
  EXPECT_EQ(outcome.get(), "the-code");
}

// A program started while the person signs in (a web view's process, say) finds neither the listener nor
// a visitor's connection open.
TEST_F(CallbackTest, NoSocketOfTheListenerPassesToAStartedProgram) {
  start();
  Loiterer visitor(port, "GET /oidc/cal");
  // The test waits until this process holds two descriptors on the port, the listening socket and
  // the accepted visitor's connection, and then checks that each is close-on-exec.
  ASSERT_TRUE(testing::wait_until([&] { return testing::sockets_with_port(testing::End::own, port).size() == 2; }));
  for (const auto& socket : testing::sockets_with_port(testing::End::own, port))
    EXPECT_TRUE(socket.close_on_exec) << "descriptor " << socket.fd;
}

// With no visitor, a 200 ms deadline ends the wait with the time-out text and closes the port.
TEST_F(CallbackTest, TheDeadlineEndsTheWaitAndClosesThePort) {
  start(200ms);
  EXPECT_EQ(outcome.get(), std::unexpected(std::string("Het inloggen duurde te lang. Probeer het opnieuw.")));
  EXPECT_EQ(send(get("/oidc/callback")), std::nullopt);
}

TEST_F(CallbackTest, TheDeadlineAlsoBoundsAConnection) {
  // The visitor is at the port before the wait begins, so the deadline cannot come before it, however slow
  // the machine; the connection may be held far longer than the deadline allows.
  Loiterer silent(port, "");
  start(300ms, std::chrono::hours(1));
  // Let go at the deadline: a visitor still held after a minute was held past it.
  pollfd let_go{.fd = silent.socket.native_handle(), .events = POLLIN, .revents = 0};
  // poll reports the socket readable once the listener closes it. A return of 1 within 60,000 ms
  // is long after the 300 ms deadline but far short of the one-hour hold.
  ASSERT_EQ(::poll(&let_go, 1, 60'000), 1) << "still held after a minute";
  EXPECT_EQ(silent.rest(), "");
  EXPECT_EQ(outcome.get(), std::unexpected(std::string("Het inloggen duurde te lang. Probeer het opnieuw.")));
}

class SignInTest : public testing::TeamJoinTest {
 protected:
  FakeBrowser browser{*windows};
  // Sign-in is enabled, and the authorize endpoint already carries a query of its own.
  const json sign_in_config = {{"enabled", true},
                       {"authorization_endpoint", "https://tamrel.example/oauth/authorize?prompt=login"},
                       {"client_id", "kavelo-desktop"}};

  SignInTest() {
    // A 20 s wait for the browser and a 2 s hold for each callback connection.
    app.states().manage(std::make_shared<JoinTimings>(JoinTimings{.sign_in_wait = 20s, .callback_hold = 2s}));
    server.offer_sign_in(sign_in_config);
  }
  std::expected<json, std::string> sign_in() {
    std::string url = server.base_url();
    std::string fp = server.fingerprint();
    return run(tamrel_sign_in(app, std::move(url), std::move(fp)));
  }
  void expect_nothing_stored() {
    EXPECT_EQ(config().servers.size(), 0u);
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(proxy_url(), std::nullopt);
  }
};

// The fake server accepts this code, and the browser completes sign-in with it, so the run passes
// through every step.
TEST_F(SignInTest, SignsInThroughTheBrowserAndJoins) {
  server.accept_sign_in_code("idp-code-1", {.key = "signed-in-key", .server_name = "Team Een", .role = "member"});
  browser.act(FakeBrowser::Then::sign_in, "idp-code-1");
  auto r = sign_in();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["url"], server.base_url());
  EXPECT_EQ((*r)["steps"][2]["label"], "Je bent lid van deze server");

  auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 1u);
  const auto& visit = visits[0];
  // The endpoint's prompt=login stays first, and the added pairs follow in authorize_url's order.
  EXPECT_TRUE(visit.authorize_url.starts_with("https://tamrel.example/oauth/authorize?prompt=login&response_type=code&"))
      << visit.authorize_url;
  std::vector<std::string> keys_in_order;
  for (const auto& [k, v] : visit.pairs) keys_in_order.push_back(k);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"prompt", "response_type", "client_id", "redirect_uri", "scope",
                                                     "code_challenge", "code_challenge_method", "state", "nonce"}));
  const std::string redirect = *browser.pair(visit, "redirect_uri");
  EXPECT_EQ(redirect, fmt::format("http://127.0.0.1:{}/oidc/callback", visit.callback_port));
  EXPECT_EQ(browser.pair(visit, "response_type"), "code");
  EXPECT_EQ(browser.pair(visit, "client_id"), "kavelo-desktop");
  EXPECT_EQ(browser.pair(visit, "scope"), "openid profile email");
  EXPECT_EQ(browser.pair(visit, "code_challenge_method"), "S256");
  EXPECT_EQ(browser.pair(visit, "state")->size(), 24u);
  EXPECT_EQ(browser.pair(visit, "nonce")->size(), 24u);
  // The browser also asks for /favicon.ico, which gets the 404 refusal.
  EXPECT_EQ(visit.icon_answer, refused(404));
  EXPECT_EQ(visit.callback_answer, kSuccessAnswer);

  auto logins = served("/api/hub/oidc/login");
  ASSERT_EQ(logins.size(), 1u);
  const json login = json::parse(logins[0].body);
  const std::string verifier = login.at("code_verifier");
  // A 64-character verifier comes from 48 random bytes. Its challenge must equal the one in the
  // address, which ties the redemption to this sign-in.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(pkce_challenge(verifier), browser.pair(visit, "code_challenge"));
  // The body holds exactly these six fields, with the nonce and redirect address that went into
  // the authorize address.
  EXPECT_EQ(login, (json{{"code", "idp-code-1"},
                         {"code_verifier", verifier},
                         {"device_name", "Werkplek-7"},
                         {"nonce", *browser.pair(visit, "nonce")},
                         {"platform", "macos"},
                         {"redirect_uri", redirect}}));
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("authorization"), std::nullopt) << request.target;
    EXPECT_EQ(request.header("x-kavelo-client"), std::nullopt) << request.target;
  }

  // The server is stored under the first 12 characters of its fingerprint, both for its key and as
  // the active server.
  const std::string id = server.fingerprint().substr(0, 12);
  EXPECT_EQ(keys(), (MemberKeys{{id, "signed-in-key"}}));
  EXPECT_EQ(config().active_server, id);
  EXPECT_TRUE(proxy_url());
  // The listener is gone; no secret of the sign-in reached the log.
  EXPECT_EQ(raw_exchange_bytes(visit.callback_port, "GET / HTTP/1.1\r\n\r\n"), std::nullopt);
  for (const auto& line : log.lines())
    for (const std::string& secret : {std::string("idp-code-1"), std::string("signed-in-key"), verifier,
                                     *browser.pair(visit, "state"), *browser.pair(visit, "nonce")})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Sign-in goes no further unless the configuration is a JSON object with enabled exactly true and
// no error field, not even a null one. A missing endpoint or a non-string client id gets its own
// text. An endpoint on another host, or over http, is not trusted. The browser never opens and no
// code is redeemed.
TEST_F(SignInTest, ConfigurationsThatStopBeforeTheBrowser) {
  const std::string not_set_up = "Deze server is niet ingesteld om in te loggen met Tamrel.";
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply::json(200, {{"enabled", true}, {"error", nullptr}, {"authorization_endpoint", "https://tamrel.example/a"},
                         {"client_id", "c"}}),
       not_set_up},
      {Reply::json(200, {{"enabled", "true"}, {"authorization_endpoint", "https://tamrel.example/a"}, {"client_id", "c"}}),
       not_set_up},
      {Reply::json(200, {{"authorization_endpoint", "https://tamrel.example/a"}, {"client_id", "c"}}), not_set_up},
      {Reply::text(200, "enabled"), not_set_up},
      {Reply::json(500, nullptr), not_set_up},
      {Reply::json(200, {{"enabled", true}, {"client_id", "c"}}), "De server gaf geen inlogadres."},
      {Reply::json(200, {{"enabled", true}, {"authorization_endpoint", "https://tamrel.example/a"}, {"client_id", 1}}),
       "De server gaf geen client-id."},
      {Reply::json(200, {{"enabled", true}, {"authorization_endpoint", "https://login.evil.example/a"}, {"client_id", "c"}}),
       "Het inlogadres van deze server wordt niet vertrouwd."},
      {Reply::json(200, {{"enabled", true}, {"authorization_endpoint", "http://tamrel.example/a"}, {"client_id", "c"}}),
       "Het inlogadres van deze server wordt niet vertrouwd."},
  };
  for (const auto& c : cases) {
    server.route("GET", "/api/hub/oidc/config", c.reply);
    EXPECT_EQ(sign_in(), std::unexpected(c.text)) << c.reply.body;
  }
  EXPECT_TRUE(windows->opened_urls().empty());
  EXPECT_TRUE(served("/api/hub/oidc/login").empty());
  expect_nothing_stored();
}

// Mappings: 401 asks to retry. 403 names missing membership only with type not_a_member. 404 means
// not set up. 409 is a full server only with type seat_limit. 429 asks to wait. 502 and 503 mean
// the identity provider is unreachable. Other failures give the status. A 200 without a key, or
// with a key over 8192 bytes, fails; the second case names the size.
TEST_F(SignInTest, RedemptionRefusals) {
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply::json(401, {{"error", {{"type", "not_a_member"}}}}), "Inloggen bij Tamrel is niet gelukt. Probeer het opnieuw."},
      {Reply::json(403, {{"error", {{"type", "not_a_member"}}}}),
       "Je Tamrel-account hoort niet bij deze server. Vraag je beheerder je toe te voegen in Tamrel."},
      {Reply::json(403, {{"error", {{"type", "forbidden"}}}}), "De server weigerde de aanmelding (403)."},
      {Reply::json(404, nullptr), "Deze server is niet ingesteld om in te loggen met Tamrel."},
      {Reply::json(409, {{"error", {{"type", "seat_limit"}}}}), "Deze server zit vol: er zijn geen plekken meer."},
      {Reply::json(409, nullptr), "De server weigerde de aanmelding (409)."},
      {Reply::text(429, "slow down"), "Te veel pogingen. Wacht even."},
      {Reply::json(502, nullptr), "Tamrel is nu niet bereikbaar. Probeer het straks opnieuw."},
      {Reply::json(503, nullptr), "Tamrel is nu niet bereikbaar. Probeer het straks opnieuw."},
      {Reply::json(500, nullptr), "De server weigerde de aanmelding (500)."},
      {Reply::json(200, {{"server_name", "x"}}), "De server stuurde geen sleutel."},
      {Reply::json(200, {{"key", std::string(7'000'000, 'k')}, {"server_name", std::string(7'000'000, 'n')}}),
       "De server stuurde een sleutel van 7000000 bytes; dat mag hooguit 8192 bytes zijn. Deze server is niet "
       "toegevoegd."},
  };
  // One browser setting serves every row, and each sign_in() runs the whole flow again up to the
  // redemption.
  browser.act(FakeBrowser::Then::sign_in, "c");
  for (const auto& c : cases) {
    server.route("POST", "/api/hub/oidc/login", c.reply);
    EXPECT_EQ(sign_in(), std::unexpected(c.text)) << c.reply.status;
  }
  expect_nothing_stored();

  // A 200 with only a key is enough; the name and role fall back to the values shown.
  server.route("POST", "/api/hub/oidc/login", Reply::json(200, {{"key", "k"}}));
  auto r = sign_in();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "Kavelo Server");
  EXPECT_EQ((*r)["role"], "member");
}

// Three ways to end without a key: the browser reports access_denied, the browser never returns
// within a 200 ms wait, or no browser can be opened.
TEST_F(SignInTest, CancelledTimedOutOrNoBrowser) {
  browser.act(FakeBrowser::Then::cancel, "access_denied");
  EXPECT_EQ(sign_in(), std::unexpected(std::string("Inloggen is geannuleerd.")));

  app.states().manage(std::make_shared<JoinTimings>(JoinTimings{.sign_in_wait = 200ms}));
  browser.act(FakeBrowser::Then::stay_away);
  EXPECT_EQ(sign_in(), std::unexpected(std::string("Het inloggen duurde te lang. Probeer het opnieuw.")));

  browser.act(FakeBrowser::Then::fail_to_open);
  auto r = sign_in();
  ASSERT_FALSE(r);
  // The opener's text names the address without the sign-in's state and nonce.
  EXPECT_EQ(r.error(), "no browser could show https://tamrel.example/oauth/authorize?prompt=login");

  auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 2u);
  for (const auto& v : visits) EXPECT_EQ(raw_exchange_bytes(v.callback_port, "GET / HTTP/1.1\r\n\r\n"), std::nullopt);
  EXPECT_TRUE(served("/api/hub/oidc/login").empty());
  expect_nothing_stored();
}

// Both are refused before any request: the address check first, then the fingerprint check, whose
// text is the same one pinned_client gives.
TEST_F(SignInTest, RefusedBeforeAnyRequest) {
  EXPECT_EQ(run(tamrel_sign_in(app, "http://127.0.0.1:1", server.fingerprint())),
            std::unexpected(std::string("Alleen https:// is toegestaan voor een Kavelo Server.")));
  EXPECT_EQ(run(tamrel_sign_in(app, server.base_url(), "abc")), std::unexpected(std::string("ongeldige vingerafdruk")));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kavelo
