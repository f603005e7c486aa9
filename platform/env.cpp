/*
 * Routes environment and clock reads through overrides that tests install. ScopedEnv and
 * ScopedClock set the overrides, and env_get and unix_now read them first before falling back to
 * the process environment and the system clock. Each override has its own shared mutex. The
 * $TMPDIR the process started with is captured once and outlives later changes.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace kavelo {
namespace {
std::shared_mutex env_mutex;
// Points at the map of the most recently made ScopedEnv; any ScopedEnv's destructor sets it back
// to null.
const std::map<std::string, std::string>* env_override = nullptr;
std::shared_mutex clock_mutex;
std::function<std::int64_t()> clock_override;
}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  std::shared_lock lock(env_mutex);
  // While an override is set, the process environment is not read at all: a name missing from the
  // map is unset.
  if (env_override) {
    auto it = env_override->find(std::string(name));
    if (it == env_override->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> started_tmpdir() {
  // Captured on the first call only; temp_dir_for_web_views calls this before setenv so the value
  // kept is the one from start-up.
  static const std::optional<std::string> started = [] {
    const char* v = std::getenv("TMPDIR");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  return started;
}

std::filesystem::path own_temp_dir() {
  const auto started = started_tmpdir();
  // An empty $TMPDIR falls back to /tmp as an unset one does.
  return started && !started->empty() ? std::filesystem::path(*started) : std::filesystem::path("/tmp");
}

void temp_dir_for_web_views(const std::filesystem::path& folder) {
  (void)started_tmpdir();
  ::setenv("TMPDIR", folder.c_str(), 1);
}

std::int64_t unix_now() {
  {
    std::shared_lock lock(clock_mutex);
    // The override runs under the shared lock, so ScopedClock's destructor waits for calls already
    // in progress.
    if (clock_override) return clock_override();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ScopedEnv::ScopedEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
  std::unique_lock lock(env_mutex);
  env_override = &vars_;
}

ScopedEnv::~ScopedEnv() {
  std::unique_lock lock(env_mutex);
  env_override = nullptr;
}

// Takes the unique lock because env_get may be reading vars_ from another thread.
void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  std::unique_lock lock(env_mutex);
  if (value) {
    vars_[name] = *value;
  } else {
    vars_.erase(name);
  }
}

ScopedClock::ScopedClock(std::function<std::int64_t()> now) {
  std::unique_lock lock(clock_mutex);
  clock_override = std::move(now);
}

ScopedClock::~ScopedClock() {
  std::unique_lock lock(clock_mutex);
  clock_override = nullptr;
}

}  // namespace kavelo
