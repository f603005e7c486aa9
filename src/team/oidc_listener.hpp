// The loopback listener that takes the browser back from the identity provider during a sign-in: GET
// "/oidc/callback" with the sign-in's `state` and a `code` (or an `error`). It answers every visitor with a
// few fixed bytes and never follows or forwards anything. Visitors are served side by side, so a silent one
// never holds back the browser's callback. One overall deadline bounds the whole wait, connections
// included; one connection is held at most `hold` (a visitor still sending then is cut off without an
// answer); the listener is closed on every way out, and with it every visitor still held.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"

namespace kavelo {

inline constexpr std::string_view kSignInCancelledText = "Inloggen is geannuleerd.";
inline constexpr std::string_view kSignInTimedOutText = "Het inloggen duurde te lang. Probeer het opnieuw.";

// What one request to the listener gets: the bytes of its answer (none: the connection is closed without
// one), and, when the request ends the wait, the code or the cancellation text.
struct CallbackVerdict {
  std::optional<std::string> answer;
  std::optional<std::expected<std::string, std::string>> outcome;
};
// Judges the bytes a browser sent against the sign-in's state.
CallbackVerdict judge_callback(std::string_view request, std::string_view state);

class CallbackListener {
 public:
  // Listens on 127.0.0.1 at a port the system picks. Error: the system's text.
  static std::expected<std::unique_ptr<CallbackListener>, std::string> open(asio::any_io_executor executor);
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  std::uint16_t port() const;

  // Serves visitors, up to 32 at once, until one brings the code (the value) or cancels ("Inloggen is
  // geannuleerd."), the deadline passes ("Het inloggen duurde te lang. Probeer het opnieuw.") or accepting
  // fails (the system's text). The listener is closed when this returns.
  Task<std::expected<std::string, std::string>> wait(std::string state, std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::milliseconds hold);

  struct Impl;

 private:
  explicit CallbackListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavelo
