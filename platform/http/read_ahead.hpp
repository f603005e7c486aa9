// Private to platform/http's sources: a read of a connection started before anyone asks for its bytes, which
// the connection's next read takes over instead of asking the socket again. The server reads ahead on a
// client's connection while its answer is under way (it sees at once a client that leaves); the client on an
// idle kept-alive connection of a loop that one thread runs (it sees at once a server that closes it, or that
// sends bytes nobody asked for). One for each connection, touched only on the thread that runs the
// connection; the read's handler holds it, so it may outlive the connection.
#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/runtime.hpp"

namespace kavelo::http {

struct ReadAhead {
  enum class State {
    idle,
    // Under way, into the room that the connection's next read would have read into: that read waits for it
    // and takes what it got first.
    reading,
    ended,  // `ec` and `n` wait for the connection's next read to take them
  };
  State state = State::idle;
  boost::system::error_code ec;
  std::size_t n = 0;
  // Called when the read ends with the end of the connection while it watches (the server's, for a client
  // that leaves).
  std::function<void()> on_gone;
  // The connection's next read, when it came while the read was under way.
  asio::any_completion_handler<void(boost::system::error_code, std::size_t)> waiter;

  // Starts the read of `socket` into `into`, which stays the connection's until the read has been taken.
  static void start(const std::shared_ptr<ReadAhead>& ahead, asio::ip::tcp::socket& socket, asio::mutable_buffer into) {
    ahead->state = State::reading;
    socket.async_read_some(into, [ahead](boost::system::error_code ec, std::size_t n) { ahead->end(ec, n); });
  }

  // The read's handler: keeps what it got for the connection's next read, and wakes that read when it waits.
  void end(boost::system::error_code e, std::size_t got) {
    state = State::ended;
    ec = e;
    n = got;
    // Stopped with its connection, or bytes came: either way the peer has not left while watched.
    if (got == 0 && e != asio::error::operation_aborted) {
      if (auto gone = std::exchange(on_gone, nullptr)) gone();
    }
    // Swapped out: Boost 1.81's move assignment of this type wraps the handler in itself without end.
    decltype(waiter) next;
    next.swap(waiter);
    if (next) std::move(next)(e, got);
  }

  // What the ended read got, for the connection's next read; the read ahead is idle again.
  std::tuple<boost::system::error_code, std::size_t> take() {
    state = State::idle;
    return {ec, n};
  }
};

// Waits for the read ahead under way to end (see ReadAhead::end); what it got is then taken with `take`.
inline auto wait_for(ReadAhead& ahead) {
  static constexpr auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
      [&ahead](auto handler) { decltype(ahead.waiter)(std::move(handler)).swap(ahead.waiter); }, token);
}

}  // namespace kavelo::http
