// The team bridge: while this computer is a member of another party's team server, that server can have
// tools run that only this computer's engine offers. The bridge asks the engine which tools it offers to
// the team, long-polls the server with that list, runs the one tool request it gets through the engine and
// posts the result back. The server never connects to this computer.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "src/team/timings.hpp"

namespace kavelo {

// How one cycle ended: nothing to do (no proxy, no other party's server, no tools offered), done (the server
// answered the poll), refused (the server asked for a tool that was not offered; the refusal was logged and
// answered), or failed with an English text that is logged.
struct BridgeCycle {
  enum Kind { Idle, Done, Refused, Failed } kind;
  std::string error;
};

Task<BridgeCycle> team_bridge_cycle(AppHandle app);

// The rest after a cycle: the idle pause, none after a done cycle, the failure pause after a refused or
// failed one.
std::chrono::milliseconds bridge_pause(const BridgeCycle& cycle, const TeamTimings& timings);

// Whether the server may ask for `tool`: true when the engine offered it this cycle as a text element equal
// to it or an object whose `name` (or `tool`, or `id`) is, and also when the list holds an element of any
// other shape (one that names none of those as a text), which may be that tool: the engine then decides.
bool tool_offered(const nlohmann::json& tools, std::string_view tool);

// Cycle after cycle, forever; started once by the setup step.
Task<void> team_bridge_task(AppHandle app);

}  // namespace kavelo
