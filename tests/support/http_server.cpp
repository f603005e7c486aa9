/*
 * Runs an HTTP/1.1 server on its own thread for tests. `Impl` owns an io_context, an acceptor
 * coroutine that spawns one session per connection, and the route tables and records that every
 * public method reads or changes under the mutex `m`. A session optionally does a TLS handshake,
 * then `serve` reads each request's head. A before-body route is answered at once; otherwise the
 * body is read, `answer` picks a handler, and `write_reply` sends the reply as pieces, as a plain
 * body or chunked. Construction starts listening, and `stop` must stop the io_context and join its
 * thread before the acceptor and context are dropped.
 */
#include "support/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/text.hpp"

namespace kavelo::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Awaits made with this return (error_code, results...) instead of throwing, so every step below
// checks `ec` itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Task<void> pause(std::chrono::milliseconds d) {
  // A zero or negative delay skips the timer, so replies without a delay are not put off by a
  // scheduling round trip.
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}
}  // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  // Names compare without case; with repeated headers the first one recorded wins.
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::json(int status, const nlohmann::json& body) { return text(status, body.dump(), "application/json"); }

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::long_header(std::size_t value_bytes) {
  Reply r;
  // Sent as `raw`, so `serve` writes these bytes untouched and then closes the connection; the
  // Content-Length of 2 covers the "ok".
  r.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(value_bytes, 'b') + "\r\nContent-Length: 2\r\n\r\nok";
  return r;
}

Reply Reply::endless(std::size_t total, char fill, std::shared_ptr<std::atomic<std::size_t>> produced) {
  constexpr std::size_t kPiece = 64 * 1024;
  Reply r;
  // The check and the add are separate atomic steps, and each call adds a whole piece, so the
  // count can pass `total`: with total 100 KiB, two pieces go out (128 KiB), and the third call
  // sees 128 ≥ 100 and ends the body. A total of 0 sends no chunk at all.
  r.produce = [total, fill, produced = std::move(produced)]() -> std::optional<std::string> {
    if (*produced >= total) return std::nullopt;
    *produced += kPiece;
    return std::string(kPiece, fill);
  };
  return r;
}

struct HttpServer::Impl {
  // Both are dropped at stop, which closes every connection that is still open.
  std::optional<asio::io_context> io{std::in_place};
  // Built on `*io`, so it must be reset before `io` is; `stop` does so.
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::thread thread;
  std::uint16_t port = 0;
  std::string scheme = "http";
  std::string host = "127.0.0.1";  // an IPv4 address of this computer
  std::optional<asio::ssl::context> tls;
  HandshakeHook on_handshake;

  mutable std::mutex m;
  // Keyed by (method, path); method "*" is tried after the request's own method.
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::pair<std::string, std::string>, Handler> prefix_routes;
  // What comes after such an answer: the connection is closed at once, or once the client has stopped sending
  // (what came read and dropped), or held open with nothing read, or closed once the whole body has been read.
  enum class AfterEarly { close, read_rest, hold, read_whole };
  // Matched by exact method and path only, and looked up before `routes`, so such an entry shadows
  // a normal route for the same pair.
  std::map<std::pair<std::string, std::string>, std::pair<Reply, AfterEarly>> before_body;
  std::size_t dropped_after_answers = 0;
  std::size_t read_after_answers = 0;
  std::vector<ServedRequest> requests;
  std::size_t connections = 0;

  // With `at` 0 the system picks the port; it is read back from the bound endpoint so that `url()`
  // has the real one.
  void start(std::uint16_t at = 0) {
    acceptor->open(tcp::v4());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind({asio::ip::make_address_v4(host), at});
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    // The accept loop is queued before the thread starts, so `run` has work and does not return at
    // once.
    asio::co_spawn(*io, accept_loop(), asio::detached);
    thread = std::thread([this] { io->run(); });
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      // The acceptor being closed ends the loop; any other accept error drops just that connection
      // and keeps accepting.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(m);
        ++connections;
      }
      // The completion handler drops whatever exception the session ends with, so one broken
      // connection does not reach `io->run()`.
      asio::co_spawn(*io, session(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  Task<void> session(tcp::socket socket) {
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, so each chunk or piece goes out when written rather than being
    // held back to join the next one.
    socket.set_option(tcp::no_delay(true), ignored);
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // The handshake gets 10 seconds; the timeout is removed afterwards so idle keep-alive
    // connections are not cut by it.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    beast::get_lowest_layer(stream).expires_never();
    if (on_handshake) on_handshake(stream.native_handle(), ec ? ec.message() : std::string());
    if (!ec) co_await serve(stream);
  }

  // One order of arrival across every server of the test program.
  static std::uint64_t next_arrival() {
    // A function-local static shared by all servers; atomic because each server runs on its own
    // thread.
    static std::atomic<std::uint64_t> arrivals{0};
    return ++arrivals;
  }

  Reply answer(ServedRequest& request) {
    request.order = next_arrival();
    Handler handler;
    {
      std::lock_guard lock(m);
      // Recorded before a route is looked for, so requests that end in 404 or 500 still show up in
      // `requests()`.
      requests.push_back(request);
      auto it = routes.find({request.method, request.path});
      if (it == routes.end()) it = routes.find({"*", request.path});
      if (it != routes.end()) handler = it->second;
      if (!handler) {
        std::size_t longest = 0;
        // `>=` lets a later key of equal length win; the map orders "*" before letter-named
        // methods, so for the same prefix a method's own route beats "*". For "/items/7" with
        // prefixes "/items" and "/items/", the latter wins.
        for (const auto& [key, h] : prefix_routes)
          if ((key.first == request.method || key.first == "*") && request.path.starts_with(key.second) &&
              key.second.size() >= longest) {
            longest = key.second.size();
            handler = h;
          }
      }
    }
    if (!handler) return Reply::text(404, "no route");
    try {
      // The handler is copied out and run after the lock is released, so it may call server
      // methods that lock `m`. What it throws becomes a 500 carrying the exception's message.
      return handler(request);
    } catch (const std::exception& e) {
      return Reply::text(500, e.what());
    }
  }

  // One connection: requests one after another while both sides keep it alive.
  template <class Stream>
  Task<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    for (std::size_t index = 1;; ++index) {
      // A parser reads only one message, so each request gets a new one; the body has no size
      // limit, the head is capped at `http::kMaxHeadBytes`.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(static_cast<std::uint32_t>(http::kMaxHeadBytes));
      // A failed head read (the client left, or the head was too large) ends the connection
      // without an answer.
      if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple); ec) co_return;
      auto& msg = parser.get();
      ServedRequest request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      // When there is no '?', find gives npos and the whole target is the path.
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& f : msg) request.headers.emplace_back(f.name_string(), f.value());
      request.on_connection = index;
      if (auto early = answer_before_body(request)) {
        const bool hold = early->second == AfterEarly::hold;
        // Only hold and read_whole answer with keep-alive; close and read_rest announce that the
        // connection closes.
        const bool keep = hold || early->second == AfterEarly::read_whole;
        if (!(hold && early->first.silent)) co_await write_reply(stream, early->first, false, keep);
        if (early->second == AfterEarly::read_whole) {
          // Continues the same parser, so the body read here is the one whose head came first; its
          // length counts only when the read succeeded.
          auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
          std::lock_guard lock(m);
          if (!ec) read_after_answers += msg.body().size();
        }
        if (hold) {
          // The hour-long timer stands for "until the server stops": `stop` abandons it along with
          // the io_context.
          asio::steady_timer until_stop(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await until_stop.async_wait(use_tuple);
        }
        if (early->second == AfterEarly::read_rest) {
          const std::size_t read_later = co_await until_client_leaves(stream);
          std::lock_guard lock(m);
          // `buffer` may already hold body bytes that arrived with the head, so they are counted
          // together with what came later.
          dropped_after_answers += buffer.size() + read_later;
        }
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple); ec) co_return;
      request.body = std::move(msg.body());
      const bool head_only = msg.method() == bhttp::verb::head;
      Reply reply = answer(request);
      // The connection stays open only when the client allows it and the reply carries no
      // "Connection: close" header.
      const bool keep_alive =
          msg.keep_alive() && std::none_of(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
            return iequals(h.first, "connection") && iequals(h.second, "close");
          });
      co_await pause(reply.delay);
      // `delay` applies to dropped replies too, so a drop can come after a wait.
      if (reply.drop) {
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      if (reply.silent) {
        // Nothing is written; the session just reads until the client goes.
        co_await until_client_leaves(stream);
        co_return;
      }
      if (!reply.raw.empty()) {
        co_await asio::async_write(stream, asio::buffer(reply.raw), use_tuple);
        // With `stall`, the connection stays open after the raw bytes; otherwise it closes at
        // once.
        if (reply.stall)
          co_await until_client_leaves(stream);
        else
          beast::get_lowest_layer(stream).close();
        co_return;
      }
      // Interim statuses go first. `until_close` and `cut` end with an abrupt close, with no TLS
      // closing alert, so the client never sees a clean end of body.
      if (!co_await write_interim(stream, reply.interim) ||
          !co_await write_reply(stream, reply, head_only, keep_alive) || reply.until_close || reply.cut) {
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      if (reply.stall) {
        co_await until_client_leaves(stream);
        co_return;
      }
      if (!keep_alive) {
        // A graceful end: TCP half-close, or a TLS close alert.
        co_await shutdown(stream);
        co_return;
      }
    }
  }

  // Waits for the client to leave (or the server to stop) without sending anything more; answers how many
  // bytes it read and dropped meanwhile.
  template <class Stream>
  static Task<std::size_t> until_client_leaves(Stream& stream) {
    char sink[16 * 1024];
    std::size_t dropped = 0;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      // Bytes are counted on every read, including the last one that ends with an error such as
      // end of stream.
      dropped += n;
      if (ec) co_return dropped;
    }
  }

  // The answer of a route that answers before the body, recorded as a request without one.
  std::optional<std::pair<Reply, AfterEarly>> answer_before_body(ServedRequest& request) {
    std::lock_guard lock(m);
    auto it = before_body.find({request.method, request.path});
    if (it == before_body.end()) return std::nullopt;
    // Gets its arrival order under `m`, like any other request; its body stays empty.
    request.order = next_arrival();
    requests.push_back(request);
    return it->second;
  }

  template <class Stream>
  static Task<bool> write_interim(Stream& stream, const std::vector<int>& statuses) {
    for (int status : statuses) {
      // 11 is Beast's encoding of HTTP/1.1.
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      if (auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple); ec) co_return false;
    }
    co_return true;
  }

  template <class Stream>
  static Task<bool> write_reply(Stream& stream, const Reply& reply, bool head_only, bool keep_alive) {
    // Pieces: the head goes out through an empty-body serializer carrying a hand-set
    // Content-Length, then each piece as a separate raw write, calling `before_piece` with its
    // index first. A HEAD request stops after the head.
    if (reply.chunks.empty() && !reply.produce && !reply.pieces.empty()) {
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      res.keep_alive(keep_alive);
      std::size_t length = 0;
      for (const auto& piece : reply.pieces) length += piece.size();
      res.content_length(length);
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      if (auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple); ec) co_return false;
      if (head_only) co_return true;
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        if (reply.before_piece) reply.before_piece(i);
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.pieces[i]), use_tuple); ec)
          co_return false;
      }
      co_return true;
    }
    if (reply.chunks.empty() && !reply.produce) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      // A stalled reply announces one byte more than it sends, so the client keeps waiting; it
      // also never offers keep-alive.
      res.keep_alive(keep_alive && !reply.stall);
      // Without a Content-Length and with keep-alive off, the body's end is the connection
      // closing.
      if (reply.until_close)
        res.keep_alive(false);
      else  // a stalled answer announces one byte more than it will ever send
        res.content_length(reply.body.size() + (reply.stall ? 1 : 0));
      if (!head_only) res.body() = reply.body;
      bhttp::response_serializer<bhttp::string_body> sr{res};
      if (head_only) {
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
        co_return !ec;
      }
      auto [ec, n] = co_await bhttp::async_write(stream, sr, use_tuple);
      co_return !ec;
    }
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.insert(n, v);
    res.keep_alive(keep_alive && !reply.stall);
    // Chunked path: `chunks` go first, then whatever `produce` yields; `index` keeps counting
    // across both for `before_piece`.
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    if (auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple); ec) co_return false;
    std::size_t index = 0;
    auto send = [&](const std::string& piece) -> Task<bool> {
      co_await pause(reply.chunk_delay);
      if (reply.before_piece) reply.before_piece(index);
      ++index;
      auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece)), use_tuple);
      co_return !ec;
    };
    for (const auto& piece : reply.chunks)
      if (!co_await send(piece)) co_return false;
    if (reply.produce)
      while (auto piece = reply.produce())
        if (!piece->empty() && !co_await send(*piece)) co_return false;
    // `stall` and `cut` leave out the last chunk, so the body never ends as far as the client can
    // tell.
    if (!reply.stall && !reply.cut) {
      if (auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple); ec) co_return false;
    }
    co_return true;
  }

  static Task<void> shutdown(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    // Sends a FIN so the client reads end of stream; any error here is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  static Task<void> shutdown(beast::ssl_stream<beast::tcp_stream>& stream) {
    // The TLS close exchange gets two seconds, so a client that never answers cannot hold the
    // session open.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);
  }

  void stop() {
    // Does nothing once stopped, which makes it safe for the destructor to call after an explicit
    // stop.
    if (!thread.joinable()) return;
    io->stop();
    thread.join();
    // Run only after the thread has joined; dropping the io_context then destroys the pending
    // session coroutines and closes their sockets.
    acceptor.reset();
    io.reset();
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) { impl_->start(port); }

HttpServer::HttpServer(std::string_view address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->host = address;
  impl_->start(port);
}

HttpServer::HttpServer(SSL_CTX* tls, HandshakeHook on_handshake) : impl_(std::make_unique<Impl>()) {
  // The asio context wraps the given SSL_CTX and takes ownership of it.
  impl_->tls.emplace(tls);
  impl_->scheme = "https";
  impl_->on_handshake = std::move(on_handshake);
  impl_->start();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() { impl_->stop(); }

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::route_before_body(std::string method, std::string path, Reply reply, bool read_rest) {
  std::lock_guard lock(impl_->m);
  // A later call for the same method and path replaces the earlier entry and its follow-up.
  impl_->before_body[{std::move(method), std::move(path)}] = {
      std::move(reply), read_rest ? Impl::AfterEarly::read_rest : Impl::AfterEarly::close};
}

void HttpServer::route_before_body_then_read(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->m);
  impl_->before_body[{std::move(method), std::move(path)}] = {std::move(reply), Impl::AfterEarly::read_whole};
}

std::size_t HttpServer::read_after_answers() const {
  std::lock_guard lock(impl_->m);
  return impl_->read_after_answers;
}

void HttpServer::route_before_body_unread(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->m);
  impl_->before_body[{std::move(method), std::move(path)}] = {std::move(reply), Impl::AfterEarly::hold};
}

std::size_t HttpServer::dropped_after_answers() const {
  std::lock_guard lock(impl_->m);
  return impl_->dropped_after_answers;
}

std::vector<ServedRequest> HttpServer::requests_to(std::string_view prefix) const {
  std::vector<ServedRequest> out;
  // Filters a copy taken under the lock, so the requests stay in the order they were recorded.
  for (auto& r : requests())
    if (r.path.starts_with(prefix)) out.push_back(r);
  return out;
}

void HttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->prefix_routes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void HttpServer::route(std::string method, std::string path, Reply reply) {
  // Each request gets its own copy of `reply`; callbacks inside it share whatever state their
  // captures point to.
  route(std::move(method), std::move(path), [reply = std::move(reply)](const ServedRequest&) { return reply; });
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
  // Uses `host` as given, so a server bound to another address reports that address.
  return impl_->scheme + "://" + impl_->host + ":" + std::to_string(impl_->port) + std::string(path);
}

std::vector<ServedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

}  // namespace kavelo::testing
