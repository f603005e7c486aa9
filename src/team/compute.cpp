/*
 * Lends this computer's models to the active team server and reports how that lending stands. A
 * ShareSession, opened from the active share target, holds the local engine's address and two
 * clients: one to the engine, and one pinned to the server's certificate fingerprint that sends
 * every request as the member. compute_share asks for confirmation when told to, checks who holds
 * the engine's address, reads the engine's network status and then runs share_off or share_on.
 * Each of those is a fixed chain of requests that stops at the first error. compute_status reads
 * both sides without changing anything and turns missing or unusable answers into defaults.
 */
#include "src/team/compute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/http/client.hpp"
#include "platform/url.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/ask.hpp"
#include "src/base/config.hpp"
#include "src/services/engine.hpp"
#include "src/base/navigation.hpp"
#include "src/team/keys.hpp"
#include "src/team/member_request.hpp"
#include "src/base/pin.hpp"
#include "src/team/pkce.hpp"

// g++ 12 takes the frames of coroutines that call one another in this file, once inlined, for memory freed
// by the wrong operator delete; the frames are Asio's own, allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavelo {
namespace {

using nlohmann::json;
using Result = std::expected<json, std::string>;

// kStatusTimeout bounds each request of compute_status; kShareTimeout bounds each request of a
// share session.
constexpr std::chrono::seconds kStatusTimeout{8};
constexpr std::chrono::seconds kShareTimeout{20};

// True only for a JSON true under `key`. A missing key, a non-object, or a value such as 1 or
// "true" counts as false.
bool is_true(const json& object, std::string_view key) {
  auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The flag under `key` when it is a JSON boolean, else the fallback.
bool flag_or(const json& object, std::string_view key, bool fallback) {
  auto it = object.is_object() ? object.find(key) : object.end();
  // Example: {"accepts": "yes"} with fallback true gives true, because a string is not a boolean.
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The value under `key` as it stands, null when absent.
json field_or_null(const json& object, std::string_view key) {
  auto it = object.is_object() ? object.find(key) : object.end();
  return it == object.end() ? json() : *it;
}

// The sum of the non-negative whole `models` counts of the object elements of `machines`.
std::uint64_t offered_models(const json& mine) {
  // No machines array gives 0. So does a null `mine`, which is what compute_status holds when it
  // has no usable answer.
  auto machines = mine.is_object() ? mine.find("machines") : mine.end();
  if (machines == mine.end() || !machines->is_array()) return 0;
  std::uint64_t sum = 0;
  for (const auto& machine : *machines) {
    if (!machine.is_object()) continue;
    auto models = machine.find("models");
    if (models == machine.end()) continue;
    // Unsigned counts are added as they are, and signed ones only when non-negative.
    // Floating-point, string and negative counts are skipped: models 3, -1, 2.5 and 4 give 7.
    if (models->is_number_unsigned()) sum += models->get<std::uint64_t>();
    else if (models->is_number_integer() && models->get<std::int64_t>() >= 0) sum += models->get<std::uint64_t>();
  }
  return sum;
}

// Every key in `keys` appears in the result, with null where `from` lacks it or is not an object.
// The receiver therefore always gets the full set of fields.
json copy_fields(const json& from, std::initializer_list<std::string_view> keys) {
  json out = json::object();
  for (auto key : keys) out[std::string(key)] = field_or_null(from, key);
  return out;
}

// The connections one lending action needs. `local` talks to this computer's engine; `server` is
// pinned to the target's certificate fingerprint.
struct ShareSession {
  ShareTarget target;
  std::string base;  // the local engine, without trailing "/"
  http::Client local;
  http::Client server;

  Task<std::expected<http::Response, std::string>> to_engine(http::Request request) const {
    co_return co_await local.send(std::move(request));
  }
  Task<std::expected<http::Response, std::string>> to_server(http::Request request) const {
    // Every server request passes through as_member with the target's entry and member key.
    http::Request member = as_member(std::move(request), target.entry, target.key);
    co_return co_await server.send(std::move(member));
  }
};

// Fails with the share-target error or with the pinned-client error. The engine client is built
// without any check that can fail.
std::expected<ShareSession, std::string> open_session(const AppHandle& app) {
  auto target = active_share_target(app);
  if (!target) return std::unexpected(target.error());
  std::string base = trim_trailing_slashes(local_engine_url(app));
  http::Client local = engine_client(kShareTimeout);
  auto server = pinned_client(target->entry.cert_fp, kShareTimeout);
  if (!server) return std::unexpected(server.error());
  return ShareSession{std::move(*target), std::move(base), std::move(local), std::move(*server)};
}

// Asks the server to take the offer back, then switches sharing off in the engine. What the server makes
// of the withdrawal does not count: switching off is this computer's decision, and the engine is where it
// takes effect.
Task<Result> share_off(const ShareSession& s, std::string node_id) {
  if (!node_id.empty()) {
    // An empty node id skips the withdrawal. The id is encoded as a single path segment, and the
    // server's answer, even a failure, is discarded.
    http::Request withdraw{"DELETE", s.target.entry.url + "/api/hub/compute/offer/" + encode_path_segment(node_id), {}, {}};
    (void)co_await s.to_server(std::move(withdraw));
  }
  http::Request sharing_off = http::Request::json("PUT", s.base + "/api/network/sharing", {{"enabled", false}});
  // Only a failure to reach the engine ends in an error here. The status the engine answers with
  // is not read.
  if (auto answer = co_await s.to_engine(std::move(sharing_off)); !answer) co_return Result(std::unexpect, answer.error());
  co_return json{{"offered", false}, {"sharing", false}};
}

Task<Result> share_on(const ShareSession& s, json status) {
  // The network is enabled and the status read again only when it is not both enabled and running.
  // The fresh status replaces the one passed in, because the running check and the offer's fields
  // below are taken from it.
  if (!(is_true(status, "enabled") && is_true(status, "running"))) {
    http::Request enable{"POST", s.base + "/api/network/enable", {}, {}};
    auto enabled = co_await s.to_engine(std::move(enable));
    if (!enabled) co_return Result(std::unexpect, enabled.error());
    if (auto refused = step_answer("netwerk aanzetten", *enabled); !refused) co_return Result(std::unexpect, refused.error());
    http::Request again = http::Request::get(s.base + "/api/network/status");
    auto answer = co_await s.to_engine(std::move(again));
    if (!answer) co_return Result(std::unexpect, answer.error());
    auto fresh = step_answer("status", *answer);
    if (!fresh) co_return Result(std::unexpect, fresh.error());
    status = std::move(*fresh);
  }

  // Sharing goes on in the engine before the running check. A network that does not run therefore
  // stops here with sharing already switched on and nothing offered.
  http::Request sharing_on = http::Request::json("PUT", s.base + "/api/network/sharing", {{"enabled", true}});
  auto shared = co_await s.to_engine(std::move(sharing_on));
  if (!shared) co_return Result(std::unexpect, shared.error());
  if (auto refused = step_answer("delen aanzetten", *shared); !refused) co_return Result(std::unexpect, refused.error());

  if (!is_true(status, "running")) {
    // The engine's bind_error text is shown when it is present. Otherwise the message names a busy
    // port.
    const auto bind_error = text_field(status, "bind_error");
    co_return Result(std::unexpect, fmt::format("Het netwerk van deze computer draait niet: {}",
                                                bind_error.value_or("de poort is bezet")));
  }

  http::Request ask_identity = http::Request::get(s.target.entry.url + "/api/hub/compute/identity");
  auto identity_answer = co_await s.to_server(std::move(ask_identity));
  if (!identity_answer)
    co_return Result(std::unexpect, fmt::format("De server is niet bereikbaar: {}", identity_answer.error()));
  auto identity = step_answer("identiteit van de server", *identity_answer);
  if (!identity) co_return Result(std::unexpect, identity.error());
  // A missing or non-boolean accepts_lent_models counts as accepting. Only an explicit false stops
  // here.
  if (!flag_or(*identity, "accepts_lent_models", true))
    co_return Result(std::unexpect, "Deze server gebruikt de modellen van leden niet.");

  // The engine is told to trust the server's node at the host of the configured server URL, not at
  // an address the server reports for itself. The other trust fields come from the server's
  // identity answer.
  const auto host = url_host(s.target.entry.url);
  if (!host) co_return Result(std::unexpect, "Het adres van de server is onleesbaar.");
  json trust = copy_fields(*identity, {"node_id", "name", "pubkey_hex", "cert_fp", "cert_expires_at", "port"});
  trust["host"] = *host;
  http::Request trust_request = http::Request::json("POST", s.base + "/api/network/trust", trust);
  auto trusted = co_await s.to_engine(std::move(trust_request));
  if (!trusted) co_return Result(std::unexpect, trusted.error());
  if (auto refused = step_answer("de server vertrouwen", *trusted); !refused) co_return Result(std::unexpect, refused.error());

  // The offer describes this computer's node from the engine status. Its platform is
  // status.platform.os, and null when either level is missing.
  json offer = copy_fields(status, {"node_id", "name", "pubkey_hex", "cert_fp", "cert_expires_at", "port"});
  offer["platform"] = field_or_null(field_or_null(status, "platform"), "os");
  http::Request offer_request = http::Request::json("POST", s.target.entry.url + "/api/hub/compute/offer", offer);
  auto offered = co_await s.to_server(std::move(offer_request));
  if (!offered) co_return Result(std::unexpect, fmt::format("De server is niet bereikbaar: {}", offered.error()));
  auto accepted = step_answer("aanbieden aan de server", *offered);
  if (!accepted) co_return Result(std::unexpect, accepted.error());
  // models is whatever the server's acceptance holds under that key, and null when it is absent.
  co_return json{{"models", field_or_null(*accepted, "models")}, {"offered", true}, {"sharing", true}};
}

}  // namespace

// Reads the configuration on every call. No active server, an empty id, or an id beginning with
// "me-" means there is nothing to share. An id not among the servers, or a server with no member
// key, fails with its own text.
std::expected<ShareTarget, std::string> active_share_target(const AppHandle& app) {
  const AppConfig config = load_config(app);
  if (!config.active_server || config.active_server->empty() || config.active_server->starts_with("me-"))
    return std::unexpected(std::string(kNothingToShareText));
  auto entry = std::find_if(config.servers.begin(), config.servers.end(),
                            [&](const ServerEntry& e) { return e.id == *config.active_server; });
  if (entry == config.servers.end()) return std::unexpected(std::string(kServerGoneText));
  auto key = member_key_for(app, entry->id);
  if (!key) return std::unexpected(std::string(kNoKeyText));
  return ShareTarget{*entry, std::move(*key)};
}

Task<Result> compute_status(AppHandle app) {
  auto target = active_share_target(app);
  // A missing share target is not an error here: the status reports it as unavailable.
  if (!target) co_return json{{"available", false}};
  const std::string base = trim_trailing_slashes(local_engine_url(app));
  const http::Client local = engine_client(kStatusTimeout);
  auto server = pinned_client(target->entry.cert_fp, kStatusTimeout);
  // The only error this function returns: the fingerprint could not give a pinned client.
  if (!server) co_return Result(std::unexpect, server.error());

  bool sharing = false;
  http::Request ask_status = http::Request::get(base + "/api/network/status");
  // Any failure to reach or parse the engine leaves sharing false.
  if (auto answer = co_await local.send(std::move(ask_status)))
    if (auto status = answer->json()) sharing = flag_or(*status, "share_models", false);

  json mine;  // null: no usable answer
  http::Request ask_mine = as_member(http::Request::get(target->entry.url + "/api/hub/compute/mine"), target->entry,
                                     target->key);
  // mine stays null unless the server answers with an ok status and a JSON body. A null mine
  // reports accepts true, offered false and 0 models.
  if (auto answer = co_await server->send(std::move(ask_mine)); answer && answer->ok())
    if (auto body = answer->json()) mine = std::move(*body);

  co_return json{{"accepts", flag_or(mine, "accepts", true)},
                 {"available", true},
                 {"models", offered_models(mine)},
                 {"offered", flag_or(mine, "offered", false)},
                 {"server", target->entry.name},
                 {"sharing", sharing}};
}

// The server name passes through shown_server_text with the limit kServerNameBytes. The URL goes
// in as configured.
MessageDialog confirm_share_dialog(const ServerEntry& server) {
  return MessageDialog{
      .title = "Kavelo · modellen uitlenen bevestigen",
      // The address first and on a line of its own: the name is the server's own, and comes after it.
      .message = fmt::format("De modellen van deze computer uitlenen aan de server op {}?\n\nDie server noemt zich "
                             "\u201c{}\u201d. Leden van die server kunnen dan met de modellen van deze computer werken. "
                             "Een pagina van die server vraagt dit.",
                             server.url, shown_server_text(server.name, kServerNameBytes)),
      .ok_label = "Uitlenen",
      .cancel_label = "Annuleren"};
}

// The session is opened first so that the dialog can name the target's server. Confirmation and
// the engine-holder check come before any request, and both happen only when switching on.
// Switching off still reads the status, to learn the node id.
Task<Result> compute_share(AppHandle app, bool on, std::optional<AskedBy> ask_first) {
  auto session = open_session(app);
  if (!session) co_return Result(std::unexpect, session.error());
  if (on && ask_first) {
    auto asked = ask_person(app, std::move(*ask_first), confirm_share_dialog(session->target.entry));
    const auto confirmed = co_await std::move(asked);
    if (!confirmed) co_return Result(std::unexpect, confirmed.error());
    // An error from the dialog passes through unchanged; a plain no becomes
    // kShareNotConfirmedText.
    if (!*confirmed) co_return Result(std::unexpect, kShareNotConfirmedText);
  }
  // Just before it acts: the node offered is the one at the engine's address.
  if (on) {
    // Waits until the holder of the engine's address is settled. If another program holds that
    // address, nothing is lent.
    const EngineHolder holder = co_await local_engine_holder_settled(app);
    if (held_by_another(holder)) co_return Result(std::unexpect, kEngineNotThisUsersLendText);
  }
  http::Request ask_status = http::Request::get(session->base + "/api/network/status");
  auto answer = co_await session->to_engine(std::move(ask_status));
  if (!answer) co_return Result(std::unexpect, fmt::format("De eigen engine is niet bereikbaar: {}", answer.error()));
  auto status = step_answer("status", *answer);
  if (!status) co_return Result(std::unexpect, status.error());
  if (!on) {
    // With no node_id text in the status, the withdrawal is skipped and only engine sharing is
    // switched off.
    std::string node_id = text_field(*status, "node_id").value_or("");
    co_return co_await share_off(*session, std::move(node_id));
  }
  co_return co_await share_on(*session, std::move(*status));
}

}  // namespace kavelo
