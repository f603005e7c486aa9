#include "src/team/oidc_listener.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/http/sockets.hpp"
#include "platform/peer_owner.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/team/pkce.hpp"

namespace kavelo {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>Kavelo</title>"
    "<body style=\"font:16px system-ui;max-width:28em;margin:20vh auto;padding:0 1em\">"
    "<h1 style=\"font-size:1.3em\">Je bent aangemeld</h1>"
    "<p>Je kunt dit venster sluiten en teruggaan naar Kavelo.</p>";
constexpr std::string_view kCancelPage = "Inloggen is geannuleerd. Sluit dit venster.";
constexpr std::size_t kReadPiece = 1024;
constexpr std::size_t kMostRequestBytes = 8192;
constexpr std::size_t kLongestCode = 512;
// Visitors served at once; a browser needs one or two, the rest is whoever else found the port.
constexpr std::size_t kMostVisitors = 32;

std::string refusal(int status) {
  return fmt::format("HTTP/1.1 {} Nee\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status);
}

bool same_secret(std::string_view given, std::string_view expected) {
  // Every byte is compared whatever the first difference, so the time taken tells nothing of the state.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

CallbackVerdict judge_callback(std::string_view request, std::string_view state) {
  if (!is_valid_utf8(request)) return {};
  const auto words = split_white_space(request.substr(0, request.find("\r\n")));
  if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with('/')) return {refusal(405), {}};
  const std::string address = "http://127.0.0.1" + words[1];
  auto url = parse_url(address);
  if (!url) return {refusal(400), {}};
  if (url->encoded_path() != "/oidc/callback") return {refusal(404), {}};
  const QueryParams params = parse_query(url->has_query() ? std::string_view(url->encoded_query()) : std::string_view());
  auto given = params.find("state");
  if (given == params.end() || !same_secret(given->second, state)) return {refusal(400), {}};
  if (params.contains("error")) {
    return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        kCancelPage.size(), kCancelPage),
            std::unexpected(std::string(kSignInCancelledText))};
  }
  auto code = params.find("code");
  if (code == params.end() || code->second.empty() || code->second.size() > kLongestCode) return {refusal(400), {}};
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
                      kSuccessPage.size(), kSuccessPage),
          code->second};
}

struct CallbackListener::Impl {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  sockaddr_storage own{};  // the listener's address: every connection's own end

  explicit Impl(asio::any_io_executor executor) : strand(asio::make_strand(executor)), acceptor(strand) {}

  // The request's bytes, as far as they came before the end of its head, 8 KiB, the peer's close or an
  // error; nothing when `until` came first: a visitor that takes that long is cut off unanswered.
  static Task<std::optional<std::string>> read_request(tcp::socket& socket, Clock::time_point until) {
    std::string data;
    char piece[kReadPiece];
    asio::steady_timer timer(socket.get_executor());
    while (data.size() < kMostRequestBytes && data.find("\r\n\r\n") == std::string::npos) {
      timer.expires_at(until);
      auto reading = socket.async_read_some(asio::buffer(piece), use_tuple);
      auto waiting = timer.async_wait(use_tuple);
      auto either = std::move(reading) || std::move(waiting);
      auto first = co_await std::move(either);
      if (first.index() == 1) co_return std::nullopt;
      auto [ec, n] = std::get<0>(first);
      data.append(piece, n);
      if (ec || n == 0) break;
    }
    co_return data;
  }

  static Task<void> write_answer(tcp::socket& socket, const std::string& answer, Clock::time_point until) {
    asio::steady_timer timer(socket.get_executor(), until);
    auto writing = asio::async_write(socket, asio::buffer(answer), use_tuple);
    auto waiting = timer.async_wait(use_tuple);
    auto either = std::move(writing) || std::move(waiting);
    (void)co_await std::move(either);  // a visitor that does not take its answer is not waited for
  }

  // What the wait and its visitors share, on the listener's strand.
  struct Visits {
    Visits(asio::any_io_executor ex, std::string s, Clock::time_point deadline)
        : state(std::move(s)), wake(ex, deadline) {}
    std::string state;
    std::optional<std::expected<std::string, std::string>> outcome;
    std::set<std::shared_ptr<tcp::socket>> open;  // the visitors being served
    asio::steady_timer wake;  // ends the wait's current pause: a visitor ended, or the deadline
  };

  // One visitor, served on its own so that others never wait behind it; held until `until` at most.
  static Task<void> visit(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Visits> visits,
                          Clock::time_point until) {
    const std::optional<std::string> request = co_await read_request(*socket, until);
    const CallbackVerdict verdict = request ? judge_callback(*request, visits->state) : CallbackVerdict{};
    if (verdict.answer && socket->is_open()) co_await write_answer(*socket, *verdict.answer, until);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->close(ignored);
    visits->open.erase(socket);
    if (verdict.outcome && !visits->outcome) visits->outcome = *verdict.outcome;
    visits->wake.cancel();
  }

  // Holds the listener for as long as it runs, which may be past the end of its owner (a shutdown that
  // drops the waiting task before this one).
  static Task<std::expected<std::string, std::string>> serve(std::shared_ptr<Impl> self, std::string state,
                                                             Clock::time_point deadline,
                                                             std::chrono::milliseconds hold) {
    auto& strand = self->strand;
    auto& acceptor = self->acceptor;
    auto visits = std::make_shared<Visits>(strand, std::move(state), deadline);
    // However the wait ends (exceptions included), nothing listens any more and no visitor is held: a later
    // redirect of the same browser tab finds the port closed.
    struct CloseOnExit {
      Impl& impl;
      Visits& visits;
      ~CloseOnExit() {
        impl.close();
        boost::system::error_code ignored;
        for (const auto& socket : visits.open) socket->close(ignored);
        visits.open.clear();
      }
    } close_on_exit{*self, *visits};
    auto timed_out = [&] { return Clock::now() >= deadline; };
    for (;;) {
      if (visits->outcome) co_return *visits->outcome;
      if (timed_out()) co_return std::unexpected(std::string(kSignInTimedOutText));
      visits->wake.expires_at(deadline);
      if (visits->open.size() >= kMostVisitors) {
        // Every place is taken: the next visitor waits to be accepted until one leaves.
        co_await visits->wake.async_wait(use_tuple);
        continue;
      }
      auto group = asio::experimental::make_parallel_group(
          acceptor.async_wait(tcp::acceptor::wait_read, asio::deferred), visits->wake.async_wait(asio::deferred));
      auto waited = group.async_wait(asio::experimental::wait_for_one(), use_tuple);
      auto [order, ready, woken] = co_await std::move(waited);
      if (order[0] == 0 && ready) co_return std::unexpected(os_error_text(ready.value()));
      // Whichever ended the pause: a connection that came just as it ended is still taken.
      sockaddr_storage peer{};
      auto [ec, accepted] = http::accept_waiting(acceptor, strand, &peer);
      if (ec == asio::error::would_block) continue;
      if (ec) co_return std::unexpected(os_error_text(ec.value()));
      // Any user of this computer can reach the port; only this user's browser has a callback to bring.
      // Another user's connection, or one whose owner cannot be learned, is answered and closed at once:
      // it takes no place and is not waited on.
      if (tcp_peer_owner(self->own, peer) != ::getuid()) {
        http::answer_and_close(accepted, refusal(403));
        continue;
      }
      auto socket = std::make_shared<tcp::socket>(std::move(accepted));
      visits->open.insert(socket);
      asio::co_spawn(strand, visit(socket, visits, std::min(deadline, Clock::now() + hold)),
                     [](std::exception_ptr) {});
    }
  }

  void close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

CallbackListener::CallbackListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::~CallbackListener() {
  // On the listener's strand, where a wait may still be using it.
  if (impl_) asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

std::expected<std::unique_ptr<CallbackListener>, std::string> CallbackListener::open(asio::any_io_executor executor) {
  auto impl = std::make_shared<Impl>(std::move(executor));
  boost::system::error_code ec = http::listen_on(impl->acceptor, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::endpoint at;
  if (!ec) at = impl->acceptor.local_endpoint(ec);
  if (!ec) {
    impl->port = at.port();
    std::memcpy(&impl->own, at.data(), at.size());
  }
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

std::uint16_t CallbackListener::port() const { return impl_->port; }

Task<std::expected<std::string, std::string>> CallbackListener::wait(std::string state, Clock::time_point deadline,
                                                                     std::chrono::milliseconds hold) {
  // The acceptor and its timers are touched only on the listener's strand.
  auto serving = asio::co_spawn(impl_->strand, Impl::serve(impl_, std::move(state), deadline, hold), asio::use_awaitable);
  co_return co_await std::move(serving);
}

}  // namespace kavelo
