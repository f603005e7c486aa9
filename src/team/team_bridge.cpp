/*
 * Serves another party's team server with tools that only the local engine offers, one cycle at a
 * time. A cycle needs a running proxy and an active share target. It first confirms that the local
 * engine belongs to this user, then asks the engine which tools it offers. It long-polls the
 * server with that list and answers the one request returned: through the engine when the tool was
 * offered, otherwise with an error. The cycle's kind sets the pause before the next cycle, with
 * none after Done, so queued requests are taken at once.
 */
#include "src/team/team_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http/client.hpp"
#include "platform/log.hpp"
#include "src/base/engine_owner.hpp"
#include "src/services/engine.hpp"
#include "src/base/navigation.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/compute.hpp"
#include "src/team/member_request.hpp"
#include "src/base/pin.hpp"
#include "src/team/proxy.hpp"

namespace kavelo {
namespace {

using nlohmann::json;

BridgeCycle idle() { return {BridgeCycle::Idle, {}}; }
BridgeCycle done() { return {BridgeCycle::Done, {}}; }
BridgeCycle refused() { return {BridgeCycle::Refused, {}}; }
BridgeCycle failed(std::string text) { return {BridgeCycle::Failed, std::move(text)}; }

TeamTimings timings_of(const AppHandle& app) {
  auto team = app.state<TeamRuntime>();
  return team ? team->timings.get() : TeamTimings{};
}

// The id becomes a path segment of the result address, so only hex digits are accepted, at most
// 64: "3fA9" passes, "3f/x" fails.
bool valid_request_id(std::string_view id) {
  return id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// What the engine's execution gave, as the server is to receive it.
json execution_result(const std::expected<http::Response, std::string>& answer) {
  // If the answer decodes to an object holding "result", that value goes to the server as it is.
  // An unreachable engine gives an error carrying the reason, and any other answer gives "no
  // result".
  if (!answer) return json{{"error", fmt::format("the local engine is not reachable: {}", answer.error())}};
  auto body = answer->json();
  if (body && body->is_object())
    if (auto result = body->find("result"); result != body->end()) return *result;
  return json{{"error", "the local engine gave no result"}};
}

}  // namespace

// For example, with [{"name":"a"},{"x":1}] and tool "b", the first element names "a" and does not
// match. The second names nothing, so the result is true.
bool tool_offered(const json& tools, std::string_view tool) {
  if (!tools.is_array()) return false;
  static constexpr std::string_view kNameKeys[] = {"name", "tool", "id"};
  return std::any_of(tools.begin(), tools.end(), [&](const json& offered) {
    if (offered.is_string()) return offered.get<std::string>() == tool;
    bool named = false;
    for (auto key : kNameKeys) {
      const auto name = text_field(offered, key);
      if (name && *name == tool) return true;
      named = named || name.has_value();
    }
    // A tool in a shape not read here may be the one asked for: the engine, which knows its own list,
    // decides whether it runs.
    return !named;
  });
}

Task<BridgeCycle> team_bridge_cycle(AppHandle app) {
  // Without a proxy or a share target there is no server to serve, so the cycle is idle.
  if (!team_proxy_url(app)) co_return idle();
  auto target = active_share_target(app);
  if (!target) co_return idle();
  const TeamTimings timings = timings_of(app);
  // The server's tool calls and their answers go only to this user's own engine.
  const EngineHolder holder = co_await local_engine_holder_settled(app);
  // This check runs before any request to the engine's address, so tool lists and arguments never
  // reach another user's program.
  if (held_by_another(holder))
    co_return failed("the program at the local engine's address is not this user's");
  const std::string engine = trim_trailing_slashes(local_engine_url(app));
  const http::Client local = engine_client(timings.bridge_execute_timeout);

  http::Request ask_tools = http::Request::get(engine + "/api/local-access/team");
  auto team = co_await local.send(std::move(ask_tools));
  if (!team) co_return failed(fmt::format("local engine: {}", team.error()));
  auto offered = team->json();
  if (!offered) co_return failed(std::string(kUndecodableBodyText));
  auto tools_it = offered->is_object() ? offered->find("tools") : offered->end();
  // With no tools offered, the server is not polled at all.
  if (tools_it == offered->end() || !tools_it->is_array() || tools_it->empty()) co_return idle();
  const json tools = *tools_it;

  // The poll has its own timeout, apart from the engine's execute timeout.
  auto server = pinned_client(target->entry.cert_fp, timings.bridge_poll_timeout);
  if (!server) co_return failed(server.error());
  http::Request poll = as_member(http::Request::json("POST", target->entry.url + "/api/hub/local-tools/poll",
                                                     json{{"tools", tools}}),
                                 target->entry, target->key);
  auto polled = co_await server->send(std::move(poll));
  if (!polled) co_return failed(fmt::format("server: {}", polled.error()));
  if (!polled->ok()) co_return failed(fmt::format("server refused the poll: {}", polled->status));
  auto work = polled->json();
  if (!work) co_return failed(std::string(kUndecodableBodyText));

  auto request_it = work->is_object() ? work->find("request") : work->end();
  // An empty or absent request means the poll ended without work; Done lets the next poll start at
  // once.
  if (request_it == work->end() || !request_it->is_object() || request_it->empty()) co_return done();
  const json& request = *request_it;
  const auto id = text_field(request, "id");
  const auto tool = text_field(request, "tool");
  if (!id || !tool) co_return done();
  // The id is checked here because it is spliced into the result address below.
  if (!valid_request_id(*id)) co_return failed("server sent a malformed request id");

  json result;
  const bool allowed = tool_offered(tools, *tool);
  if (!allowed) {
    // The server may only run what this computer offered it; anything else is answered, never run.
    klog("team bridge: the server asked for a tool that is not offered: {}", json(*tool).dump());
    result = json{{"error", fmt::format("the tool is not offered to the team: {}", *tool)}};
  } else {
    auto args_it = request.find("args");
    // A request without "args" executes with an empty object.
    json execute = {{"args", args_it == request.end() ? json::object() : *args_it}, {"tool", *tool}};
    http::Request run = http::Request::json("POST", engine + "/api/local-access/execute", execute);
    auto ran = co_await local.send(std::move(run));
    result = execution_result(ran);
  }

  http::Request report = as_member(
      http::Request::json("POST", target->entry.url + "/api/hub/local-tools/" + *id + "/result", json{{"result", result}}),
      target->entry, target->key);
  // A result is posted even for an unoffered tool or a failed execution, so the server gets an
  // answer instead of waiting.
  if (auto posted = co_await server->send(std::move(report)); !posted)
    co_return failed(fmt::format("server: {}", posted.error()));
  // A server that asks again and again for what is not offered waits as a failing one does.
  co_return allowed ? done() : refused();
}

std::chrono::milliseconds bridge_pause(const BridgeCycle& cycle, const TeamTimings& timings) {
  switch (cycle.kind) {
    case BridgeCycle::Idle: return timings.bridge_idle_pause;
    case BridgeCycle::Done: return std::chrono::milliseconds(0);
    case BridgeCycle::Refused:
    case BridgeCycle::Failed: return timings.bridge_failure_pause;
  }
  // This is reached only for a kind outside the enum.
  return timings.bridge_idle_pause;
}

Task<void> team_bridge_task(AppHandle app) {
  for (;;) {
    // The timings are read again after each cycle, so changed pauses apply from the next pause on.
    const BridgeCycle cycle = co_await team_bridge_cycle(app);
    if (cycle.kind == BridgeCycle::Failed) klog("team bridge: {}", cycle.error);
    const auto pause = bridge_pause(cycle, timings_of(app));
    if (pause.count() > 0) co_await sleep_for(pause);
  }
}

}  // namespace kavelo
