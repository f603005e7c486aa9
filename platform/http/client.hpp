// The HTTP client of the shell: plain HTTP and HTTPS, JSON bodies, a whole-request time-out,
// streamed bodies. Beast stays inside client.cpp; this header is cheap to include.
// Idle keep-alive connections are shared by every client with the same trust settings.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

namespace kavelo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most that the head of a message (its first line and headers) may take, read or written, on either
// side. Beast holds one header value in at most 65,533 bytes; a longer one would throw where nothing can
// catch it, so heads are bounded below that and a longer head is refused as malformed.
inline constexpr std::size_t kMaxHeadBytes = 60 * 1024;
// The longest header value (and name) a request may carry.
inline constexpr std::size_t kMaxHeaderValueBytes = kMaxHeadBytes;

// Ends a request under way from outside (for example when whoever wanted its answer has left): the
// request's connection is closed wherever the request waits, and the request fails. Thread-safe.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const;
  // For the client: `f` runs when cancel() is called, at once when it already was; it replaces an earlier
  // one, and an empty one clears it.
  void on_cancel(std::function<void()> f);

 private:
  mutable std::mutex m_;
  bool cancelled_ = false;
  std::function<void()> action_;
};

class TlsConfig;  // platform/http/tls.hpp

// A request body of unknown length, produced piece by piece: each call gives the next piece, nothing at
// its end, or an error text that fails the request. Such a body is sent chunked, as it arrives.
using BodySource = std::function<Task<std::expected<std::optional<std::string>, std::string>>()>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  BodySource body_source;  // when set, the body is streamed from here and `body` is unused
  std::shared_ptr<CancelSignal> cancel;  // when set, ends the request once it is cancelled

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }
  static Request json(std::string method, std::string url, const nlohmann::json& body);
  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
  // The body as JSON, or nothing when it is not JSON or nested deeper than any real answer.
  std::optional<nlohmann::json> json() const;
};

struct ClientOptions {
  // The whole request (connect, send, receive the whole body); absent = no limit.
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = false;
  int max_redirects = 10;
  Headers default_headers;
  // How https servers are trusted; absent = the system's root certificates and the host name.
  std::shared_ptr<const TlsConfig> tls;
  // Refuse every address that is not https, before connecting.
  bool https_only = false;
  // Connecting (with the TLS handshake) may take this long where `timeout` is absent; each wait for the
  // server while connecting, sending and reading may take `read_timeout`, the whole request's deadline
  // notwithstanding (a stalled transfer ends sooner).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // Each write of the request (its head, each piece of its body) must have some of its bytes taken by the
  // server within this, or the request ends; absent = `read_timeout`. A client whose answers may take as long
  // as they take (a relay of long-lived answers) still ends an upload to a server that stopped reading it.
  // Once the answer is in whole, the rest of a body goes out only while it keeps moving: with neither bound,
  // each write of it gets kBodyStallAfterAnswer.
  std::optional<std::chrono::milliseconds> write_timeout;
  // A server on this computer must be this user's program: a loopback port is open to every user, and the
  // program at an address (the engine's, while it is down) may be someone else's. The system is asked once
  // per connection, when it is made, who holds its other end; a connection to another user's program, or
  // to one whose owner it would not say, is not used (the next address is tried) and never kept for a client
  // without this setting. A server on another computer is not asked about.
  bool this_users_programs_only = false;
};

// How long a write of a request's body may take none of it, once the whole answer has come, for a client with
// no bound of its own on its writes: the caller has its answer, and a server that still wants the rest reads it.
inline constexpr std::chrono::milliseconds kBodyStallAfterAnswer{10'000};

// What `send` holds of one answer's body unless the caller says otherwise. The largest answers read whole
// are the local engine's records (one chat with its messages, which a copy to a team server sends on in
// batches of about 6 MB); 16 MiB is far above those and keeps what a hostile server can make one request
// hold (the body, then its parsed JSON) to a small part of memory.
inline constexpr std::size_t kDefaultMaxBody = 16 * 1024 * 1024;
// How the error of `send` begins when the body passes its bound; the whole text names the bound in bytes.
inline constexpr std::string_view kBodyTooLargeText = "the answer is larger than";
// That whole text for `max_body`.
std::string body_too_large_text(std::size_t max_body);

// 301, 302, 303, 307 and 308: the answers that send the client elsewhere.
bool is_redirect_status(int status);
// The standard reason phrase of a status ("Not Found"); empty for an unknown one.
std::string reason_phrase(int status);

// Marks an event loop that only ever one thread runs, before its first request: a request sent from a task on
// its plain executor then runs inline there, as from a strand, with no strand of its own; and its idle
// kept-alive connections each wait with a read under way, so that taking one asks the system nothing. Those
// reads are work to the loop: it runs out of work only after `close_idle_connections`.
void mark_single_threaded(asio::io_context& io);
// Closes the loop's idle kept-alive connections and keeps none from then on. Safe from any thread: it is
// done on the loop.
void close_idle_connections(asio::io_context& io);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request and reads the whole answer. Errors are texts that name what failed. A body longer
  // than `max_body` (announced or as it arrives) fails the request with kBodyTooLargeText, and the rest of
  // it is not read: the connection is closed.
  Task<std::expected<Response, std::string>> send(Request request, std::size_t max_body = kDefaultMaxBody) const;

  // Sends the request and hands the body over piece by piece as it arrives: `on_head` once with the
  // status and headers (the Response's body is empty; the handler may take what it keeps out of it), then
  // `on_chunk` for each piece. Returning false from either stops the transfer. Answers the status.
  using HeadHandler = std::function<bool(Response&)>;
  using ChunkHandler = std::function<bool(std::string_view)>;
  Task<std::expected<int, std::string>> stream(Request request, HeadHandler on_head, ChunkHandler on_chunk) const;

  // As `stream`, for a consumer that must finish with a piece before it takes the next (a relay whose
  // reader is slow): the next piece is read from the server only once the handler's task has returned.
  // `on_head` learns whether the next call (a piece, or the end) follows at once, with no wait for the
  // server, and `on_chunk` whether its piece is the body's last: a relay can then pass on what arrived
  // together in one write.
  using AsyncHeadHandler = std::function<Task<bool>(Response&, bool more_at_once)>;
  using AsyncChunkHandler = std::function<Task<bool>(std::string_view piece, bool last)>;
  Task<std::expected<int, std::string>> relay(Request request, AsyncHeadHandler on_head,
                                              AsyncChunkHandler on_chunk) const;

  // For code outside the runtime: runs the request on the calling thread with its own event loop.
  std::expected<Response, std::string> send_blocking(Request request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavelo::http
