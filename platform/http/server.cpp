// The connection layer of the loopback HTTP servers on Beast. Bodies move in both directions piece by piece
// through a fixed buffer, so neither a large upload nor a large answer is ever held whole.
#include "platform/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>

#include "platform/http/beast_head.hpp"
#include "platform/text.hpp"

namespace kavelo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr auto kHeaderLimit = static_cast<std::uint32_t>(kMaxHeadBytes);
// What is still read and dropped of a request body that the handler left unread, so that the connection
// can serve the next request; a longer remainder ends the connection instead.
constexpr std::size_t kDrainLimit = 1024 * 1024;

bool bodyless(int status, bool head) { return head || (status >= 100 && status < 200) || status == 204 || status == 304; }

// Puts the answer's status and headers on `res`; false when a header is longer than a head may hold,
// which Beast would refuse by throwing.
template <class Message>
bool fill_head(Message& res, int status, const Headers& headers) {
  res.result(static_cast<unsigned>(status));
  res.version(11);
  for (const auto& [name, value] : headers) {
    if (name.size() > kMaxHeaderValueBytes || value.size() > kMaxHeaderValueBytes) return false;
    res.insert(name, value);
  }
  return true;
}

const Headers& plain_text() {
  static const Headers kPlain = {{"content-type", "text/plain"}};
  return kPlain;
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// The headers that say how a message is framed and whether the connection stays: when the handler gives
// one of them, Beast merges it with the framing of the answer; otherwise the head is written directly.
bool names_framing(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "transfer-encoding") || iequals(name, "content-length");
}

// A byte that would end or split a header line.
bool splits_line(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Appends the head of an answer: the status line, the handler's headers as given, then the framing (a
// length, or chunked) and "connection: close" when the connection ends after it, as Beast writes them.
// False when a header is longer than a head may hold, which Beast would refuse by throwing.
bool append_head(int status, const Headers& headers, std::optional<std::size_t> length, bool chunked,
                 bool keep_alive, std::string& out) {
  const bool plain = std::none_of(headers.begin(), headers.end(), [](const auto& h) {
    return names_framing(h.first) || splits_line(h.first) || splits_line(h.second);
  });
  if (!plain || status < 0 || status > 999) {
    bhttp::response<bhttp::empty_body> res;
    if (!fill_head(res, status, headers)) return false;
    if (length) res.content_length(*length);
    if (chunked) res.chunked(true);
    res.keep_alive(keep_alive);
    append_beast_head(res, out);
    return true;
  }
  std::size_t size = 64;
  for (const auto& [name, value] : headers) {
    if (name.size() > kMaxHeaderValueBytes || value.size() > kMaxHeaderValueBytes) return false;
    size += name.size() + value.size() + 4;
  }
  out.reserve(out.size() + size);
  out += "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{:03} ", status);
  out += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (length) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *length);
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return true;
}

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The watch on a client's connection while its answer is under way. Touched only on the connection's strand.
struct ClientWatch {
  bool active = true;
  std::function<void()> on_gone;
  asio::cancellation_signal stop;
};
}  // namespace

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

struct ServerExchange::Impl {
  Impl(ServedConnection& c, bhttp::request_parser<bhttp::buffer_body>& p)
      : stream(c.stream), buffer(c.buffer), parser(p), piece(c.piece.get()), out(c.out) {
    out.clear();
  }
  tcp::socket& stream;
  beast::flat_buffer& buffer;
  bhttp::request_parser<bhttp::buffer_body>& parser;
  char* piece;
  std::string& out;
  IncomingRequest request;
  bool expects_continue = false;
  bool continue_sent = false;
  bool answered = false;   // a head has gone out or is held (whole or streamed)
  bool streaming = false;  // a streamed answer is open
  bool body_out = false;   // the streamed answer carries a body
  bool broken = false;     // the connection must end after this exchange
  std::shared_ptr<ClientWatch> watch;

  ~Impl() {
    if (!watch) return;
    watch->active = false;
    watch->stop.emit(asio::cancellation_type::all);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool keep_alive() const { return request.keep_alive && !broken; }

  // Writes what is held and `more` in one go.
  template <std::size_t N>
  Task<bool> write_out(const std::array<asio::const_buffer, N>& more) {
    std::array<asio::const_buffer, N + 1> all;
    all[0] = asio::buffer(out);
    std::copy(more.begin(), more.end(), all.begin() + 1);
    if (asio::buffer_size(all) == 0) co_return true;
    auto [ec, n] = co_await asio::async_write(stream, all, use_tuple);
    out.clear();
    if (ec) broken = true;
    co_return !ec;
  }

  // Writes what is held, `piece` as one chunk (none when it is empty) and, when `last`, the final chunk.
  Task<bool> write_chunk(std::string_view piece, bool last) {
    char size_line[24];
    const std::size_t size_length =
        piece.empty() ? 0 : static_cast<std::size_t>(fmt::format_to(size_line, "{:x}\r\n", piece.size()) - size_line);
    const std::array chunk{asio::const_buffer(size_line, size_length), asio::buffer(piece),
                           asio::buffer(kCrlf.substr(0, piece.empty() ? 0 : kCrlf.size())),
                           asio::buffer(last ? kLastChunk : std::string_view())};
    co_return co_await write_out(chunk);
  }

};

const IncomingRequest& ServerExchange::request() const { return impl_.request; }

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

Task<bool> ServerExchange::respond(int status, const Headers& headers, std::string_view body) {
  impl_.answered = true;
  impl_.out.clear();
  if (!append_head(status, headers, body.size(), false, impl_.keep_alive(), impl_.out)) {
    impl_.broken = true;
    co_return co_await respond(500, plain_text(), "internal error");
  }
  // g++ 12 mishandles temporaries in a full expression that also holds a co_await: the buffer is named.
  const std::array whole{asio::buffer(impl_.request.head() ? std::string_view() : body)};
  co_return co_await impl_.write_out(whole);
}

Task<bool> ServerExchange::start(int status, const Headers& headers, bool more_at_once) {
  impl_.answered = true;
  impl_.streaming = true;
  impl_.body_out = !bodyless(status, impl_.request.head());
  impl_.out.clear();
  if (!append_head(status, headers, std::nullopt, impl_.body_out, impl_.keep_alive(), impl_.out)) {
    // The answer cannot be passed on: the client gets a plain failure instead, and nothing more.
    impl_.out.clear();
    impl_.streaming = false;
    impl_.broken = true;
    co_await respond(500, plain_text(), "internal error");
    co_return false;
  }
  if (more_at_once) co_return true;
  co_return co_await impl_.write_out(std::array<asio::const_buffer, 0>{});
}

Task<bool> ServerExchange::write(std::string_view piece, bool last) {
  if (impl_.broken || !impl_.streaming) co_return false;
  if (last) co_return co_await finish(piece);
  if (!impl_.body_out || piece.empty()) co_return true;
  co_return co_await impl_.write_chunk(piece, false);
}

Task<bool> ServerExchange::finish(std::string_view piece) {
  if (impl_.broken) co_return false;
  if (!impl_.streaming) co_return true;  // ended already, with a last piece
  impl_.streaming = false;
  if (!impl_.body_out) co_return co_await impl_.write_out(std::array<asio::const_buffer, 0>{});
  co_return co_await impl_.write_chunk(piece, true);
}

namespace {
void watch_for_leaving(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket) {
  auto on_event = [watch, &socket](boost::system::error_code ec) {
    // Stopped: the exchange may be over, and the socket with it.
    if (!watch->active || ec == asio::error::operation_aborted) return;
    bool gone = ec.failed();
    if (!gone) {
      // Peek, so that bytes of a next request stay where the next read finds them.
      char byte;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        watch->active = false;  // the client sent more: it has not left
        return;
      }
      gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (!gone) {
      watch_for_leaving(watch, socket);
      return;
    }
    watch->active = false;
    auto on_gone = std::move(watch->on_gone);
    if (on_gone) on_gone();
  };
  socket.async_wait(tcp::socket::wait_read,
                    asio::bind_cancellation_slot(watch->stop.slot(),
                                                 asio::bind_executor(socket.get_executor(), std::move(on_event))));
}
}  // namespace

void ServerExchange::watch_client(std::function<void()> on_gone) {
  stop_watching();
  impl_.watch = std::make_shared<ClientWatch>();
  impl_.watch->on_gone = std::move(on_gone);
  watch_for_leaving(impl_.watch, impl_.stream);
}

void ServerExchange::stop_watching() {
  if (!impl_.watch) return;
  impl_.watch->active = false;
  impl_.watch->on_gone = nullptr;
  impl_.watch->stop.emit(asio::cancellation_type::all);
  impl_.watch.reset();
}

void ServerExchange::abort() {
  impl_.answered = true;  // the close is the answer
  impl_.broken = true;
  boost::system::error_code ignored;
  impl_.stream.shutdown(tcp::socket::shutdown_both, ignored);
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
