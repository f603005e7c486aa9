// Private to platform/http's sources: a time limit on a socket's waits that closes the socket when it passes.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "platform/runtime.hpp"

namespace kavelo::http {

// A deadline that moves from one wait to the next, with one timer that wakes only when the deadline may have
// passed, so that setting, moving or lifting it costs no timer operation. When it passes, the socket is closed:
// whatever waits on it ends at once. The timer's handler runs on `executor`, which must be the one that every
// use of the socket runs on.
class SocketDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& executor)
      : state_(std::make_shared<State>(socket, executor)) {}
  explicit SocketDeadline(asio::ip::tcp::socket& socket) : SocketDeadline(socket, socket.get_executor()) {}
  ~SocketDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // The socket is closed once `at` passes without another `set_at` or `lift`. Once a deadline has closed it,
  // nothing is set any more: the socket stays closed, and the deadline stays the reason for what fails next.
  void set_at(Clock::time_point at) {
    State& s = *state_;
    if (s.expired) return;
    s.deadline = at;
    // A wait under way for a later deadline is replaced (its handler sees the abort and leaves it at that).
    if (!s.waiting || s.deadline < s.timer.expiry()) wait(state_);
  }
  void set(Clock::duration d) { set_at(Clock::now() + d); }
  void lift() { state_->deadline = Clock::time_point::max(); }
  // Whether a deadline closed the socket.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(asio::ip::tcp::socket& s, const asio::any_io_executor& ex) : socket(&s), timer(ex) {}
    asio::ip::tcp::socket* socket;  // none once the deadline is dropped
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool waiting = false;
    bool expired = false;
  };
  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](boost::system::error_code ec) {
      // Aborted: replaced by a wait for a sooner deadline, or the deadline was dropped.
      if (ec == asio::error::operation_aborted) return;
      state->waiting = false;
      if (ec || !state->socket || state->deadline == Clock::time_point::max()) return;
      if (Clock::now() < state->deadline) {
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

}  // namespace kavelo::http
