// The connection layer of the loopback HTTP servers on Beast. Bodies move in both directions piece by piece
// through a fixed buffer, so neither a large upload nor a large answer is ever held whole. The answer side of
// an exchange is compiled apart (server_exchange.cpp); what both share is in server_parts.hpp.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "platform/http/server_parts.hpp"
#include "platform/http/socket_deadline.hpp"
#include "platform/text.hpp"

namespace kavelo::http {

namespace server_parts {

// What a connection keeps from one request to the next.
struct ServedConnection {
  explicit ServedConnection(tcp::socket s) : stream(std::move(s)), deadline(stream) { buffer.reserve(kReadBufferSize); }
  tcp::socket stream;
  // The limit on the idle wait for the next request head (and on a last read before a close).
  SocketDeadline deadline;
  beast::flat_buffer buffer;
  std::string out;                // an answer's head held back to go out with what follows it at once
  std::size_t direct_left = kDirectReadBytes;  // see read_more
  Headers last_headers;  // the previous request's, whose room the next one's reuse
  std::shared_ptr<ReadAhead> ahead = std::make_shared<ReadAhead>();
};

}  // namespace server_parts

ServerExchange::Impl::Impl(ServedConnection& c, RequestReader& p)
    : stream(c.stream), buffer(c.buffer), parser(p), out(c.out), direct_left(c.direct_left), ahead(c.ahead) {
  out.clear();
}

namespace {
// What the connection's buffer holds of the request body, parsed and taken out of the buffer.
std::string take_body_at_hand(ServerExchange::Impl& x, boost::system::error_code& ec) {
  std::string got;
  const std::size_t used = x.parser.parse(as_view(x.buffer), ec);
  for (const auto piece : x.parser.pieces) got += piece;
  x.buffer.consume(used);
  return got;
}
}  // namespace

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
  // Everything at hand goes out in one piece.
  p.eager(true);
  for (;;) {
    boost::system::error_code ec;
    std::string got = take_body_at_hand(impl_, ec);
    if (!ec && !got.empty()) co_return std::optional<std::string>(std::move(got));
    if (!ec && p.is_done()) co_return std::optional<std::string>{};
    if (!ec) ec = co_await read_more(impl_.stream, impl_.buffer, p, &impl_.direct_left, impl_.ahead.get());
    if (ec) {
      impl_.broken = true;
      co_return std::unexpected(error_text(ec));
    }
  }
}

namespace {

// After a refusal, or an answer that ends the connection before the request's body was read, the client may
// still be sending. Closing with its bytes unread would reset the connection, and the client could lose the
// answer: stop sending, then read and drop what comes (up to `most` bytes) for a short while before the close.
Task<void> linger(ServedConnection& connection, std::chrono::milliseconds time, std::size_t most) {
  boost::system::error_code ignored;
  connection.stream.shutdown(tcp::socket::shutdown_send, ignored);
  connection.deadline.set(time);
  char sink[16 * 1024];
  for (std::size_t dropped = 0; dropped < most;) {
    auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    dropped += n;
  }
  connection.deadline.lift();
}

// Answers a request that cannot be read as HTTP. False when the connection failed.
Task<bool> refuse(tcp::socket& stream) {
  static const Headers kPlainText = {{"Content-Type", "text/plain"}};
  std::string refusal;
  append_head(400, kPlainText, 11, false, false, refusal);
  refusal += "bad request";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(refusal), use_tuple);
  co_return !ec;
}

}  // namespace

Task<void> serve_connection(tcp::socket socket, ServerHandler handler, ServerOptions options) {
  // Answers are first written without waiting (see ServerExchange::Impl::send). A connection from
  // `accept` is so already, which spares a system call.
  if (!socket.non_blocking()) {
    boost::system::error_code ignored_option;
    socket.non_blocking(true, ignored_option);
  }
  ServedConnection connection(std::move(socket));
  auto& stream = connection.stream;
  auto& buffer = connection.buffer;
  for (;;) {
    RequestReader parser(std::move(connection.last_headers));
    if (options.header_timeout) connection.deadline.set(*options.header_timeout);
    boost::system::error_code ec;
    while (!ec && !parser.is_header_done()) {
      buffer.consume(parser.parse(as_view(buffer), ec));
      if (!ec && !parser.is_header_done())
        ec = co_await read_more(stream, buffer, parser, &connection.direct_left, connection.ahead.get());
    }
    connection.deadline.lift();
    if (ec) {
      // A request that cannot be read as HTTP gets a plain refusal before the connection ends; one that
      // took too long has lost its connection already.
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && !connection.deadline.expired() && stream.is_open() &&
          parser.got_some()) {
        if (co_await refuse(stream)) co_await linger(connection, kLingerTime, 2 * kMaxHeadBytes);
      }
      break;
    }
    ServerExchange::Impl impl(connection, parser);
    impl.request.method = std::move(parser.method);
    impl.request.target = std::move(parser.target);
    impl.request.headers = std::move(parser.headers);
    impl.request.keep_alive = parser.keep_alive();
    impl.request.version = parser.version;
    for (const auto& [name, value] : impl.request.headers) {
      if (!iequals(name, "expect")) continue;
      impl.expects_continue = iequals(value, "100-continue");
      break;
    }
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
    if (!impl.keep_alive()) {
      // The answer said so when the body had not all been read (close_if_body_unread); the time a head may
      // take bounds the linger too.
      if (!impl.parser.is_done() && stream.is_open())
        co_await linger(connection, std::min<std::chrono::milliseconds>(
                                        kLingerTime, options.header_timeout.value_or(kLingerTime)),
                        std::numeric_limits<std::size_t>::max());
      break;
    }
    connection.last_headers = std::move(impl.request.headers);
  }
  boost::system::error_code ignored;
  stream.close(ignored);
}

}  // namespace kavelo::http
