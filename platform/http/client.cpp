// The HTTP client on Beast. A request runs on the strand of the task that sends it, on whichever
// connection it takes, so that a task's requests never move to another thread; a task on a thread pool's
// bare executor gets a strand of its own for each request. The whole-request time-out is one deadline: a timer guards name resolution (which
// Beast's stream timeout does not cover) and the stream's own expiry covers connecting, the TLS handshake,
// sending and reading. Idle keep-alive connections wait in a pool that belongs to the event loop, so none
// outlives the loop its socket lives on; any client with the same trust (the same TLS configuration, or
// plain HTTP) reuses them for the same origin.
#include "platform/http/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>

#include "platform/http/beast_head.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/json_limits.hpp"
#include "platform/text.hpp"

namespace kavelo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Beast sizes each read by the free capacity of its buffer; a small buffer makes large bodies crawl.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Bodies have no limit of their own (callers that fear large bodies stream them).
constexpr auto kHeaderLimit = static_cast<std::uint32_t>(kMaxHeadBytes);
// How long an idle keep-alive connection is kept for the next request, and how many per server.
constexpr auto kIdleLifetime = std::chrono::seconds(30);
constexpr std::size_t kIdlePerServer = 8;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  // The address as errors show it: without user information, query or fragment, where secrets travel.
  std::string url;
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without IPv6 brackets, as resolution wants it
  std::string port;
  std::string authority;  // the Host header: host as written, port when not the default
  std::string request_target;
  bool host_is_ip = false;

  std::string host_port() const { return authority.starts_with('[') ? "[" + host + "]:" + port : host + ":" + port; }
  std::string origin() const { return scheme + "://" + host_port(); }
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters that browsers leave raw in a path or query although strict URI rules want them escaped; servers
// expect them as typed.
constexpr std::string_view kRawTargetChars = "|^{}\"\\`";

// A byte that could end or split the request line, or that no browser sends unescaped.
bool is_unsendable_target_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c >= 0x7f;
}

// The address with the raw characters escaped, for the strict parser that resolves redirects.
std::string escape_raw_chars(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (kRawTargetChars.find(c) == std::string_view::npos)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// Only the scheme and the authority go through the strict parser: that is where the server to contact is
// decided. The path and query are sent as received, since they only name something on that server.
// The scheme and authority of an address: where the request goes.
std::expected<Target, std::string> parse_front(std::string_view front, const std::string& url) {
  auto parsed = boost::urls::parse_uri(front);
  if (!parsed) return std::unexpected(fmt::format("invalid URL \"{}\": {}", url, parsed.error().message()));
  // The parser may end an authority early after an IPv4 address ("127.0.0.1.example.com"); whatever it
  // leaves over would be a host that is not the one contacted.
  if (parsed->has_authority() && !parsed->encoded_path().empty())
    return std::unexpected(fmt::format("invalid URL \"{}\": invalid authority", url));
  const boost::urls::url_view u = *parsed;
  Target t;
  t.scheme = lower_ascii(u.scheme());
  if (t.scheme != "http" && t.scheme != "https")
    return std::unexpected(fmt::format("unsupported URL scheme \"{}\" in \"{}\"", std::string(u.scheme()), url));
  if (!u.has_authority() || u.encoded_host().empty())
    return std::unexpected(fmt::format("invalid URL \"{}\": no host", url));
  t.host = u.host_address();
  t.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  const std::string default_port = t.scheme == "https" ? "443" : "80";
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  t.authority = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) t.authority = "[" + t.authority + "]";
  if (t.port != default_port) t.authority += ":" + t.port;
  if (t.authority.size() > kMaxHeaderValueBytes) return std::unexpected(std::string("invalid URL: the host is too long"));
  return t;
}

// Only the scheme and the authority go through the strict parser: that is where the server to contact is
// decided. The path and query are sent as received, since they only name something on that server.
std::expected<Target, std::string> parse_target(const std::string& url) {
  const std::string_view whole(url);
  const auto scheme_end = whole.find("://");
  const auto rest_begin = whole.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  const std::string_view front = whole.substr(0, rest_begin);
  std::string_view rest = rest_begin == std::string_view::npos ? std::string_view() : whole.substr(rest_begin);
  rest = rest.substr(0, rest.find('#'));
  // A thread's requests mostly go to one server after another (the proxy's all to one): the last front
  // it parsed is kept.
  thread_local std::string last_front;
  thread_local Target last;
  Target t;
  if (!last_front.empty() && front == last_front) {
    t = last;
  } else {
    auto parsed = parse_front(front, url);
    if (!parsed) return std::unexpected(parsed.error());
    t = std::move(*parsed);
    last_front = front;
    last = t;
  }
  if (std::any_of(rest.begin(), rest.end(), is_unsendable_target_byte))
    return std::unexpected(fmt::format("invalid URL \"{}\": the path or query holds a space, a control character "
                                       "or a byte outside ASCII",
                                       url));
  const auto query_begin = rest.find('?');
  const std::string_view path = rest.substr(0, query_begin);
  t.request_target = path.empty() ? "/" : std::string(path);
  t.url = t.scheme + "://" + t.authority + t.request_target;
  if (query_begin != std::string_view::npos) t.request_target += rest.substr(query_begin);
  return t;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value may hold tab, visible ASCII and any byte from 0x80; other control bytes could split the
// header block, so a request carrying one is refused before anything is sent.
bool is_valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::expected<void, std::string> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
      return std::unexpected(fmt::format("invalid header name \"{}\"", name));
    if (!is_valid_header_value(value)) return std::unexpected(fmt::format("invalid header value for \"{}\"", name));
    if (name.size() > kMaxHeaderValueBytes || value.size() > kMaxHeaderValueBytes)
      return std::unexpected(fmt::format("header \"{}\" is too long ({} bytes)", name.substr(0, 64), value.size()));
  }
  return {};
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Whether a request may go out a second time when the first try may or may not have reached the server:
// sending it twice must do no more than sending it once.
bool safe_to_repeat(const Request& request) {
  const auto& m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return true;
  return (m == "PUT" || m == "DELETE") && request.body.empty() && !request.body_source;
}

constexpr std::string_view kCancelledText = "the request was cancelled";

// One connection to one server, plain or TLS, with what it read ahead.
// Only one request at a time uses a connection, and everything it does there (its waits, its time-outs, a
// cancellation) runs on the executor of that request, whichever task made the connection.
struct Connection {
  const void* trust = nullptr;     // the TLS configuration that accepted the server; none for plain HTTP
  std::string origin;
  std::shared_ptr<const TlsConfig> tls_config;  // keeps the TLS context alive as long as the connection
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::string verify_failure;  // what a certificate check refused, for the error text
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> piece;  // where the body's pieces are parsed to, kept from one request to the next
  Clock::time_point idle_since;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  bool open() { return tls || plain ? lowest().socket().is_open() : false; }

  // An idle connection that the server closed, or that holds bytes nobody asked for, is not reusable.
  bool still_usable() {
    if (!open()) return false;
    char byte;
    const ssize_t n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Idle keep-alive connections of every client on one event loop. Dropped when the loop shuts down, before
// the loop's own services go away.
class ConnectionPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ConnectionPool(asio::execution_context& context) : service(context) {}

  std::unique_ptr<Connection> take(const void* trust, const std::string& origin) {
    std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
    std::lock_guard lock(m_);
    sweep(dropped);
    for (;;) {
      // The most recently used first: the least likely to have been closed by the server.
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const auto& c) { return c->trust == trust && c->origin == origin; });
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
      return c->trust == conn->trust && c->origin == conn->origin;
    });
    if (static_cast<std::size_t>(same) >= kIdlePerServer) {
      dropped.push_back(std::move(conn));
      return;
    }
    idle_.push_back(std::move(conn));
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

  std::mutex m_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Present on an event loop that only one thread runs (see mark_single_threaded).
class SingleThreadMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SingleThreadMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// Where one request stands, so that an error can say what failed.
struct Attempt {
  const Target& target;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;  // without a deadline
  std::optional<std::chrono::milliseconds> read_timeout;     // without a deadline: each wait while sending or reading

  std::string fail(std::string_view what, std::string_view where, const boost::system::error_code& ec,
                   bool timed_out = false) const {
    return fmt::format("{} {}: {}", what, where, reason(ec, timed_out));
  }
  std::string reason(const boost::system::error_code& ec, bool timed_out = false) const {
    if (timed_out || ec == beast::error::timeout) {
      // The wait for the next bytes ran out before the whole request's deadline came.
      if (read_timeout && (!deadline || Clock::now() < *deadline))
        return fmt::format("nothing received for {} ms", read_timeout->count());
      if (timeout) return fmt::format("timed out after {} ms", timeout->count());
    }
    return error_text(ec);
  }
  // Sets the stream's expiry for its next operation: the request's deadline, or sooner the wait for the next bytes.
  void arm(beast::tcp_stream& stream) const {
    std::optional<Clock::time_point> at = deadline;
    if (read_timeout && (!at || Clock::now() + *read_timeout < *at)) at = Clock::now() + *read_timeout;
    if (at)
      stream.expires_at(*at);
    else
      stream.expires_never();
  }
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

Task<std::expected<std::vector<tcp::endpoint>, std::string>> resolve(const Attempt& at) {
  // An address needs no resolver (whose lookups run on a thread of their own).
  if (at.target.host_is_ip) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(at.target.host, ec);
    const auto port = parse_unsigned(at.target.port, 65535);
    if (!ec && port) co_return std::vector<tcp::endpoint>{{address, static_cast<std::uint16_t>(*port)}};
  }
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this frame has moved on.
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto state = std::make_shared<State>(ex);
  if (at.deadline) {
    state->timer.expires_at(*at.deadline);
    state->timer.async_wait([state](boost::system::error_code ec) {
      if (ec) return;
      state->timed_out = true;
      state->resolver.cancel();
    });
  }
  auto [ec, results] = co_await state->resolver.async_resolve(at.target.host, at.target.port, use_tuple);
  state->timer.cancel();
  if (ec || state->timed_out)
    co_return std::unexpected(at.fail("could not resolve", at.target.host, ec, state->timed_out));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

std::string verify_result_text(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
}

// Connects a fresh connection, with the TLS handshake for https.
Task<std::expected<void, std::string>> connect(Connection& conn, const Attempt& at,
                                               const std::shared_ptr<const TlsConfig>& tls_config) {
  const Target& target = at.target;
  auto endpoints = co_await resolve(at);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  const auto ex = co_await asio::this_coro::executor;
  if (target.scheme == "https") {
    conn.tls_config = tls_config;
    conn.tls.emplace(ex, tls_config->impl().context);
  } else {
    conn.plain.emplace(ex);
  }
  auto& tcp_stream = conn.lowest();
  at.arm(tcp_stream);
  if (auto [ec, ep] = co_await tcp_stream.async_connect(*endpoints, use_tuple); ec)
    co_return std::unexpected(at.fail("could not connect to", target.host_port(), ec));
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  if (!conn.tls) co_return std::expected<void, std::string>{};

  SSL* ssl = conn.tls->native_handle();
  // A server name is a DNS name: an IP address is never sent as one.
  if (!target.host_is_ip && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1)
    co_return std::unexpected(fmt::format("invalid TLS server name \"{}\"", target.host));
  if (tls_config->checks_host_name()) {
    const bool set = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1
                                       : SSL_set1_host(ssl, target.host.c_str()) == 1;
    if (!set) co_return std::unexpected(fmt::format("invalid TLS server name \"{}\"", target.host));
  }
  attach_verify_failure_slot(ssl, &conn.verify_failure);
  auto [ec] = co_await conn.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  attach_verify_failure_slot(ssl, nullptr);
  const std::string where = "TLS handshake with " + target.host_port() + " failed:";
  if (ec) {
    std::string reason = at.reason(ec);
    if (!conn.verify_failure.empty())
      reason = conn.verify_failure;
    else if (auto verify = verify_result_text(ssl); !verify.empty())
      reason += " (" + verify + ")";
    co_return std::unexpected(where + " " + reason);
  }
  // The certificate checks never run when a server presents no certificate at all.
  if (!SSL_get0_peer_certificate(ssl) || SSL_get_verify_result(ssl) != X509_V_OK)
    co_return std::unexpected(where + " the server presented no certificate that could be checked");
  const unsigned char* alpn = nullptr;
  unsigned alpn_size = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
  if (alpn_size != 0 && std::string_view(reinterpret_cast<const char*>(alpn), alpn_size) != "http/1.1")
    co_return std::unexpected(where + " the server chose a protocol other than http/1.1");
  co_return std::expected<void, std::string>{};
}

// A request's head as it goes on the wire, and what reading its answer needs to know of it.
struct RequestHead {
  std::string text;
  bool head = false;        // the request is HEAD: its answer has no body
  bool keep_alive = true;   // the request lets the connection serve another
};

// The head of the request: the host (unless given), the client's defaults (unless given), the request's
// headers in order, then the framing of its body. Headers that bear on the framing or the connection
// ("connection", "transfer-encoding", "content-length") are merged by Beast; every other head is written
// directly, as Beast would write it.
RequestHead build_request(const Request& request, const Target& target, const Headers& defaults) {
  auto named = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
  };
  auto framing = [](const Headers& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
      return iequals(h.first, "connection") || iequals(h.first, "transfer-encoding") ||
             iequals(h.first, "content-length");
    });
  };
  const std::string& m = request.method;
  const bool length = !request.body_source &&
                      (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
  RequestHead out;
  out.head = m == "HEAD";
  if (framing(defaults) || framing(request.headers)) {
    bhttp::request<bhttp::empty_body> req;
    const auto verb = bhttp::string_to_verb(m);
    if (verb == bhttp::verb::unknown)
      req.method_string(m);
    else
      req.method(verb);
    req.target(target.request_target);
    req.version(11);
    if (!named("host")) req.set(bhttp::field::host, target.authority);
    for (const auto& [name, value] : defaults)
      if (!named(name)) req.insert(name, value);
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    if (request.body_source) req.chunked(true);
    if (length) req.content_length(request.body.size());
    out.keep_alive = req.keep_alive();
    append_beast_head(req, out.text);
    return out;
  }
  std::size_t size = m.size() + target.request_target.size() + target.authority.size() + 64;
  for (const auto* list : {&defaults, &request.headers})
    for (const auto& [name, value] : *list) size += name.size() + value.size() + 4;
  out.text.reserve(size);
  auto line = [&](std::string_view name, std::string_view value) {
    out.text += name;
    out.text += ": ";
    out.text += value;
    out.text += "\r\n";
  };
  out.text += m;
  out.text += ' ';
  out.text += target.request_target;
  out.text += " HTTP/1.1\r\n";
  if (!named("host")) line("Host", target.authority);
  for (const auto& [name, value] : defaults)
    if (!named(name)) line(name, value);
  for (const auto& [name, value] : request.headers) line(name, value);
  if (request.body_source) line("Transfer-Encoding", "chunked");
  if (length) fmt::format_to(std::back_inserter(out.text), "Content-Length: {}\r\n", request.body.size());
  out.text += "\r\n";
  return out;
}

// Parses what the connection has already read of the body on into the parser's piece buffer, without
// waiting for more; it stops where what is at hand ends mid-way (in a chunk's size line, for example).
template <class Parser>
void parse_at_hand(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  ec = {};
  // Eager: on past each chunk while bytes are at hand. Only here: a read from the socket would go on
  // waiting for the next chunk rather than hand over the one that came.
  parser.eager(true);
  while (buffer.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  parser.eager(false);
}

struct Outcome {
  std::expected<int, std::string> status;
  std::unique_ptr<Connection> keep;  // set when the connection can serve another request
  bool retry = false;                // a reused connection failed before the server answered anything
};

template <class Stream>
Task<Outcome> exchange_on(Stream& stream, std::unique_ptr<Connection> conn, bool reused, const Request& request,
                          const Attempt& at, const Headers& defaults, const Client::AsyncHeadHandler& on_head,
                          const Client::AsyncChunkHandler& on_chunk) {
  const Target& target = at.target;
  auto req = build_request(request, target, defaults);
  at.arm(conn->lowest());
  if (request.body_source) {
    // A body of unknown length goes out chunked, each piece as its source gives it. It cannot be sent
    // twice, so a failure here is never retried.
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(req.text), use_tuple); ec)
      co_return Outcome{std::unexpected(at.fail("could not send the request to", target.url, ec)), nullptr};
    for (;;) {
      auto piece = co_await request.body_source();
      if (!piece)
        co_return Outcome{std::unexpected(fmt::format("could not send the request to {}: the request body failed: {}",
                                                      target.url, piece.error())),
                          nullptr};
      const bool last = !*piece;
      auto [ec, n] = last ? co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple)
                          : co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(**piece)), use_tuple);
      if (ec) co_return Outcome{std::unexpected(at.fail("could not send the request to", target.url, ec)), nullptr};
      if (last) break;
    }
  } else {
    // A small body goes out in one piece with the head. A large one follows it in a write of its own: a
    // pair of buffers whose first is used up would reach the TLS stream as an empty write, which ends
    // asio's write of a pair as if it were done.
    const bool together = request.body.size() <= kReadBufferSize;
    if (together) req.text += request.body;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(req.text), use_tuple);
    if (!ec && !together) std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(request.body), use_tuple);
    if (ec)
      co_return Outcome{std::unexpected(at.fail("could not send the request to", target.url, ec)), nullptr, reused};
  }

  auto& buffer = conn->buffer;
  buffer.reserve(kReadBufferSize);
  // Interim answers (100 Continue, 103 Early Hints, ...) come before the real one, each a head alone; a
  // parser reads one message, so each gets its own. 101 is final: it ends HTTP on this connection.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> reading;
  bool interim_seen = false;
  int status = 0;
  for (;;) {
    auto& p = reading.emplace();
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    if (req.head) p.skip(true);
    at.arm(conn->lowest());
    if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, p, use_tuple); ec) {
      const bool nothing_came = !interim_seen && !p.got_some() && buffer.size() == 0;
      co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr,
                        reused && nothing_came && !request.body_source};
    }
    status = static_cast<int>(p.get().result_int());
    if (status < 100 || status >= 200 || status == 101) break;
    interim_seen = true;
  }
  auto& parser = *reading;
  if (!conn->piece) conn->piece.reset(new char[kReadBufferSize]);
  char* const piece = conn->piece.get();
  auto& body = parser.get().body();
  const auto fresh_piece = [&] {
    body.data = piece;
    body.size = kReadBufferSize;
  };
  const auto got = [&] { return kReadBufferSize - body.size; };
  // What came with the head is handed over with it, so that a small answer passes on in one go.
  boost::system::error_code ec;
  fresh_piece();
  parse_at_hand(parser, buffer, ec);
  if (ec) co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr};
  {
    Response head;
    head.status = status;
    for (const auto& field : parser.get()) head.headers.emplace_back(field.name_string(), field.value());
    if (!co_await on_head(head, got() > 0 || parser.is_done())) co_return Outcome{status, nullptr};
  }
  for (;;) {
    if (got() > 0) {
      if (!co_await on_chunk(std::string_view(piece, got()), parser.is_done())) co_return Outcome{status, nullptr};
      fresh_piece();
      parse_at_hand(parser, buffer, ec);
      if (ec) co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr};
      continue;
    }
    if (parser.is_done()) break;
    // read_some hands over what has arrived; read would wait for the piece buffer to fill.
    at.arm(conn->lowest());
    auto [read_ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    ec = read_ec == bhttp::error::need_buffer ? boost::system::error_code() : read_ec;
    // A body that runs to the end of the connection, from a server that closes without saying goodbye in
    // TLS, ends there as it would over plain TCP.
    if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(ec);
    if (!ec) parse_at_hand(parser, buffer, ec);
    if (ec) co_return Outcome{std::unexpected(at.fail("could not read the answer from", target.url, ec)), nullptr};
  }
  // Bytes after the answer mean the server and this client no longer agree where a message ends.
  if (!parser.keep_alive() || !req.keep_alive || buffer.size() != 0) co_return Outcome{status, nullptr};
  conn->lowest().expires_never();
  co_return Outcome{status, std::move(conn)};
}

// While a request runs on a connection, its cancellation closes that connection, on the request's strand,
// so that whatever the request waits for ends at once. Made and dropped on that strand.
class CancelHook {
 public:
  CancelHook(const std::shared_ptr<CancelSignal>& signal, Connection& conn, asio::any_io_executor strand)
      : signal_(signal) {
    if (!signal_) return;
    signal_->on_cancel([strand = std::move(strand), target = target_] {
      asio::post(strand, [target] {
        if (Connection* c = *target; c && (c->tls || c->plain)) c->lowest().close();
      });
    });
    *target_ = &conn;
  }
  ~CancelHook() {
    if (!signal_) return;
    signal_->on_cancel(nullptr);
    *target_ = nullptr;  // a close posted before this finds nothing to close
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  bool cancelled() const { return signal_ && signal_->cancelled(); }

 private:
  std::shared_ptr<CancelSignal> signal_;
  std::shared_ptr<Connection*> target_ = std::make_shared<Connection*>(nullptr);
};

// One request and its answer on the given connection (connected first when new). Runs on a strand.
Task<Outcome> exchange(std::unique_ptr<Connection> conn, bool reused, const Request& request, const Attempt& at,
                       const Headers& defaults, const std::shared_ptr<const TlsConfig>& tls_config,
                       const Client::AsyncHeadHandler& on_head, const Client::AsyncChunkHandler& on_chunk) {
  const CancelHook hook(request.cancel, *conn, co_await asio::this_coro::executor);
  if (hook.cancelled()) co_return Outcome{std::unexpected(std::string(kCancelledText)), nullptr};
  if (!reused) {
    if (auto connected = co_await connect(*conn, at.connecting(), tls_config); !connected)
      co_return Outcome{std::unexpected(hook.cancelled() ? std::string(kCancelledText) : connected.error()), nullptr};
    if (hook.cancelled()) co_return Outcome{std::unexpected(std::string(kCancelledText)), nullptr};
  }
  if (conn->tls) {
    auto& stream = *conn->tls;
    co_return co_await exchange_on(stream, std::move(conn), reused, request, at, defaults, on_head, on_chunk);
  }
  auto& stream = *conn->plain;
  co_return co_await exchange_on(stream, std::move(conn), reused, request, at, defaults, on_head, on_chunk);
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  ClientOptions options;

  // Follows redirects when asked; `on_head` sees only the final answer.
  Task<std::expected<int, std::string>> run(Request request, AsyncHeadHandler on_head,
                                            AsyncChunkHandler on_chunk) const {
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    for (int hop = 0;; ++hop) {
      auto target = parse_target(request.url);
      if (!target) co_return std::unexpected(target.error());
      std::optional<std::string> location;
      AsyncHeadHandler head = [&](const Response& r, bool more_at_once) -> Task<bool> {
        if (options.follow_redirects && is_redirect_status(r.status)) {
          if (auto l = r.header("location")) {
            location = std::move(*l);
            co_return false;
          }
        }
        co_return co_await on_head(r, more_at_once);
      };
      auto status = co_await once(request, *target, deadline, head, on_chunk);
      if (!status || !location) co_return status;
      if (hop >= options.max_redirects)
        co_return std::unexpected(fmt::format("too many redirects (more than {}) from \"{}\"", options.max_redirects,
                                              target->url));
      auto next = redirect(std::move(request), *target, *status, *location);
      if (!next) co_return std::unexpected(next.error());
      request = std::move(*next);
    }
  }

  // One request to one address: on an idle connection when there is one, once more on a new connection
  // when the idle one turns out to be closed by the server and the request is safe to send again.
  Task<std::expected<int, std::string>> once(const Request& request, const Target& target,
                                             std::optional<Clock::time_point> deadline,
                                             const AsyncHeadHandler& on_head,
                                             const AsyncChunkHandler& on_chunk) const {
    if (options.https_only && target.scheme != "https")
      co_return std::unexpected(fmt::format("refused to send a request to \"{}\": only https is allowed", target.url));
    if (auto ok = check_headers(options.default_headers); !ok) co_return std::unexpected(ok.error());
    if (auto ok = check_headers(request.headers); !ok) co_return std::unexpected(ok.error());
    std::shared_ptr<const TlsConfig> tls_config = options.tls;
    if (target.scheme == "https" && !tls_config) {
      auto system = TlsConfig::system_roots();
      if (!system) co_return std::unexpected(system.error());
      tls_config = *system;
    }

    auto ex = co_await asio::this_coro::executor;
    // A task on a strand, or on a loop that one thread runs, runs the exchange itself; from a bare executor
    // of a loop with several threads it would run on several threads at once, so there each request gets a
    // strand of its own.
    const bool on_strand = ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
                           ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
                           (ex.target<asio::io_context::executor_type>() != nullptr &&
                            asio::has_service<SingleThreadMark>(asio::query(ex, asio::execution::context)));
    auto& pool = asio::use_service<ConnectionPool>(asio::query(ex, asio::execution::context));
    const Attempt at{target, deadline, options.timeout, options.connect_timeout, options.read_timeout};
    // Only a connection that the same configuration accepted may serve: a server trusted under one pin
    // is not trusted under another.
    const void* trust = target.scheme == "https" ? tls_config.get() : nullptr;
    // A request that cannot be sent twice never goes out on a kept-alive connection: the server may close
    // such a connection just as the request leaves, and then nobody can tell whether it acted on it.
    const bool may_reuse = safe_to_repeat(request);
    for (int attempt = 0;; ++attempt) {
      auto conn = attempt == 0 && may_reuse ? pool.take(trust, target.origin()) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_unique<Connection>();
        conn->trust = trust;
        conn->origin = target.origin();
      }
      auto work = exchange(std::move(conn), reused, request, at, options.default_headers, tls_config, on_head, on_chunk);
      Outcome outcome;
      if (on_strand) {
        outcome = co_await std::move(work);
      } else {
        auto spawned = asio::co_spawn(asio::make_strand(ex), std::move(work), asio::use_awaitable);
        outcome = co_await std::move(spawned);
      }
      if (outcome.keep) pool.give(std::move(outcome.keep));
      if (!outcome.status && outcome.retry && may_reuse && !(request.cancel && request.cancel->cancelled())) continue;
      co_return outcome.status;
    }
  }

  // The request to send after a redirect answer: the new address, and GET without a body where browsers
  // switch; credentials stay with the origin that they were meant for.
  static std::expected<Request, std::string> redirect(Request request, const Target& from, int status,
                                                      const std::string& location) {
    const std::string escaped_base = escape_raw_chars(request.url), escaped_location = escape_raw_chars(location);
    auto base = boost::urls::parse_uri(escaped_base);
    auto ref = boost::urls::parse_uri_reference(escaped_location);
    if (!base || !ref) return std::unexpected(fmt::format("invalid redirect location \"{}\"", location));
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r)
      return std::unexpected(fmt::format("invalid redirect location \"{}\"", location));
    next.remove_fragment();
    request.url = std::string(next.buffer());
    const bool to_get = (status == 303 && request.method != "HEAD") ||
                        ((status == 301 || status == 302) && request.method == "POST");
    auto drop = [&](std::initializer_list<std::string_view> names) {
      std::erase_if(request.headers, [&](const auto& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.first, n); });
      });
    };
    if (to_get) {
      request.method = "GET";
      request.body.clear();
      drop({"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    auto to = parse_target(request.url);
    if (!to) return std::unexpected(to.error());
    if (to->origin() != from.origin()) drop({"authorization", "cookie", "proxy-authorization"});
    return request;
  }
};

void mark_single_threaded(asio::io_context& io) { asio::use_service<SingleThreadMark>(io); }

void CancelSignal::cancel() {
  std::lock_guard lock(m_);
  cancelled_ = true;
  if (action_) action_();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

void CancelSignal::on_cancel(std::function<void()> f) {
  std::lock_guard lock(m_);
  action_ = std::move(f);
  if (cancelled_ && action_) action_();
}

std::string body_too_large_text(std::size_t max_body) {
  return fmt::format("{} {} bytes", kBodyTooLargeText, max_body);
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string reason_phrase(int status) {
  if (status < 0 || status > 999) return {};
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return {};
  return std::string(bhttp::obsolete_reason(known));
}

Request Request::json(std::string method, std::string url, const nlohmann::json& body) {
  Request r{std::move(method), std::move(url), {}, body.dump()};
  r.header("Content-Type", "application/json");
  return r;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<nlohmann::json> Response::json() const { return parse_bounded_json(body); }

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Task<std::expected<int, std::string>> Client::stream(Request request, HeadHandler on_head,
                                                     ChunkHandler on_chunk) const {
  AsyncHeadHandler head = [on_head = std::move(on_head)](const Response& r, bool) -> Task<bool> {
    co_return on_head(r);
  };
  AsyncChunkHandler chunk = [on_chunk = std::move(on_chunk)](std::string_view piece, bool) -> Task<bool> {
    co_return on_chunk(piece);
  };
  co_return co_await relay(std::move(request), std::move(head), std::move(chunk));
}

Task<std::expected<int, std::string>> Client::relay(Request request, AsyncHeadHandler on_head,
                                                    AsyncChunkHandler on_chunk) const {
  auto impl = impl_;  // the client may be dropped while its request runs
  co_return co_await impl->run(std::move(request), std::move(on_head), std::move(on_chunk));
}

Task<std::expected<Response, std::string>> Client::send(Request request, std::size_t max_body) const {
  Response response;
  bool too_large = false;
  // A HEAD answer's length is that of the body a GET would get; none follows.
  const bool body_follows = request.method != "HEAD";
  HeadHandler on_head = [&](const Response& head) {
    response.status = head.status;
    response.headers = head.headers;
    const auto announced = head.header("content-length");
    std::uint64_t length = 0;
    if (body_follows && announced && !announced->empty() &&
        std::from_chars(announced->data(), announced->data() + announced->size(), length).ptr ==
            announced->data() + announced->size() &&
        length > max_body)
      too_large = true;
    return !too_large;
  };
  ChunkHandler on_chunk = [&](std::string_view piece) {
    if (piece.size() > max_body - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  auto status = co_await stream(std::move(request), std::move(on_head), std::move(on_chunk));
  if (!status) co_return std::unexpected(status.error());
  if (too_large) co_return std::unexpected(body_too_large_text(max_body));
  co_return response;
}

std::expected<Response, std::string> Client::send_blocking(Request request) const {
  asio::io_context io;
  std::optional<std::expected<Response, std::string>> result;
  asio::co_spawn(io, send(std::move(request)), [&](std::exception_ptr e, std::expected<Response, std::string> value) {
    if (!e) {
      result = std::move(value);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      result = std::unexpected(std::string(ex.what()));
    } catch (...) {
      result = std::unexpected(std::string("the request failed"));
    }
  });
  io.run();
  if (!result) return std::unexpected(std::string("the request ended without an answer"));
  return std::move(*result);
}

}  // namespace kavelo::http
