// The web views' road to every server: a SOCKS5 proxy of the program's own on the loopback interface,
// through which the web views make each of their connections. A loopback port is open to every user of the
// computer, so whoever answers at an address there (the engine's, while it is down) may be someone else.
// The gate connects to the address a page asks for and lets the connection through only when the program
// at its other end is this user's, or is on another computer; a document the windows show from this computer
// was therefore delivered by this user's program, whichever connection the web view kept or reused: the
// other end of a connection is settled once, when it is made, and never changes.
//
// It serves only this user's programs (the web view's network process), one tunnel per connection, and
// speaks the part of SOCKS5 that a client without a password uses to connect (no UDP, no binding).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kavelo::http {

struct GateLimits {
  // Tunnels open at once; a connection beyond it is closed at once.
  std::size_t most_tunnels = 512;
  // Connections being made at once to one address; one beyond it is answered "general failure" at once, so
  // that connects to an address that never answers (a page may ask for as many as it likes) hold no more than
  // these of the tunnels, and the others serve the rest.
  std::size_t most_connecting_per_address = 32;
  // The client's greeting and request, and the reply to it.
  std::chrono::milliseconds handshake_timeout{10'000};
  // The connection to the server (the name's lookup included), answered "timed out" when it passes; a client
  // that goes away in the meantime ends it at once.
  std::chrono::milliseconds connect_timeout{30'000};
};

class SocksGate {
 public:
  // Listens on 127.0.0.1 at a port of the system's choice and serves on a thread of its own.
  static std::expected<std::unique_ptr<SocksGate>, std::string> start(GateLimits limits = {});
  // Stops serving: the listener and every tunnel are closed.
  ~SocksGate();
  SocksGate(const SocksGate&) = delete;
  SocksGate& operator=(const SocksGate&) = delete;

  std::uint16_t port() const;
  // "socks5://127.0.0.1:<port>", as a proxy setting names it.
  std::string proxy_uri() const;

  struct Impl;

 private:
  explicit SocksGate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavelo::http
