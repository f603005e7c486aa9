// Forwarding one request through the local proxy to the team server and streaming the answer back.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "manifest/manifest.hpp"
#include "platform/http/server.hpp"
#include "platform/text.hpp"
#include "src/team/client_header.hpp"
#include "src/base/pin.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {
namespace {

using namespace std::string_view_literals;

// Never forwarded: framing and hop-by-hop headers, proxy credentials, the page's and browser's identity
// (the server must see this computer's key, not the page's cookies or credentials), forwarding details.
constexpr std::array kRequestDrop = {
    "connection"sv, "keep-alive"sv, "proxy-connection"sv, "te"sv, "trailer"sv, "transfer-encoding"sv, "upgrade"sv,
    "content-length"sv, "proxy-authenticate"sv, "proxy-authorization"sv, "host"sv, "origin"sv, "referer"sv,
    "cookie"sv, "authorization"sv, kClientHeaderName, "via"sv, "forwarded"sv, "x-real-ip"sv, "x-forwarded-for"sv,
    "x-forwarded-host"sv, "x-forwarded-proto"sv};

// Never passed back: framing and hop-by-hop headers, which the proxy's own connection sets.
constexpr std::array kAnswerDrop = {"te"sv, "trailer"sv, "upgrade"sv, "connection"sv, "keep-alive"sv,
                                    "content-length"sv, "proxy-connection"sv, "transfer-encoding"sv,
                                    "proxy-authenticate"sv, "proxy-authorization"sv,
                                    // the proxy alone says who served a page: a server cannot claim it
                                    std::string_view(kServedByHeader)};

// Each bit says whether some name of the list has that length (every listed name is shorter than 64).
template <std::size_t N>
constexpr std::uint64_t lengths_in(const std::array<std::string_view, N>& list) {
  std::uint64_t lengths = 0;
  for (std::string_view n : list) lengths |= std::uint64_t{1} << n.size();
  return lengths;
}

// Most names have a length that no listed name has: those are settled without a comparison.
template <const auto& list>
bool listed(std::string_view name) {
  static constexpr std::uint64_t lengths = lengths_in(list);
  if (name.size() >= 64 || (lengths >> name.size() & 1) == 0) return false;
  return std::any_of(list.begin(), list.end(), [&](std::string_view n) { return iequals(n, name); });
}

const std::string* first_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

// A page load: GET whose first "accept" is visible ASCII (tabs allowed) and names "text/html".
bool is_page_load(const http::IncomingRequest& request) {
  if (request.method != "GET") return false;
  const std::string* accept = first_header(request.headers, "accept");
  if (!accept) return false;
  const bool visible = std::all_of(accept->begin(), accept->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
  return visible && accept->find("text/html") != std::string::npos;
}

// Every value the request gives for `name` is `value` (compared without regard to case), and there is one.
bool only_value(const http::IncomingRequest& request, std::string_view name, std::string_view value) {
  bool seen = false;
  for (const auto& [n, v] : request.headers) {
    if (!iequals(n, name)) continue;
    if (!iequals(v, value)) return false;
    seen = true;
  }
  return seen;
}

// A link followed or a redirect taken in the window, as the browser marks it: it opens one of the proxy's
// pages as a typed address would, and the page it came from sees nothing of the answer. Frames, objects
// and fetches of another site stay refused.
bool top_level_navigation(const http::IncomingRequest& request) {
  return (request.method == "GET" || request.method == "HEAD") && only_value(request, "sec-fetch-mode", "navigate") &&
         only_value(request, "sec-fetch-dest", "document");
}

// The request's transfer codings, over all its lines, are chunked alone (or none): another coding would be
// lost on the way, the body being passed on as the pieces the chunks decode to.
bool plain_framing(const http::IncomingRequest& request) {
  int codings = 0;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "transfer-encoding")) continue;
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = std::min(value.find(',', at), value.size());
      // Empty elements of a list count for nothing.
      const std::string element = trim(std::string_view(value).substr(at, end - at));
      if (!element.empty() && (++codings > 1 || !iequals(element, "chunked"))) return false;
      if (end == value.size()) break;
      at = end + 1;
    }
  }
  return true;
}

// The proxy serves only requests meant for it: addressed to its own host and port, and sent by its own
// pages, the app's embedded pages or no page at all (this user's other programs). Anything else (a web page
// elsewhere reaching this port through a renamed host or a blind cross-site request) must never reach the
// server with this computer's key. The host is one name only: pages keep cookies per host, and under another
// name ("localhost") a team page would share the cookies of this computer's engine's page.
bool addressed_to_proxy(const http::IncomingRequest& request, std::string_view authority) {
  int hosts = 0;
  bool host_ok = false;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "host")) continue;
    ++hosts;
    host_ok = iequals(value, authority);
  }
  if (hosts != 1 || !host_ok) return false;
  // What the browser says of the request's source. A page of another site may send no Origin at all (a
  // link, an image, a no-cors fetch): the browser's mark alone tells it from the proxy's own pages.
  bool other_site = false;
  bool same_origin = false;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "sec-fetch-site")) continue;
    if (iequals(value, "cross-site") || iequals(value, "same-site")) other_site = true;
    if (iequals(value, "same-origin")) same_origin = true;
  }
  const std::string_view embedded = manifest::kAssetBase.substr(0, manifest::kAssetBase.size() - 1);
  constexpr std::string_view kHttp = "http://";
  bool origin_admitted = false;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "origin")) continue;
    const std::string_view origin = value;
    if ((origin.starts_with(kHttp) && iequals(origin.substr(kHttp.size()), authority)) || origin == embedded) {
      origin_admitted = true;
      continue;
    }
    // A form of the proxy's own page sent with no referrer names no origin; the browser still marks it.
    if (value == "null" && same_origin && !other_site) continue;
    return false;
  }
  return !other_site || origin_admitted || top_level_navigation(request);
}

// A service worker's script. The proxy's origin stays the same when it is switched to another server, so a
// worker that one server's page registered would go on answering, and making up, the next server's pages:
// the documents whose answer decides which server a page's rights come from.
bool service_worker_script(const http::IncomingRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (iequals(name, "service-worker") || (iequals(name, "sec-fetch-dest") && iequals(value, "serviceworker")))
      return true;
  return false;
}

FixedAnswer plain(int status, std::string body) { return {status, {{"content-type", "text/plain"}}, std::move(body)}; }

struct Choice {
  std::shared_ptr<const Upstream> upstream;
  bool backup = false;
};

Choice choose_upstream(ProxyShared& shared) {
  if (shared.failover.get().on_backup) {
    if (auto backup = shared.backup.get()) return {std::make_shared<const Upstream>(std::move(*backup)), true};
  }
  return {shared.primary.get(), false};
}

}  // namespace

FixedAnswer proxy_error_response(std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = "server_unreachable";
  body["message"] = std::string(message);
  return {502, {{"content-type", "application/json"}}, body.dump()};
}

FixedAnswer waiting_page() {
  static constexpr std::string_view kBody =
      "<!doctype html><html lang=\"nl\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"2\">"
      "<title>Kavelo</title>"
      "<style>html,body{height:100%;margin:0;background:#faf7f1;color:#2b2622;font:16px -apple-system,system-ui,"
      "sans-serif}body{display:flex;align-items:center;justify-content:center;text-align:center}p{margin:6px 0;"
      "color:#6f665e;font-size:14px}</style></head>"
      "<body><div><b>De verbinding met de server wordt hersteld\u2026</b><p>Dit duurt een paar seconden.</p></div>"
      "</body></html>";
  return {503, {{"content-type", "text/html; charset=utf-8"}, {"retry-after", "2"}}, std::string(kBody)};
}

std::string upstream_name_header(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
      continue;
    }
    out += '?';
    // One "?" per character: skip the continuation bytes of a multi-byte UTF-8 character.
    while (c >= 0xc0 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xc0) == 0x80) ++i;
  }
  return out;
}

namespace {

// The page's side of one forwarded request: the request to the server is cancelled when the page leaves,
// so that an answer nobody waits for holds nothing. Touched only on the page connection's executor (the
// proxy loop's one thread), where the client also runs the request. Owned by the forwarding task, which
// ends the watch before it lets go of it.
struct PageWatch {
  http::CancelSignal cancel;
  bool page_left = false;
};

using BodyPiece = std::expected<std::optional<std::string>, std::string>;

// Until the request's body has been read whole, the connection's bytes are the body's: the watch begins then.
void watch_page(http::ServerExchange& exchange, PageWatch* watch) {
  exchange.watch_client([watch] {
    watch->page_left = true;
    watch->cancel.cancel();
  });
}

// A page that stops sending its body would hold the forwarding, and one of the proxy's places, for good: a
// piece that does not come within the time a request's head may take ends the page's connection, and with it
// the read and the request.
Task<BodyPiece> read_page_body(http::ServerExchange& exchange, PageWatch* watch, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([&exchange](boost::system::error_code ec) {
    if (!ec) exchange.abort();
  });
  BodyPiece piece = co_await exchange.read_body();
  timer.cancel();
  if (piece && !*piece) watch_page(exchange, watch);
  co_return piece;
}

// What a head handler answers to stop the transfer.
Task<bool> refused() { co_return false; }

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "the request failed";
  }
}

// Forwards the request and streams the answer back; answers what the page gets instead when nothing
// was passed on.
Task<std::optional<FixedAnswer>> forward(ProxyShared& shared, http::ServerExchange& exchange) {
  const http::IncomingRequest& in = exchange.request();
  if (!addressed_to_proxy(in, shared.authority) || service_worker_script(in)) co_return plain(403, "forbidden");
  // Only a path may follow the server's address: any other form could point the request elsewhere.
  if (!in.target.starts_with('/')) co_return plain(400, "bad request");
  if (!plain_framing(in)) co_return plain(501, "not implemented");

  const Choice choice = choose_upstream(shared);
  const Upstream& up = *choice.upstream;
  auto client = shared.client_for(up.cert_fp);
  if (!client) co_return proxy_error_response(client.error());
  const bool page_load = is_page_load(in);

  http::Request out;
  out.method = in.method;
  out.url.reserve(up.url.size() + in.target.size());
  out.url.append(up.url).append(in.target);
  out.headers.reserve(in.headers.size() + 2);
  // The page's "100-continue" expectation is met here, by the "100 Continue" that reading its body sends
  // first; passed on as well, it would let the server refuse (417) a body that goes to it whole anyway.
  const bool with_body = in.method != "GET" && in.method != "HEAD";
  for (const auto& [name, value] : in.headers)
    if (!listed<kRequestDrop>(name) && !(with_body && iequals(name, "expect") && iequals(value, "100-continue")))
      out.headers.emplace_back(name, value);
  if (up.key) out.header("authorization", "Bearer " + *up.key);
  add_client_header(out, client_header_value(up.device_id));
  auto watch = std::make_shared<PageWatch>();
  out.cancel = std::shared_ptr<http::CancelSignal>(watch, &watch->cancel);
  if (with_body) {
    // Pieces pass on as they arrive; the page's trailers are not forwarded.
    out.body_source = [&exchange, page = watch.get(), limit = shared.timings.proxy_header_timeout]() {
      return read_page_body(exchange, page, limit);
    };
  } else {
    watch_page(exchange, watch.get());
  }

  // What the answer's handlers share: each captures one pointer, which a std::function holds without
  // allocating.
  struct Relay {
    http::ServerExchange& exchange;
    bool backup;
    std::string_view name;
    std::string_view served_by;
    bool head_sent = false;
    bool invalid_head = false;
  } relay{exchange, choice.backup, up.name, shared.served_by};
  http::Client::AsyncHeadHandler on_head = [relay = &relay](http::Response& r, bool more_at_once) -> Task<bool> {
    if (r.status < 200 || r.status > 999) {
      relay->invalid_head = true;
      return refused();
    }
    // The page's answer head is the server's, less what this connection sets itself, and the proxy's own.
    std::erase_if(r.headers, [](const auto& header) { return listed<kAnswerDrop>(header.first); });
    const std::string name = upstream_name_header(relay->name);
    const std::pair<std::string_view, std::string_view> added[] = {
        {"x-kavelo-upstream", relay->backup ? "backup" : "primary"},
        {"x-kavelo-upstream-name", name},
        {kServedByHeader, relay->served_by}};
    relay->head_sent = true;
    // What arrived with the head goes out with it.
    return relay->exchange.start(r.status, r.headers, more_at_once, added);
  };
  http::Client::AsyncChunkHandler on_chunk = [&exchange](std::string_view piece, bool last) {
    return exchange.write(piece, last);
  };
  // No time limit on the server's answer while the page waits for it; the watch ends the request when
  // the page has gone.
  std::expected<int, std::string> status = 0;
  try {
    status = co_await client->relay(std::move(out), on_head, on_chunk);
  } catch (...) {
    status = std::unexpected(exception_text(std::current_exception()));
  }
  exchange.stop_watching();

  if (watch->page_left) {
    exchange.abort();
    co_return std::nullopt;
  }
  if (relay.invalid_head) co_return proxy_error_response("ongeldig antwoord");
  if (!relay.head_sent) {
    if (page_load) co_return waiting_page();
    co_return proxy_error_response("De server is niet bereikbaar: " + (status ? std::string() : status.error()));
  }
  // A body that broke off ends the page's answer incomplete rather than passing it as whole.
  if (!status || !co_await exchange.finish()) exchange.abort();
  co_return std::nullopt;
}

}  // namespace

Task<void> proxy_request(ProxyShared& shared, http::ServerExchange& exchange) {
  auto fixed = co_await forward(shared, exchange);
  if (fixed) co_await exchange.respond(fixed->status, fixed->headers, fixed->body);
}

}  // namespace kavelo
