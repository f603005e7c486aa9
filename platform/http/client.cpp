// The HTTP client on Beast: one coroutine per request on its own strand, one connection per request.
// The whole-request time-out is one deadline: a timer guards name resolution (which Beast's stream timeout
// does not cover) and the stream's own expiry covers connecting, sending and reading.
#include "platform/http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "platform/text.hpp"

namespace kavelo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Beast sizes each read by the free capacity of its buffer; a small buffer makes large bodies crawl.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Generous for headers; bodies have no limit of their own (callers that fear large bodies stream them).
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string url;
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without IPv6 brackets, as resolution wants it
  std::string port;
  std::string authority;  // the Host header: host as written, port when not the default
  std::string request_target;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<Target, std::string> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid URL \"{}\": {}", url, parsed.error().message()));
  const boost::urls::url_view u = *parsed;
  Target t;
  t.url = url;
  t.scheme = lower_ascii(u.scheme());
  if (t.scheme != "http" && t.scheme != "https")
    return std::unexpected(fmt::format("unsupported URL scheme \"{}\" in \"{}\"", std::string(u.scheme()), url));
  if (!u.has_authority() || u.encoded_host().empty())
    return std::unexpected(fmt::format("invalid URL \"{}\": no host", url));
  t.host = u.host_address();
  const std::string default_port = t.scheme == "https" ? "443" : "80";
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  t.authority = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) t.authority = "[" + t.authority + "]";
  if (t.port != default_port) t.authority += ":" + t.port;
  t.request_target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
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
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::expected<void, std::string> check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
    return std::unexpected(fmt::format("invalid header name \"{}\"", name));
  if (!is_valid_header_value(value)) return std::unexpected(fmt::format("invalid header value for \"{}\"", name));
  return {};
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where one request stands, so that an error can say what failed.
struct Attempt {
  const Target& target;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;

  std::string fail(std::string_view what, std::string_view where, const boost::system::error_code& ec,
                   bool timed_out = false) const {
    const bool expired = timed_out || ec == beast::error::timeout;
    std::string reason = expired && timeout ? fmt::format("timed out after {} ms", timeout->count()) : error_text(ec);
    return fmt::format("{} {}: {}", what, where, reason);
  }
  std::string host_port() const { return target.host + ":" + target.port; }
};

Task<std::expected<tcp::resolver::results_type, std::string>> resolve(const Attempt& at) {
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
  if (ec || state->timed_out) co_return std::unexpected(at.fail("could not resolve", at.target.host, ec, state->timed_out));
  co_return results;
}

bhttp::request<bhttp::string_body> build_request(const Request& request, const Target& target,
                                                 const Headers& defaults) {
  bhttp::request<bhttp::string_body> req;
  const auto verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown)
    req.method_string(request.method);
  else
    req.method(verb);
  req.target(target.request_target);
  req.version(11);
  auto named = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
  };
  if (!named("host")) req.set(bhttp::field::host, target.authority);
  for (const auto& [name, value] : defaults)
    if (!named(name)) req.insert(name, value);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = request.body;
  if (!request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put || verb == bhttp::verb::patch)
    req.content_length(request.body.size());
  return req;
}

// Sends one request on a fresh connection and hands the answer to the two handlers.
Task<std::expected<int, std::string>> exchange(const Request& request, const Target& target, const Headers& defaults,
                                               const Attempt& at, const Client::HeadHandler& on_head,
                                               const Client::ChunkHandler& on_chunk) {
  for (const auto& [name, value] : request.headers)
    if (auto ok = check_header(name, value); !ok) co_return std::unexpected(ok.error());
  for (const auto& [name, value] : defaults)
    if (auto ok = check_header(name, value); !ok) co_return std::unexpected(ok.error());
  if (target.scheme != "http")
    co_return std::unexpected(fmt::format("no TLS configuration for \"{}\"", target.url));

  auto endpoints = co_await resolve(at);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto arm = [&] {
    if (at.deadline)
      stream.expires_at(*at.deadline);
    else
      stream.expires_never();
  };
  arm();
  if (auto [ec, ep] = co_await stream.async_connect(*endpoints, use_tuple); ec)
    co_return std::unexpected(at.fail("could not connect to", at.host_port(), ec));
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  auto req = build_request(request, target, defaults);
  arm();
  if (auto [ec, n] = co_await bhttp::async_write(stream, req, use_tuple); ec)
    co_return std::unexpected(at.fail("could not send the request to", target.url, ec));

  beast::flat_buffer buffer;
  buffer.reserve(kReadBufferSize);
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (req.method() == bhttp::verb::head) parser.skip(true);
  arm();
  if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple); ec)
    co_return std::unexpected(at.fail("could not read the answer from", target.url, ec));

  const int status = static_cast<int>(parser.get().result_int());
  {
    Response head;
    head.status = status;
    for (const auto& field : parser.get()) head.headers.emplace_back(field.name_string(), field.value());
    if (!on_head(head)) co_return status;
  }
  auto chunk = std::make_unique<char[]>(kReadBufferSize);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kReadBufferSize;
    // read_some hands over what has arrived; read would wait for the piece buffer to fill.
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(at.fail("could not read the answer from", target.url, ec));
    const std::size_t got = kReadBufferSize - parser.get().body().size;
    if (got > 0 && !on_chunk(std::string_view(chunk.get(), got))) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return status;
}

}  // namespace

struct Client::Impl {
  ClientOptions options;

  // Follows redirects when asked; `on_head` sees only the final answer.
  Task<std::expected<int, std::string>> run(Request request, HeadHandler on_head, ChunkHandler on_chunk) const {
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    for (int hop = 0;; ++hop) {
      auto target = parse_target(request.url);
      if (!target) co_return std::unexpected(target.error());
      const Attempt at{*target, deadline, options.timeout};
      std::optional<std::string> location;
      auto head = [&](const Response& r) {
        if (options.follow_redirects && is_redirect(r.status)) {
          if (auto l = r.header("location")) {
            location = std::move(*l);
            return false;
          }
        }
        return on_head(r);
      };
      auto status = co_await exchange(request, *target, options.default_headers, at, head, on_chunk);
      if (!status || !location) co_return status;
      if (hop >= options.max_redirects)
        co_return std::unexpected(fmt::format("too many redirects (more than {}) from \"{}\"", options.max_redirects,
                                              request.url));
      auto next = redirect(std::move(request), *target, *status, *location);
      if (!next) co_return std::unexpected(next.error());
      request = std::move(*next);
    }
  }

  // The request to send after a redirect answer: the new address, and GET without a body where browsers
  // switch; credentials stay with the origin that they were meant for.
  static std::expected<Request, std::string> redirect(Request request, const Target& from, int status,
                                                      const std::string& location) {
    auto base = boost::urls::parse_uri(request.url);
    auto ref = boost::urls::parse_uri_reference(location);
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
    if (to->scheme != from.scheme || to->host != from.host || to->port != from.port)
      drop({"authorization", "cookie", "proxy-authorization"});
    return request;
  }
};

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

std::optional<nlohmann::json> Response::json() const {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(Impl{std::move(options)})) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Task<std::expected<int, std::string>> Client::stream(Request request, HeadHandler on_head,
                                                     ChunkHandler on_chunk) const {
  // Every request runs on its own strand, so the time-out's timer and the request never run at once.
  auto impl = impl_;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, impl->run(std::move(request), std::move(on_head), std::move(on_chunk)),
                                    asio::use_awaitable);
}

Task<std::expected<Response, std::string>> Client::send(Request request) const {
  Response response;
  auto status = co_await stream(
      std::move(request),
      [&](const Response& head) {
        response.status = head.status;
        response.headers = head.headers;
        return true;
      },
      [&](std::string_view piece) {
        response.body.append(piece);
        return true;
      });
  if (!status) co_return std::unexpected(status.error());
  co_return response;
}

std::expected<Response, std::string> Client::send_blocking(Request request) const {
  asio::io_context io;
  std::optional<std::expected<Response, std::string>> result;
  asio::co_spawn(io, send(std::move(request)),
                 [&](std::exception_ptr e, std::expected<Response, std::string> value) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       result = std::unexpected(std::string(ex.what()));
                     } catch (...) {
                       result = std::unexpected(std::string("the request failed"));
                     }
                     return;
                   }
                   result = std::move(value);
                 });
  io.run();
  if (!result) return std::unexpected(std::string("the request ended without an answer"));
  return std::move(*result);
}

}  // namespace kavelo::http
