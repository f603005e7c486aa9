#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/log.hpp"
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

std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  auto failed = [](int error) { return std::unexpected(FileReadError{error, os_error_text(error)}); };
  auto not_regular = [] { return std::unexpected(FileReadError{0, "not a regular file"}); };
  auto too_large = [&] { return std::unexpected(FileReadError{0, fmt::format("larger than {} bytes", max_bytes)}); };
  // Judged before it is opened: opening a FIFO waits for a writer, and opening a device may do something.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Whatever was put in its place since is not waited on either, and is judged again as opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  // The file may grow while it is read: the bound holds for what is read.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the bound is enough to know.
    const std::size_t left = max_bytes - out.size();
    const std::size_t room = left < sizeof buf ? left + 1 : sizeof buf;
    const ssize_t n = ::read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// A descriptor closed when it goes.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The random part of a temporary file's name: 24 hex digits, so that nobody else who may write in the folder
// can put a link under the name ahead of the save.
constexpr std::size_t kTemporaryDigits = 24;

std::expected<std::string, int> random_hex() {
  std::array<unsigned char, kTemporaryDigits / 2> bytes{};
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

// Makes `folder` where it is missing: those above it as usual, itself with mode 0700 whatever the umask, as it
// may be the first to hold the person's secrets. A folder that is there keeps its mode.
std::expected<void, int> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (const auto above = folder.parent_path(); !above.empty()) {
    std::filesystem::create_directories(above, ec);
    if (ec) return std::unexpected(ec.value());
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 0700);
    return {};
  }
  if (errno == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
  return std::unexpected(errno == EEXIST ? ENOTDIR : errno);
}

// Writes `text` to the new file `name` in the folder (see write_new_file). EEXIST when something stands at the
// name; on any failure nothing of the write stays.
std::expected<void, int> write_new(int folder, const std::string& name, std::string_view text, mode_t mode) {
  // Never opened through a link or over a file already there: whatever stands at the name stays as it is.
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(errno);
  auto written = write_all(fd, text);
  // The mode as asked, not less the umask: a file others are meant to read stays readable, and its owner can
  // always write it again.
  if (written && ::fchmod(fd, mode) != 0) written = std::unexpected(errno);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno);
  if (::close(fd) != 0 && written) written = std::unexpected(errno);
  if (!written) ::unlinkat(folder, name.c_str(), 0);
  return written;
}

// Makes the temporary file of a save of `name` in the folder under a random name and writes the text to it.
// Answers its name.
std::expected<std::string, int> write_temporary(int folder, const std::string& name, std::string_view text,
                                                mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto hex = random_hex();
    if (!hex) return std::unexpected(hex.error());
    std::string temp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), *hex);
    auto written = write_new(folder, temp, text, mode);
    if (written) return temp;
    if (written.error() != EEXIST || attempt == 7) return std::unexpected(written.error());
  }
}

// Moves `name` to "<name>.damaged-<unix seconds>" beside it ("-<n>" added when that name is taken), readable
// by the user alone: it may hold secrets, like the files it is kept for. A link is moved as the link: what it
// leads to is neither moved nor changed. An empty name when nothing is there any more.
std::expected<std::string, int> keep_damaged_aside(int folder, const std::string& name) {
  const std::int64_t now = unix_now();
  for (int n = 0;; ++n) {
    const std::string aside = n == 0 ? fmt::format("{}.damaged-{}", name, now)
                                     : fmt::format("{}.damaged-{}-{}", name, now, n);
    struct stat st{};
    if (::fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(folder, name.c_str(), folder, aside.c_str()) != 0) {
      if (errno == ENOENT) return std::string();
      return std::unexpected(errno);
    }
    if (::fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
      ::fchmodat(folder, aside.c_str(), S_IRUSR | S_IWUSR, 0);
    return aside;
  }
}

}  // namespace

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const std::filesystem::path folder_path = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const Descriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return std::unexpected(os_error_text(errno));
  if (auto written = write_new(folder.fd, path.filename().native(), text, mode); !written)
    return std::unexpected(os_error_text(written.error()));
  return {};
}

std::expected<std::filesystem::path, std::string> save_file(const std::filesystem::path& target, std::string_view text,
                                                            mode_t mode, OldFile old, std::string_view why_aside) {
  namespace fs = std::filesystem;
  auto failed = [](int error) { return std::unexpected(os_error_text(error)); };
  const fs::path folder_path = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string name = target.filename().native();
  if (auto made = make_folder(folder_path); !made) return failed(made.error());
  // Every step in the one folder opened here, whatever happens to its path meanwhile.
  const Descriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return failed(errno);
  struct stat st{};
  if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return failed(EISDIR);
  auto temp = write_temporary(folder.fd, name, text, mode);
  if (!temp) return failed(temp.error());
  std::string aside;
  if (old == OldFile::keep_aside) {
    auto moved = keep_damaged_aside(folder.fd, name);
    if (!moved) {
      ::unlinkat(folder.fd, temp->c_str(), 0);
      return failed(moved.error());
    }
    aside = std::move(*moved);
  }
  if (::renameat(folder.fd, temp->c_str(), folder.fd, name.c_str()) != 0) {
    const int error = errno;
    // The old file goes back, so that the failed save leaves it where it was.
    if (!aside.empty()) (void)::renameat(folder.fd, aside.c_str(), folder.fd, name.c_str());
    ::unlinkat(folder.fd, temp->c_str(), 0);
    return failed(error);
  }
  // The rename lasts only once the folder is on disk too.
  ::fsync(folder.fd);
  if (aside.empty()) return fs::path();
  klog("{}; kept aside as {}", why_aside, aside);
  return folder_path / aside;
}

void remove_left_temporary_files(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  const std::string prefix = "." + target.filename().string() + ".";
  // The process id of a name of save_file's form (or an older version's), or nothing.
  auto saver = [&](std::string_view name) -> std::optional<pid_t> {
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_prefix(prefix.size());
    name.remove_suffix(4);
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(0, dot), n = name.substr(dot + 1);
    auto digits = [](std::string_view s) {
      return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // The random part of a save's name, or the count an older version put there.
    const bool random = n.size() == kTemporaryDigits && n.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!digits(pid) || !(digits(n) || random)) return std::nullopt;
    const unsigned long value = std::stoul(std::string(pid));
    if (value == 0 || value > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(value);
  };
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = saver(it->path().filename().native());
    if (!pid) continue;
    // A process that still runs may be another instance in the middle of its save (one that is not ours
    // may have taken the id since: its file waits for a later start).
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(it->path().c_str());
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
