// The local engine: is it there (health and status), make sure one serves (reuse, launch agent or spawn),
// stop what the app started, and tell the pages when the address of window `main` goes up or down.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime.hpp"
#include "src/base/config_fwd.hpp"

namespace kavelo {

// The waits of this module. Tests shorten them with ScopedEngineTimings.
struct EngineTimings {
  std::chrono::milliseconds health_timeout{5000};     // one health request, whole
  std::chrono::milliseconds blocking_deadline{6000};  // engine_health_blocking waits at most this long
  std::chrono::milliseconds watch_interval{10000};    // pause between two rounds of the status watcher
  std::chrono::milliseconds stale_pause{1500};        // after stopping a stale engine
};
EngineTimings engine_timings();
void set_engine_timings(const EngineTimings& timings);

// Replaces a module's waits for the lifetime of the object.
template <class T, T (*Get)(), void (*Set)(const T&)>
class ScopedTimings {
 public:
  explicit ScopedTimings(const T& t) : previous_(Get()) { Set(t); }
  ~ScopedTimings() { Set(previous_); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  T previous_;
};
using ScopedEngineTimings = ScopedTimings<EngineTimings, engine_timings, set_engine_timings>;

inline constexpr const char* kEngineStatusEvent = "kavelo://engine-status";
inline constexpr std::uint16_t kDefaultEnginePort = 8765;

// ---- Health and status -------------------------------------------------------------------------------

// The engine's health answer as a free JSON object: counted only when `status` is text and `engine`, when
// it is text, is "kavelo".
using EngineHealth = nlohmann::json;

// Whether anything answered the health request, and its `status` text. Serialises as
// {"up":true,"engine_status":"ok"} (fields in this order; an absent status is null).
struct EngineStatus {
  bool up = false;
  std::optional<std::string> engine_status;
  bool operator==(const EngineStatus&) const = default;
};
nlohmann::ordered_json to_json(const EngineStatus& status);

// The base with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view base);
// "<base without trailing slashes>/api/health".
std::string health_url(std::string_view base);

// One GET-like exchange in which the answer's head counts even when its body then fails: `status` is set
// once the head arrived, `body` only when the whole body was read; `error` is the client's text otherwise.
// A body longer than `max_body` is not read on: it counts as a body that failed.
struct HeadFirstAnswer {
  std::optional<int> status;
  std::optional<std::string> body;
  std::string error;
};
Task<HeadFirstAnswer> fetch_head_first(http::Client client, http::Request request,
                                       std::size_t max_body = http::kDefaultMaxBody);

// Asks the engine at `base_url` for its health answer (one request, 5 s). Never fails: no answer instead.
Task<std::optional<EngineHealth>> engine_health(std::string base_url);
// The same for code outside the async runtime: runs on a short-lived thread of its own and gives up after
// 6 s. Never touches a window, so the main thread may call it.
std::optional<EngineHealth> engine_health_blocking(std::string base_url);
// Whether anything answers at `base_url` and which status text it gives. Never fails.
Task<EngineStatus> engine_status_probe(std::string base_url);

// The watcher's memory: what it last reported. `next` answers the status to emit, or nothing when
// reachability did not change (a changed status text alone emits nothing).
class EngineStatusWatch {
 public:
  std::optional<EngineStatus> next(const EngineStatus& probed);

 private:
  std::optional<bool> last_up_;
};

// Long-lived: probes `main_ui_url` every 10 s and emits kEngineStatusEvent to all pages on each change of
// reachability (the first round always emits). Never ends.
Task<void> engine_status_watch_task(AppHandle app);

// Body of the command `engine_status`: one probe of `main_ui_url`.
Task<EngineStatus> engine_status_task(AppHandle app);

// ---- The built-in engine ------------------------------------------------------------------------------

// "<resources>/kavelo-engine/kavelo-engine" when something exists there.
std::optional<std::filesystem::path> builtin_engine_path(const AppHandle& app);
// "_internal/build_info.json" beside the built-in engine, parsed; nothing when absent or not JSON.
std::optional<nlohmann::json> read_build_info(const AppHandle& app);

enum class BuildMatch { Same, Differs, Unknown };
// Commits match when one starts with the other (short and full hash); `built_at` must be equal.
// Unknown when any of the four texts is missing.
BuildMatch compare_build_info(const nlohmann::json& build_info, const nlohmann::json& health);

// The member's text trimmed; nothing when it is missing, not text, empty or "unknown".
std::optional<std::string> json_text_field(const nlohmann::json& value, std::string_view key);

// The engine data folder ("data" in the app data folder, or in "profiles/<name>" under a profile);
// the app data folder falls back to "ai.kavelo.desktop" in the system's temporary folder.
std::filesystem::path engine_data_dir(const AppHandle& app);
// `folder` in the app data folder, or in "profiles/<name>" under a profile, with the same fallback.
std::filesystem::path service_data_dir(const AppHandle& app, std::string_view folder);
// The port the managed engine asks for: the number after the last ":" of `engine_url`, else 8765
// (also for 0 and anything that is not a valid TCP port).
std::uint16_t engine_port_from_url(std::string_view engine_url);

// ---- Processes and launchd ----------------------------------------------------------------------------

// A launchd label we are willing to put on a launchctl command line: letters, digits, ".", "-", "_".
bool is_launchd_label(std::string_view label);

// Sends SIGTERM to `pid` with the program `kill`; failures are ignored. Refuses (does nothing for)
// pid 0 and 1, our own process and process group, and values that are no process id.
void kill_process(std::uint64_t pid);

// Makes sure an engine serves and answers its base URL: the engine the app spawned and still holds, a
// running engine at `engine_url` (a frozen engine of another build is stopped instead), the launch agent,
// or a freshly spawned built-in engine. Blocking; starts are serialised. Errors: "bundled engine not
// found", "spawn engine failed: {}", or the system's error text.
std::expected<std::string, std::string> start_managed_engine(const AppHandle& app, const AppConfig& config);

// Kills and waits for the engine the app spawned, and forgets its address. Silent.
void kill_engine_child(const AppHandle& app);

// Reads and resets EngineRuntime's `agent_started`; false when the state is not registered.
bool take_agent_started(const AppHandle& app);

// ---- Command bodies (answered at once) ---------------------------------------------------------------

// `engine_start`: the managed start when the app manages a present built-in engine, else the configured
// start command, else launchctl kickstart (then bootstrap) of the launch agent.
std::expected<void, std::string> engine_start(const AppHandle& app);
// `engine_stop`: kills the spawned engine and stops the agent the app started (managed), else the configured
// stop command, else launchctl bootout of the launch agent.
std::expected<void, std::string> engine_stop(const AppHandle& app);

}  // namespace kavelo
