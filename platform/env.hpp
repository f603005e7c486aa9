// Environment and clock access. Production reads the process environment and the system clock;
// tests install overrides so no test touches the real environment of a multi-threaded process.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// The variable's value, or nothing when it is unset. Values are raw bytes as the environment holds them.
std::optional<std::string> env_get(std::string_view name);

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
