/*
 * Bridges page requests to this computer's engine under a narrow set of rules. local_net
 * upper-cases the method, works out from the config whether the caller acts on its own server, and
 * asks route_local_net to forward, refuse, or require a confirmation. The engine's base address is
 * accepted only when it is http or https on this computer. A pairing confirmation first fetches
 * the pairing code from the engine and asks the person; forward then sends the request and wraps
 * any answer as {"body", "status"}. local_pending_count sums the list lengths of three engine
 * endpoints.
 */
#include "src/services/local_net.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "platform/http/client.hpp"
#include "platform/json_limits.hpp"
#include "platform/locked.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/ask.hpp"
#include "src/base/config.hpp"
#include "src/services/engine.hpp"
#include "src/base/navigation.hpp"
#include "src/base/states.hpp"

namespace kavelo {

using json = nlohmann::json;

namespace {

// Shared waits, read through local_net_timings on each use.
Locked<LocalNetTimings> timings;

constexpr std::string_view kPrefix = "/api/network/";
constexpr std::string_view kPairConfirm = "/api/network/pair/confirm";
// Only these exact paths, with any query removed, accept a POST from a caller acting on somebody
// else's server.
constexpr std::array<std::string_view, 4> kForeignPostAllowed = {
    "/api/network/refresh-models", "/api/network/pair/start", "/api/network/pair/decline", kPairConfirm};

constexpr const char* kBadPath = "pad niet toegestaan";
constexpr const char* kBadMethod = "methode niet toegestaan";
constexpr const char* kForeignRefused = "Op de server van iemand anders kan dit alleen in het venster Mijn apparaat.";
constexpr const char* kBadPeer = "ongeldige computer";
constexpr const char* kNotConfirmed = "Niet bevestigd.";

// One engine endpoint whose answer holds a list under member; the list's length adds to the
// pending count.
struct PendingSource {
  std::string_view path;
  const char* member;
};
constexpr std::array<PendingSource, 3> kPendingSources = {{{"/api/network/pair/incoming", "incoming"},
                                                           {"/api/network/hub-offers", "offers"},
                                                           {"/api/network/hub-requests", "requests"}}};

// Upper-cases with ICU's root locale, so "post" matches "POST" whatever the user's locale.
std::string unicode_upper(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A dot or a slash written as a percent escape ("%2e", "%2F") in the path part: once the engine decodes it,
// ".." or "//" would reach past the allowed prefix all the same.
bool encoded_dot_or_slash(std::string_view path) {
  // Only the part before '?' is checked.
  path = path.substr(0, path.find('?'));
  // Each '%' followed by two more characters is examined; a '%' in the last two positions is not.
  // Example: "/api/network/a%2Eb" gives true, "/api/network/a%20b" false.
  for (size_t i = path.find('%'); i != std::string_view::npos && i + 2 < path.size(); i = path.find('%', i + 1)) {
    std::string_view hex = path.substr(i + 1, 2);
    if (iequals(hex, "2e") || iequals(hex, "2f")) return true;
  }
  return false;
}

bool path_allowed(std::string_view path) {
  // "/api/network/" is 13 characters, so the bare prefix passes the length test; anything of 12 or
  // fewer fails.
  if (path.size() <= 12 || !path.starts_with(kPrefix)) return false;
  // Literal ".." and "//" are refused anywhere, query included.
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  if (path.find('#') != std::string_view::npos || path.size() > 400) return false;
  if (encoded_dot_or_slash(path)) return false;
  // Only printable ASCII without space: bytes 33 to 126.
  return std::all_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
}

// The id must be 4 to 64 characters of ASCII letters, digits, '-' or '_'; confirm_pairing later
// puts it into a URL query unescaped.
bool valid_peer_node_id(const std::optional<json>& body) {
  if (!body || !body->is_object()) return false;
  auto it = body->find("peer_node_id");
  if (it == body->end() || !it->is_string()) return false;
  const auto& id = it->get_ref<const std::string&>();
  return id.size() >= 4 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           auto u = static_cast<unsigned char>(c);
           return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '_';
         });
}

// Every answer, refusal or not, has this shape.
json reply(int status, json body) { return json{{"body", std::move(body)}, {"status", status}}; }

}  // namespace

json local_net_refusal(std::string_view message) { return reply(403, json{{"detail", std::string(message)}}); }

// Checks run in order: path, method, then role. Example: a foreign caller's "DELETE
// /api/network/x" is refused with kForeignRefused, while its "POST /api/network/pair/confirm?a=1"
// becomes ConfirmFirst because the query is stripped before the lookup.
std::expected<LocalNetRoute, json> route_local_net(std::string_view method, std::string_view path, bool own) {
  if (!path_allowed(path)) return std::unexpected(local_net_refusal(kBadPath));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    return std::unexpected(local_net_refusal(kBadMethod));
  // Own callers and any GET go straight through.
  if (own || method == "GET") return LocalNetRoute::Forward;
  std::string_view bare = path.substr(0, path.find('?'));
  bool listed = std::find(kForeignPostAllowed.begin(), kForeignPostAllowed.end(), bare) != kForeignPostAllowed.end();
  if (method != "POST" || !listed) return std::unexpected(local_net_refusal(kForeignRefused));
  return bare == kPairConfirm ? LocalNetRoute::ConfirmFirst : LocalNetRoute::Forward;
}

namespace {

json unreachable(std::string_view why) {
  return reply(503, json{{"detail", fmt::format("De eigen engine is niet bereikbaar: {}", why)}});
}

// Where requests for this computer's engine go: the scheme, host and port of its address and nothing else
// (a path, query or fragment there would move the request outside the allowed paths), and only when that
// host is this computer.
std::expected<std::string, std::string> engine_base(const AppHandle& app) {
  const std::string address = local_engine_url(app);
  auto url = parse_url(address);
  if (!url) return std::unexpected(fmt::format("invalid engine address: {}", url.error()));
  // Any scheme other than https maps to http and is then compared, so "ftp" fails the check and
  // "HTTPS" becomes "https".
  const std::string scheme = iequals(url->scheme(), "https") ? "https" : "http";
  if (!iequals(url->scheme(), scheme) || !url->has_authority() || url->encoded_host().empty())
    return std::unexpected(std::string("the engine address is not an http address"));
  if (!names_this_computer(url->host()))
    return std::unexpected(fmt::format("the engine address {} is not on this computer", std::string(url->host())));
  return scheme + "://" + std::string(url->encoded_host_and_port());
}

Task<json> forward(std::string method, std::string path, std::optional<json> body, std::string base) {
  // Building our client cannot fail, so the refusal "geen verbinding" for a client that cannot be built
  // never arises here.
  http::Client client = engine_client(local_net_timings().forward_timeout);
  // path keeps its query and has already passed path_allowed, so it is appended unchanged.
  std::string url = base + path;
  // With a body the request carries it as JSON; otherwise it has no headers and no body.
  http::Request request = body ? http::Request::json(method, url, *body) : http::Request{method, url, {}, {}};
  auto answer = co_await fetch_head_first(std::move(client), std::move(request));
  // No status means the engine was not reached; the error becomes a 503.
  if (!answer.status) co_return unreachable(answer.error);
  std::string text = utf8_lossy(answer.body.value_or(""));
  auto parsed = parse_bounded_json(text);
  // The engine's status is passed through; a body that is not JSON within the bounds is returned
  // as a string.
  co_return reply(*answer.status, parsed ? std::move(*parsed) : json(std::move(text)));
}

// Asks the engine for the pairing code and the person for a confirmation. Answers the reply that ends the
// request, or nothing when the person chose to pair.
Task<std::optional<json>> confirm_pairing(AppHandle app, std::optional<json> body, std::string base, AskedBy asker) {
  if (!valid_peer_node_id(body)) co_return local_net_refusal(kBadPeer);
  const std::string& id = body->at("peer_node_id").get_ref<const std::string&>();
  http::Client client = engine_client(local_net_timings().pair_status_timeout);
  http::Request request = http::Request::get(fmt::format("{}/api/network/pair/status?peer_node_id={}", base, id));
  auto status = co_await client.send(std::move(request));
  json answer;
  // A failed status request or one that is not OK leaves the answer null, which ends in the "lost"
  // reply below.
  if (status && status->ok()) answer = status->json().value_or(json());
  std::optional<std::string> code;
  std::string peer = "die computer";
  if (answer.is_object()) {
    if (auto it = answer.find("code"); it != answer.end() && it->is_string()) code = it->get<std::string>();
    if (auto it = answer.find("peer_name"); it != answer.end() && it->is_string()) peer = it->get<std::string>();
  }
  // Without a code the request ends with 200 {"status": "lost"} and is not forwarded.
  if (!code) co_return reply(200, json{{"status", "lost"}});
  auto asked = ask_person(app, std::move(asker), confirm_pairing_dialog(peer, *code));
  const auto confirmed = co_await std::move(asked);
  // A question that could not be asked refuses with its error text; a declined one refuses with
  // kNotConfirmed.
  if (!confirmed) co_return local_net_refusal(confirmed.error());
  if (!*confirmed) co_return local_net_refusal(kNotConfirmed);
  co_return std::nullopt;
}

}  // namespace

LocalNetTimings local_net_timings() { return timings.get(); }

void set_local_net_timings(const LocalNetTimings& t) { timings.set(t); }

MessageDialog confirm_pairing_dialog(const std::string& peer_name, const std::string& code) {
  return MessageDialog{
      .title = "Kavelo · koppelen bevestigen",
      .message = fmt::format("Deze computer koppelen aan {}?\n\nCode: {}\n\nKies alleen Koppelen als precies deze "
                             "code ook op het scherm van {} staat.",
                             peer_name, code, peer_name),
      .ok_label = "Koppelen",
      .cancel_label = "Annuleren"};
}

Task<json> local_net(AppHandle app, std::string method, std::string path, std::optional<json> body,
                     bool caller_may_be_own, AskedBy asker) {
  // A JSON null body is dropped, so forward sends no body.
  if (body && body->is_null()) body.reset();
  method = unicode_upper(method);
  AppConfig config = load_config(app);
  // Own only when the caller may be and there is either no active server or its id starts with
  // "me-".
  const bool own = caller_may_be_own && (!config.active_server || config.active_server->starts_with("me-"));
  auto route = route_local_net(method, path, own);
  if (!route) co_return route.error();
  auto base = engine_base(app);
  if (!base) co_return unreachable(base.error());
  if (*route == LocalNetRoute::ConfirmFirst) {
    // A returned reply ends the request; nothing means the person chose to pair, and the confirm
    // request is forwarded.
    auto stop = co_await confirm_pairing(app, body, *base, std::move(asker));
    if (stop) co_return *stop;
  }
  co_return co_await forward(std::move(method), std::move(path), std::move(body), std::move(*base));
}

Task<std::uint32_t> local_pending_count(AppHandle app) {
  const auto base = engine_base(app);
  // An unusable engine address counts as zero pending.
  if (!base) co_return 0;
  http::Client client = engine_client(local_net_timings().pending_timeout);
  std::uint32_t total = 0;
  for (const auto& source : kPendingSources) {
    http::Request request = http::Request::get(*base + std::string(source.path));
    auto answer = co_await client.send(std::move(request));
    if (!answer) continue;
    auto value = answer->json();
    if (!value || !value->is_object()) continue;
    auto it = value->find(source.member);
    if (it == value->end() || !it->is_array()) continue;
    // Summed in 64 bits and capped at UINT32_MAX, so the total never wraps.
    std::uint64_t sum = std::uint64_t(total) + it->size();
    total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
  }
  co_return total;
}

}  // namespace kavelo
