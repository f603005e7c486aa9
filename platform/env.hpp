// Environment and clock access. Production reads the process environment and the system clock;
// tests install overrides so no test touches the real environment of a multi-threaded process.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// The variable's value, or nothing when it is unset. Values are raw bytes as the environment holds them.
std::optional<std::string> env_get(std::string_view name);

// $TMPDIR as the program was started with it (nothing when unset). The programs it starts and its own temporary
// files keep using it, whatever folder the web views' processes are given (temp_dir_for_web_views).
std::optional<std::string> started_tmpdir();
// The folder of the program's own temporary files: started_tmpdir, else /tmp.
std::filesystem::path own_temp_dir();
// Makes `folder` the $TMPDIR of the processes the web views start from now on (the Blobs a page makes are kept in
// files there). Called at start, before the program's other threads read the environment.
void temp_dir_for_web_views(const std::filesystem::path& folder);

// Seconds since the Unix epoch.
std::int64_t unix_now();

// Replaces the environment with a fixed map for the lifetime of the object (unset = absent from the map).
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::string> vars_;
};

// Replaces the clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<std::int64_t()> now);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace kavelo
