/*
 * Redeems a join code at a team server and records the resulting membership. hub_join_task takes
 * its wait from join_timings and calls redeem_code. redeem_code normalises the address and
 * fingerprint, posts the code with this computer's names over a pinned client, and turns the
 * answer into a JoinGrant or a refusal text. complete_join checks the grant's short id against the
 * recorded servers, then record_membership stores the key before saving the configuration and puts
 * the key back if that save fails. Last, the local proxy is started and the page's steps are
 * returned.
 */
#include "src/team/join.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http/client.hpp"
#include "platform/text.hpp"
#include "src/base/config.hpp"
#include "src/services/step_report.hpp"
#include "src/team/identity.hpp"
#include "src/team/keys.hpp"
#include "src/team/member_request.hpp"
#include "src/base/pin.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {

namespace {

nlohmann::json hub_join_result(const JoinGrant& grant) {
  // All three steps are reported done. A role of exactly "admin" picks the admin line, and any
  // other role the member line, with the role as its detail.
  const std::vector<StepReport> steps = {
      {"Verbonden met " + grant.server_name, "vingerafdruk bevestigd", true},
      {"Je sleutel is veilig opgeslagen", "alleen op dit apparaat", true},
      {grant.role == "admin" ? "Je bent beheerder van deze server" : "Je bent lid van deze server", grant.role, true},
  };
  return {{"cert_fp", grant.cert_fp},
          {"name", grant.server_name},
          {"role", grant.role},
          {"steps", steps_to_json(steps)},
          {"url", grant.url}};
}

std::string refusal_text(int status, const std::string& error_type) {
  // 429 is refused as too many attempts whatever the body says. 409 and 400 get their own texts
  // only with the matching error type, so a 409 without "seat_limit" falls through to the general
  // text with its status.
  if (status == 429) return std::string(kTooManyAttemptsText);
  if (status == 409 && error_type == "seat_limit") return std::string(kServerFullText);
  if (status == 400 && error_type == "invalid_code") return "Deze code klopt niet of is verlopen.";
  return fmt::format("De server weigerde de code ({}).", status_with_reason(status));
}

}  // namespace

std::expected<JoinGrant, std::string> grant_from_answer(const nlohmann::json& body, std::string url,
                                                        std::string cert_fp) {
  auto key = text_field(body, "key");
  if (!key) return std::unexpected(std::string(kNoKeySentText));
  auto device_id = text_field(body, "device_id");
  // The key and the device id go back to the server exactly as given, so one too long is refused, not cut.
  auto too_long = [](std::string_view what, std::size_t bytes, std::size_t bound) {
    return std::unexpected(fmt::format("De server stuurde een {} van {} bytes; dat mag hooguit {} bytes zijn. Deze "
                                       "server is niet toegevoegd.",
                                       what, bytes, bound));
  };
  // The key is checked before the device id. For example, a key one byte past kMemberKeyBytes is
  // refused with its own size in the text.
  if (key->size() > kMemberKeyBytes) return too_long("sleutel", key->size(), kMemberKeyBytes);
  if (device_id && device_id->size() > kDeviceIdBytes) return too_long("apparaat-id", device_id->size(), kDeviceIdBytes);
  // The defaults are filled in first, then shown_server_text bounds the name and role.
  return JoinGrant{std::move(*key),
                   shown_server_text(text_field(body, "server_name").value_or("Kavelo Server"), kServerNameBytes),
                   shown_server_text(text_field(body, "role").value_or("member"), kServerRoleBytes),
                   std::move(url),
                   std::move(cert_fp),
                   std::move(device_id)};
}

std::string error_type_of(const nlohmann::json& body) {
  static const nlohmann::json::json_pointer pointer("/error/type");
  // A body that is not an object, lacks the path, or holds a non-text value there gives "".
  if (!body.is_object() || !body.contains(pointer)) return {};
  const auto& type = body.at(pointer);
  return type.is_string() ? type.get<std::string>() : std::string();
}

std::string no_connection_text(std::string_view address, std::string_view error) {
  return fmt::format("Geen verbinding met {}: {}", address, error);
}

JoinTimings join_timings(const AppHandle& app) {
  // A registered JoinTimings is copied whole; without one, every wait is the default.
  if (auto timings = app.state<JoinTimings>()) return *timings;
  return {};
}

Task<std::expected<JoinGrant, std::string>> redeem_code(std::string url, std::string code, std::string fp,
                                                        std::string kind, std::chrono::milliseconds timeout) {
  // Address, fingerprint, kind and client are checked in that order, and no request goes out until
  // all of them pass.
  auto address = normalize_server_url(url);
  if (!address) co_return std::unexpected(address.error());
  auto cert_fp = normalize_fingerprint(fp);
  if (!cert_fp) co_return std::unexpected(std::string(kInvalidFingerprintText));
  std::string word;
  // The kind picks the path word: "invite" posts to …/api/hub/invites/redeem and "claim" to
  // …/api/hub/claim/redeem.
  if (kind == "invite") {
    word = "invites";
  } else if (kind == "claim") {
    word = "claim";
  } else {
    co_return std::unexpected(std::string("onbekende koppelcode-soort"));
  }
  auto client = pinned_client(*cert_fp, timeout);
  if (!client) co_return std::unexpected(client.error());

  // The code is the server's to judge; only the blanks a person copies along with it are dropped.
  const nlohmann::json body = {{"code", trim(code)},
                               {"device_name", computer_name()},
                               {"display_name", user_display_name()},
                               {"platform", "macos"}};
  http::Request request = http::Request::json("POST", fmt::format("{}/api/hub/{}/redeem", *address, word), body);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(no_connection_text(*address, response.error()));
  // A body that does not parse becomes null. grant_from_answer then refuses it as having no key,
  // and error_type_of gives "".
  const nlohmann::json answer = response->json().value_or(nullptr);
  if (response->ok()) {
    co_return grant_from_answer(answer, *address, *cert_fp);
  }
  co_return std::unexpected(refusal_text(response->status, error_type_of(answer)));
}

std::expected<void, std::string> record_membership(const AppHandle& app, const std::string& id,
                                                   const std::string& key,
                                                   const std::function<void(AppConfig&)>& change) {
  std::optional<std::string> previous;
  auto keys_saved = update_member_keys(app, [&](MemberKeys& keys) {
    if (auto it = keys.find(id); it != keys.end()) previous = it->second;
    keys[id] = key;
  });
  if (!keys_saved) return keys_saved;
  auto config_saved = update_config(app, [&](AppConfig& config) -> std::expected<void, std::string> {
    change(config);
    return {};
  });
  // restore_member_key logs its own failure; the error returned stays the configuration save's.
  if (!config_saved) restore_member_key(app, id, previous);
  return config_saved;
}

std::expected<nlohmann::json, std::string> complete_join(const AppHandle& app, const JoinGrant& grant) {
  const std::string id = grant.cert_fp.substr(0, 12);
  // The id is only the fingerprint's first 48 bits, within reach of one who makes certificates until one
  // matches: an entry of that id is replaced only by the server of the very same certificate.
  const AppConfig recorded = load_config(app);
  // An entry with the same id and the same fingerprint passes, so joining the same server again
  // replaces its entry.
  if (std::any_of(recorded.servers.begin(), recorded.servers.end(),
                  [&](const ServerEntry& e) { return e.id == id && e.cert_fp != grant.cert_fp; }))
    return std::unexpected(std::string(kFingerprintTakenText));
  // false marks the entry as not this computer's own server.
  const ServerEntry entry{id, grant.server_name, grant.url, grant.cert_fp, false, grant.device_id, grant.role};
  auto saved = record_membership(app, id, grant.key, [&](AppConfig& config) {
    // One entry per id, whatever it was before: an own entry left beside the membership would be found
    // first by id, and the proxy would then run without the device id that the server gave this computer.
    std::erase_if(config.servers, [&](const ServerEntry& e) { return e.id == id; });
    config.servers.push_back(entry);
    config.active_server = id;
  });
  if (!saved) return std::unexpected(saved.error());
  (void)start_local_proxy(app);
  return hub_join_result(grant);
}

Task<std::expected<nlohmann::json, std::string>> hub_join_task(AppHandle app, std::string url, std::string code,
                                                               std::string fp, std::string kind) {
  // Read from the app state, so a registered JoinTimings can shorten the redemption's wait.
  const auto timeout = join_timings(app).redeem_timeout;
  auto grant = co_await redeem_code(std::move(url), std::move(code), std::move(fp), std::move(kind), timeout);
  if (!grant) co_return std::unexpected(grant.error());
  co_return complete_join(app, *grant);
}

}  // namespace kavelo
