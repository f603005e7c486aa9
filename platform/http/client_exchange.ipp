// Private to client_exchange_plain.cpp and client_exchange_tls.cpp: one request and its answer on a
// connected stream, instantiated once for each kind of stream in a file of its own.
#pragma once
#include <boost/asio/write.hpp>

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/http/client_parts.hpp"
#include "platform/http/message_reader.hpp"

namespace kavelo::http::client_parts {

using ResponseReader = MessageReader<false>;

template <class Stream>
Stream& stream_of(Connection& conn) {
  if constexpr (std::is_same_v<Stream, tcp::socket>)
    return *conn.plain;
  else
    return *conn.tls;
}

// Writes all of `pieces`; answers the error and what was written.
template <std::size_t N>
Task<std::tuple<boost::system::error_code, std::size_t>> write_all(tcp::socket& socket,
                                                                    const std::array<asio::const_buffer, N>& pieces) {
  return asio::async_write(socket, pieces, use_tuple);
}
template <std::size_t N>
Task<std::tuple<boost::system::error_code, std::size_t>> write_all(TlsStream& stream,
                                                                    const std::array<asio::const_buffer, N>& pieces) {
  return stream.write(pieces);
}

// Sends the head, then a body of unknown length chunked, each piece as its source gives it. Such a body
// cannot be sent twice, so a failure here is never retried. A task of its own, which only such requests
// pay for: its waits would otherwise grow every exchange's frame beyond what the event loop recycles.
template <class Stream>
Task<std::expected<void, std::string>> send_streamed(Stream& stream, const std::string& head, const Request& request,
                                                     const Attempt& at, const Waits& waits) {
  const auto fail = [&](const boost::system::error_code& ec) {
    return std::unexpected(at.fail("could not send the request to", at.target.shown_url(), ec, waits.expired()));
  };
  if (auto [ec, n] = co_await write_all(stream, std::array{asio::buffer(head)}); ec) co_return fail(ec);
  for (;;) {
    auto piece = co_await request.body_source();
    if (!piece)
      co_return std::unexpected(fmt::format("could not send the request to {}: the request body failed: {}",
                                            at.target.shown_url(), piece.error()));
    const bool last = !*piece;
    if (!last && (*piece)->empty()) continue;  // a chunk of size 0 would end the body
    char size_line[24];
    const std::size_t size_length = last ? 0 : chunk_size_line(size_line, (*piece)->size());
    const auto [ec, n] = last ? co_await write_all(stream, std::array{asio::buffer(kLastChunk)})
                              : co_await write_all(stream, std::array{asio::const_buffer(size_line, size_length),
                                                                      asio::buffer(std::as_const(**piece)),
                                                                      asio::buffer(kCrlf)});
    if (ec) co_return fail(ec);
    if (last) co_return std::expected<void, std::string>();
  }
}

template <class Stream>
Task<Outcome> exchange_on(std::unique_ptr<Connection> conn, bool reused, const Request& request, const Attempt& at,
                          const Headers& defaults, const std::shared_ptr<const TlsConfig>& tls_config,
                          const Client::AsyncHeadHandler& on_head, const Client::AsyncChunkHandler& on_chunk) {
  const auto executor = co_await asio::this_coro::executor;
  const CancelHook hook(request.cancel, *conn, executor);
  if (hook.cancelled()) co_return Outcome{std::unexpected(std::string(kCancelledText)), nullptr};
  if (!reused) open_socket(*conn, at.target, tls_config, executor);
  Waits waits(*conn, at, !reused, executor);
  if (!reused) {
    if (auto connected = co_await connect(*conn, at, waits); !connected)
      co_return Outcome{std::unexpected(hook.cancelled() ? std::string(kCancelledText) : connected.error()), nullptr};
    if (hook.cancelled()) co_return Outcome{std::unexpected(std::string(kCancelledText)), nullptr};
  }
  Stream& stream = stream_of<Stream>(*conn);
  std::string& text = conn->request_text;
  const auto req = build_request(request, at.target, defaults, text);
  const auto fail = [&](std::string_view what, const boost::system::error_code& ec) {
    return at.fail(what, at.target.shown_url(), ec, waits.expired());
  };
  waits.arm(at);
  if (request.body_source) {
    if (auto sent = co_await send_streamed(stream, text, request, at, waits); !sent)
      co_return Outcome{std::unexpected(std::move(sent.error())), nullptr};
  } else {
    // A small body goes out in one piece with the head; a large one follows it in a write of its own.
    const bool together = request.body.size() <= kReadBufferSize;
    if (together) text += request.body;
    auto [ec, n] = co_await write_all(stream, std::array{asio::buffer(std::as_const(text))});
    if (!ec && !together) std::tie(ec, n) = co_await write_all(stream, std::array{asio::buffer(request.body)});
    if (ec) co_return Outcome{std::unexpected(fail("could not send the request to", ec)), nullptr, reused};
  }

  auto& buffer = conn->buffer;
  buffer.reserve(kReadBufferSize);  // no change to a reused connection's buffer, which the idle read fills
  // On a plain connection the idle read went into the buffer; the TLS stream takes its own over itself.
  ReadAhead* const idle_read = std::is_same_v<Stream, tcp::socket> ? conn->idle_read.get() : nullptr;
  const auto read_more_of = [&](ResponseReader& p) {
    waits.arm(at);
    return read_more(stream, buffer, p, nullptr, idle_read);
  };

  // Interim answers (100 Continue, 103 Early Hints, ...) come before the real one, each a head alone; a
  // parser reads one message, so each gets its own. 101 is final: it ends HTTP on this connection.
  bool interim_seen = false;
  boost::system::error_code ec;
  for (;;) {
    if (!conn->reader) conn->reader.reset(new std::optional<ResponseReader>);
    auto& p = conn->reader->emplace(std::move(conn->answer_head.headers));
    if (req.head) p.skip(true);
    while (!p.is_header_done()) {
      buffer.consume(p.parse(as_view(buffer), ec));
      if (!ec && !p.is_header_done()) ec = co_await read_more_of(p);
      if (ec) {
        const bool nothing_came = !interim_seen && !p.got_some() && buffer.size() == 0;
        co_return Outcome{std::unexpected(fail("could not read the answer from", ec)), nullptr,
                          reused && nothing_came && !request.body_source};
      }
    }
    if (p.status < 100 || p.status >= 200 || p.status == 101) break;
    interim_seen = true;
  }
  auto& parser = **conn->reader;
  const int status = parser.status;
  // What is at hand is parsed on past each chunk, and handed over in one piece.
  parser.eager(true);
  std::size_t used = 0;
  const auto parse_at_hand = [&] {
    used = parser.parse(as_view(buffer), ec);
    if (parser.pieces.size() <= 1) return parser.pieces.empty() ? std::string_view() : parser.pieces.front();
    conn->gathered.clear();
    for (const auto piece : parser.pieces) conn->gathered += piece;
    return std::string_view(conn->gathered);
  };
  // What came with the head is handed over with it, so that a small answer passes on in one go.
  std::string_view piece = parse_at_hand();
  if (ec) co_return Outcome{std::unexpected(fail("could not read the answer from", ec)), nullptr};
  conn->answer_head.status = status;
  conn->answer_head.headers = std::move(parser.headers);
  if (!co_await on_head(conn->answer_head, !piece.empty() || parser.is_done())) co_return Outcome{status, nullptr};
  for (;;) {
    if (!piece.empty() && !co_await on_chunk(piece, parser.is_done())) co_return Outcome{status, nullptr};
    buffer.consume(used);
    if (parser.is_done()) break;
    if (ec = co_await read_more_of(parser); !ec) piece = parse_at_hand();
    if (ec) co_return Outcome{std::unexpected(fail("could not read the answer from", ec)), nullptr};
  }
  // Bytes after the answer mean the server and this client no longer agree where a message ends.
  if (!parser.keep_alive() || !req.keep_alive || buffer.size() != 0) co_return Outcome{status, nullptr};
  co_return Outcome{status, std::move(conn)};
}

}  // namespace kavelo::http::client_parts
