// The connection layer of the loopback HTTP servers on Beast. Bodies move in both directions piece by piece
// through a fixed buffer, so neither a large upload nor a large answer is ever held whole. The answer side of
// an exchange is compiled apart (server_exchange.cpp); what both share is in server_parts.hpp.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>

#include "platform/http/server_parts.hpp"
#include "platform/text.hpp"

namespace kavelo::http {

namespace server_parts {

// The time limit on a connection's idle wait for its next request head (and on a last read before a close):
// a deadline that moves with each request and one timer per connection, which wakes only when the deadline
// may have passed, so that setting or lifting the limit per request costs no timer operation.
class HeadDeadline {
 public:
  explicit HeadDeadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~HeadDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  // The connection is closed once `d` passes without `lift`.
  void set(std::chrono::steady_clock::duration d) {
    State& s = *state_;
    s.deadline = std::chrono::steady_clock::now() + d;
    s.expired = false;
    // A wait under way for a later deadline is replaced (its handler sees the abort and leaves it at that).
    if (!s.waiting || s.deadline < s.timer.expiry()) wait(state_);
  }
  void lift() { state_->deadline = std::chrono::steady_clock::time_point::max(); }
  // Whether the limit closed the connection.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;  // none once the connection has ended
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool waiting = false;
    bool expired = false;
  };
  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](boost::system::error_code ec) {
      // Aborted: replaced by a wait for a sooner deadline, or the connection has ended.
      if (ec == asio::error::operation_aborted) return;
      state->waiting = false;
      if (ec || !state->socket || state->deadline == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < state->deadline) {
        wait(state);  // the deadline moved on since this wait began
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->close(ignored);
    });
  }
  std::shared_ptr<State> state_;
};

// What a connection keeps from one request to the next.
struct ServedConnection {
  explicit ServedConnection(tcp::socket s) : stream(std::move(s)), deadline(stream), piece(new char[kPieceSize]) {
    buffer.reserve(kPieceSize);
  }
  tcp::socket stream;
  HeadDeadline deadline;
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> piece;  // where request body pieces are parsed to
  std::string out;                // an answer's head held back to go out with what follows it at once
};

}  // namespace server_parts

ServerExchange::Impl::Impl(ServedConnection& c, bhttp::request_parser<bhttp::buffer_body>& p)
    : stream(c.stream), buffer(c.buffer), parser(p), piece(c.piece.get()), out(c.out) {
  out.clear();
}

Task<std::expected<std::optional<std::string>, std::string>> ServerExchange::read_body() {
  auto& p = impl_.parser;
  if (p.is_done()) co_return std::optional<std::string>{};
  if (impl_.expects_continue && !impl_.continue_sent) {
    impl_.continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(impl_.stream, asio::buffer(kContinue), use_tuple); ec) {
      impl_.broken = true;
      co_return std::unexpected(error_text(ec));
    }
  }
  for (;;) {
    p.get().body().data = impl_.piece;
    p.get().body().size = kPieceSize;
    auto [ec, n] = co_await bhttp::async_read_some(impl_.stream, impl_.buffer, p, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      impl_.broken = true;
      co_return std::unexpected(error_text(ec));
    }
    const std::size_t got = kPieceSize - p.get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::in_place, impl_.piece, got);
    if (p.is_done()) co_return std::optional<std::string>{};
  }
}

namespace {

// Reads and drops what the handler left of the request body. False when the connection cannot go on.
Task<bool> drain(ServerExchange::Impl& x) {
  if (x.parser.is_done()) co_return true;
  // The client waits for "100 Continue" that nobody sent: it may or may not send its body now.
  if (x.expects_continue && !x.continue_sent) co_return false;
  std::size_t dropped = 0;
  while (!x.parser.is_done()) {
    x.parser.get().body().data = x.piece;
    x.parser.get().body().size = kPieceSize;
    auto [ec, n] = co_await bhttp::async_read_some(x.stream, x.buffer, x.parser, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    dropped += kPieceSize - x.parser.get().body().size;
    if (dropped > kDrainLimit) co_return false;
  }
  co_return true;
}

// After a refusal, the client may still be sending what was refused. Closing with its bytes unread would
// reset the connection, and the client could lose the answer: stop sending, then read and drop a little
// for a short while before the close.
Task<void> linger(ServedConnection& connection) {
  boost::system::error_code ignored;
  connection.stream.shutdown(tcp::socket::shutdown_send, ignored);
  connection.deadline.set(std::chrono::seconds(2));
  char sink[4096];
  for (std::size_t dropped = 0; dropped < 2 * kMaxHeadBytes;) {
    auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    dropped += n;
  }
  connection.deadline.lift();
}

}  // namespace

Task<void> serve_connection(tcp::socket socket, ServerHandler handler, ServerOptions options) {
  // A streamed answer goes out as head, pieces and end in separate writes; with Nagle's algorithm each small
  // write after the first would wait for the client's delayed acknowledgement.
  boost::system::error_code ignored_option;
  socket.set_option(tcp::no_delay(true), ignored_option);
  ServedConnection connection(std::move(socket));
  auto& stream = connection.stream;
  auto& buffer = connection.buffer;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if (options.header_timeout) connection.deadline.set(*options.header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    connection.deadline.lift();
    if (ec) {
      // A request that cannot be read as HTTP gets a plain refusal before the connection ends; one that
      // took too long has lost its connection already.
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && !connection.deadline.expired() && stream.is_open() &&
          parser.got_some()) {
        bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, 11};
        res.set(bhttp::field::content_type, "text/plain");
        res.body() = "bad request";
        res.prepare_payload();
        res.keep_alive(false);
        if (auto [wec, written] = co_await bhttp::async_write(stream, res, use_tuple); !wec)
          co_await linger(connection);
      }
      break;
    }
    ServerExchange::Impl impl(connection, parser);
    const auto& msg = parser.get();
    impl.request.method = std::string(msg.method_string());
    impl.request.target = std::string(msg.target());
    for (const auto& field : msg) impl.request.headers.emplace_back(field.name_string(), field.value());
    impl.request.keep_alive = msg.keep_alive();
    if (auto expect = msg.find(bhttp::field::expect); expect != msg.end())
      impl.expects_continue = iequals(expect->value(), "100-continue");
    ServerExchange exchange(impl);
    co_await handler(exchange);
    exchange.stop_watching();
    if (!impl.answered) {
      impl.broken = true;
      co_await exchange.respond(500, plain_text(), "internal error");
    } else if (impl.streaming && !impl.broken) {
      // A streamed answer the handler left open cannot be completed honestly.
      exchange.abort();
    }
    if (!impl.keep_alive() || !co_await drain(impl)) break;
  }
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

}  // namespace kavelo::http
