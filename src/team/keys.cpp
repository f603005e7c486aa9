#include "src/team/keys.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json_limits.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "src/base/folders.hpp"

namespace kavelo {

namespace fs = std::filesystem;

namespace {

// One lock for every load-change-save of the file in this process. Recursive: a save inside
// update_member_keys takes it again.
std::recursive_mutex& keys_mutex() {
  static std::recursive_mutex m;
  return m;
}

enum class FileState { missing, usable, unusable };

struct Loaded {
  FileState state = FileState::missing;
  MemberKeys keys;
};

Loaded read_keys(const fs::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return {text.error() == ENOENT ? FileState::missing : FileState::unusable, {}};
  auto keys = parse_member_keys(*text);
  if (!keys) return {FileState::unusable, {}};
  return {FileState::usable, std::move(*keys)};
}

}  // namespace

std::string member_keys_text(const MemberKeys& keys) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, key] : keys) object[id] = key;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<MemberKeys> parse_member_keys(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file's form has none.
  if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = parse_bounded_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  MemberKeys keys;
  for (const auto& [id, key] : value->items()) {
    if (!key.is_string()) return std::nullopt;
    keys[id] = key.get<std::string>();
  }
  return keys;
}

MemberKeys load_member_keys(const AppHandle& app) {
  auto dir = config_dir(app);
  if (!dir) return {};
  std::lock_guard lock(keys_mutex());
  return read_keys(*dir / kMemberKeysFile).keys;
}

std::expected<void, std::string> save_member_keys(const AppHandle& app, const MemberKeys& keys) {
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(std::string("geen configuratiemap"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const fs::path path = *dir / kMemberKeysFile;
  std::lock_guard lock(keys_mutex());
  // A file that cannot be read may still hold other servers' keys: it goes aside, where a person (or
  // support) can recover them, instead of being replaced by a map that lacks them.
  if (read_keys(path).state == FileState::unusable) {
    auto aside = keep_damaged_aside(path);
    if (!aside) return std::unexpected(aside.error());
    klog("team: {} could not be read; kept aside as {}", kMemberKeysFile, aside->filename().string());
  }
  // Member keys are secrets: the file is the user's alone, also when an older file was wider open (the
  // new file replaces it, with its own mode).
  static std::atomic<unsigned> counter{0};
  const fs::path temp = *dir / fmt::format(".{}.{}.{}.tmp", kMemberKeysFile, ::getpid(), counter++);
  return replace_file(path, temp, member_keys_text(keys), S_IRUSR | S_IWUSR);
}

std::optional<std::string> member_key_for(const AppHandle& app, std::string_view server_id) {
  auto keys = load_member_keys(app);
  auto it = keys.find(std::string(server_id));
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> update_member_keys(const AppHandle& app,
                                                    const std::function<void(MemberKeys&)>& change) {
  std::lock_guard lock(keys_mutex());
  MemberKeys keys = load_member_keys(app);
  change(keys);
  return save_member_keys(app, keys);
}

void restore_member_key(const AppHandle& app, const std::string& id, const std::optional<std::string>& previous) {
  auto restored = update_member_keys(app, [&](MemberKeys& keys) {
    if (previous) {
      keys[id] = *previous;
    } else {
      keys.erase(id);
    }
  });
  if (!restored) klog("team: the member key for {} could not be put back: {}", id, restored.error());
}

}  // namespace kavelo
