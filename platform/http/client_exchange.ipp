// Private to client_exchange_plain.cpp and client_exchange_tls.cpp: one request and its answer on a
// connected stream, instantiated once for each kind of stream in a file of its own.
#pragma once
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>

#include <tuple>

#include "platform/http/client_parts.hpp"

namespace kavelo::http::client_parts {

namespace bhttp = boost::beast::http;

// Parses what the connection has already read of the body on into the parser's piece buffer, without
// waiting for more; it stops where what is at hand ends mid-way (in a chunk's size line, for example).
template <class Parser>
void parse_at_hand(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  ec = {};
  // Eager: on past each chunk while bytes are at hand. Only here: a read from the socket would go on
  // waiting for the next chunk rather than hand over the one that came.
  parser.eager(true);
  while (buffer.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  parser.eager(false);
}

template <class Stream>
Task<Outcome> exchange_on(Stream& stream, std::unique_ptr<Connection> conn, bool reused, const Request& request,
                          const Attempt& at, const Headers& defaults, const Client::AsyncHeadHandler& on_head,
                          const Client::AsyncChunkHandler& on_chunk) {
  const Target& target = at.target;
  auto req = build_request(request, target, defaults);
  at.arm(conn->lowest());
  if (request.body_source) {
    // A body of unknown length goes out chunked, each piece as its source gives it. It cannot be sent
    // twice, so a failure here is never retried.
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(req.text), use_tuple); ec)
      co_return Outcome{std::unexpected(at.fail("could not send the request to", target.url, ec)), nullptr};
    for (;;) {
      auto piece = co_await request.body_source();
      if (!piece)
        co_return Outcome{std::unexpected(fmt::format("could not send the request to {}: the request body failed: {}",
                                                      target.url, piece.error())),
                          nullptr};
      const bool last = !*piece;
      auto [ec, n] = last ? co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple)
                          : co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(**piece)), use_tuple);
      if (ec) co_return Outcome{std::unexpected(at.fail("could not send the request to", target.url, ec)), nullptr};
      if (last) break;
    }
  } else {
    // A small body goes out in one piece with the head. A large one follows it in a write of its own: a
    // pair of buffers whose first is used up would reach the TLS stream as an empty write, which ends
    // asio's write of a pair as if it were done.
    const bool together = request.body.size() <= kReadBufferSize;
    if (together) req.text += request.body;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(req.text), use_tuple);
    if (!ec && !together) std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(request.body), use_tuple);
    if (ec)
      co_return Outcome{std::unexpected(at.fail("could not send the request to", target.url, ec)), nullptr, reused};
  }

  auto& buffer = conn->buffer;
  buffer.reserve(kReadBufferSize);
  // Interim answers (100 Continue, 103 Early Hints, ...) come before the real one, each a head alone; a
  // parser reads one message, so each gets its own. 101 is final: it ends HTTP on this connection.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> reading;
  bool interim_seen = false;
  int status = 0;
  for (;;) {
    auto& p = reading.emplace();
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    if (req.head) p.skip(true);
    at.arm(conn->lowest());
    if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, p, use_tuple); ec) {
      const bool nothing_came = !interim_seen && !p.got_some() && buffer.size() == 0;
      co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr,
                        reused && nothing_came && !request.body_source};
    }
    status = static_cast<int>(p.get().result_int());
    if (status < 100 || status >= 200 || status == 101) break;
    interim_seen = true;
  }
  auto& parser = *reading;
  if (!conn->piece) conn->piece.reset(new char[kReadBufferSize]);
  char* const piece = conn->piece.get();
  auto& body = parser.get().body();
  const auto fresh_piece = [&] {
    body.data = piece;
    body.size = kReadBufferSize;
  };
  const auto got = [&] { return kReadBufferSize - body.size; };
  // What came with the head is handed over with it, so that a small answer passes on in one go.
  boost::system::error_code ec;
  fresh_piece();
  parse_at_hand(parser, buffer, ec);
  if (ec) co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr};
  {
    Response head;
    head.status = status;
    for (const auto& field : parser.get()) head.headers.emplace_back(field.name_string(), field.value());
    if (!co_await on_head(head, got() > 0 || parser.is_done())) co_return Outcome{status, nullptr};
  }
  for (;;) {
    if (got() > 0) {
      if (!co_await on_chunk(std::string_view(piece, got()), parser.is_done())) co_return Outcome{status, nullptr};
      fresh_piece();
      parse_at_hand(parser, buffer, ec);
      if (ec) co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr};
      continue;
    }
    if (parser.is_done()) break;
    // read_some hands over what has arrived; read would wait for the piece buffer to fill.
    at.arm(conn->lowest());
    auto [read_ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    ec = read_ec == bhttp::error::need_buffer ? boost::system::error_code() : read_ec;
    // A body that runs to the end of the connection, from a server that closes without saying goodbye in
    // TLS, ends there as it would over plain TCP.
    if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(ec);
    if (!ec) parse_at_hand(parser, buffer, ec);
    if (ec) co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr};
  }
  // Bytes after the answer mean the server and this client no longer agree where a message ends.
  if (!parser.keep_alive() || !req.keep_alive || buffer.size() != 0) co_return Outcome{status, nullptr};
  conn->lowest().expires_never();
  co_return Outcome{status, std::move(conn)};
}

}  // namespace kavelo::http::client_parts
