/*
 * Works out the home folder, the app's data folder under it and the configuration folder, which a
 * valid profile name moves into a subfolder; each returns nothing when the step before it found
 * nothing.
 */
#include "src/base/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace kavelo {

namespace fs = std::filesystem;

std::optional<std::string> desktop_profile() {
  auto raw = env_get("KAVELO_DESKTOP_PROFILE");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string name = trim(*raw);
  if (name.empty()) return std::nullopt;
  // A name that fails any check, such as "a.b", gives no profile rather than an error, so
  // config_dir falls back to the base folder; " dev-1 " passes as "dev-1".
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return name;
}

std::optional<fs::path> home_dir() {
  if (auto home = env_get("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // A failed lookup, no entry or an empty folder gives nothing.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir(const AppHandle& app) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string identifier = app ? app.identity().identifier : AppIdentity{}.identifier;
  return *home / "Library" / "Application Support" / identifier;
}

std::optional<fs::path> config_dir(const AppHandle& app) {
  auto dir = app_data_dir(app);
  if (!dir) return std::nullopt;
  if (auto profile = desktop_profile()) return *dir / "profiles" / *profile;
  return dir;
}

}  // namespace kavelo
