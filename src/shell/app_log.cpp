#include "src/shell/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavelo {

std::string start_banner(std::string_view version, std::string_view os_version, long long unix_seconds) {
  return fmt::format("[kavelo] app {} ({}) on macOS {} · started at unix {}\n", version, build_arch(), os_version,
                     unix_seconds < 0 ? 0 : unix_seconds);
}

std::optional<std::filesystem::path> app_log_dir() {
  const auto home = env_get("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Library/Logs/Kavelo";
}

bool redirect_log(std::string_view version, LogStart start) {
  namespace fs = std::filesystem;
  if (::isatty(STDERR_FILENO)) return false;
  const auto folder = app_log_dir();
  if (!folder) return false;
  const fs::path& dir = *folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const fs::path log = dir / "app.log";
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (start == LogStart::fresh) {
    if (fs::exists(fs::symlink_status(log, ec))) {
      const fs::path prev = dir / "app.prev.log";
      fs::rename(log, prev, ec);
      // A file kept from an earlier version may be readable by others; pages' console text is in it.
      if (!ec) ::chmod(prev.c_str(), 0600);
    }
    flags |= O_TRUNC;
  }
  // Appending, so that lines another start adds are never written over by this program, nor its own by them.
  // Only the person may read it: it holds what pages and servers wrote.
  const int fd = ::open(log.c_str(), flags, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  ::dup2(fd, STDERR_FILENO);
  const long long now = unix_now();
  std::string os_version;
  if (auto r = runner()->run(ProgramCall{.program = "sw_vers", .args = {"-productVersion"}})) os_version = trim(r->out);
  const std::string banner = start_banner(version, os_version, now);
  (void)!::write(STDERR_FILENO, banner.data(), banner.size());
  ::close(fd);
  return true;
}

}  // namespace kavelo
