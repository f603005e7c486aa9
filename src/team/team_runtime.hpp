// Team mode's runtime state and what team mode hangs on the floors below it at start-up.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/locked.hpp"
#include "src/team/timings.hpp"

namespace kavelo {

struct ProxyShared;  // src/team/proxy.hpp
class ProxyTask;     // src/team/proxy.cpp
class ProxyLoops;    // src/team/proxy.cpp

// Team mode's local proxy: its URL, its accept task and its shared state, each under its own lock; the
// lock of `proxy_task` and that of `proxy` are never held together. `lifecycle` serialises whole starts and
// stops, so overlapping ones can never leave a proxy running that nothing records. `timings` are read by
// each start and by team mode's other tasks. `copying` is set while local data is copied to a server.
struct TeamRuntime {
  Locked<std::optional<std::string>> proxy_url;
  Locked<std::shared_ptr<ProxyTask>> proxy_task;
  Locked<std::shared_ptr<ProxyShared>> proxy;
  Locked<TeamTimings> timings;
  std::mutex lifecycle;
  std::atomic<bool> copying{false};
  // Made once per run: the proxy's answers name the server they come from with it (ProxyShared::served_by),
  // so a document that a proxy of an earlier run served, or that anything but the proxy served, never
  // passes for one of this run's.
  std::string run_token;
  // The event loops of the proxies this app started, also of those stopped whose connections still run:
  // made by the first start, under `lifecycle`.
  std::shared_ptr<ProxyLoops> loops;

  TeamRuntime() = default;
  // The app's end ends its proxies, their connections and their threads with them, and waits for that
  // (src/team/proxy.cpp): nothing of theirs, their TLS connections to the servers included, outlives it.
  ~TeamRuntime();
  TeamRuntime(const TeamRuntime&) = delete;
  TeamRuntime& operator=(const TeamRuntime&) = delete;
};

// Registers `TeamRuntime` with its fields empty, and team mode's two hooks: window main's route to the local
// proxy while it runs (`MainWindowRoute`), and the own server's upkeep as what the server supervisor hands
// over to at the end of its pass (`SupervisorHandOver`).
void register_team_mode(const AppHandle& app);

}  // namespace kavelo
