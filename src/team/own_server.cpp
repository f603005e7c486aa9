#include "src/team/own_server.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http/client.hpp"
#include "src/base/config.hpp"
#include "src/team/identity.hpp"
#include "src/team/join.hpp"
#include "src/team/keys.hpp"
#include "src/team/member_request.hpp"
#include "src/base/pin.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {

namespace {

const ServerEntry* own_entry(const AppConfig& config) {
  auto it = std::find_if(config.servers.begin(), config.servers.end(), [](const ServerEntry& e) { return e.own; });
  return it == config.servers.end() ? nullptr : &*it;
}

// An invitation code of the own server, asked for without a member key: the server trusts this machine.
Task<std::expected<std::string, std::string>> own_invitation(ServerEntry own) {
  auto client = pinned_client(own.cert_fp, kOwnInviteTimeout);
  if (!client) co_return std::unexpected(client.error());
  const nlohmann::json body = {{"display_name", user_display_name()}, {"role", "admin"}};
  http::Request request = http::Request::json("POST", own.url + "/api/hub/invites", body);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("de server op deze machine antwoordt niet: {}", response.error()));
  if (!response->ok())
    co_return std::unexpected(
        fmt::format("geen uitnodiging van de eigen server ({})", status_with_reason(response->status)));
  auto answer = response->json();
  if (!answer) co_return std::unexpected(std::string(kUndecodableBodyText));
  if (!answer->is_object() || !answer->contains("code") || !answer->at("code").is_string())
    co_return std::unexpected(std::string("de server gaf geen code"));
  co_return answer->at("code").get<std::string>();
}

}  // namespace

std::string own_member_id(const std::string& own_cert_fp) { return "me-" + own_cert_fp.substr(0, 12); }

Task<std::expected<bool, std::string>> join_own_server(AppHandle app) {
  const AppConfig config = load_config(app);
  const ServerEntry* own = own_entry(config);
  if (config.active_server || config.own_member_off || !own) co_return false;
  const std::string id = own_member_id(own->cert_fp);

  const MemberKeys keys = load_member_keys(app);
  const bool member_kept =
      keys.contains(id) &&
      std::any_of(config.servers.begin(), config.servers.end(), [&](const ServerEntry& e) { return e.id == id; });
  if (!member_kept) {
    const ServerEntry own_copy = *own;
    auto code = co_await own_invitation(own_copy);
    if (!code) co_return std::unexpected(code.error());
    std::string url = own_copy.url;
    std::string cert_fp = own_copy.cert_fp;
    std::string kind = "invite";
    auto grant = co_await redeem_code(std::move(url), std::move(*code), std::move(cert_fp), std::move(kind));
    if (!grant) co_return std::unexpected(grant.error());
    const ServerEntry member{id, grant->server_name, own_copy.url, grant->cert_fp, false, grant->device_id, grant->role};
    auto saved = record_membership(app, id, grant->key, [&](AppConfig& c) {
      std::erase_if(c.servers, [&](const ServerEntry& e) { return e.id == id; });
      c.servers.push_back(member);
    });
    if (!saved) co_return std::unexpected(saved.error());
  }

  // The requests above take seconds; meanwhile the person may have switched or left. The choice is made
  // again from the record as it is now: the membership takes only an unset active server (or its own id,
  // when another pass got there first), and never after the person left it.
  bool declined = false;
  auto activated = update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    declined = c.own_member_off || (c.active_server && *c.active_server != id);
    if (declined) return std::unexpected(std::string());  // nothing changes, nothing is saved
    c.active_server = id;
    return {};
  });
  if (declined) co_return false;
  if (!activated) co_return std::unexpected(activated.error());
  (void)start_local_proxy(app);
  co_return true;
}

}  // namespace kavelo
