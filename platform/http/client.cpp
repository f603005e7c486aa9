// The HTTP client on Asio, with Beast's parser and OpenSSL. A request runs on the strand of the task that sends
// it (or on the one thread of a loop marked single-threaded), on whichever connection it takes, so that a task's
// requests never move to another thread; a task on a thread pool's bare executor gets a strand of its own for
// each request. The whole-request time-out is one deadline: a timer guards name resolution and a deadline that
// closes the socket covers connecting, the TLS handshake, sending and reading. Idle
// keep-alive connections wait in a pool that belongs to the event loop, so none outlives the loop its socket
// lives on; any client with the same trust (the same TLS configuration, or plain HTTP) reuses them for the
// same origin. The steps of one request are compiled in files of their own (client_parts.hpp).
#include "platform/http/client.hpp"

#include <boost/asio/strand.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <charconv>

#include "platform/http/client_parts.hpp"
#include "platform/http/tls.hpp"
#include "platform/json_limits.hpp"
#include "platform/text.hpp"

namespace kavelo::http {

namespace bhttp = boost::beast::http;
using namespace client_parts;

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  ClientOptions options;

  // Follows redirects when asked; `on_head` sees only the final answer. Holds the client's settings (`self`)
  // while it runs: the client may be dropped meanwhile.
  static Task<std::expected<int, std::string>> run(std::shared_ptr<const Impl> self, Request request,
                                                   AsyncHeadHandler on_head, AsyncChunkHandler on_chunk) {
    const ClientOptions& options = self->options;
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    for (int hop = 0;; ++hop) {
      auto target = parse_target(request.url);
      if (!target) co_return std::unexpected(target.error());
      std::optional<std::string> location;
      std::optional<AsyncHeadHandler> redirecting;  // made only when asked for: it costs an allocation
      if (options.follow_redirects)
        redirecting.emplace([&](Response& r, bool more_at_once) -> Task<bool> {
          if (is_redirect_status(r.status)) {
            if (auto l = r.header("location")) {
              location = std::move(*l);
              co_return false;
            }
          }
          co_return co_await on_head(r, more_at_once);
        });
      const AsyncHeadHandler& head = redirecting ? *redirecting : on_head;
      auto status = co_await self->once(request, *target, deadline, head, on_chunk);
      if (!status || !location) co_return status;
      if (hop >= options.max_redirects)
        co_return std::unexpected(fmt::format("too many redirects (more than {}) from \"{}\"", options.max_redirects,
                                              target->shown_url()));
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
    if (options.https_only && !target.server->https())
      co_return std::unexpected(fmt::format("refused to send a request to \"{}\": only https is allowed",
                                            target.shown_url()));
    if (auto ok = check_headers(options.default_headers); !ok) co_return std::unexpected(ok.error());
    if (auto ok = check_headers(request.headers); !ok) co_return std::unexpected(ok.error());
    std::shared_ptr<const TlsConfig> tls_config = options.tls;
    if (target.server->https() && !tls_config) {
      auto system = TlsConfig::system_roots();
      if (!system) co_return std::unexpected(system.error());
      tls_config = *system;
    }

    auto ex = co_await asio::this_coro::executor;
    // A task on a strand, or on a loop that one thread runs, runs the exchange itself; from a bare executor
    // of a loop with several threads it would run on several threads at once, so there each request gets a
    // strand of its own.
    auto& pool = asio::use_service<ConnectionPool>(asio::query(ex, asio::execution::context));
    const bool on_strand = ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
                           ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
                           (ex.target<asio::io_context::executor_type>() != nullptr && pool.single_threaded());
    const Attempt at{target,
                     deadline,
                     options.timeout,
                     options.connect_timeout,
                     options.read_timeout,
                     options.write_timeout ? options.write_timeout : options.read_timeout,
                     options.this_users_programs_only};
    // Only a connection that the same configuration accepted may serve: a server trusted under one pin
    // is not trusted under another.
    const void* trust = target.server->https() ? tls_config.get() : nullptr;
    // A request that cannot be sent twice never goes out on a kept-alive connection: the server may close
    // such a connection just as the request leaves, and then nobody can tell whether it acted on it.
    const bool may_reuse = safe_to_repeat(request);
    const std::string& origin = target.server->origin;
    for (int attempt = 0;; ++attempt) {
      auto conn = attempt == 0 && may_reuse ? pool.take(trust, origin, at.this_users_programs_only) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_unique<Connection>();
        conn->trust = trust;
        conn->origin = origin;
        conn->this_users_program = at.this_users_programs_only;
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
    if (to->server->origin != from.server->origin) drop({"authorization", "cookie", "proxy-authorization"});
    return request;
  }
};

void mark_single_threaded(asio::io_context& io) { asio::use_service<SingleThreadMark>(io); }

void close_idle_connections(asio::io_context& io) {
  asio::post(io, [&io] { asio::use_service<ConnectionPool>(io).close_idle(); });
}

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
  AsyncHeadHandler head = [on_head = std::move(on_head)](Response& r, bool) -> Task<bool> { co_return on_head(r); };
  AsyncChunkHandler chunk = [on_chunk = std::move(on_chunk)](std::string_view piece, bool) -> Task<bool> {
    co_return on_chunk(piece);
  };
  return relay(std::move(request), std::move(head), std::move(chunk));
}

Task<std::expected<int, std::string>> Client::relay(Request request, AsyncHeadHandler on_head,
                                                    AsyncChunkHandler on_chunk) const {
  return Impl::run(impl_, std::move(request), std::move(on_head), std::move(on_chunk));
}

Task<std::expected<Response, std::string>> Client::send(Request request, std::size_t max_body) const {
  Response response;
  bool too_large = false;
  // A HEAD answer's length is that of the body a GET would get; none follows.
  const bool body_follows = request.method != "HEAD";
  HeadHandler on_head = [&](Response& head) {
    response.status = head.status;
    response.headers = std::move(head.headers);
    const auto announced = response.header("content-length");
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
