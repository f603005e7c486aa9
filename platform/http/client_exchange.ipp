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
#include <limits>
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

// Writes all of `pieces`; answers the error and what was written. `moved` is called whenever the server has
// taken more of them.
template <std::size_t N, class Moved>
Task<std::tuple<boost::system::error_code, std::size_t>> write_all(tcp::socket& socket,
                                                                    const std::array<asio::const_buffer, N>& pieces,
                                                                    Moved moved) {
  return asio::async_write(
      socket, pieces,
      [moved](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
        if (written != 0) moved();
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
      },
      use_tuple);
}
// A TLS stream tells only when the whole write is out: its writers give it a slice at a time.
template <std::size_t N, class Moved>
Task<std::tuple<boost::system::error_code, std::size_t>> write_all(TlsStream& stream,
                                                                    const std::array<asio::const_buffer, N>& pieces,
                                                                    Moved moved) {
  auto result = co_await stream.write(pieces);
  if (std::get<1>(result) != 0) moved();
  co_return result;
}
template <class Stream, std::size_t N>
Task<std::tuple<boost::system::error_code, std::size_t>> write_all(Stream& stream,
                                                                    const std::array<asio::const_buffer, N>& pieces) {
  return write_all(stream, pieces, [] {});
}

// A request body that does not go out with its head is sent by a task of its own while the exchange reads
// the answer (RFC 9112 9.5): a server may answer before it has read the body, a refusal of a large upload
// say, and close the connection. A client that reads only once the whole body is out loses that answer (the
// connection is reset under the body still going out), or gets it only after the whole body, from a server
// that reads the rest to drop it. An early answer that keeps the connection is no such refusal: the server
// goes on reading, and the rest of the body goes out while it keeps moving. Made only for such bodies; the
// task points into the exchange, which waits for it to end on every way out.
//
// Each write of the task must make progress within its bound (see arm_body): a server that stops taking the
// body, before its answer or after it, ends the upload there, whatever else the client waits for.
struct BodyAlongside {
  BodyAlongside(Connection& conn, const asio::any_io_executor& executor) : stalled(conn.lowest(), executor) {}
  bool ended = false;     // the task has ended
  bool stop = false;      // send no more: a final answer came first, or the exchange ends
  bool writing = false;   // a write of the task's is under way
  bool answered = false;  // the whole answer is in: the body alone holds the exchange
  std::string failure;    // why sending failed, unless it was asked to stop
  asio::any_completion_handler<void()> waiter;  // the exchange, waiting for the task to end
  asio::cancellation_signal cancel;             // ends a wait of the task's for the body's next piece
  Clock::time_point moved = Clock::now();       // when the write under way began, or the server last took some of it
  SocketDeadline stalled;                       // closes the connection under a write that made no progress in time
};

// The bound on a write of the body without progress: the client's own, else once the answer is in whole the
// bound on a body after its answer; none before it (the client waits for the answer as long as it would for
// any other).
inline std::optional<std::chrono::milliseconds> body_stall(const BodyAlongside& body, const Attempt& at) {
  if (at.write_timeout) return at.write_timeout;
  if (body.answered) return kBodyStallAfterAnswer;
  return std::nullopt;
}

// Sets the bound on the write under way, from its last progress; lifts it between writes, where the task
// waits for its body's source, not for the server.
inline void arm_body(BodyAlongside& body, const Attempt& at) {
  if (!body.writing) {
    body.stalled.lift();
    return;
  }
  if (const auto due = at.expiry(body.moved, body_stall(body, at)))
    body.stalled.set_at(*due);
  else
    body.stalled.lift();
}

// One write of the body task, with its progress recorded: while the answer is still awaited, a server that
// takes the body is not silent, and the wait for its answer starts again with each piece it takes.
template <class Stream, std::size_t N>
Task<std::tuple<boost::system::error_code, std::size_t>> write_body(Stream& stream,
                                                                     const std::array<asio::const_buffer, N>& pieces,
                                                                     BodyAlongside& body, const Attempt& at,
                                                                     Waits& waits) {
  const auto moved = [&body, &at, &waits] {
    body.moved = Clock::now();
    if (!body.answered) waits.arm(at);
    arm_body(body, at);
  };
  body.writing = true;
  body.moved = Clock::now();
  arm_body(body, at);
  auto result = co_await write_all(stream, pieces, moved);
  body.writing = false;
  arm_body(body, at);
  co_return result;
}

// How much of a body given whole goes out between two turns of the event loop (see send_alongside): over TLS,
// the slice the stream writes at a time, so that each one's progress is seen.
template <class Stream>
inline constexpr std::size_t kAlongsideSlice = std::is_same_v<Stream, tcp::socket> ? 4 * kReadBufferSize : kReadBufferSize;

// Sends the head, then the body: a large one in slices, one of unknown length chunked, each piece as its
// source gives it, until it ends or the exchange says stop. The event loop runs between two writes: one that
// always finds room (a server that reads as fast, a TLS stream that sends without a wait) would otherwise hold
// the answer's read back until the body's end.
template <class Stream>
Task<void> send_alongside(Stream& stream, Connection& conn, const Request& request, const Attempt& at, Waits& waits,
                          BodyAlongside& body) {
  const auto executor = co_await asio::this_coro::executor;
  const auto fail = [&](std::string failure) {
    if (!body.stop) body.failure = std::move(failure);
  };
  // A write that ran out of its own time is told by sending_failure.
  const auto failed_to_write = [&](const boost::system::error_code& ec) {
    fail(at.write_failed(ec, waits.expired(), std::nullopt));
  };
  if (auto [ec, n] = co_await write_body(stream, std::array{asio::buffer(std::as_const(conn.request_text))}, body, at,
                                         waits);
      ec) {
    failed_to_write(ec);
    co_return;
  }
  if (!request.body_source) {
    for (std::string_view rest = request.body; !rest.empty() && !body.stop;) {
      const std::string_view slice = rest.substr(0, kAlongsideSlice<Stream>);
      rest.remove_prefix(slice.size());
      if (auto [ec, n] = co_await write_body(stream, std::array{asio::buffer(slice)}, body, at, waits); ec) {
        failed_to_write(ec);
        co_return;
      }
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
    const auto [ec, n] = last ? co_await write_body(stream, std::array{asio::buffer(kLastChunk)}, body, at, waits)
                              : co_await write_body(stream,
                                                    std::array{asio::const_buffer(size_line, size_length),
                                                               asio::buffer(std::as_const(**piece)),
                                                               asio::buffer(kCrlf)},
                                                    body, at, waits);
    if (ec) {
      failed_to_write(ec);
      co_return;
    }
    if (last) co_return;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Starts the task that sends the request alongside the exchange, on the exchange's executor.
template <class Stream>
std::unique_ptr<BodyAlongside> start_alongside(const asio::any_io_executor& executor, Stream& stream, Connection& conn,
                                               const Request& request, const Attempt& at, Waits& waits) {
  auto body = std::make_unique<BodyAlongside>(conn, executor);
  asio::co_spawn(executor, send_alongside(stream, conn, request, at, waits, *body),
                 asio::bind_cancellation_slot(body->cancel.slot(), [body = body.get(), &conn](std::exception_ptr e) {
                   if (e && !body->stop) {
                     body->failure = "could not send the request: the request body failed";
                     boost::system::error_code ignored;
                     conn.lowest().close(ignored);  // no answer is waited for
                   }
                   body->ended = true;
                   body->writing = false;
                   body->stalled.lift();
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

// What went wrong while sending, once the task has ended: a write that made no progress in time (whichever
// of the exchange's waits saw the connection close first), else the task's own failure.
inline std::optional<std::string> sending_failure(BodyAlongside& body, const Attempt& at) {
  if (body.stalled.expired()) return at.write_failed({}, true, body_stall(body, at));
  if (!body.failure.empty()) return std::move(body.failure);
  return std::nullopt;
}

// The exchange ends: a task still sending is stopped and waited for.
inline Task<void> end_alongside(BodyAlongside& body, Connection& conn) {
  if (body.ended) co_return;
  halt_alongside(body, conn);
  co_await alongside_ended(body);
}

// The answer has been passed on whole while the body still goes out to a server that keeps the connection:
// the rest is sent while it keeps moving (each write within its bound, which from here on a client without
// one of its own gets too), so that a server that reads it gets the whole request, and one that stopped
// reading holds the caller no longer than that.
inline Task<void> finish_alongside(BodyAlongside& body, Waits& waits, const Attempt& at) {
  body.answered = true;
  waits.lift();
  if (body.ended) co_return;
  arm_body(body, at);
  co_await alongside_ended(body);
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
  // A small body goes out in one piece with the head, at once; a larger one or one of unknown length goes
  // out alongside the answer.
  std::unique_ptr<BodyAlongside> alongside;
  if (request.body_source || request.body.size() > kReadBufferSize) {
    alongside = start_alongside(executor, stream, *conn, request, at, waits);
  } else {
    text += request.body;
    waits.arm_write(at);
    if (auto [ec, n] = co_await write_all(stream, std::array{asio::buffer(std::as_const(text))}); ec)
      co_return Outcome{std::unexpected(at.write_failed(ec, waits.expired(), at.write_timeout)), nullptr, reused};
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
          // the body, took none of it in time, or the body itself failed).
          auto sending = alongside ? sending_failure(*alongside, at) : std::nullopt;
          co_return Outcome{std::unexpected(sending ? std::move(*sending) : fail("could not read the answer from", ec)),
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
      co_await finish_alongside(*alongside, waits, at);
    } else if (alongside) {
      co_await end_alongside(*alongside, *conn);
    }
    if (ec) {
      // A body the server took none of in time closed the connection under the answer.
      auto sending = alongside && alongside->stalled.expired() ? sending_failure(*alongside, at) : std::nullopt;
      co_return Outcome{std::unexpected(sending ? std::move(*sending) : fail("could not read the answer from", ec)),
                        nullptr};
    }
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
