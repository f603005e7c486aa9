/*
 * Keeps the test's records and settings in one Data object that every route handler shares through
 * a shared pointer and reads under its mutex. The setters change it under the same lock, so the
 * next request sees the change. The lists and lookups are built from the records at request time,
 * which is why serve_defaults() can reinstall the routes without losing data.
 */
#include "support/fake_engine_api.hpp"

#include <mutex>

#include "platform/url.hpp"

namespace kavelo::testing {

using nlohmann::json;

struct FakeEngineApi::Data {
  std::mutex m;
  json status = FakeEngineApi::default_network_status();
  json tools = json::array();
  std::vector<json> projects, archived, chats, agents;
  // These ids show up in GET /api/conversations, but a read by id answers 404 because only chats
  // is searched.
  std::vector<json> listed_only;  // chats in the list that cannot be read

  static json ids(const std::vector<json>& records) {
    json out = json::array();
    for (const auto& r : records) out.push_back({{"id", r["id"]}});
    return out;
  }
  // The record whose id is the rest of the path after `prefix` (percent-decoded), up to `suffix`.
  static Reply record(const std::vector<json>& records, const ServedRequest& request, std::string_view prefix,
                      std::string_view suffix = "") {
    // For path "/api/agents/a%20b/export" with prefix "/api/agents/" and suffix "/export", rest
    // becomes "a%20b" and the id becomes "a b". A missing suffix, an id that does not decode, or
    // an unknown id all give 404, and the first record with a matching id wins.
    std::string_view rest = std::string_view(request.path).substr(prefix.size());
    if (!rest.ends_with(suffix)) return Reply::text(404, "not found");
    rest.remove_suffix(suffix.size());
    auto id = percent_decode(rest);
    for (const auto& r : records)
      if (id && r["id"] == *id) return Reply::json(200, r);
    return Reply::text(404, "not found");
  }
};

FakeEngineApi::FakeEngineApi() : data_(std::make_shared<Data>()) { serve_defaults(); }

void FakeEngineApi::serve_defaults() {
  auto d = data_;
  route("GET", "/api/network/status", [d](const ServedRequest&) {
    std::lock_guard lock(d->m);
    return Reply::json(200, d->status);
  });
  // These three routes answer an empty object whatever the body says.
  for (auto [method, path] : {std::pair{"POST", "/api/network/enable"}, std::pair{"PUT", "/api/network/sharing"},
                              std::pair{"POST", "/api/network/trust"}})
    route(method, path, Reply::json(200, json::object()));
  route("GET", "/api/local-access/team", [d](const ServedRequest&) {
    std::lock_guard lock(d->m);
    return Reply::json(200, {{"tools", d->tools}});
  });
  route("POST", "/api/local-access/execute", [](const ServedRequest& request) {
    // The body is parsed without throwing. A missing "tool" is echoed as "" and missing "args" as
    // null.
    auto body = json::parse(request.body, nullptr, false);
    return Reply::json(200, {{"result", {{"ran", body.value("tool", "")}, {"args", body.value("args", json())}}}});
  });
  route("GET", "/api/projects", [d](const ServedRequest& request) {
    std::lock_guard lock(d->m);
    // The archived list is served only when the target ends exactly in "?archived=1". Any other
    // query gets the active projects.
    return Reply::json(200, Data::ids(request.target.ends_with("?archived=1") ? d->archived : d->projects));
  });
  route_prefix("GET", "/api/projects/", [d](const ServedRequest& request) {
    std::lock_guard lock(d->m);
    // Both lists are searched so that an archived project is still readable by id. The active ones
    // come first, so they win on a duplicate id.
    std::vector<json> all = d->projects;
    all.insert(all.end(), d->archived.begin(), d->archived.end());
    return Data::record(all, request, "/api/projects/");
  });
  route("GET", "/api/conversations", [d](const ServedRequest&) {
    std::lock_guard lock(d->m);
    std::vector<json> listed = d->chats;
    listed.insert(listed.end(), d->listed_only.begin(), d->listed_only.end());
    return Reply::json(200, Data::ids(listed));
  });
  route_prefix("GET", "/api/conversations/", [d](const ServedRequest& request) {
    std::lock_guard lock(d->m);
    return Data::record(d->chats, request, "/api/conversations/");
  });
  route("GET", "/api/agents", [d](const ServedRequest&) {
    std::lock_guard lock(d->m);
    return Reply::json(200, Data::ids(d->agents));
  });
  // The export is a POST under the prefix, matched only when the path ends in "/export".
  route_prefix("POST", "/api/agents/", [d](const ServedRequest& request) {
    std::lock_guard lock(d->m);
    return Data::record(d->agents, request, "/api/agents/", "/export");
  });
}

json FakeEngineApi::default_network_status() {
  return {{"node_id", "node-1"}, {"enabled", true}, {"running", true}, {"share_models", false},
          {"name", "Mac"}, {"pubkey_hex", "cd34"}, {"cert_fp", "ff00"}, {"cert_expires_at", 1900000000},
          {"port", 7444}, {"platform", {{"os", "macos"}}}};
}

void FakeEngineApi::set_network_status(json status) {
  std::lock_guard lock(data_->m);
  data_->status = std::move(status);
}

void FakeEngineApi::set_tools(json tools) {
  std::lock_guard lock(data_->m);
  data_->tools = std::move(tools);
}

// The flag picks which list the project joins. It is never both.
void FakeEngineApi::add_project(json project, bool archived) {
  std::lock_guard lock(data_->m);
  (archived ? data_->archived : data_->projects).push_back(std::move(project));
}

void FakeEngineApi::add_chat(json chat, bool listed_only) {
  std::lock_guard lock(data_->m);
  (listed_only ? data_->listed_only : data_->chats).push_back(std::move(chat));
}

void FakeEngineApi::add_agent(json agent) {
  std::lock_guard lock(data_->m);
  data_->agents.push_back(std::move(agent));
}

}  // namespace kavelo::testing
