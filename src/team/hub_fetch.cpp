#include "src/team/hub_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "platform/url.hpp"
#include "src/base/config.hpp"
#include "src/team/client_header.hpp"
#include "src/team/keys.hpp"
#include "src/team/member_request.hpp"
#include "src/base/pin.hpp"

namespace kavelo {
namespace {

constexpr std::array<std::string_view, 4> kAllowedPrefixes = {"/api/hub/", "/api/v1/network/policy",
                                                             "/api/admin/engine/restart", "/api/ollama/status"};
constexpr std::chrono::seconds kTimeout{30};

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The server the page's request goes to. A team server's page reaches only the server that served it, also
// while a switch has saved another active server and the proxy has not yet moved to it; this computer's own
// pages reach the active server when it is another party's, else this computer's own.
std::optional<ServerEntry> fetch_target(const AppConfig& config, const std::optional<std::string>& page_server) {
  auto own = std::find_if(config.servers.begin(), config.servers.end(), [](const ServerEntry& e) { return e.own; });
  const std::optional<std::string>& chosen = page_server ? page_server : config.active_server;
  if (chosen && !chosen->starts_with("me-")) {
    auto entry = std::find_if(config.servers.begin(), config.servers.end(),
                              [&](const ServerEntry& e) { return e.id == *chosen && !e.own; });
    if (entry != config.servers.end()) return *entry;
    if (page_server) return std::nullopt;  // the page's server is no longer recorded: no other one stands in
  }
  if (own != config.servers.end()) return *own;
  return std::nullopt;
}

}  // namespace

bool hub_fetch_path_allowed(std::string_view path) {
  if (std::none_of(kAllowedPrefixes.begin(), kAllowedPrefixes.end(),
                   [&](std::string_view prefix) { return path.starts_with(prefix); }))
    return false;
  const auto decoded = percent_decode(path);
  if (!decoded) return false;
  for (std::string_view form : {path, std::string_view(*decoded)})
    if (form.find("..") != std::string_view::npos || form.find('\\') != std::string_view::npos) return false;
  // A "/" that only appears after decoding would be a separator to one server and part of a name to another.
  return std::count(path.begin(), path.end(), '/') == std::count(decoded->begin(), decoded->end(), '/');
}

std::optional<std::string> hub_fetch_method(std::string_view method) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return std::nullopt;
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return upper;
}

Task<std::expected<nlohmann::ordered_json, std::string>> hub_fetch(AppHandle app,
                                                                   std::optional<std::string> page_server,
                                                                   std::string method, std::string path,
                                                                   std::optional<nlohmann::json> body) {
  using Result = std::expected<nlohmann::ordered_json, std::string>;
  if (!hub_fetch_path_allowed(path)) co_return Result(std::unexpect, kPathRefusedText);
  const auto entry = fetch_target(load_config(app), page_server);
  if (!entry) co_return Result(std::unexpect, kNoServerText);
  const auto key = member_key_for(app, entry->id);
  auto client = pinned_client(entry->cert_fp, kTimeout);
  if (!client) co_return Result(std::unexpect, client.error());
  const auto verb = hub_fetch_method(method);
  if (!verb) co_return Result(std::unexpect, kInvalidMethodText);

  http::Request request{*verb, entry->url + path, {}, {}};
  if (body) request = http::Request::json(*verb, entry->url + path, *body);
  request = with_client_header(std::move(request), client_header_value(entry->device_id));
  if (key) request.header("Authorization", "Bearer " + *key);
  auto answer = co_await client->send(std::move(request), kHubFetchMaxAnswer);
  if (!answer && answer.error().starts_with(http::kBodyTooLargeText))
    co_return Result(std::unexpect, kAnswerTooLargeText);
  if (!answer) co_return Result(std::unexpect, fmt::format("De server is niet bereikbaar: {}", answer.error()));
  nlohmann::ordered_json out;
  out["status"] = answer->status;
  out["body"] = body_value(*answer);
  co_return out;
}

}  // namespace kavelo
