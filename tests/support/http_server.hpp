// An HTTP/1.1 server inside the test process, on 127.0.0.1 at a port the system picks. Routes answer by method
// and path; an answer can wait, arrive in slow pieces or never end. Every request is recorded.
#pragma once
#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"

namespace kavelo::testing {

struct ServedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  http::Headers headers;
  std::string body;
  // When it arrived, counted across every server of the test program, so that the requests two fakes
  // received can be put in one order.
  std::uint64_t order = 0;
  // Which request this was on its connection: 1 for the first.
  std::size_t on_connection = 0;

  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  http::Headers headers;
  std::string body;
  // When not empty: the body goes out with chunked transfer encoding, one chunk per entry, and `body` is unused.
  std::vector<std::string> chunks;
  // When not empty (and neither `chunks` nor `produce` is given): the body goes out in these pieces, one write each, after a head that
  // announces their whole length.
  std::vector<std::string> pieces;
  // Called with each chunk's or piece's index before it is sent (on the server's thread), so a test can hold
  // the next one back until the client has seen the previous one.
  std::function<void(std::size_t index)> before_piece;
  // When set: the body goes out chunked, one chunk per call, until it gives nothing; `chunks` and `body`
  // are unused. It runs on the server's thread and may block it (to hold a chunk back until a test lets
  // it go), or make a body larger than the test would want to hold.
  std::function<std::optional<std::string>()> produce;
  std::chrono::milliseconds delay{0};        // before the head
  std::chrono::milliseconds chunk_delay{0};  // before each chunk
  // The answer never ends: after the head and what is given above, the server sends nothing more and keeps
  // the connection open until the client leaves or the server stops.
  bool stall = false;
  // The server closes the connection without answering (as a server does with an idle connection that
  // it has just given up on).
  bool drop = false;
  // The body has no length: it runs until the server closes the connection, which it does abruptly (over
  // TLS without the closing alert).
  bool until_close = false;
  // With `chunks`: the server closes the connection after them, before the body's end.
  bool cut = false;
  // Interim answers (1xx, each a bare status line) sent before the final one.
  std::vector<int> interim;
  // The server never answers, and lets go of the connection as soon as the client does.
  bool silent = false;
  // When not empty: these bytes go out as the whole answer, as they are (a head no HTTP library would
  // write, say), and the connection is closed after them (with `stall`, kept open until the client leaves).
  std::string raw;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, const nlohmann::json& body);
  static Reply redirect(int status, std::string location);
  // 200 "ok" whose head carries one header "X-Big" with a value of that many bytes, sent raw.
  static Reply long_header(std::size_t value_bytes);
  // A body without a length, made as it is sent in 64 KiB pieces of `fill` until `total` bytes are out. What was
  // made is counted in `produced`, which the server's thread may still add to after the test has moved on.
  static Reply endless(std::size_t total, char fill, std::shared_ptr<std::atomic<std::size_t>> produced);
};

using Handler = std::function<Reply(const ServedRequest&)>;

class HttpServer {
 public:
  HttpServer();
  // At that port of 127.0.0.1, as a program that takes a port another left.
  explicit HttpServer(std::uint16_t port);
  // At that port (0: one of the system's choice) of another IPv4 address of this computer.
  HttpServer(std::string_view address, std::uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Method "*" matches any method. A later route for the same method and path replaces the earlier one.
  // Requests without a route get 404.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Reply reply);
  // For paths that carry an id: any path that begins with `prefix` and has no route of its own.
  // The longest matching prefix wins.
  void route_prefix(std::string method, std::string prefix, Handler handler);
  // Answers a request for `path` as soon as its head has arrived, before any of its body is read, as a
  // server that refuses an upload does, and ends the connection: at once, with the body unread (so the
  // connection is reset under a client still sending), or with `read_rest` once the client has stopped
  // sending, having read and dropped what came.
  void route_before_body(std::string method, std::string path, Reply reply, bool read_rest = false);
  // As above, but the answer keeps the connection, and the server then reads none of the body and never closes
  // the connection: a server that has stopped taking an upload. Until the server stops. With `reply.silent`,
  // no answer either.
  void route_before_body_unread(std::string method, std::string path, Reply reply);
  // The bytes such answers read and dropped after they had gone out.
  std::size_t dropped_after_answers() const;
  // Answers as soon as the head has arrived, keeping the connection, then reads the whole body, as a server that
  // answers an upload at once and takes it afterwards; then ends the connection.
  void route_before_body_then_read(std::string method, std::string path, Reply reply);
  // The lengths of the bodies such servers read whole, together.
  std::size_t read_after_answers() const;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https for a TLS server; its own address for one given one) followed by the path.
  std::string url(std::string_view path = "") const;

  std::vector<ServedRequest> requests() const;
  // The requests whose path begins with `prefix`, in the order they came.
  std::vector<ServedRequest> requests_to(std::string_view prefix) const;
  std::size_t connections() const;  // connections accepted so far

  // Closes the listener and every connection; also done by the destructor.
  void stop();

  struct Impl;

 protected:
  // Serves HTTPS with this server context (taken over); `on_handshake` hears of every handshake, with
  // an empty error text when it succeeded.
  using HandshakeHook = std::function<void(SSL* ssl, const std::string& error)>;
  HttpServer(SSL_CTX* tls, HandshakeHook on_handshake);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavelo::testing
