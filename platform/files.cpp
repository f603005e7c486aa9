#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace kavelo {
namespace {

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                              std::string_view text, mode_t mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno);
  if (::close(fd) != 0 && written) written = std::unexpected(errno);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(errno);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(written.error()));
  }
  // Make the rename itself durable.
  if (int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> keep_damaged_aside(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::int64_t now = unix_now();
  for (int n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".damaged-{}", now) : fmt::format(".damaged-{}-{}", now, n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(path, aside, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    // It may hold secrets: the user's alone, like the files it is kept for.
    fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
    return aside;
  }
}

std::expected<void, std::string> this_users_own_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const uid_t me = ::getuid();
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(fmt::format("{}: {}", utf8_lossy(folder.native()), os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: not a folder", utf8_lossy(folder.native())));
  if (st.st_uid != me)
    return std::unexpected(fmt::format("{} belongs to another user (uid {})", utf8_lossy(folder.native()), st.st_uid));
  std::error_code ec;
  // The folders above as they really are: a link on the way leads to folders whose owners are what counts.
  const fs::path above = fs::canonical(fs::absolute(folder, ec).parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", utf8_lossy(folder.native()), os_error_text(ec.value())));
  std::optional<fs::path> home;
  if (auto value = env_get("HOME"); value && fs::path(*value).is_absolute())
    if (fs::path real = fs::canonical(*value, ec); !ec) home = std::move(real);
  for (fs::path at = above;; at = at.parent_path()) {
    if (::lstat(at.c_str(), &st) != 0)
      return std::unexpected(fmt::format("{}: {}", utf8_lossy(at.native()), os_error_text(errno)));
    if (st.st_uid == 0) return {};
    if (st.st_uid != me)
      return std::unexpected(fmt::format("{} belongs to another user (uid {})", utf8_lossy(at.native()), st.st_uid));
    if (at == home || at == at.parent_path()) return {};
  }
}

std::expected<void, std::string> keep_to_owner(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", utf8_lossy(folder.native()), os_error_text(errno)));
  std::string first;
  // A folder is tightened before what is in it is listed, so nobody else can change its entries meanwhile.
  auto tighten = [&](const fs::path& path, const fs::file_status& status) {
    if (fs::is_symlink(status) || (status.permissions() & kOthers) == fs::perms::none) return;
    std::error_code failed;
    fs::permissions(path, kOthers, fs::perm_options::remove, failed);
    if (failed && first.empty()) first = fmt::format("{}: {}", utf8_lossy(path.native()), os_error_text(failed.value()));
  };
  if (auto mine = this_users_own_folder(folder); !mine) return mine;
  const fs::file_status own = fs::symlink_status(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", utf8_lossy(folder.native()), os_error_text(ec.value())));
  tighten(folder, own);
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    const fs::file_status status = it->symlink_status(gone);
    if (!gone) tighten(it->path(), status);
  }
  if (ec && first.empty()) first = fmt::format("{}: {}", utf8_lossy(folder.native()), os_error_text(ec.value()));
  if (!first.empty()) return std::unexpected(first);
  return {};
}

}  // namespace kavelo
