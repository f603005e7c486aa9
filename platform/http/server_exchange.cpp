// The answer side of an exchange on the loopback HTTP servers: writing a whole or a streamed answer, and
// watching whether the client leaves while it waits. Reading the request body is compiled with the
// connection loop (server.cpp), which reads bodies the same way when it drains them.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/http/beast_head.hpp"
#include "platform/http/server_parts.hpp"
#include "platform/text.hpp"

namespace kavelo::http {

namespace server_parts {

namespace {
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

// A byte that would end or split a header line.
bool splits_line(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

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


}  // namespace server_parts

const IncomingRequest& ServerExchange::request() const { return impl_.request; }

Task<bool> ServerExchange::respond(int status, const Headers& headers, std::string_view body) {
  impl_.answered = true;
  impl_.out.clear();
  if (!append_head(status, headers, body.size(), false, impl_.keep_alive(), impl_.out)) {
    impl_.broken = true;
    co_return co_await respond(500, plain_text(), "internal error");
  }
  co_return co_await impl_.send(impl_.request.head() ? std::string_view() : body, false, false);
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
  co_return co_await impl_.send({}, false, false);
}

namespace {
Task<bool> ready(bool value) { co_return value; }
}  // namespace

// Not coroutines themselves: a piece goes out with one task, that of the write.
Task<bool> ServerExchange::write(std::string_view piece, bool last) {
  if (impl_.broken || !impl_.streaming) return ready(false);
  if (last) return finish(piece);
  if (!impl_.body_out || piece.empty()) return ready(true);
  return impl_.send(piece, true, false);
}

Task<bool> ServerExchange::finish(std::string_view piece) {
  if (impl_.broken) return ready(false);
  if (!impl_.streaming) return ready(true);  // ended already, with a last piece
  impl_.streaming = false;
  return impl_.send(impl_.body_out ? piece : std::string_view(), impl_.body_out, impl_.body_out);
}

namespace {
// Peeks, so that bytes of a next request stay where the next read finds them.
void watch_for_leaving(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket) {
  auto on_event = [watch](boost::system::error_code ec, std::size_t n) {
    // Stopped: the exchange may be over, and the socket with it.
    if (!watch->active || ec == asio::error::operation_aborted) return;
    watch->active = false;
    if (!ec && n > 0) return;  // the client sent more: it has not left
    auto on_gone = std::move(watch->on_gone);
    if (on_gone) on_gone();
  };
  socket.async_receive(asio::buffer(&watch->peeked, 1), tcp::socket::message_peek,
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


}  // namespace kavelo::http
