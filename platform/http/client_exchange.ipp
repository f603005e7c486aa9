// Private to client_exchange_plain.cpp and client_exchange_tls.cpp: one request and its answer on a
// connected stream, instantiated once for each kind of stream in a file of its own.
#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <exception>
#include <optional>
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

// A request body that does not go out with its head is sent by a task of its own while the exchange reads
// the answer (RFC 9112 9.5): a server may answer before it has read the body, a refusal of a large upload
// say, and close the connection. A client that reads only once the whole body is out loses that answer (the
// connection is reset under the body still going out), or gets it only after the whole body, from a server
// that reads the rest to drop it. An early answer that keeps the connection is no such refusal: the server
// goes on reading, and the body goes out whole while the answer is passed on. Made only for such bodies; the
// task points into the exchange, which waits for it to end on every way out (see with_alongside).
struct BodyAlongside {
  bool ended = false;   // the task has ended
  bool stop = false;    // send no more: a final answer came first, or the exchange ends
  std::string failure;  // why sending failed, unless it was asked to stop
  asio::any_completion_handler<void()> waiter;  // the exchange, waiting for the task to end
  asio::cancellation_signal cancel;             // ends a wait of the task's for the body's next piece
  Clock::time_point moved = Clock::now();       // when a piece of the body last went out
};

// How much of a body given whole goes out between two turns of the event loop (see send_alongside).
inline constexpr std::size_t kAlongsideSlice = 4 * kReadBufferSize;

// Sends the head, then the body: a large one in slices, one of unknown length chunked, each piece as its
// source gives it, until it ends or the exchange says stop. The event loop runs between two writes: one that
// always finds room (a server that reads as fast, a TLS stream that sends without a wait) would otherwise hold
// the answer's read back until the body's end.
template <class Stream>
Task<void> send_alongside(Stream& stream, Connection& conn, const Request& request, const Attempt& at,
                          const Waits& waits, BodyAlongside& body) {
  const auto executor = co_await asio::this_coro::executor;
  const auto fail = [&](std::string failure) {
    if (!body.stop) body.failure = std::move(failure);
  };
  const auto failed_to_write = [&](const boost::system::error_code& ec) {
    fail(at.fail("could not send the request to", at.target.shown_url(), ec, waits.expired()));
  };
  if (auto [ec, n] = co_await write_all(stream, std::array{asio::buffer(std::as_const(conn.request_text))}); ec) {
    failed_to_write(ec);
    co_return;
  }
  if (!request.body_source) {
    for (std::string_view rest = request.body; !rest.empty() && !body.stop;) {
      const std::string_view slice = rest.substr(0, kAlongsideSlice);
      rest.remove_prefix(slice.size());
      if (auto [ec, n] = co_await write_all(stream, std::array{asio::buffer(slice)}); ec) {
        failed_to_write(ec);
        co_return;
      }
      body.moved = Clock::now();
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_return;
  }
  while (!body.stop) {
    auto piece = co_await request.body_source();
    if (body.stop) co_return;
    if (!piece) {
      fail(fmt::format("could not send the request to {}: the request body failed: {}", at.target.shown_url(),
                       piece.error()));
      // The server must not take what went out for the whole body, and the exchange waits for no answer.
      boost::system::error_code ignored;
      conn.lowest().close(ignored);
      co_return;
    }
    const bool last = !*piece;
    if (!last && (*piece)->empty()) continue;  // a chunk of size 0 would end the body
    char size_line[24];
    const std::size_t size_length = last ? 0 : chunk_size_line(size_line, (*piece)->size());
    const auto [ec, n] = last ? co_await write_all(stream, std::array{asio::buffer(kLastChunk)})
                              : co_await write_all(stream, std::array{asio::const_buffer(size_line, size_length),
                                                                      asio::buffer(std::as_const(**piece)),
                                                                      asio::buffer(kCrlf)});
    if (ec) {
      failed_to_write(ec);
      co_return;
    }
    body.moved = Clock::now();
    if (last) co_return;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Starts the task that sends the request alongside the exchange, on the exchange's executor.
template <class Stream>
std::unique_ptr<BodyAlongside> start_alongside(const asio::any_io_executor& executor, Stream& stream, Connection& conn,
                                               const Request& request, const Attempt& at, const Waits& waits) {
  auto body = std::make_unique<BodyAlongside>();
  asio::co_spawn(executor, send_alongside(stream, conn, request, at, waits, *body),
                 asio::bind_cancellation_slot(body->cancel.slot(), [body = body.get(), &conn](std::exception_ptr e) {
                   if (e && !body->stop) {
                     body->failure = "could not send the request: the request body failed";
                     boost::system::error_code ignored;
                     conn.lowest().close(ignored);  // no answer is waited for
                   }
                   body->ended = true;
                   decltype(body->waiter) waiter;  // swapped out, as ReadAhead's waiter is
                   waiter.swap(body->waiter);
                   if (waiter) std::move(waiter)();
                 }));
  return body;
}

// A final answer that closes the connection came while the body was still going out: the server wants no
// more of it. Stops sending and closes this side of the connection, so that a server waiting for the rest
// learns that none follows; the answer is still read.
inline void stop_alongside(BodyAlongside& body, Connection& conn) {
  if (body.ended) return;
  body.stop = true;
  boost::system::error_code ignored;
  conn.lowest().shutdown(tcp::socket::shutdown_send, ignored);
}

// Stops the task at once: the connection is closed under a write, a wait for the body's next piece is
// cancelled, and the connection is not used again.
inline void halt_alongside(BodyAlongside& body, Connection& conn) {
  body.stop = true;
  boost::system::error_code ignored;
  conn.lowest().close(ignored);
  body.cancel.emit(asio::cancellation_type::terminal);
}

inline Task<void> alongside_ended(BodyAlongside& body) {
  if (body.ended) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&body](auto handler) { decltype(body.waiter)(std::move(handler)).swap(body.waiter); }, asio::use_awaitable);
}

// The exchange ends: a task still sending is stopped and waited for.
inline Task<void> end_alongside(BodyAlongside& body, Connection& conn) {
  if (body.ended) co_return;
  halt_alongside(body, conn);
  co_await alongside_ended(body);
}

// When the body must next have moved: the request's deadline, or a read time-out after its last piece.
inline std::optional<Clock::time_point> body_due(const BodyAlongside& body, const Attempt& at) {
  std::optional<Clock::time_point> due = at.deadline;
  if (at.read_timeout && (!due || body.moved + *at.read_timeout < *due)) due = body.moved + *at.read_timeout;
  return due;
}

inline void watch_alongside(asio::steady_timer& timer, BodyAlongside& body, Connection& conn, const Attempt& at) {
  const auto due = body_due(body, at);
  if (!due) return;
  timer.expires_at(*due);
  timer.async_wait([&timer, &body, &conn, &at](boost::system::error_code ec) {
    if (ec || body.ended) return;
    if (Clock::now() < *body_due(body, at))
      watch_alongside(timer, body, conn, at);
    else
      halt_alongside(body, conn);
  });
}

// The answer has been passed on whole while the body still goes out to a server that reads it: the rest is
// sent, bounded as waiting for the server is (a body that stops moving is stopped), so that the server gets
// the whole request.
inline Task<void> finish_alongside(BodyAlongside& body, Connection& conn, const Attempt& at) {
  if (body.ended) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  watch_alongside(timer, body, conn, at);
  co_await alongside_ended(body);
  timer.cancel();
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
  // A small body goes out in one piece with the head, at once; a larger one or one of unknown length goes
  // out alongside the answer.
  std::unique_ptr<BodyAlongside> alongside;
  if (request.body_source || request.body.size() > kReadBufferSize) {
    alongside = start_alongside(executor, stream, *conn, request, at, waits);
  } else {
    text += request.body;
    if (auto [ec, n] = co_await write_all(stream, std::array{asio::buffer(std::as_const(text))}); ec)
      co_return Outcome{std::unexpected(fail("could not send the request to", ec)), nullptr, reused};
  }

  // The answer is read in a frame of its own, so that the body task, which points into this one, is stopped
  // and waited for on every way out, a handler's exception included.
  Connection& connection = *conn;
  const auto read_answer = [&]() -> Task<Outcome> {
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
          if (alongside) co_await end_alongside(*alongside, *conn);
          // With no answer, what went wrong while sending is the reason (the server reset the connection under
          // the body, or the body itself failed).
          co_return Outcome{std::unexpected(alongside && !alongside->failure.empty()
                                                ? std::move(alongside->failure)
                                                : fail("could not read the answer from", ec)),
                            nullptr, reused && nothing_came && !request.body_source};
        }
      }
      if (p.status < 100 || p.status >= 200 || p.status == 101) break;
      interim_seen = true;
    }
    auto& parser = **conn->reader;
    // An answer that closes the connection wants no more of the body; one that keeps it, the rest.
    if (alongside && !parser.keep_alive()) stop_alongside(*alongside, *conn);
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
    bool whole = false;  // the answer was read to its end and handed over
    if (!ec) {
      conn->answer_head.status = status;
      conn->answer_head.headers = std::move(parser.headers);
      if (co_await on_head(conn->answer_head, !piece.empty() || parser.is_done())) {
        for (;;) {
          if (!piece.empty() && !co_await on_chunk(piece, parser.is_done())) break;
          buffer.consume(used);
          if (parser.is_done()) {
            whole = true;
            break;
          }
          if (ec = co_await read_more_of(parser); !ec) piece = parse_at_hand();
          if (ec) break;
        }
      }
    }
    if (alongside && whole && !alongside->stop) {
      waits.lift();
      co_await finish_alongside(*alongside, *conn, at);
    } else if (alongside) {
      co_await end_alongside(*alongside, *conn);
    }
    if (ec) co_return Outcome{std::unexpected(fail("could not read the answer from", ec)), nullptr};
    // A body stopped before its end leaves the connection unfit for another request, and bytes after the
    // answer mean the server and this client no longer agree where a message ends.
    const bool sent_whole = !alongside || (!alongside->stop && alongside->failure.empty());
    if (!whole || !sent_whole || !parser.keep_alive() || !req.keep_alive || buffer.size() != 0)
      co_return Outcome{status, nullptr};
    co_return Outcome{status, std::move(conn)};
  };
  if (!alongside) co_return co_await read_answer();
  std::optional<Outcome> outcome;
  std::exception_ptr thrown;
  try {
    outcome.emplace(co_await read_answer());
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await end_alongside(*alongside, connection);
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*outcome);
}

}  // namespace kavelo::http::client_parts
