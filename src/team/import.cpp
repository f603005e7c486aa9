/*
 * Copies the work the local engine holds to a team server, and answers the page's preview and copy
 * commands. team_import_local checks the configured colleague server, its member key and who holds
 * the engine's address, and can first ask the person using counts from count_local_work.
 * import_local_data then takes the copy slot, builds a client pinned to the server's certificate,
 * and runs copy. copy reads projects, chats and agents from the engine and posts them through
 * post_import_records. A fully successful copy adds the server's id to imported_servers, which
 * team_import_preview reports as done.
 */
#include "src/team/import.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "src/base/ask.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/services/engine.hpp"
#include "src/base/navigation.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/compute.hpp"
#include "src/team/keys.hpp"
#include "src/team/member_request.hpp"
#include "src/base/pin.hpp"

// g++ 12 takes the frames of coroutines that call one another in this file, once inlined, for memory freed
// by the wrong operator delete; the frames are Asio's own, allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kavelo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// kLocalTimeout covers the engine reads inside copy, kPreviewTimeout the counting reads of
// count_local_work, and kServerTimeout the pinned client that uploads to the server.
constexpr std::chrono::seconds kLocalTimeout{60};
constexpr std::chrono::seconds kPreviewTimeout{20};
constexpr std::chrono::seconds kServerTimeout{120};
// This counts sends, including the first, so a records upload that keeps failing waits retry_pause
// twice before it gives up.
constexpr int kRecordSends = 3;

// Holds the application's one copy slot while a copy runs.
class CopySlot {
 public:
  // exchange(true) returns the old value, so the slot is taken only when the flag was false. Two
  // copies starting together: the first sees false and holds the slot, the second sees true and is
  // refused. With no TeamRuntime there is no flag to share, and the slot counts as taken.
  explicit CopySlot(std::shared_ptr<TeamRuntime> team) : team_(std::move(team)) {
    taken_ = !team_ || !team_->copying.exchange(true);
  }
  // Only a holder clears the flag, so a refused slot going out of scope does not free the slot of
  // the copy still running.
  ~CopySlot() {
    if (taken_ && team_) team_->copying.store(false);
  }
  // A copy of the slot would let two destructors clear the one flag.
  CopySlot(const CopySlot&) = delete;
  CopySlot& operator=(const CopySlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::shared_ptr<TeamRuntime> team_;
  bool taken_ = false;
};

// Where one copy sends to, and how.
struct CopyTarget {
  ServerEntry entry;
  std::string key;
  http::Client server;
  // The pause between sends of one upload in post_import_records, taken from the team's timings.
  std::chrono::milliseconds retry_pause;
};

// One upload of records; a refused or failed send is repeated after a pause, three sends in all.
Task<bool> post_import_records(const CopyTarget& target, json body) {
  for (int send = 1;; ++send) {
    // The request is built anew on each pass because the previous one was moved into send.
    http::Request upload = as_member(http::Request::json("POST", target.entry.url + "/api/import/records", body),
                                     target.entry, target.key);
    auto answer = co_await target.server.send(std::move(upload));
    // A send that got no answer and an answer with a non-OK status are both repeated.
    if (answer && answer->ok()) co_return true;
    if (send == kRecordSends) co_return false;
    co_await sleep_for(target.retry_pause);
  }
}

// The JSON value of one record, whatever the status; nothing when the request failed or it is not JSON.
Task<std::optional<json>> read_record(http::Client client, http::Request request) {
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::nullopt;
  // copy skips a record that gives nothing and reads on; a missing record does not lower ok.
  co_return answer->json();
}

// Items with no text "id" are dropped here, so they are neither counted nor copied. The order of
// the list is kept.
std::vector<std::string> text_ids(const std::vector<json>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items)
    if (auto id = text_field(item, "id")) ids.push_back(std::move(*id));
  return ids;
}

// The count of a list: a bare array's length, or that of the array under `key`; nothing when the request
// failed or the answer is not JSON.
Task<std::optional<std::size_t>> count_local_list(http::Client client, std::string url, std::string key) {
  http::Request ask = http::Request::get(std::move(url));
  auto answer = co_await client.send(std::move(ask));
  if (!answer) co_return std::nullopt;
  auto body = answer->json();
  if (!body) co_return std::nullopt;
  // For example, [a,b,c] gives 3 and {"projects":[a]} under key "projects" gives 1. An object
  // without the key, a non-array under it, or a scalar body all give 0, not nothing.
  if (body->is_array()) co_return body->size();
  if (body->is_object()) {
    auto list = body->find(key);
    co_return list != body->end() && list->is_array() ? list->size() : 0;
  }
  co_return 0;
}

// How many chats and projects the engine holds; nothing for a list it could not give.
struct LocalCounts {
  std::optional<std::size_t> chats, projects;
};

// The two lists are counted one after the other with the preview's shorter wait. A list that fails
// leaves only its own count empty.
Task<LocalCounts> count_local_work(AppHandle app) {
  const http::Client engine = engine_client(kPreviewTimeout);
  const std::string local = trim_trailing_slashes(local_engine_url(app));
  LocalCounts counts;
  std::string chats_url = local + "/api/conversations", chats_key = "conversations";
  counts.chats = co_await count_local_list(engine, std::move(chats_url), std::move(chats_key));
  std::string projects_url = local + "/api/projects", projects_key = "projects";
  counts.projects = co_await count_local_list(engine, std::move(projects_url), std::move(projects_key));
  co_return counts;
}

Task<ImportOutcome> copy(AppHandle app, CopyTarget target) {
  ImportOutcome out;
  // ok starts true, and each failed list read or records upload lowers it. Projects go first in
  // one upload, then chats in batches, then agents.
  out.ok = true;
  const std::string local = trim_trailing_slashes(local_engine_url(app));
  const http::Client engine = engine_client(kLocalTimeout);
  // A list the engine could not give: the copy is not complete, whatever else arrives.
  auto read_list = [&](std::string url) -> Task<std::vector<json>> {
    auto list = co_await read_local_list(engine, std::move(url));
    if (!list) out.ok = false;
    co_return list.value_or(std::vector<json>{});
  };

  json projects = json::array();
  // Active projects, then the list read with "?archived=1": each listed id is fetched in full
  // before all go up together.
  for (std::string suffix : {"", "?archived=1"}) {
    std::string url = local + "/api/projects" + suffix;
    std::vector<json> listed = co_await read_list(std::move(url));
    for (const auto& id : text_ids(listed)) {
      http::Request ask = http::Request::get(local + "/api/projects/" + encode_path_segment(id));
      if (auto project = co_await read_record(engine, std::move(ask))) projects.push_back(std::move(*project));
    }
  }
  // Counts the projects read, whether or not their upload succeeds. An empty list sends no upload.
  out.projects = projects.size();
  if (!projects.empty()) {
    json body = {{"projects", std::move(projects)}};
    if (!co_await post_import_records(target, std::move(body))) out.ok = false;
  }

  std::string chats_url = local + "/api/conversations";
  const std::vector<std::string> chat_ids = text_ids(co_await read_list(std::move(chats_url)));
  json batch = json::array();
  // Adds up each chat's own JSON size; the wrapping {"conversations": …} object is not counted.
  std::size_t batch_bytes = 0;
  for (std::size_t i = 0; i < chat_ids.size(); ++i) {
    http::Request ask = http::Request::get(local + "/api/conversations/" + encode_path_segment(chat_ids[i]));
    if (auto chat = co_await read_record(engine, std::move(ask))) {
      batch_bytes += chat->dump().size();
      batch.push_back(std::move(*chat));
    }
    const bool last = i + 1 == chat_ids.size();
    // A batch is sent once it holds 40 chats, once its size passes kChatBatchBytes, or at the last
    // id. For example, 100 small chats go as 40, 40 and 20. The chat that passes the byte bound is
    // already in the batch, so a single very large chat is sent on its own. If the last chat
    // cannot be read and the batch is empty, nothing is sent.
    if (batch.size() >= kChatBatchCount || batch_bytes > kChatBatchBytes || (last && !batch.empty())) {
      const std::size_t count = batch.size();
      json body = {{"conversations", std::move(batch)}};
      // Only chats in batches the server took are counted.
      if (co_await post_import_records(target, std::move(body)))
        out.chats += count;
      else
        out.ok = false;
      batch = json::array();
      batch_bytes = 0;
    }
  }

  // Agents are copied as a courtesy: their uploads are sent once and their outcome does not count.
  std::string agents_url = local + "/api/agents";
  // Agent uploads do not count, but a failed read of the agents list still lowers ok through
  // read_list.
  for (const auto& id : text_ids(co_await read_list(std::move(agents_url)))) {
    // The export is a POST with no headers and no body; the JSON it answers is forwarded to the
    // server unchanged.
    http::Request ask{"POST", local + "/api/agents/" + encode_path_segment(id) + "/export", {}, {}};
    auto exported = co_await read_record(engine, std::move(ask));
    if (!exported) continue;
    http::Request upload =
        as_member(http::Request::json("POST", target.entry.url + "/api/agents/import", *exported), target.entry, target.key);
    co_await target.server.send(std::move(upload));
  }
  co_return out;
}

// The other party's server that `active_server` names, when there is one.
std::optional<ServerEntry> colleague_server(const AppConfig& config) {
  // An id beginning with "me-" never names a colleague's server. Otherwise the entry must match
  // the id and must not be marked own.
  if (!config.active_server || config.active_server->starts_with("me-")) return std::nullopt;
  auto it = std::find_if(config.servers.begin(), config.servers.end(),
                         [&](const ServerEntry& e) { return e.id == *config.active_server && !e.own; });
  if (it == config.servers.end()) return std::nullopt;
  return *it;
}

}  // namespace

// In an object, "conversations" is looked up before "agents". An object with neither, or with a
// non-array under the key found, gives an empty list rather than nothing.
Task<std::optional<std::vector<json>>> read_local_list(http::Client client, std::string url) {
  http::Request ask = http::Request::get(std::move(url));
  auto answer = co_await client.send(std::move(ask));
  if (!answer) co_return std::nullopt;
  auto body = answer->json();
  if (!body) co_return std::nullopt;
  std::vector<json> items;
  const json* list = &*body;
  if (body->is_object()) {
    auto it = body->find("conversations");
    if (it == body->end()) it = body->find("agents");
    list = it == body->end() ? nullptr : &*it;
  }
  if (list && list->is_array()) items.assign(list->begin(), list->end());
  co_return items;
}

Task<ImportOutcome> import_local_data(AppHandle app, ServerEntry entry, std::string key) {
  auto team = app.state<TeamRuntime>();
  // The slot is taken before the wait for the engine's holder, so a second copy is refused at
  // once. The slot stays held until copy has finished.
  const CopySlot slot(team);
  if (!slot.taken()) co_return ImportOutcome{.busy = true};
  const EngineHolder holder = co_await local_engine_holder_settled(app);
  if (held_by_another(holder)) {
    klog("team: not copying to {}: the program at the engine's address is not this user's", entry.name);
    // A default outcome has ok false and busy false, so the caller reports a failed copy rather
    // than a busy one.
    co_return ImportOutcome{};
  }
  auto server = pinned_client(entry.cert_fp, kServerTimeout);
  if (!server) co_return ImportOutcome{};
  // Without a TeamRuntime, the pause is the one a default TeamTimings holds.
  const auto pause = team ? team->timings.get().import_retry_pause : TeamTimings{}.import_retry_pause;
  CopyTarget target{std::move(entry), std::move(key), std::move(*server), pause};
  co_return co_await copy(app, std::move(target));
}

// The counts are whatever the caller passes; team_import_local passes 0 for a list the engine
// could not give.
MessageDialog confirm_copy_dialog(const ServerEntry& server, std::size_t chats, std::size_t projects) {
  return MessageDialog{
      .title = "Kavelo · kopiëren naar een server bevestigen",
      // The address first and on a line of its own: the name is the server's own, and comes after it.
      .message = fmt::format("Je werk op deze computer kopiëren naar de server op {}?\n\nDie server noemt zich "
                             "\u201c{}\u201d. {} chats en {} projecten van deze computer gaan naar die server. Een "
                             "pagina van die server vraagt dit.",
                             server.url, shown_server_text(server.name, kServerNameBytes), chats, projects),
      .ok_label = "Kopiëren",
      .cancel_label = "Niet kopiëren"};
}

Task<std::expected<ordered_json, std::string>> team_import_local(AppHandle app, std::optional<AskedBy> ask_first) {
  using Result = std::expected<ordered_json, std::string>;
  const AppConfig config = load_config(app);
  // Kept apart from colleague_server's check so each case has its own text: no active server, or a
  // "me-" id, gives kNoColleagueServerText; an active id with no matching entry that isn't own
  // gives kUnknownServerText.
  if (!config.active_server || config.active_server->starts_with("me-"))
    co_return Result(std::unexpect, kNoColleagueServerText);
  auto entry = colleague_server(config);
  if (!entry) co_return Result(std::unexpect, kUnknownServerText);
  auto key = member_key_for(app, entry->id);
  if (!key) co_return Result(std::unexpect, kNoKeyText);
  // Checked here, before the person is asked, and again inside import_local_data.
  const EngineHolder holder = co_await local_engine_holder_settled(app);
  if (held_by_another(holder)) co_return Result(std::unexpect, kEngineNotThisUsersText);
  if (ask_first) {
    const LocalCounts counts = co_await count_local_work(app);
    auto asked = ask_person(app, std::move(*ask_first),
                            confirm_copy_dialog(*entry, counts.chats.value_or(0), counts.projects.value_or(0)));
    // An error from asking ends with that error text; an answer of false ends with
    // kCopyNotConfirmedText.
    const auto confirmed = co_await std::move(asked);
    if (!confirmed) co_return Result(std::unexpect, confirmed.error());
    if (!*confirmed) co_return Result(std::unexpect, kCopyNotConfirmedText);
  }
  // The id is copied out because entry is moved into import_local_data.
  const std::string id = entry->id;
  const ImportOutcome outcome = co_await import_local_data(app, std::move(*entry), std::move(*key));
  // Only a busy copy is an error. A copy that is not ok still answers, with ok false and its
  // counts.
  if (outcome.busy) co_return Result(std::unexpect, kCopyRunningText);
  if (outcome.ok) {
    // Only a fully successful copy records the server, and only once. If that save fails, the
    // command answers with the save's error even though the records went up.
    auto saved = update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
      if (std::find(c.imported_servers.begin(), c.imported_servers.end(), id) == c.imported_servers.end())
        c.imported_servers.push_back(id);
      return {};
    });
    if (!saved) co_return Result(std::unexpect, saved.error());
  }
  ordered_json answer;
  answer["ok"] = outcome.ok;
  answer["chats"] = outcome.chats;
  answer["projects"] = outcome.projects;
  co_return answer;
}

Task<std::expected<ordered_json, std::string>> team_import_preview(AppHandle app) {
  const AppConfig config = load_config(app);
  const auto entry = colleague_server(config);
  // With no colleague server, no counting is done.
  if (!entry) co_return ordered_json{{"available", false}};
  const LocalCounts counts = co_await count_local_work(app);
  ordered_json answer;
  answer["available"] = true;
  answer["server"] = entry->name;
  answer["chats"] = counts.chats.value_or(0);
  answer["projects"] = counts.projects.value_or(0);
  answer["done"] = std::find(config.imported_servers.begin(), config.imported_servers.end(), entry->id) !=
                   config.imported_servers.end();
  co_return answer;
}

}  // namespace kavelo
