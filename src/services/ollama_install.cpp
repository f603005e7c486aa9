/*
 * Installs a managed Ollama copy from a release archive. admit_ollama_install must run first: it
 * checks the address against the allowed prefixes, takes the single busy flag and clears the
 * cancel flag. ollama_install_managed_task then takes over that flag through an InstallSlot,
 * rebuilds the staging folder, streams the download into it, checks the SHA-256, unpacks to
 * "staging/bin", swaps that into "bin", writes "version.txt" and starts the server. Progress goes
 * to open windows as phase, percent and detail events. Every failure carries a kind ("perm",
 * "net", "verify", "space" or "unsupported") and an English detail.
 */
#include "src/services/ollama_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "manifest/manifest.hpp"
#include "platform/archive_names.hpp"
#include "platform/files.hpp"
#include "platform/http/client.hpp"
#include "platform/locked.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/services/ollama.hpp"
#include "src/base/states.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using Failure = OllamaInstallFailure;
// Results here fail with an install failure; a bare Result<> succeeds with no value.
template <class T = void>
using Result = std::expected<T, Failure>;

// The read size used by file_sha256.
constexpr std::size_t kHashBlock = 1024 * 1024;
// Passed to the HTTP client; further redirects end the download with an error.
constexpr int kMaxRedirects = 10;

// Only these two places are accepted as first addresses: the release path on the release host, and
// any path on the site host. ollama_install_settings hands out a copy, and
// set_ollama_install_settings replaces it.
Locked<OllamaInstallSettings> current_settings{OllamaInstallSettings{
    .allowed_prefixes = {fmt::format("https://{}/ollama/ollama/releases/", manifest::kOllamaReleaseHost),
                         fmt::format("https://{}/", manifest::kOllamaSiteHost)},
}};

// Takes the kind first, although Failure stores the detail first; both are moved in.
std::unexpected<Failure> fail(std::string kind, std::string detail) {
  return std::unexpected(Failure{std::move(detail), std::move(kind)});
}

// ---- Address check ------------------------------------------------------------------------------------

std::string lower_ascii(std::string_view s) {
  // Only ASCII letters change; other bytes, UTF-8 included, are copied as they are.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An encoded dot, slash or backslash, or a backslash, in the path part of an address (before "?" or "#"):
// it could turn into a different path on the server's side, or into dot segments once resolved.
bool hides_path_tricks(std::string_view text) {
  // Lower-casing first lets "%2E" and "%2e" both match.
  const std::string path = lower_ascii(text.substr(0, text.find_first_of("?#")));
  if (path.find('\\') != std::string::npos) return true;
  for (std::string_view encoded : {"%2e", "%2f", "%5c"})
    if (path.find(encoded) != std::string::npos) return true;
  return false;
}

// An https address reduced to what the check compares: lower-case host, the port when not 443, the path.
struct Place {
  std::string authority;
  std::string path;
};

std::optional<Place> https_place(std::string_view text) {
  // A backslash anywhere is refused before parsing, even one in the query.
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  auto parsed = parse_url(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (lower_ascii(u.scheme()) != "https" || !u.has_authority() || u.has_userinfo() || u.encoded_host().empty())
    return std::nullopt;
  Place place;
  place.authority = lower_ascii(u.encoded_host_address());
  if (u.has_port() && !u.port().empty() && u.port() != "443") place.authority += ":" + std::string(u.port());
  place.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (hides_path_tricks(place.path)) return std::nullopt;
  // A dot segment moves out of the prefix.
  for (const auto segment : u.encoded_segments())
    if (segment == "." || segment == "..") return std::nullopt;
  return place;
}

// ---- Progress -----------------------------------------------------------------------------------------

nlohmann::ordered_json shortest_float(float value) {
  // to_chars gives the shortest digits that read back as the same float. Parsing them as a double
  // keeps the JSON short: 33.333332f becomes 33.333332, not 33.33333206176758.
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // Falls back to the plain widened value when the buffer is somehow too small.
  if (ec != std::errc()) return static_cast<double>(value);
  return std::strtod(std::string(buffer.data(), end).c_str(), nullptr);
}

// ---- Files --------------------------------------------------------------------------------------------

void remove_tree(const fs::path& path) {
  // Errors are dropped, so a missing path is not a failure.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Owns one descriptor, opened for writing, created or truncated with mode 0644 before the umask.
// It is closed by close() or by the destructor, never both.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // 0 while the file is open.
  int open_error() const { return fd_ < 0 ? errno_at_open_ : 0; }
  bool is_open() const { return fd_ >= 0; }
  // The errno of a failed write, or 0.
  int write(std::string_view bytes) {
    // Short writes continue with the rest, and EINTR retries, so a return of 0 means every byte
    // was written.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }
  int close() {
    // fd_ becomes -1 first, so the destructor does not close the descriptor a second time.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
  // Declared after fd_, so it is set after the open in the constructor and catches that open's
  // errno; swapping the two fields would catch a stale value.
  int errno_at_open_ = errno;
};

// The file's SHA-256 as 64 lower-case hex digits, read in blocks of 1 MiB; the errno of a failure.
std::expected<std::string, int> file_sha256(const fs::path& path) {
  // Returns a digest of all bytes read until end of file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // EINTR retries the read; any other error closes the descriptor before returning its errno.
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, 32> digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  std::string hex;
  // Two digits per byte, so 32 bytes give 64 characters.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// ---- Unpacking ----------------------------------------------------------------------------------------

using ArchiveReader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using ArchiveWriter = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// The entry's name and the reason go into the detail, with the kind "perm".
Result<> refused(std::string_view name, std::string_view why) {
  return fail("perm", fmt::format("refused archive entry \"{}\": {}", name, why));
}

// Walks every entry. Each one is refused unless its name, its type and any link stay inside
// `dest`, and is then written there under an absolute name. The walk stops at the first failure,
// so earlier entries stay on disk; the caller's staging cleanup removes them.
Result<> unpack(struct archive* in, struct archive* out, const fs::path& dest) {
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return {};
    // Results at ARCHIVE_WARN are let through; only worse ones fail.
    if (r < ARCHIVE_WARN) return fail("perm", archive_error_string(in));
    // An entry with no name is checked as "".
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // A name with no relative form is refused; an empty relative form is skipped below.
    auto rel = archive_relative_path(name);
    if (!rel) return refused(name, "it leaves the folder");
    if (rel->empty()) continue;  // the archive's own top folder, "./"
    const auto type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);  // a hard link's entry may carry no file type
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return refused(name, "not a file, folder or link");
    // A hard link's target is checked like a name, then rewritten to its absolute place under
    // `dest`. An empty target, meaning `dest` itself, is refused.
    if (hard) {
      auto target = archive_relative_path(hard);
      if (!target || target->empty()) return refused(name, "its link leaves the folder");
      archive_entry_copy_hardlink(entry, (dest / *target).c_str());
    }
    // A symbolic link keeps its target text unchanged; it is only checked.
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !archive_link_target_allowed(target)) return refused(name, "its link leaves the folder");
    }
    // The writer gets an absolute path under `dest`, never the archive's own name.
    archive_entry_copy_pathname(entry, (dest / *rel).c_str());
    // The archive's bits are not trusted: a file or folder others could write is one they could replace
    // with code the managed Ollama then loads. The umask is applied on top by the writer.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0775);
    // The 0775 mask also drops the setuid, setgid and sticky bits: 04777 becomes 0775, and 0666
    // becomes 0664, before the umask.
    if (archive_write_header(out, entry) < ARCHIVE_WARN) return fail("perm", archive_error_string(out));
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      // Each block carries its offset, so the writer places it; end of data ends the entry.
      const int rb = archive_read_data_block(in, &buffer, &size, &offset);
      if (rb == ARCHIVE_EOF) break;
      if (rb < ARCHIVE_WARN) return fail("perm", archive_error_string(in));
      if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_WARN)
        return fail("perm", archive_error_string(out));
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return fail("perm", archive_error_string(out));
  }
}

// Folders the archive does not list, and `dest` itself, are made with the umask alone; none of them may be
// writable by others either. Links are left alone (their own mode means nothing).
Result<> closed_to_others(const fs::path& dest) {
  // Clears others-write on `dest`, then on every folder below it. Because one error code is
  // shared, any error, from the walk or from a permissions call, stops the walk and becomes the
  // result.
  std::error_code ec;
  fs::permissions(dest, fs::perms::others_write, fs::perm_options::remove, ec);
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec) && !ec && it->is_directory(ec) && !ec)
      fs::permissions(it->path(), fs::perms::others_write, fs::perm_options::remove, ec);
  if (ec) return std::unexpected(install_io_error(ec));
  return {};
}

// ---- The install --------------------------------------------------------------------------------------

// Holds the one install slot for as long as an install runs.
class InstallSlot {
 public:
  // Does not take the slot; admit_ollama_install already set busy. The destructor releases it
  // however the task ends: success, early co_return or exception.
  explicit InstallSlot(std::shared_ptr<OllamaInstallRuntime> state) : state_(std::move(state)) {}
  ~InstallSlot() { state_->busy.store(false); }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;

 private:
  std::shared_ptr<OllamaInstallRuntime> state_;
};

// `total` 0 means the length is unknown. `last_whole` is the last whole percent reported, and is
// empty before the first one.
struct Download {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> last_whole;
};

// Any non-empty Transfer-Encoding makes Content-Length meaningless, so the length counts as
// unknown. A missing or unparsable value also gives none.
std::optional<std::uint64_t> exact_length(const http::Response& head) {
  if (auto te = head.header("transfer-encoding"); te && !trim(*te).empty()) return std::nullopt;
  auto length = head.header("content-length");
  if (!length) return std::nullopt;
  return parse_unsigned(trim(*length), UINT64_MAX);
}

// Steps 7 to 12: the request and the body written to `archive`. Only the first address is held to the
// allowed places: release downloads are sent on to a separate file host, and the digest is what vouches for
// the bytes. Redirects are followed over https only, at most kMaxRedirects of them.
Task<Result<>> download(AppHandle app, std::string url, fs::path archive, std::shared_ptr<OllamaInstallRuntime> owner) {
  // `owner` keeps the runtime state alive across the suspension, so this reference stays valid.
  OllamaInstallRuntime& state = *owner;
  emit_ollama_install_progress(app, "download", 0, "start");
  const auto settings = ollama_install_settings();
  const http::Client client({.follow_redirects = true,
                             .max_redirects = kMaxRedirects,
                             .tls = settings.tls,
                             .https_only = true,
                             .connect_timeout = settings.connect_timeout,
                             .read_timeout = settings.read_timeout});
  // The handlers capture these locals by reference. They live in the coroutine frame, so they
  // outlast the co_await below.
  std::optional<Failure> failure;
  std::optional<OutputFile> file;
  Download progress;
  std::uint64_t bound = 0;
  int status = 0;
  bool body = false;
  // A status outside 2xx stops before any file is made. The recorded status then yields the "HTTP"
  // failure below.
  http::Client::HeadHandler on_head = [&](const http::Response& head) {
    status = head.status;
    if (!head.ok()) return false;
    const auto announced = exact_length(head);
    progress.total = announced.value_or(0);
    // With a stated length the body may not exceed it; with none, the settings'
    // max_unannounced_bytes caps it.
    bound = announced.value_or(settings.max_unannounced_bytes);
    file.emplace(archive);
    if (!file->is_open()) {
      failure = install_io_error(file->open_error());
      return false;
    }
    body = true;
    return true;
  };
  http::Client::ChunkHandler on_chunk = [&](std::string_view piece) {
    // A cancel is seen at the next chunk, and the partial file is left for the caller's cleanup.
    if (state.cancel.load()) {
      failure = Failure{"cancelled", "perm"};
      return false;
    }
    // `done` never exceeds `bound`, so the subtraction cannot wrap. With bound 100, done 90 and a
    // 20-byte piece, 20 > 10 and the download is refused.
    if (piece.size() > bound - progress.done) {
      failure = Failure{fmt::format("download larger than {} bytes", bound), "net"};
      return false;
    }
    if (int err = file->write(piece); err != 0) {
      failure = install_io_error(err);
      return false;
    }
    progress.done += piece.size();
    // An event is sent only when the whole percent changes, including the first chunk: at most 101
    // events. For example, 3 MB of 200 MB is 1.5, reported once as whole 1.
    if (progress.total != 0) {
      const float percent = static_cast<float>(progress.done) / static_cast<float>(progress.total) * 100.0f;
      const auto whole = static_cast<std::uint64_t>(percent);
      if (progress.last_whole != whole) {
        progress.last_whole = whole;
        emit_ollama_install_progress(
            app, "download", percent,
            fmt::format("{} / {}", install_size_text(progress.done), install_size_text(progress.total)));
      }
    }
    return true;
  };
  // Named arguments: g++ 12 mishandles temporaries with destructors inside a co_await expression.
  auto request = http::Request::get(url);
  auto answered = co_await client.stream(std::move(request), on_head, on_chunk);
  // A failure set by a handler takes precedence over the client's own error.
  if (failure) co_return std::unexpected(*failure);
  if (!answered) {
    // No accepted body means the request itself failed, so the address is named. Otherwise a
    // cancel is reported as such, and anything else as a broken stream.
    if (!body) co_return fail("net", fmt::format("{}: {}", url, answered.error()));
    if (state.cancel.load()) co_return fail("perm", "cancelled");
    co_return fail("net", fmt::format("stream interrupted: {}", answered.error()));
  }
  if (status < 200 || status > 299)
    co_return fail("net", fmt::format("{}: HTTP {} {}", url, status, http::reason_phrase(status)));
  // Errors that only show on close are reported too, ENOSPC as "space".
  if (int err = file->close(); err != 0) co_return std::unexpected(install_io_error(err));
  co_return Result<>{};
}

// Steps 13 and 14: the digest, the unpacking, the swap and "version.txt".
Result<> verify_and_place(const AppHandle& app, const std::string& url, const std::string& sha256,
                          const fs::path& managed, const fs::path& archive, OllamaInstallRuntime& state) {
  emit_ollama_install_progress(app, "verify", 0, "sha256");
  auto digest = file_sha256(archive);
  if (!digest) return fail("verify", os_error_text(digest.error()));
  // The expected digest is trimmed and compared without case, so upper-case hex from a manifest
  // matches. The length check keeps a shorter prefix from matching.
  const std::string expected = trim(sha256);
  if (expected.size() != digest->size() || !iequals(expected, *digest))
    return fail("verify", fmt::format("checksum mismatch: got {}", *digest));
  emit_ollama_install_progress(app, "verify", 100, "ok");
  // The last cancel check: once unpacking starts, the install runs to the end.
  if (state.cancel.load()) return fail("perm", "cancelled");

  emit_ollama_install_progress(app, "extract", 0, (managed / "bin").string());
  if (auto unpacked = extract_archive(archive, managed / "staging" / "bin"); !unpacked) return unpacked;
  std::error_code ignored;
  fs::remove(archive, ignored);
  if (auto swapped = swap_ollama_install(app, managed); !swapped) return swapped;
  // Only written when the address names a version. A failed write is ignored and does not fail the
  // install.
  if (auto version = ollama_version_from_url(url))
    (void)save_file(managed / "version.txt", *version, 0644);
  emit_ollama_install_progress(app, "extract", 100, "ok");
  return {};
}

}  // namespace

OllamaInstallSettings ollama_install_settings() { return current_settings.get(); }

void set_ollama_install_settings(const OllamaInstallSettings& settings) { current_settings.set(settings); }

// ordered_json keeps the keys in the order "detail", "kind".
nlohmann::ordered_json to_json(const OllamaInstallFailure& failure) {
  nlohmann::ordered_json out;
  out["detail"] = failure.detail;
  out["kind"] = failure.kind;
  return out;
}

OllamaInstallFailure install_io_error(int error_number) {
  // ENOSPC counts as "space"; every other errno counts as "perm".
  return {os_error_text(error_number), error_number == ENOSPC ? "space" : "perm"};
}

OllamaInstallFailure install_io_error(const std::error_code& error) { return install_io_error(error.value()); }

// The address and each prefix are reduced the same way. The host and port must be equal, and the
// path must start with the prefix's path, with case kept. "…/releases/download/v1/x.tgz" matches
// the prefix "…/releases/", but "…/releasesX" does not. A prefix that does not reduce is skipped.
bool is_allowed_ollama_url(std::string_view url) {
  auto place = https_place(url);
  if (!place) return false;
  for (const auto& prefix : ollama_install_settings().allowed_prefixes) {
    auto allowed = https_place(prefix);
    if (allowed && allowed->authority == place->authority && place->path.starts_with(allowed->path)) return true;
  }
  return false;
}

// Takes the piece after the first "/download/", up to the next "/".
// "…/download/v0.5.7/ollama-darwin.tgz" gives "0.5.7", and a piece that does not start with a
// digit after the "v"s gives none.
std::optional<std::string> ollama_version_from_url(std::string_view url) {
  constexpr std::string_view marker = "/download/";
  const auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  rest = rest.substr(0, rest.find('/'));
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  return std::string(rest);
}

// Decimal units: 734,003,200 bytes give "734 MB", and 1,500,000,000 give "1.5 GB".
std::string install_size_text(std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1'000'000.0;
  if (mb < 1000) return fmt::format("{:.0f} MB", mb);
  return fmt::format("{:.1f} GB", mb / 1000.0);
}

void emit_ollama_install_progress(const AppHandle& app, std::string_view phase, float percent,
                                  std::string_view detail) {
  // Without windows nothing is built or sent.
  if (!app.has_windows()) return;
  nlohmann::ordered_json payload;
  payload["phase"] = phase;
  payload["percent"] = shortest_float(percent);
  payload["detail"] = detail;
  app.windows().emit(kOllamaInstallProgressEvent, payload);
}

// Creates `dest`, then reads the archive with any supported compression as tar, GNU tar or zip, in
// 64 KiB blocks. The format is recognised from the content, not from the file name.
std::expected<void, OllamaInstallFailure> extract_archive(const fs::path& archive, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(install_io_error(ec));
  ArchiveReader in(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_read_support_format_zip(in.get());
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("perm", archive_error_string(in.get()));
  ArchiveWriter out(archive_write_disk_new(), archive_write_free);
  // Names are checked and put under `dest` (an absolute path) by `unpack`, and no link made there points up,
  // so whatever is written through one stays inside.
  // Without ARCHIVE_EXTRACT_PERM the writer applies the umask to each entry's mode.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (auto unpacked = unpack(in.get(), out.get(), dest); !unpacked) return unpacked;
  // The disk writer applies deferred attributes, such as folder modes and times, at close. This
  // must come before closed_to_others, or those attributes would overwrite its changes.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail("perm", archive_error_string(out.get()));
  if (auto closed = closed_to_others(dest); !closed) return closed;
  // Sets the program's mode to 0755 whatever the archive said; the chmod result is not checked.
  if (fs::exists(dest / "ollama", ec)) ::chmod((dest / "ollama").c_str(), 0755);
  return {};
}

// Stops the app's own server before moving `bin`, since it runs from those files. `bin` moves to
// "bin.old", "staging/bin" takes its place, and then "bin.old" and the staging folder are removed.
std::expected<void, OllamaInstallFailure> swap_ollama_install(const AppHandle& app, const fs::path& managed) {
  const fs::path bin = managed / "bin", old = managed / "bin.old", fresh = managed / "staging" / "bin";
  std::error_code ec;
  if (fs::exists(bin, ec)) {
    kill_ollama_child(app);
    remove_tree(old);
    fs::rename(bin, old, ec);
    if (ec) return fail("perm", fmt::format("swap: {}", os_error_text(ec.value())));
  }
  fs::rename(fresh, bin, ec);
  if (ec) {
    std::error_code ignored;
    // When the new folder cannot be moved in, the previous install is moved back, with errors
    // ignored.
    if (fs::exists(old, ignored)) fs::rename(old, bin, ignored);
    return fail("perm", fmt::format("swap: {}", os_error_text(ec.value())));
  }
  remove_tree(old);
  remove_tree(managed / "staging");
  return {};
}

// The address is checked before the slot is taken, so a refused address leaves `busy` unchanged.
// exchange lets only one of two racing callers through, and cancel is reset for the new install.
std::expected<void, OllamaInstallFailure> admit_ollama_install(const AppHandle& app, const std::string& url) {
  if (!is_allowed_ollama_url(url)) return fail("perm", fmt::format("url not allowed: {}", url));
  auto state = app.state<OllamaInstallRuntime>();
  if (!state) throw std::logic_error("OllamaInstallRuntime is not registered");
  if (state->busy.exchange(true)) return fail("perm", "another Ollama install is already running");
  state->cancel.store(false);
  return {};
}

Task<std::expected<void, OllamaInstallFailure>> ollama_install_managed_task(AppHandle app, std::string url,
                                                                            std::string sha256) {
  // Both this task and admission throw when the runtime state was never registered with the app.
  auto state = app.state<OllamaInstallRuntime>();
  if (!state) throw std::logic_error("OllamaInstallRuntime is not registered");
  InstallSlot slot(state);
  const auto mac = macos_version();
  if (!mac.supported) co_return fail("unsupported", fmt::format("macOS {}", mac.os_version));
  auto managed = ollama_dir(app);
  if (!managed) co_return fail("perm", "no app-data dir");
  const fs::path staging = *managed / "staging";
  // Anything left from an earlier run is removed before the folder is recreated.
  remove_tree(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) co_return std::unexpected(install_io_error(ec));
  // The name only follows the address's ending; unpacking recognises the format from the bytes.
  const fs::path archive = staging / (url.ends_with(".zip") ? "download.zip" : "download.tgz");

  auto placed = co_await download(app, url, archive, state);
  // Verification runs only after a successful download. Any failure removes the staging folder, so
  // a partial install never reaches "bin".
  if (placed) placed = verify_and_place(app, url, sha256, *managed, archive, *state);
  if (!placed) {
    remove_tree(staging);
    co_return placed;
  }

  emit_ollama_install_progress(app, "start", 0, "ollama serve");
  // The server is started from the new install; its English error becomes the detail, with the
  // kind "perm".
  auto started = co_await ensure_ollama_running(app);
  if (!started) co_return fail("perm", started.error());
  emit_ollama_install_progress(app, "start", 100, "ready");
  co_return std::expected<void, OllamaInstallFailure>{};
}

}  // namespace kavelo
