// Private to the client's sources (platform/http/client*.cpp): the steps one request goes through, shared
// by the files the client is compiled in (addresses and heads; connecting; the exchange on a plain and on a
// TLS connection; the client itself), so that each one's Asio and Beast instantiations compile apart.
// Includes Beast; never include it from a public header.
#pragma once
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/read_ahead.hpp"
#include "platform/http/socket_deadline.hpp"
#include "platform/http/tls_stream.hpp"

namespace kavelo::http {
template <bool isRequest>
class MessageReader;  // platform/http/message_reader.hpp
}  // namespace kavelo::http

namespace kavelo::http::client_parts {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each read takes as much as the buffer has room for; a small buffer makes large bodies crawl.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;
// How long an idle keep-alive connection is kept for the next request, and how many per server.
inline constexpr auto kIdleLifetime = std::chrono::seconds(30);
inline constexpr std::size_t kIdlePerServer = 8;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kCancelledText = "the request was cancelled";

// The server an address names, as parsed from its front (scheme and authority). Requests to one server
// share it: a request copies a pointer, not its strings.
struct Server {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without IPv6 brackets, as resolution wants it
  std::string port;
  std::string authority;  // the Host header: host as written, port when not the default
  bool host_is_ip = false;
  std::string host_port;  // as errors name the server: host and port, IPv6 in brackets
  std::string origin;     // scheme, host and port: which connections may serve it

  bool https() const { return std::string_view(scheme) == "https"; }
};

struct Target {
  std::shared_ptr<const Server> server;
  std::string request_target;
  // The address as errors show it: without user information, query or fragment, where secrets travel. Made
  // only when an error needs it.
  std::string shown_url() const;
};

// The address with the raw characters escaped, for the strict parser that resolves redirects.
std::string escape_raw_chars(std::string_view url);
// Only the scheme and the authority go through the strict parser: that is where the server to contact is
// decided. The path and query are sent as received, since they only name something on that server.
std::expected<Target, std::string> parse_target(const std::string& url);
// A request carrying a header name or value that could split the head is refused before anything is sent.
std::expected<void, std::string> check_headers(const Headers& headers);
std::string error_text(const boost::system::error_code& ec);
// Whether a request may go out a second time when the first try may or may not have reached the server:
// sending it twice must do no more than sending it once.
bool safe_to_repeat(const Request& request);

// What reading a request's answer needs to know of it.
struct RequestHead {
  bool head = false;        // the request is HEAD: its answer has no body
  bool keep_alive = true;   // the request lets the connection serve another
};

// Writes the request's head as it goes on the wire into `text`, in place of what it held (the connection's,
// whose room serves its next request too).
RequestHead build_request(const Request& request, const Target& target, const Headers& defaults, std::string& text);

// One connection to one server, plain or TLS, with what it read ahead.
// Only one request at a time uses a connection, and everything it does there (its waits, its time-outs, a
// cancellation) runs on the executor of that request, whichever task made the connection.
struct Connection {
  const void* trust = nullptr;     // the TLS configuration that accepted the server; none for plain HTTP
  std::string origin;
  bool this_users_program = false;  // made for a client that takes only this user's programs on this computer
  std::shared_ptr<const TlsConfig> tls_config;  // keeps the TLS context alive as long as the connection
  std::optional<tcp::socket> plain;
  std::optional<TlsStream> tls;
  std::string verify_failure;  // what a certificate check refused, for the error text
  beast::flat_buffer buffer;
  std::string gathered;  // where pieces of the body that came apart are put together, kept from one request to the next
  std::string request_text;  // the head (and a small body) of the request on its way, kept likewise
  // The parser of the answer being read (one for each interim answer too), and the head handed to the
  // caller. Kept here rather than in the exchange's task, whose frame would then be larger than the event
  // loop recycles (Asio keeps frames of up to 1,020 bytes for reuse; larger ones cost an allocation each).
  // The parser is made with the connection's first exchange, and kept by pointer so that only the
  // exchange's sources compile Beast's parser.
  struct ReaderDelete {
    void operator()(std::optional<MessageReader<false>>* reader) const;  // client_exchange_plain.cpp
  };
  std::unique_ptr<std::optional<MessageReader<false>>, ReaderDelete> reader;
  Response answer_head;
  std::shared_ptr<struct CancelTarget> cancel_target;  // made by the first request under a cancel signal
  Clock::time_point idle_since;
  // On a loop that watches its idle connections (ConnectionPool), the read that waits while this one is idle:
  // into `buffer`, or the TLS stream's input. The next request's answer starts with what it gets.
  std::shared_ptr<ReadAhead> idle_read;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The socket goes first: a read under way puts what it gets into the buffers below until then.
  ~Connection() {
    boost::system::error_code ignored;
    if (tls || plain) lowest().close(ignored);
  }

  tcp::socket& lowest() { return tls ? tls->socket() : *plain; }
  bool open() { return tls || plain ? lowest().is_open() : false; }

  // An idle connection that the server closed, or that holds bytes nobody asked for, is not reusable.
  bool still_usable() {
    if (!open() || (tls && tls->holds_unread())) return false;
    // A watched connection's read ends only when the server closed it or sent something.
    if (idle_read) return idle_read->state == ReadAhead::State::reading;
    char byte;
    const ssize_t n = ::recv(lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Present on an event loop that only one thread runs (see mark_single_threaded).
class SingleThreadMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SingleThreadMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// Starts the read that waits on an idle connection (Connection::idle_read). False when the connection holds
// bytes nobody asked for, and cannot wait.
bool start_idle_read(Connection& conn);

// Idle keep-alive connections of every client on one event loop. Dropped when the loop shuts down, before
// the loop's own services go away. On a loop that one thread runs (marked before its first request), each
// idle connection waits with a read under way, which sees a server that closes it without a call to the
// system when it is taken, and which the next request's answer starts with; those reads keep the loop from
// running out of work until `close_idle` ends them.
class ConnectionPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ConnectionPool(asio::execution_context& context)
      : service(context), watch_(asio::has_service<SingleThreadMark>(context)) {}

  // Whether one thread runs the loop: marked before the pool was made.
  bool single_threaded() const { return watch_; }

  std::unique_ptr<Connection> take(const void* trust, const std::string& origin, bool this_users_program) {
    std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
    std::lock_guard lock(m_);
    sweep(dropped);
    for (;;) {
      // The most recently used first: the least likely to have been closed by the server.
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const auto& c) {
                               return c->trust == trust && c->origin == origin &&
                                      c->this_users_program == this_users_program;
                             });
      if (it == idle_.rend()) return nullptr;
      auto conn = std::move(*it);
      idle_.erase(std::next(it).base());
      if (conn->still_usable()) return conn;
      dropped.push_back(std::move(conn));
    }
  }

  void give(std::unique_ptr<Connection> conn) {
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(m_);
    sweep(dropped);
    conn->idle_since = Clock::now();
    const auto same = std::count_if(idle_.begin(), idle_.end(), [&](const auto& c) {
      return c->trust == conn->trust && c->origin == conn->origin && c->this_users_program == conn->this_users_program;
    });
    if (closed_ || static_cast<std::size_t>(same) >= kIdlePerServer || (watch_ && !start_idle_read(*conn))) {
      dropped.push_back(std::move(conn));
      return;
    }
    idle_.push_back(std::move(conn));
  }

  // Closes the idle connections and keeps none from then on.
  void close_idle() {
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(m_);
    closed_ = true;
    dropped.swap(idle_);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(m_);
    idle_.clear();
  }

  void sweep(std::vector<std::unique_ptr<Connection>>& dropped) {
    const auto now = Clock::now();
    for (auto& c : idle_)
      if (now - c->idle_since > kIdleLifetime) dropped.push_back(std::move(c));
    std::erase(idle_, nullptr);
  }

  const bool watch_;
  std::mutex m_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Where one request stands, so that an error can say what failed.
struct Attempt {
  const Target& target;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;  // without a deadline
  std::optional<std::chrono::milliseconds> read_timeout;     // without a deadline: each wait while sending or reading
  std::optional<std::chrono::milliseconds> write_timeout;    // each write's wait for progress (the read time-out's else)
  bool this_users_programs_only = false;                     // ClientOptions::this_users_programs_only

  std::string fail(std::string_view what, std::string_view where, const boost::system::error_code& ec,
                   bool timed_out = false) const {
    return fmt::format("{} {}: {}", what, where, reason(ec, timed_out));
  }
  std::string reason(const boost::system::error_code& ec, bool timed_out = false) const {
    if (timed_out) {
      // The wait for the next bytes ran out before the whole request's deadline came.
      if (read_timeout && (!deadline || Clock::now() < *deadline))
        return fmt::format("nothing received for {} ms", read_timeout->count());
      if (timeout) return fmt::format("timed out after {} ms", timeout->count());
    }
    return error_text(ec);
  }
  // Why a write of the request failed: when a limit ended it and the write had one of its own (`stall`, the
  // bound without progress), the whole request's time-out or that one; else as `fail` says.
  std::string write_failed(const boost::system::error_code& ec, bool timed_out,
                           std::optional<std::chrono::milliseconds> stall) const {
    static constexpr std::string_view kWhat = "could not send the request to";
    if (!timed_out || !stall) return fail(kWhat, target.shown_url(), ec, timed_out);
    if (timeout && deadline && Clock::now() >= *deadline)
      return fmt::format("{} {}: timed out after {} ms", kWhat, target.shown_url(), timeout->count());
    return fmt::format("{} {}: the server took none of it for {} ms", kWhat, target.shown_url(), stall->count());
  }
  // When a wait that began (or last moved) at `from` must end: the request's deadline, or sooner `wait` after
  // `from`; none without either.
  std::optional<Clock::time_point> expiry(Clock::time_point from, std::optional<std::chrono::milliseconds> wait) const {
    std::optional<Clock::time_point> at = deadline;
    if (wait && (!at || from + *wait < *at)) at = from + *wait;
    return at;
  }
  // When the next read must end: the request's deadline, or sooner the wait for the next bytes.
  std::optional<Clock::time_point> next_expiry() const { return expiry(Clock::now(), read_timeout); }
  // The same request with connecting bounded by the connect time-out, when there is one.
  Attempt connecting() const {
    Attempt a = *this;
    if (!deadline && connect_timeout) {
      a.deadline = Clock::now() + *connect_timeout;
      a.timeout = connect_timeout;
    }
    return a;
  }
};

// The time limits of one request on its connection's waits: a deadline that closes the connection, set anew
// before each wait. A request without limits has none.
class Waits {
 public:
  Waits(Connection& conn, const Attempt& at, bool connecting, const asio::any_io_executor& executor) {
    if (at.deadline || at.read_timeout || at.write_timeout || (connecting && at.connect_timeout))
      deadline_.emplace(conn.lowest(), executor);
  }
  // Before a read.
  void arm(const Attempt& at) { set(at.next_expiry()); }
  // Before a write.
  void arm_write(const Attempt& at) { set(at.expiry(Clock::now(), at.write_timeout)); }
  // No limit from here on: what follows is bounded by its own.
  void lift() {
    if (deadline_) deadline_->lift();
  }
  // Whether a limit ended the connection.
  bool expired() const { return deadline_ && deadline_->expired(); }

 private:
  void set(std::optional<Clock::time_point> at) {
    if (!deadline_) return;
    if (at)
      deadline_->set_at(*at);
    else
      deadline_->lift();
  }
  std::optional<SocketDeadline> deadline_;
};

struct Outcome {
  std::expected<int, std::string> status;
  std::unique_ptr<Connection> keep;  // set when the connection can serve another request
  bool retry = false;                // a reused connection failed before the server answered anything
};

// Makes a fresh connection's socket (and its TLS state for https), on the request's executor.
void open_socket(Connection& conn, const Target& target, const std::shared_ptr<const TlsConfig>& tls_config,
                 const asio::any_io_executor& executor);
// Connects a fresh connection, with the TLS handshake for https, bounded as connecting is (Attempt::connecting).
Task<std::expected<void, std::string>> connect(Connection& conn, const Attempt& attempt, Waits& waits);

// One request and its answer on the given connection (connected first when new), plain or TLS (each compiled
// in a file of its own). Runs on a strand.
Task<Outcome> exchange_plain(std::unique_ptr<Connection> conn, bool reused, const Request& request, const Attempt& at,
                             const Headers& defaults, const std::shared_ptr<const TlsConfig>& tls_config,
                             const Client::AsyncHeadHandler& on_head, const Client::AsyncChunkHandler& on_chunk);
Task<Outcome> exchange_tls(std::unique_ptr<Connection> conn, bool reused, const Request& request, const Attempt& at,
                           const Headers& defaults, const std::shared_ptr<const TlsConfig>& tls_config,
                           const Client::AsyncHeadHandler& on_head, const Client::AsyncChunkHandler& on_chunk);
Task<Outcome> exchange(std::unique_ptr<Connection> conn, bool reused, const Request& request, const Attempt& at,
                       const Headers& defaults, const std::shared_ptr<const TlsConfig>& tls_config,
                       const Client::AsyncHeadHandler& on_head, const Client::AsyncChunkHandler& on_chunk);

// Where a cancellation finds the connection that its request runs on: made with the connection, kept with it
// from one request to the next, so that a request under a cancel signal allocates nothing for it.
struct CancelTarget : std::enable_shared_from_this<CancelTarget> {
  explicit CancelTarget(Connection& c) : conn(c) {}
  Connection& conn;
  asio::any_io_executor executor;  // the executor of the request under way
  // Counts the requests that ended on the connection: a close posted for one of them finds another
  // number, and nothing to close, once its request has ended.
  std::atomic<std::uint64_t> ended{0};
};

// While a request runs on a connection, its cancellation closes that connection, on the request's strand,
// so that whatever the request waits for ends at once. Made and dropped on that strand.
class CancelHook {
 public:
  CancelHook(const std::shared_ptr<CancelSignal>& signal, Connection& conn, const asio::any_io_executor& strand)
      : signal_(signal.get()) {
    if (!signal_) return;
    if (!conn.cancel_target) conn.cancel_target = std::make_shared<CancelTarget>(conn);
    target_ = conn.cancel_target.get();
    target_->executor = strand;
    // The signal calls this under its lock, and never after the hook has cleared it under the same lock: the
    // target and its executor are those of this request. A pointer, so that the call allocates nothing.
    signal_->on_cancel([target = target_] {
      asio::post(target->executor, [keep = target->shared_from_this(), request = target->ended.load()] {
        // Past the end of its request, the connection may serve another or be gone.
        if (keep->ended.load() != request) return;
        boost::system::error_code ignored;
        if (Connection& c = keep->conn; c.tls || c.plain) c.lowest().close(ignored);
      });
    });
  }
  ~CancelHook() {
    if (!signal_) return;
    signal_->on_cancel(nullptr);
    target_->ended.fetch_add(1);  // a close posted before this finds nothing to close
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  bool cancelled() const { return signal_ && signal_->cancelled(); }

 private:
  CancelSignal* signal_;  // the request holds it while the hook lives
  CancelTarget* target_ = nullptr;
};

}  // namespace kavelo::http::client_parts
