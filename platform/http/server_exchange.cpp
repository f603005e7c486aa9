// The answer side of an exchange on the loopback HTTP servers: writing a whole or a streamed answer, and
// watching whether the client leaves while it waits. Reading the request body is compiled with the
// connection loop (server.cpp).
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/http/beast_head.hpp"
#include "platform/http/server_parts.hpp"
#include "platform/text.hpp"

namespace kavelo::http {

namespace server_parts {

namespace {
// Calls `f` on each header of an answer's head, the handler's then the server's own; false at the first
// call that answers false.
template <class F>
bool each_header(const Headers& headers, ServerExchange::HeaderViews added, F&& f) {
  for (const auto& [name, value] : headers)
    if (!f(name, value)) return false;
  for (const auto& [name, value] : added)
    if (!f(name, value)) return false;
  return true;
}

}  // namespace

const Headers& plain_text() {
  static const Headers kPlain = {{"content-type", "text/plain"}};
  return kPlain;
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {
// The headers that say how a message is framed and whether the connection stays: when the handler gives
// one of them, Beast merges it with the framing of the answer; otherwise the head is written directly.
bool names_framing(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "transfer-encoding") || iequals(name, "content-length");
}

}  // namespace

// Appends the head of an answer: the status line, the handler's headers as given, then the framing (a
// length, or chunked) and "connection: close" when the connection ends after it, as Beast writes them.
// False when a header is longer than a head may hold, which Beast would refuse by throwing.
bool append_head(int status, const Headers& headers, std::optional<std::size_t> length, bool chunked,
                 bool keep_alive, std::string& out, ServerExchange::HeaderViews added) {
  bool plain = status >= 0 && status <= 999;
  std::size_t size = 0;
  const bool fits = each_header(headers, added, [&](std::string_view name, std::string_view value) {
    if (name.size() > kMaxHeaderValueBytes || value.size() > kMaxHeaderValueBytes) return false;
    size += header_line_size(name, value);
    plain = plain && !names_framing(name);
    return true;
  });
  if (!fits) return false;
  if (!plain) {
    bhttp::response<bhttp::empty_body> res;
    res.result(static_cast<unsigned>(status));
    res.version(11);
    each_header(headers, added, [&](std::string_view name, std::string_view value) {
      res.insert(name, value);
      return true;
    });
    if (length) res.content_length(*length);
    if (chunked) res.chunked(true);
    res.keep_alive(keep_alive);
    append_beast_head(res, out);
    return true;
  }
  // The head is written in place, in one piece of the size it takes.
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  char framing[128];  // the longest framing, with a length, chunked and a close, takes 87
  char* framing_end = framing;
  if (length) framing_end = fmt::format_to(framing_end, "Content-Length: {}\r\n", *length);
  if (chunked) framing_end = put_bytes(framing_end, "Transfer-Encoding: chunked\r\n");
  if (!keep_alive) framing_end = put_bytes(framing_end, "Connection: close\r\n");
  framing_end = put_bytes(framing_end, "\r\n");
  const std::string_view tail(framing, static_cast<std::size_t>(framing_end - framing));
  size += std::string_view("HTTP/1.1 200 \r\n").size() + reason.size() + tail.size();
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* p, std::size_t) {
    char* at = put_bytes(p + start, "HTTP/1.1 ");
    *at++ = static_cast<char>('0' + status / 100);
    *at++ = static_cast<char>('0' + status / 10 % 10);
    *at++ = static_cast<char>('0' + status % 10);
    *at++ = ' ';
    at = put_bytes(at, reason);
    at = put_bytes(at, "\r\n");
    each_header(headers, added, [&](std::string_view name, std::string_view value) {
      at = put_header_line(at, name, value);
      return true;
    });
    // What was written, not the size handed in: g++ 12's library hands in the grown capacity.
    return static_cast<std::size_t>(put_bytes(at, tail) - p);
  });
  return true;
}

}  // namespace server_parts

const IncomingRequest& ServerExchange::request() const { return impl_.request; }

Task<bool> ServerExchange::respond(int status, const Headers& headers, std::string_view body) {
  impl_.answered = true;
  impl_.out.clear();
  impl_.close_if_body_unread();
  if (!append_head(status, headers, body.size(), false, impl_.keep_alive(), impl_.out)) {
    impl_.broken = true;
    co_return co_await respond(500, plain_text(), "internal error");
  }
  co_return co_await impl_.send(impl_.request.head() ? std::string_view() : body, false, false);
}

namespace {
Task<bool> ready(bool value) { co_return value; }

// Answers in place of a streamed answer that could not be started; false, since that answer is lost.
Task<bool> fail_start(ServerExchange& exchange) {
  co_await exchange.respond(500, plain_text(), "internal error");
  co_return false;
}
}  // namespace

// Not a coroutine itself: the head is made at the call, so that what it is made of need not outlive it.
Task<bool> ServerExchange::start(int status, const Headers& headers, bool more_at_once, HeaderViews added) {
  impl_.answered = true;
  impl_.streaming = true;
  impl_.body_out = !bodyless(status, impl_.request.head());
  impl_.unframed = impl_.body_out && impl_.request.version < 11;
  impl_.out.clear();
  impl_.close_if_body_unread();
  if (!append_head(status, headers, std::nullopt, impl_.chunked(), impl_.keep_alive(), impl_.out, added)) {
    // The answer cannot be passed on: the client gets a plain failure instead, and nothing more.
    impl_.out.clear();
    impl_.streaming = false;
    impl_.broken = true;
    return fail_start(*this);
  }
  if (more_at_once) return ready(true);
  return impl_.send({}, false, false);
}

// Not coroutines themselves: a piece goes out with one task, that of the write.
Task<bool> ServerExchange::write(std::string_view piece, bool last) {
  if (impl_.broken || !impl_.streaming) return ready(false);
  if (last) return finish(piece);
  if (!impl_.body_out || piece.empty()) return ready(true);
  return impl_.send(piece, impl_.chunked(), false);
}

Task<bool> ServerExchange::finish(std::string_view piece) {
  if (impl_.broken) return ready(false);
  if (!impl_.streaming) return ready(true);  // ended already, with a last piece
  impl_.streaming = false;
  return impl_.send(impl_.body_out ? piece : std::string_view(), impl_.chunked(), impl_.chunked());
}

void ServerExchange::watch_client(std::function<void()> on_gone) {
  auto& ahead = impl_.ahead;
  if (ahead->state == ReadAhead::State::reading) {
    ahead->on_gone = std::move(on_gone);
    return;
  }
  if (ahead->state == ReadAhead::State::ended) {
    // The read ended before this watch began: bytes of the client's mean that it has not left.
    if (ahead->n > 0 || ahead->ec == asio::error::operation_aborted) return;
    ahead->on_gone = std::move(on_gone);
    asio::post(impl_.stream.get_executor(), [ahead] {
      if (auto on_gone = std::exchange(ahead->on_gone, nullptr)) on_gone();
    });
    return;
  }
  // Bytes of the client's at hand already say that it sent more: the watch is over before it began. The read
  // also needs an empty buffer: taking the last bytes out of one moves its room to the start, away from where
  // the read would put what it gets.
  if (impl_.buffer.size() > 0) return;
  ahead->on_gone = std::move(on_gone);
  ReadAhead::start(ahead, impl_.stream, *room_to_read(impl_.buffer));
}

void ServerExchange::stop_watching() { impl_.ahead->on_gone = nullptr; }

void ServerExchange::abort() {
  impl_.answered = true;  // the close is the answer
  impl_.broken = true;
  boost::system::error_code ignored;
  if (impl_.unframed) {
    // An orderly close would end such a body as if it were whole.
    impl_.stream.set_option(tcp::socket::linger(true, 0), ignored);
    impl_.stream.close(ignored);
    return;
  }
  impl_.stream.shutdown(tcp::socket::shutdown_both, ignored);
}


}  // namespace kavelo::http
