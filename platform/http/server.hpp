// The server side of HTTP/1.1 for the shell's own loopback listeners: one accepted connection served
// request after request (keep-alive), each request handed to a handler that reads the body as it arrives
// and answers either whole or streamed. Beast stays inside server.cpp; this header is cheap to include.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "platform/runtime.hpp"

namespace kavelo::http {

struct IncomingRequest {
  std::string method;  // as received, extension methods included
  std::string target;  // the request target exactly as received
  Headers headers;     // in order, repeated names kept
  bool keep_alive = true;
  unsigned version = 11;  // of HTTP, as the request line gives it: 10 for HTTP/1.0, 11 for HTTP/1.1
  bool head() const { return method == "HEAD"; }
};

// One request on a connection and its answer. Only the handler's own task touches it.
class ServerExchange {
 public:
  struct Impl;
  explicit ServerExchange(Impl& impl) : impl_(impl) {}

  const IncomingRequest& request() const;

  // The next piece of the request body as it arrives; nothing once the body has ended (at once for a
  // request without one); an error text when the connection fails. A request that asked to hear
  // "100 Continue" first gets it here, on the first call, so a client that waits for it only sends its
  // body once someone wants it.
  Task<std::expected<std::optional<std::string>, std::string>> read_body();

  // A whole answer with a body of known length ("content-length" is set here).
  Task<bool> respond(int status, const Headers& headers, std::string_view body);

  // A streamed answer: the head, then `write` for each piece and `finish` at the end (or `write` with
  // `last`). The body is sent chunked, unless the answer has none by its nature (to HEAD, 1xx, 204, 304),
  // in which case pieces are dropped. An HTTP/1.0 client knows no chunks: its body goes out as it is and
  // ends where the connection does, as the head says ("connection: close"). The head goes out at once,
  // unless `more_at_once` says that the next call follows without a wait: then it goes out with that call's
  // bytes in one write. Each call returns once its bytes are handed to the socket, so a slow reader slows
  // the writer. False when the connection failed.
  // `added` follows `headers` in the head: headers of the server's own, passed as views so that a name or
  // value it writes on every answer is never copied into a string first. The head is made at the call:
  // neither needs to outlive it.
  using HeaderViews = std::span<const std::pair<std::string_view, std::string_view>>;
  Task<bool> start(int status, const Headers& headers, bool more_at_once = false, HeaderViews added = {});
  Task<bool> write(std::string_view piece, bool last = false);
  Task<bool> finish(std::string_view last_piece = {});
  // Ends a streamed answer that cannot be completed: the connection is closed with the answer visibly
  // incomplete (no final chunk; reset, where the body ends with the connection), so the client never takes
  // a cut-off body for a whole one. Also ends an exchange whose client has gone, with no answer at all.
  void abort();

  // Watches, once the request's body has been read whole, for the client closing or resetting its
  // connection: `on_gone` then runs, on the connection's executor. A client that only waits for its answer
  // is never taken for gone. The watch ends when the client sends more (what it sent is kept for the next
  // request), with `stop_watching`, or with the exchange. Call both on the connection's executor.
  void watch_client(std::function<void()> on_gone);
  void stop_watching();

 private:
  Impl& impl_;
};

using ServerHandler = std::function<Task<void>(ServerExchange&)>;

struct ServerOptions {
  // How long a connection may take to send the head of its next request, from the end of the previous
  // answer (or from the connection's start): a connection that sends nothing, or too slowly, is closed
  // without an answer. Absent: no limit.
  std::optional<std::chrono::milliseconds> header_timeout;
};

// Serves one connection until the client closes it, an answer says "close", or an error; every request
// goes to `handler`, one after another. An answer whose head goes out before its request's body has all been
// read says "close": what the client still sends of the body is read and dropped for a short while, then the
// connection ends. A handler that returns without answering gets a 500. A request
// whose head cannot be read as HTTP, or is longer than kMaxHeadBytes, gets 400 and the connection ends.
// `socket` is served as it comes: a streamed answer's pieces go out at once where Nagle's algorithm is off
// for it, as for every connection of a listener that `listen_on` opened; and its descriptor is to be the
// connection's only one, so that the close at the end ends the connection.
Task<void> serve_connection(asio::ip::tcp::socket socket, ServerHandler handler, ServerOptions options = {});

}  // namespace kavelo::http
