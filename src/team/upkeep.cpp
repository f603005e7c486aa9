#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <boost/url/url.hpp>

#include "platform/http/client.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "src/services/engine.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/navigation.hpp"
#include "src/base/page.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/identity.hpp"
#include "src/team/import.hpp"
#include "src/team/keys.hpp"
#include "src/team/member_request.hpp"
#include "src/team/own_server.hpp"
#include "src/base/pin.hpp"
#include "src/team/proxy.hpp"

// g++ 12 takes the frames of coroutines that call one another in this file, once inlined, for memory freed
// by the wrong operator delete; the frames are Asio's own, allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavelo {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kHealthTimeout{4};
constexpr std::chrono::seconds kEngineAddressTimeout{8};
constexpr std::chrono::seconds kNameTimeout{10};

std::optional<ServerEntry> own_entry(const AppConfig& config) {
  auto it = std::find_if(config.servers.begin(), config.servers.end(), [](const ServerEntry& e) { return e.own; });
  if (it == config.servers.end()) return std::nullopt;
  return *it;
}

std::optional<ServerEntry> entry_with_id(const AppConfig& config, const std::string& id) {
  auto it = std::find_if(config.servers.begin(), config.servers.end(), [&](const ServerEntry& e) { return e.id == id; });
  if (it == config.servers.end()) return std::nullopt;
  return *it;
}

TeamTimings timings_of(const AppHandle& app) {
  auto team = app.state<TeamRuntime>();
  return team ? team->timings.get() : TeamTimings{};
}

Task<void> wait_for_health(AppHandle app, TeamTimings timings) {
  const auto own = own_entry(load_config(app));
  if (!own) co_return;
  auto client = pinned_client(own->cert_fp, kHealthTimeout);
  if (!client) co_return;
  for (int attempt = 0; attempt < timings.health_attempts; ++attempt) {
    http::Request health = http::Request::get(own->url + "/api/health");
    if (auto answer = co_await client->send(std::move(health)); answer && answer->ok()) co_return;
    co_await sleep_for(timings.health_retry_pause);
  }
}

// The address with this computer's name (is_this_computers_name, in any of its forms) read as 127.0.0.1, which
// the engine holds: to the server, "localhost" would stand for its own computer's addresses, either of them.
std::string one_address(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host_type() != boost::urls::host_type::name || !is_this_computers_name(parsed->host()))
    return url;
  boost::urls::url folded(*parsed);
  folded.set_host_ipv4(boost::urls::ipv4_address(0x7f000001));
  return std::string(folded.buffer());
}

Task<void> tell_engine_address(AppHandle app) {
  const auto own = own_entry(load_config(app));
  if (!own) co_return;
  // The own server is told one address, and reaches whoever holds that one.
  const std::string engine = one_address(trim_trailing_slashes(local_engine_url(app)));
  co_await settle_host_of(engine);
  if (held_by_another(address_holder(engine))) {
    // The own server would send its members' tool calls and this computer's work to that program.
    klog("team: not telling the own server the local engine address: the program there is not this user's");
    co_return;
  }
  auto client = pinned_client(own->cert_fp, kEngineAddressTimeout);
  if (!client) co_return;
  http::Request tell = http::Request::json("POST", own->url + "/api/hub/local-engine", json{{"url", engine}});
  auto answer = co_await client->send(std::move(tell));
  if (!answer)
    klog("team: could not tell the own server the local engine address: {}", answer.error());
  else if (!answer->ok())
    klog("team: the own server did not take the local engine address ({})", status_with_reason(answer->status));
}

Task<void> join(AppHandle app, TeamTimings timings) {
  for (int attempt = 1;; ++attempt) {
    auto joined = co_await join_own_server(app);
    if (joined && !*joined) co_return;
    if (joined) {
      klog("team: this app is now a member of the server on this machine");
      // Window main follows into team mode when it shows this computer's engine.
      if (main_window_shows(app, local_engine_url(app))) (void)navigate_main_to_engine(app);
      co_return;
    }
    klog("team: joining the server on this machine: {}", joined.error());
    co_await sleep_for(timings.join_retry_pause);
    if (attempt >= timings.join_attempts) co_return;
  }
}

// One attempt at the member's name on the active server: true when nothing is left to do.
Task<bool> correct_display_name(AppHandle app) {
  const AppConfig config = load_config(app);
  if (!config.active_server) co_return true;
  const auto entry = entry_with_id(config, *config.active_server);
  if (!entry) co_return true;
  const auto key = member_key_for(app, entry->id);
  if (!key) co_return true;
  auto client = pinned_client(entry->cert_fp, kNameTimeout);
  if (!client) co_return true;

  const std::string address = entry->url + "/api/hub/members/me";
  const std::string bearer = "Bearer " + *key;
  http::Request ask = http::Request::get(address).header("Authorization", bearer);
  auto answer = co_await client->send(std::move(ask));
  if (!answer) co_return false;
  auto me = answer->json();
  if (!me) co_return false;
  const auto shown = text_field(*me, "display_name");
  const std::string user = user_display_name();
  if (!shown || *shown != computer_name() || *shown == user) co_return true;
  http::Request patch = http::Request::json("PATCH", address, json{{"display_name", user}}).header("Authorization", bearer);
  auto patched = co_await client->send(std::move(patch));
  co_return patched && patched->ok();
}

Task<void> copy_once(AppHandle app) {
  const AppConfig config = load_config(app);
  if (config.own_import_done || !config.active_server || !config.active_server->starts_with("me-")) co_return;
  auto entry = entry_with_id(config, *config.active_server);
  if (!entry) co_return;
  auto key = member_key_for(app, entry->id);
  if (!key) co_return;
  const ImportOutcome outcome = co_await import_local_data(app, std::move(*entry), std::move(*key));
  if (outcome.busy) {
    // Not a failed copy: nothing was sent. The flag stays unset, so the copy is made at the next start.
    klog("team: the copy from this machine to its server was skipped: another copy is running");
    co_return;
  }
  klog("team: copied {} chats and {} projects from this machine to its server (ok={})", outcome.chats,
       outcome.projects, outcome.ok);
  if (!outcome.ok) co_return;
  // A failed save leaves the flag unset: the copy then runs again at the next start.
  (void)update_config(app, [](AppConfig& c) -> std::expected<void, std::string> {
    c.own_import_done = true;
    return {};
  });
}

}  // namespace

Task<void> refresh_own_server(AppHandle app, bool restarted) {
  const TeamTimings timings = timings_of(app);
  if (restarted) co_await sleep_for(timings.upkeep_restart_pause);
  co_await wait_for_health(app, timings);
  if (restarted) {
    if (auto proxy = team_proxy_url(app); proxy && main_window_shows(app, *proxy)) {
      klog("server restarted: reloading the app from it");
      (void)navigate_main_to_engine(app);
    }
  }
  co_await tell_engine_address(app);
  co_await join(app, timings);
  for (int attempt = 0; attempt < timings.name_attempts; ++attempt) {
    if (co_await correct_display_name(app)) break;
    co_await sleep_for(timings.name_retry_pause);
  }
  co_await copy_once(app);
}

}  // namespace kavelo
