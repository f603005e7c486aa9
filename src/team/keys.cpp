#include "src/team/keys.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <cerrno>
#include <mutex>
#include <set>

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
  KeysFile file;
};

// Each entry that could not be read is logged once a run.
void log_unreadable(const nlohmann::json& unreadable) {
  static std::set<std::string> logged;
  for (const auto& [id, value] : unreadable.items())
    if (logged.insert(id).second)
      klog("team: {}: the entry for {} is not a text; it was skipped and stays in the file", kMemberKeysFile, id);
}

// A file that is not a regular file (a FIFO, a device) or is past the bound is not read: it counts as one that
// could not be read.
Loaded read_keys(const fs::path& path) {
  auto text = read_file_bytes(path, kSettingsFileBytes);
  if (!text) return {text.error().error == ENOENT ? FileState::missing : FileState::unusable, {}};
  auto file = parse_member_keys(*text);
  if (!file) return {FileState::unusable, {}};
  log_unreadable(file->unreadable);
  return {FileState::usable, std::move(*file)};
}

// The keys are asked for by every request to a team server: the file is read once, and again only when it is
// no longer the file read (a save, another instance's or this one's, puts a new file in its place; an edit in
// place changes its size or times).
struct FileId {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified, changed;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileId{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct Cached {
  fs::path path;
  FileId id;
  Loaded loaded;
};

// Under keys_mutex.
std::optional<Cached>& cached() {
  static std::optional<Cached> c;
  return c;
}

// A file changed within the last second may change again without its times showing it (they move in steps of
// the system's clock tick, and an edit in place may keep the size): it is read every time until it has stood
// that long.
constexpr std::int64_t kSettledNanoseconds = 1'000'000'000;

bool settled(const FileId& id) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec - id.changed > kSettledNanoseconds;
}

Loaded read_keys_once(const fs::path& path) {
  const auto id = file_id(path);
  auto& c = cached();
  if (id && c && c->path == path && c->id == *id) return c->loaded;
  // Identified before it is read: a file that changes meanwhile is read again next time.
  Loaded loaded = read_keys(path);
  if (id && settled(*id)) c = Cached{path, *id, loaded};
  else c.reset();
  return loaded;
}

}  // namespace

std::string member_keys_text(const MemberKeys& keys, const nlohmann::json& unreadable) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [id, key] : keys) object[id] = key;
  for (const auto& [id, value] : unreadable.items())
    if (!keys.contains(id)) object[id] = value;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<KeysFile> parse_member_keys(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file's form has none.
  std::optional<JsonShape> shape;
  // The keys' map holds what the parsed value holds, beside it.
  if (!is_valid_utf8(text) || settings_json_refusal(text, &shape, 2)) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!shape || value.is_discarded() || !value.is_object()) return std::nullopt;
  KeysFile file;
  file.repeated_names = json_member_count(value) != shape->names;
  for (const auto& [id, key] : value.items()) {
    if (key.is_string()) file.keys[id] = key.get<std::string>();
    else file.unreadable[id] = key;
  }
  return file;
}

MemberKeys load_member_keys(const AppHandle& app) {
  auto dir = config_dir(app);
  if (!dir) return {};
  std::lock_guard lock(keys_mutex());
  return read_keys_once(*dir / kMemberKeysFile).file.keys;
}

std::expected<void, std::string> save_member_keys(const AppHandle& app, const MemberKeys& keys) {
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(std::string("geen configuratiemap"));
  const fs::path path = *dir / kMemberKeysFile;
  std::lock_guard lock(keys_mutex());
  // A file that cannot be read may still hold other servers' keys: it goes aside, where a person (or
  // support) can recover them, instead of being replaced by a map that lacks them; once the new map is on disk,
  // so that a save that fails leaves it where it was. So does one that gives a name twice: the new file cannot
  // hold both of its values.
  const Loaded now = read_keys(path);
  // The keys come from servers: what they make the file hold is bounded like the configuration beside it,
  // and, the same way, a file already past the bound may still be saved as long as the save does not grow it:
  // grow this program's form of it, which a file written in another form (spaces, other number forms) may not
  // be in.
  std::string text = member_keys_text(keys, now.file.unreadable);
  if (text.size() > kMemberKeysFileBytes && text.size() > member_keys_text(now.file.keys, now.file.unreadable).size())
    return std::unexpected(
        fmt::format("{} would take {} bytes; it takes at most {}", kMemberKeysFile, text.size(), kMemberKeysFileBytes));
  // The entries that could not be read go back into the file: they may be keys that another program wrote.
  // Member keys are secrets: the file is the user's alone, also when an older file was wider open (the
  // new file replaces it, with its own mode).
  const bool unusable = now.state == FileState::unusable;
  auto saved = save_file(path, text, S_IRUSR | S_IWUSR,
                         unusable || now.file.repeated_names ? OldFile::keep_aside : OldFile::replace,
                         fmt::format("team: {} {}", kMemberKeysFile,
                                     unusable ? "could not be read" : "gives a server's name more than once"));
  cached().reset();
  if (!saved) return std::unexpected(saved.error());
  return {};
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
