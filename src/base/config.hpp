// The persisted settings: `AppConfig` in "config.json" in the per-user configuration folder.
// Nothing holds the record in memory: every operation loads it afresh and every change saves the whole
// record. Changes go through `update_config`, which holds one process-wide lock around load-change-save.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/command_args.hpp"
#include "src/base/folders.hpp"
#include "src/base/server_entry.hpp"

namespace kavelo {

struct AppConfig {
  std::string engine_url = "http://localhost:8765";
  std::string launch_agent = "com.velmorin.kavelo";
  std::optional<std::string> start_cmd;
  std::optional<std::string> stop_cmd;
  std::string shortcut = "Alt+Space";
  bool check_updates = true;
  std::optional<std::string> update_endpoint;
  bool managed_engine = true;
  bool ollama_managed = true;
  bool reuse_external_engine = true;
  std::optional<std::string> setup_completed;
  std::optional<nlohmann::json> setup_progress;
  std::optional<std::string> last_run_version;
  std::optional<nlohmann::json> installed_bundle;
  std::optional<nlohmann::json> pending_cloud_credentials;
  std::optional<std::string> state_dir;
  std::vector<ServerEntry> servers;
  std::optional<std::string> active_server;
  bool own_member_off = false;
  bool own_import_done = false;
  std::vector<std::string> imported_servers;
  std::optional<std::string> update_snoozed_until;
  // The port this computer's proxy of each server took, by "<certificate fingerprint> <id>": kept, also after
  // the server is left, so that no other server ever takes it (and with it what that server's page kept).
  std::map<std::string, std::uint16_t> proxy_ports;
  // The addresses ("<loopback IPv4 address>:<port>") this computer's proxy of each server took, by the same key,
  // the one in use last: a server's page has an origin of its own, and no address one server had is ever given
  // to another. Kept after the server is left.
  std::map<std::string, std::vector<std::string>> proxy_origins;

  bool operator==(const AppConfig&) const = default;
};

AppConfig default_config();

// Never fails, logs nothing, writes nothing: defaults on any problem (see the reader's rules).
AppConfig load_config(const AppHandle& app);
// Writes the whole record atomically (temporary file, then rename), mode 0600. Errors: "no config dir"
// or the system's error text.
std::expected<void, std::string> save_config(const AppHandle& app, const AppConfig& config);

// Load, change, save under the process-wide configuration lock. The change may refuse by returning an error,
// in which case nothing is saved.
std::expected<void, std::string> update_config(
    const AppHandle& app, const std::function<std::expected<void, std::string>(AppConfig&)>& change);

// Serialised forms. The file form is pretty JSON with a two-space indent; the command form is compact.
nlohmann::ordered_json config_to_json(const AppConfig& config);
nlohmann::ordered_json serialize_server_entry(const ServerEntry& entry);
std::string config_file_text(const AppConfig& config);

// Reads the file's text strictly (one value, no duplicate field keys, every field of its type).
std::expected<AppConfig, std::string> parse_config_text(std::string_view text);
// Reads an already parsed value (the command form) with the same type rules.
std::expected<AppConfig, std::string> config_from_json(const nlohmann::json& value);
std::expected<ServerEntry, std::string> server_entry_from_json(const nlohmann::json& value);

// Stores a team server's new address; the callback that the local proxy's failover watcher calls.
void save_server_address(const AppHandle& app, const std::string& server_id, const std::string& new_url);

// What the configuration may hold, since every command loads it again: at most kConfigListEntries entries in
// each list and kConfigFileBytes bytes in the written file. Every save holds to it (save_config refuses with
// the text below and writes nothing), except as far as the file it replaces was already past it: a save that
// does not take the file beyond its own size, or a list beyond its own length, goes through.
inline constexpr std::size_t kConfigListEntries = 1000;
inline constexpr std::size_t kConfigFileBytes = std::size_t{1} << 20;
// Nothing, or why `next` replacing `stored` is past a bound ("the configuration would hold …", "the
// configuration would take <n> bytes; it takes at most 1048576").
std::expected<void, std::string> config_within_bounds(const AppConfig& next, const AppConfig& stored);

// The bodies of the configuration commands.
nlohmann::ordered_json get_config(const AppHandle& app);
std::expected<void, std::string> set_config(const AppHandle& app, const AppConfig& config);
std::expected<void, std::string> stash_cloud_credentials(const AppHandle& app, const nlohmann::json& credentials);
// The parked value (null when none); handed out only once the cleared record was saved.
std::expected<nlohmann::json, std::string> take_cloud_credentials(const AppHandle& app);

}  // namespace kavelo
