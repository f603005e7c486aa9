#include "src/base/setup_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json_limits.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "src/base/config.hpp"
#include "src/base/navigation.hpp"
#include "src/base/states.hpp"

namespace kavelo {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kStateFiles = {"state.json", "install.json", "routing.json",
                                                         "agents/zurezoza.json"};

std::string file_error(std::string_view name, std::string_view error) { return fmt::format("{}: {}", name, error); }

// A write judges the record it replaces and then replaces it; two writes of one file take turns at that.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

// A record as a read takes it: its value (null when there is none), or why it is not one.
struct Record {
  std::expected<nlohmann::json, std::string> value;
  // Something no read takes is in the record's place: a FIFO, a device, a file past the bound, one that cannot be
  // read or one that does not hold JSON (or whose value would take too much memory). A write keeps it aside, as it
  // may hold what a person wants back. A folder there is not: a write fails on it instead.
  bool damaged = false;
};

Record read_record(const fs::path& file, std::string_view name) {
  // A FIFO or a device in the record's place is not waited on or read without end, nor is a file past the
  // bound read whole.
  auto text = read_file_bytes(file, kSettingsFileBytes);
  if (!text) {
    if (text.error().error == ENOENT) return {nullptr};
    return {std::unexpected(file_error(name, text.error().text)), true};
  }
  const auto not_json = [&](std::string_view error) { return Record{std::unexpected(file_error(name, error)), true}; };
  if (!is_valid_utf8(*text)) return not_json("stream did not contain valid UTF-8");
  // Standard JSON only (a byte-order mark is not white space), and no more in memory than a small multiple of
  // the file.
  if (auto refused = settings_json_refusal(*text)) return not_json(*refused);
  try {
    return {nlohmann::json::parse(*text)};
  } catch (const nlohmann::json::exception& e) {
    return not_json(e.what());
  }
}

}  // namespace

std::expected<fs::path, std::string> state_dir(const AppHandle& app) {
  AppConfig config = load_config(app);
  if (config.state_dir && !trim(*config.state_dir).empty()) return fs::path(*config.state_dir);
  if (auto home = home_dir()) return *home / ".kavelo";
  return std::unexpected(std::string("no home dir: unknown path"));
}

std::optional<fs::path> setup_state_file(const fs::path& folder, std::string_view name) {
  if (std::find(kStateFiles.begin(), kStateFiles.end(), name) == kStateFiles.end()) return std::nullopt;
  return folder / fs::path(std::string(name));
}

std::expected<nlohmann::json, std::string> setup_state_read(const AppHandle& app, const std::string& name) {
  auto folder = state_dir(app);
  if (!folder) return std::unexpected(folder.error());
  auto file = setup_state_file(*folder, name);
  if (!file) return std::unexpected(fmt::format("not a state file: {}", name));
  return read_record(*file, name).value;
}

std::expected<void, std::string> setup_state_write(const AppHandle& app, const std::string& name,
                                                   const nlohmann::json& value) {
  auto folder = state_dir(app);
  if (!folder) return std::unexpected(folder.error());
  auto file = setup_state_file(*folder, name);
  if (!file) return std::unexpected(fmt::format("not a state file: {}", name));

  std::lock_guard lock(write_mutex());
  if (value.is_null()) {
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return std::unexpected(file_error(name, os_error_text(errno)));
    return {};
  }
  if (file->parent_path().empty()) return std::unexpected(std::string("no parent dir"));
  std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // A record is never written larger than a read takes.
  if (text.size() > kSettingsFileBytes)
    return std::unexpected(
        file_error(name, fmt::format("the record would take {} bytes; it takes at most {}", text.size(), kSettingsFileBytes)));
  // The records are the setup pages' alone; nothing else reads them. A damaged record goes aside once the new
  // one is on disk; a write that fails leaves it where it was.
  const auto old = read_record(*file, name).damaged ? OldFile::keep_aside : OldFile::replace;
  if (auto saved = save_file(*file, text, S_IRUSR | S_IWUSR, old, fmt::format("{} could not be read", name)); !saved)
    return std::unexpected(file_error(name, saved.error()));
  return {};
}

void remove_killed_record_writes(const AppHandle& app) {
  auto folder = state_dir(app);
  if (!folder) return;
  for (std::string_view name : kStateFiles) {
    const fs::path file = *setup_state_file(*folder, name);
    remove_left_temporary_files(file);
    // An older version wrote every record through "<name>.tmp"; a write of it that was killed left it there.
    fs::path legacy = file;
    legacy += ".tmp";
    struct stat st{};
    if (::lstat(legacy.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(legacy.c_str());
  }
}

std::expected<void, std::string> mark_setup_complete(const AppHandle& app) {
  const std::string version = app.identity().version;
  auto saved = update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
    c.setup_completed = std::to_string(std::max<std::int64_t>(0, unix_now()));
    c.last_run_version = version;
    return {};
  });
  if (!saved) return saved;
  if (auto installer = app.state<InstallerRuntime>()) installer->keep_alive.store(false);

  const std::string main(kMainWindow);
  auto& windows = app.windows();
  if (windows.has_window(main)) {
    // The size and limits that window main has when setup was already complete at start.
    windows.set_resizable(main, true);
    windows.set_maximizable(main, true);
    windows.set_min_size(main, std::pair{940, 600});
    windows.set_size(main, 1280, 820);
    windows.center(main);
  }
  return navigate_main_to_boot(app);
}

}  // namespace kavelo
