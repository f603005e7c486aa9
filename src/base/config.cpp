#include "src/base/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json_limits.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kavelo {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// One lock for every load-change-save of "config.json" in this process, so overlapping changes never
// overwrite each other. Recursive: save_config takes it too, also inside update_config.
std::recursive_mutex& config_mutex() {
  static std::recursive_mutex m;
  return m;
}

const char* const kConfigFields[] = {
    "engine_url",        "launch_agent",     "start_cmd",        "stop_cmd",
    "shortcut",          "check_updates",    "update_endpoint",  "managed_engine",
    "ollama_managed",    "reuse_external_engine", "setup_completed", "setup_progress",
    "last_run_version",  "installed_bundle", "pending_cloud_credentials", "state_dir",
    "servers",           "active_server",    "own_member_off",   "own_import_done",
    "imported_servers",  "update_snoozed_until", "proxy_ports",
    "proxy_origins"};
const char* const kServerFields[] = {"id", "name", "url", "cert_fp", "own", "device_id", "role"};

template <size_t N>
bool is_one_of(const std::string& key, const char* const (&names)[N]) {
  for (const char* n : names)
    if (key == n) return true;
  return false;
}

using Result = std::expected<void, std::string>;

Result read_text(const json& v, const char* key, std::string& out) {
  if (!v.is_string()) return std::unexpected(fmt::format("{}: {}", key, json_type_error(v, "a string")));
  out = v.get<std::string>();
  return {};
}

Result read_opt_text(const json& v, const char* key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = read_text(v, key, s); !r) return r;
  out = std::move(s);
  return {};
}

Result read_flag(const json& v, const char* key, bool& out) {
  if (!v.is_boolean()) return std::unexpected(fmt::format("{}: {}", key, json_type_error(v, "a boolean")));
  out = v.get<bool>();
  return {};
}

void read_free(const json& v, std::optional<json>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    out = v;
  }
}

ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt_free(const std::optional<json>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Builds a DOM like nlohmann's own parser, and refuses a document in which a field of the record, or of a
// server entry, occurs twice (a plain parse would silently keep the last one).
class StrictSax {
 public:
  explicit StrictSax(json& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    Kind kind = Kind::Other;
    if (stack_.empty()) kind = Kind::Record;
    else if (stack_.back().kind == Kind::Servers) kind = Kind::Entry;
    json* target = place(json::object());
    stack_.push_back({target, kind, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      bool field = f.kind == Kind::Record ? is_one_of(k, kConfigFields)
                   : f.kind == Kind::Entry ? is_one_of(k, kServerFields)
                                           : false;
      if (field) {
        duplicate_ = k;
        return false;
      }
    }
    f.key = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Kind kind = (!stack_.empty() && stack_.back().kind == Kind::Record && stack_.back().key == "servers")
                    ? Kind::Servers
                    : Kind::Other;
    json* target = place(json::array());
    stack_.push_back({target, kind, {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  std::string error() const {
    if (!duplicate_.empty()) return fmt::format("duplicate field `{}`", duplicate_);
    return error_.empty() ? "invalid JSON" : error_;
  }

 private:
  enum class Kind { Record, Servers, Entry, Other };
  struct Frame {
    json* node;
    Kind kind;
    std::set<std::string> keys;
    std::string key;
  };

  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }
  template <class T>
  bool value(T&& v) {
    place(json(std::forward<T>(v)));
    return true;
  }

  json& root_;
  std::vector<Frame> stack_;
  std::string duplicate_;
  std::string error_;
};

// One JSON value with only JSON white space around it; a byte-order mark is not white space.
std::expected<json, std::string> parse_document(std::string_view text, bool strict_fields) {
  // Deep nesting would exhaust the stack where the value is later copied or written out again, and a file of
  // tiny values would take many times its size in memory.
  if (auto refused = settings_json_refusal(text)) return std::unexpected(std::move(*refused));
  if (strict_fields) {
    json root;
    StrictSax sax(root);
    bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
    if (!ok) return std::unexpected(sax.error());
    return root;
  }
  json v = json::parse(text.begin(), text.end(), nullptr, false, false);
  if (v.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return v;
}

}  // namespace

AppConfig default_config() { return AppConfig{}; }

std::expected<ServerEntry, std::string> server_entry_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(json_type_error(v, "struct ServerEntry"));
  ServerEntry e;
  for (const auto& [key, val] : v.items()) {
    Result r;
    if (key == "id") r = read_text(val, "id", e.id);
    else if (key == "name") r = read_text(val, "name", e.name);
    else if (key == "url") r = read_text(val, "url", e.url);
    else if (key == "cert_fp") r = read_text(val, "cert_fp", e.cert_fp);
    else if (key == "own") r = read_flag(val, "own", e.own);
    else if (key == "device_id") r = read_opt_text(val, "device_id", e.device_id);
    else if (key == "role") r = read_text(val, "role", e.role);
    if (!r) return std::unexpected(r.error());
  }
  // The name and role came from the server; whatever wrote them (an older version, a page's set_config), they
  // are read as this computer shows them. A device id past its bound (an older version took any) could never
  // be sent back in a request head anyway, and would keep the file past its own bound: it counts as none.
  e.name = shown_server_text(e.name, kServerNameBytes);
  e.role = shown_server_text(e.role, kServerRoleBytes);
  if (e.device_id && e.device_id->size() > kDeviceIdBytes) e.device_id.reset();
  return e;
}

std::expected<AppConfig, std::string> config_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(json_type_error(v, "struct AppConfig"));
  AppConfig c;
  for (const auto& [key, val] : v.items()) {
    Result r;
    if (key == "engine_url") r = read_text(val, "engine_url", c.engine_url);
    else if (key == "launch_agent") r = read_text(val, "launch_agent", c.launch_agent);
    else if (key == "start_cmd") r = read_opt_text(val, "start_cmd", c.start_cmd);
    else if (key == "stop_cmd") r = read_opt_text(val, "stop_cmd", c.stop_cmd);
    else if (key == "shortcut") r = read_text(val, "shortcut", c.shortcut);
    else if (key == "check_updates") r = read_flag(val, "check_updates", c.check_updates);
    else if (key == "update_endpoint") r = read_opt_text(val, "update_endpoint", c.update_endpoint);
    else if (key == "managed_engine") r = read_flag(val, "managed_engine", c.managed_engine);
    else if (key == "ollama_managed") r = read_flag(val, "ollama_managed", c.ollama_managed);
    else if (key == "reuse_external_engine") r = read_flag(val, "reuse_external_engine", c.reuse_external_engine);
    else if (key == "setup_completed") r = read_opt_text(val, "setup_completed", c.setup_completed);
    else if (key == "setup_progress") read_free(val, c.setup_progress);
    else if (key == "last_run_version") r = read_opt_text(val, "last_run_version", c.last_run_version);
    else if (key == "installed_bundle") read_free(val, c.installed_bundle);
    else if (key == "pending_cloud_credentials") read_free(val, c.pending_cloud_credentials);
    else if (key == "state_dir") r = read_opt_text(val, "state_dir", c.state_dir);
    else if (key == "servers") {
      if (!val.is_array()) return std::unexpected("servers: " + json_type_error(val, "a sequence"));
      for (const auto& item : val) {
        auto e = server_entry_from_json(item);
        if (!e) return std::unexpected("servers: " + e.error());
        c.servers.push_back(std::move(*e));
      }
    } else if (key == "active_server") r = read_opt_text(val, "active_server", c.active_server);
    else if (key == "own_member_off") r = read_flag(val, "own_member_off", c.own_member_off);
    else if (key == "own_import_done") r = read_flag(val, "own_import_done", c.own_import_done);
    else if (key == "imported_servers") {
      if (!val.is_array()) return std::unexpected("imported_servers: " + json_type_error(val, "a sequence"));
      for (const auto& item : val) {
        if (!item.is_string()) return std::unexpected("imported_servers: " + json_type_error(item, "a string"));
        c.imported_servers.push_back(item.get<std::string>());
      }
    } else if (key == "update_snoozed_until") {
      r = read_opt_text(val, "update_snoozed_until", c.update_snoozed_until);
    } else if (key == "proxy_ports" && val.is_object()) {
      // A port that is no port counts as none: the proxy then chooses one again.
      for (const auto& [fp, port] : val.items())
        if (port.is_number_unsigned() && port.get<std::uint64_t>() >= 1 && port.get<std::uint64_t>() <= 65535)
          c.proxy_ports[fp] = static_cast<std::uint16_t>(port.get<std::uint64_t>());
    } else if (key == "proxy_origins" && val.is_object()) {
      // Only texts count; the proxy judges each (one that is no address of its own is never used, but still
      // kept from other servers).
      for (const auto& [server, origins] : val.items())
        if (origins.is_array())
          for (const auto& origin : origins)
            if (origin.is_string()) c.proxy_origins[server].push_back(origin.get<std::string>());
    }
    if (!r) return std::unexpected(r.error());
  }
  return c;
}

std::expected<AppConfig, std::string> parse_config_text(std::string_view text) {
  auto doc = parse_document(text, true);
  if (!doc) return std::unexpected(doc.error());
  return config_from_json(*doc);
}

ordered_json serialize_server_entry(const ServerEntry& e) {
  ordered_json o = ordered_json::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["url"] = e.url;
  o["cert_fp"] = e.cert_fp;
  o["own"] = e.own;
  o["device_id"] = opt_text(e.device_id);
  o["role"] = e.role;
  return o;
}

ordered_json config_to_json(const AppConfig& c) {
  ordered_json o = ordered_json::object();
  o["engine_url"] = c.engine_url;
  o["launch_agent"] = c.launch_agent;
  o["start_cmd"] = opt_text(c.start_cmd);
  o["stop_cmd"] = opt_text(c.stop_cmd);
  o["shortcut"] = c.shortcut;
  o["check_updates"] = c.check_updates;
  o["update_endpoint"] = opt_text(c.update_endpoint);
  o["managed_engine"] = c.managed_engine;
  o["ollama_managed"] = c.ollama_managed;
  o["reuse_external_engine"] = c.reuse_external_engine;
  o["setup_completed"] = opt_text(c.setup_completed);
  o["setup_progress"] = opt_free(c.setup_progress);
  o["last_run_version"] = opt_text(c.last_run_version);
  o["installed_bundle"] = opt_free(c.installed_bundle);
  o["pending_cloud_credentials"] = opt_free(c.pending_cloud_credentials);
  o["state_dir"] = opt_text(c.state_dir);
  ordered_json servers = ordered_json::array();
  for (const auto& e : c.servers) servers.push_back(serialize_server_entry(e));
  o["servers"] = std::move(servers);
  o["active_server"] = opt_text(c.active_server);
  o["own_member_off"] = c.own_member_off;
  o["own_import_done"] = c.own_import_done;
  o["imported_servers"] = c.imported_servers;
  o["update_snoozed_until"] = opt_text(c.update_snoozed_until);
  if (!c.proxy_ports.empty()) o["proxy_ports"] = c.proxy_ports;
  if (!c.proxy_origins.empty()) o["proxy_origins"] = c.proxy_origins;
  return o;
}

std::string config_file_text(const AppConfig& config) {
  return config_to_json(config).dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// Whether the file read as a configuration: a file that is there but did not is kept aside before a save
// replaces it, since it may still hold the team servers a person joined.
enum class FileState { missing, usable, unusable };

struct ReadConfig {
  FileState state = FileState::missing;
  AppConfig config;  // as a load gives it
};

// The bounds hold for what a save adds: a record already past one (written before every writer held to them)
// may still be saved as long as the save does not take it further, so the person's own pages can go on
// saving, and any change that makes it smaller (leaving the server that made it so) goes through. Sizes are of
// this program's own form on both sides: a file written in another form (compact, say) is no larger or smaller
// for it, and a save that changes nothing is never refused.
std::expected<void, std::string> within_bounds(const AppConfig& next, std::size_t next_bytes, const AppConfig& now) {
  auto list = [](std::string_view name, std::size_t entries, std::size_t before) -> std::expected<void, std::string> {
    if (entries <= std::max(kConfigListEntries, before)) return {};
    return std::unexpected(fmt::format("the configuration would hold {} entries in `{}`; it holds at most {}",
                                       entries, name, kConfigListEntries));
  };
  if (auto r = list("servers", next.servers.size(), now.servers.size()); !r) return r;
  if (auto r = list("imported_servers", next.imported_servers.size(), now.imported_servers.size()); !r) return r;
  if (next_bytes > kConfigFileBytes && next_bytes > config_file_text(now).size())
    return std::unexpected(
        fmt::format("the configuration would take {} bytes; it takes at most {}", next_bytes, kConfigFileBytes));
  return {};
}

// The file as the program takes it: what it read, with what a load fills in. A file that is not a regular file
// (a FIFO, a device) or is past the bound is not read, and counts as one that does not read as a configuration.
ReadConfig read_config_file(const fs::path& path) {
  ReadConfig r;
  auto bytes = read_file_bytes(path, kSettingsFileBytes);
  if (!bytes) {
    // A folder in the file's place is never replaced (the save fails on it), a link to one goes aside.
    if (bytes.error().error != ENOENT) r.state = FileState::unusable;
  } else {
    r.state = FileState::unusable;
    if (is_valid_utf8(*bytes)) {
      if (auto parsed = parse_config_text(*bytes)) {
        r.state = FileState::usable;
        r.config = std::move(*parsed);
      }
      if (!r.config.setup_completed) {
        // A file written before setup was tracked counts as set up ("legacy"); one that says null does not.
        auto raw = parse_document(*bytes, false);
        if (!raw || !raw->is_object() || !raw->contains("setup_completed")) r.config.setup_completed = "legacy";
      }
    }
  }
  if (desktop_profile()) r.config.reuse_external_engine = false;
  return r;
}

}  // namespace

AppConfig load_config(const AppHandle& app) {
  auto dir = config_dir(app);
  if (!dir) return default_config();

  std::lock_guard lock(config_mutex());
  return read_config_file(*dir / "config.json").config;
}

std::expected<void, std::string> save_config(const AppHandle& app, const AppConfig& config) {
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(std::string("no config dir"));

  std::string text = config_file_text(config);
  const fs::path path = *dir / "config.json";
  std::lock_guard lock(config_mutex());
  const ReadConfig now = read_config_file(path);
  if (auto bounded = within_bounds(config, text.size(), now.config); !bounded)
    return bounded;
  // The file can hold a sign-in token: only the user may read it. One that did not read as a configuration may
  // still hold the team servers a person joined: it goes aside, once the new one is on disk.
  auto saved = save_file(path, text, 0600, now.state == FileState::unusable ? OldFile::keep_aside : OldFile::replace,
                         "config.json could not be read");
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> update_config(
    const AppHandle& app, const std::function<std::expected<void, std::string>(AppConfig&)>& change) {
  std::lock_guard lock(config_mutex());
  AppConfig config = load_config(app);
  if (auto r = change(config); !r) return r;
  return save_config(app, config);
}

void save_server_address(const AppHandle& app, const std::string& server_id, const std::string& new_url) {
  bool found = false;
  auto saved = update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    for (auto& e : c.servers) {
      if (e.id == server_id) {
        e.url = new_url;
        found = true;
        return {};
      }
    }
    return std::unexpected(std::string());
  });
  if (!saved && found) klog("team: new server address not saved: {}", saved.error());
}

std::expected<void, std::string> config_within_bounds(const AppConfig& next, const AppConfig& stored) {
  return within_bounds(next, config_file_text(next).size(), stored);
}

ordered_json get_config(const AppHandle& app) { return config_to_json(load_config(app)); }

std::expected<void, std::string> set_config(const AppHandle& app, const AppConfig& config) {
  return save_config(app, config);
}

std::expected<void, std::string> stash_cloud_credentials(const AppHandle& app, const json& credentials) {
  return update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.pending_cloud_credentials = credentials.is_null() ? std::nullopt : std::optional<json>(credentials);
    return {};
  });
}

std::expected<json, std::string> take_cloud_credentials(const AppHandle& app) {
  std::lock_guard lock(config_mutex());
  AppConfig config = load_config(app);
  if (!config.pending_cloud_credentials) return json(nullptr);
  json taken = std::move(*config.pending_cloud_credentials);
  config.pending_cloud_credentials.reset();
  // Hand the value out only once the cleared record is on disk; otherwise it stays parked.
  if (auto saved = save_config(app, config); !saved) return std::unexpected(saved.error());
  return taken;
}

}  // namespace kavelo
