// The self-update facility: it asks the update service whether a newer version exists, downloads the
// offered archive, checks its minisign signature, puts the new application folder in place of the
// installed one and, once the event loop has ended, starts the installed program again.
//
// The update manifest, served at the configured https endpoint, is one JSON object:
//
//   {
//     "version": "2.1.24",                       semantic version of the offered release (required)
//     "notes": "What changed",                   release notes, a string or null (optional)
//     "pub_date": "2026-12-01T10:00:00Z",        informational, not read
//     "platforms": {                              one entry per platform key (required)
//       "linux-x86_64": {
//         "url": "https://.../kavelo-2.1.24-linux-x86_64.tar.gz",   the archive, https only (required)
//         "signature": "dW50cnVzdGVk...",        Base64 of the archive's whole .minisig file (required)
//         "length": 48213377                      the archive's size in bytes (optional)
//       }
//     }
//   }
//
// An answer 204 (no content) offers nothing. The platform key is "{os}-{arch}": "darwin-x86_64" on a Mac,
// "linux-x86_64" here. A manifest without an entry for this platform is an error ("the update manifest offers
// nothing for the platform …"), not an answer that no update exists.
//
// The archive is a gzip-compressed tar of the application folder's contents: the program (named as the
// installed program is) and its `resources/` beside it, with paths relative to the folder ("kavelo-desktop",
// "resources/kavelo-engine/..."). Entries must be regular files, folders, symbolic links or hard links to
// files before them; a name or link target that is absolute or has an empty or ".." part (so no link ever
// goes up), an entry that would be written through a link, and anything else refuse the whole archive.
//
// The signature is minisign's: Ed25519 over the archive ("Ed") or over its BLAKE2b-512 hash ("ED"), made by
// the key whose id the public key names; its trusted comment is covered by the global signature. The manifest
// is not signed, so the trusted comment is what says which release an archive is: "kavelo <version>
// <platform>" (minisign -t "kavelo 2.1.24 darwin-x86_64"). An archive is installed only as the version it was
// signed as, and only on the platform it names; a comment without a platform ("kavelo 2.1.24", the form of
// releases signed before platforms were named) is taken when the archive's program is an executable of this
// platform. Anything else is refused before the archive is downloaded.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"

namespace kavelo::http {
class TlsConfig;
}

namespace kavelo::updater {

// ------------------------------------------------------------------ versions

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"; empty for a release
};
// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; numbers without leading zeros; build ignored.
std::expected<Version, std::string> parse_version(std::string_view text);
// Below zero when a < b, zero when equal, above zero when a > b (semantic version precedence).
int compare_versions(const Version& a, const Version& b);

// ------------------------------------------------------------------ minisign

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Strict standard Base64 (with padding, no white space).
std::expected<std::string, std::string> base64_decode(std::string_view text);
// A minisign public-key file, or the Base64 of one (as the application manifest holds it). It is read as the
// minisign program reads it: the first line (up to 1,023 bytes with its line end) is a comment and not
// looked at, the second is the key up to its first "\r" or "\n", and anything after it is ignored.
std::expected<MinisignKey, std::string> parse_public_key(std::string_view file_text);
std::expected<MinisignKey, std::string> parse_public_key_base64(std::string_view base64);
// A .minisig file.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text);
// The key id as minisign shows it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// The most data a legacy signature ("Ed") is checked over. Ed25519 needs the signed bytes whole, so they
// are held in memory; minisign has signed prehashed by default since version 0.10, whose check streams.
// 64 MiB holds an application archive of today's size with room; a larger one must be signed prehashed.
inline constexpr std::uint64_t kMaxLegacySignedBytes = 64ull * 1024 * 1024;

// Checks the signature over `data` and the global signature over the trusted comment.
std::expected<void, std::string> verify(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);
// The same over a file's bytes, read in pieces: a prehashed signature is checked in constant memory; a
// legacy one over a file larger than `max_legacy_bytes` is refused before the file is read.
std::expected<void, std::string> verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                             const std::filesystem::path& file,
                                             std::uint64_t max_legacy_bytes = kMaxLegacySignedBytes);

// What a release's signature says it is, read from its trusted comment "kavelo <version>[ <platform>]".
struct SignedRelease {
  std::string version;
  std::optional<std::string> target;  // none: the comment names no platform
};
std::expected<SignedRelease, std::string> parse_release_comment(std::string_view trusted_comment);

// ------------------------------------------------------------------ archives and the installed folder

// Whether the file at `program` is an executable for `target` ("{os}-{arch}"): ELF for linux, Mach-O (one
// architecture, or a universal file holding this one) for darwin, built for the architecture named.
std::expected<void, std::string> check_program_platform(const std::filesystem::path& program, std::string_view target);

// Unpacks a gzip-compressed tar into `into` (an existing, empty folder), refusing unsafe entries.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into);
// Puts `fresh` in place of `installed` by rename; the old folder is kept until the new one is in place and
// put back when that fails; then it is removed. Both must lie on the same file system.
std::expected<void, std::string> swap_folders(const std::filesystem::path& installed, const std::filesystem::path& fresh);

// ------------------------------------------------------------------ the update client

inline constexpr std::string_view kHttpsOnlyText =
    "The configured updater endpoint must use a secure protocol like `https`.";
// The largest manifest read: a real one is a few hundred bytes per platform.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The largest archive taken when the manifest gives no length: today's application archive is a few
// hundred MB, so this leaves it room to grow while an answer that never ends cannot fill the disk.
inline constexpr std::uint64_t kMaxUnannouncedArchiveBytes = 2ull * 1024 * 1024 * 1024;

// How long one request of the facility may take: as a whole (connecting, the head, the whole body), and
// with no data at all from the server (connecting, waiting for the head, between pieces of the body).
struct RequestLimits {
  std::chrono::milliseconds whole;
  std::chrono::milliseconds no_data;
};
// A manifest is a few hundred bytes: a minute is far beyond any real answer.
inline constexpr RequestLimits kManifestLimits{std::chrono::seconds(60), std::chrono::seconds(30)};
// Two hours take 2 GiB at 300 kB/s; a slow line that still moves data is not cut off sooner.
inline constexpr RequestLimits kArchiveLimits{std::chrono::hours(2), std::chrono::seconds(60)};

struct Config {
  std::vector<std::string> endpoints;  // tried in order; https only
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;
  std::string target = default_target();
  std::filesystem::path program;  // the installed program; its folder is the application folder
  // The caller's own limit on each request as a whole, in place of the limits' `whole` (a check that a
  // person waits for takes less).
  std::optional<std::chrono::milliseconds> timeout;
  RequestLimits manifest_limits = kManifestLimits;
  RequestLimits archive_limits = kArchiveLimits;
  std::shared_ptr<const http::TlsConfig> tls;  // none: the system's root certificates
  std::uint64_t max_legacy_signed_bytes = kMaxLegacySignedBytes;
  std::uint64_t max_unannounced_archive_bytes = kMaxUnannouncedArchiveBytes;

  static std::string default_target();
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the .minisig file's text
  std::optional<std::uint64_t> length;
};

// Parses a manifest document for one platform key: the release it offers there, or an error.
std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view target);

// Called for every received piece of the download: its length and the answer's Content-Length, if any.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Called once when the download has ended normally, before the signature check.
using DownloadedCallback = std::function<void()>;

class Updater {
 public:
  // Checks the endpoints ("https" only, the text above otherwise) and the public key.
  static std::expected<Updater, std::string> build(Config config);
  // The endpoint check of `build` alone.
  static std::expected<void, std::string> check_endpoints(const std::vector<std::string>& endpoints);

  // Fetches the manifest from the first endpoint that answers it (one that cannot be reached, fails, or
  // passes a limit gives way to the next); the release when it is newer than the running version, nothing
  // when not.
  Task<std::expected<std::optional<Release>, std::string>> check() const;

  // Downloads the release's archive beside the application folder, verifies it, unpacks it and swaps it
  // in. On any error the installed application is left as it was and the folder made for the download is
  // removed. A signature made by another key than the trusted one, or one that says the archive is another
  // version or for another platform, is refused before anything is fetched.
  // The download stops as soon as it is longer than the manifest's `length` (without one, than
  // `max_unannounced_archive_bytes`), or, under a legacy signature, than the bound of that form; the
  // signature is checked on the pieces as they arrive.
  Task<std::expected<void, std::string>> download_and_install(const Release& release, ChunkCallback on_chunk,
                                                              DownloadedCallback on_downloaded) const;

  const Config& config() const { return config_; }

 private:
  explicit Updater(Config config, MinisignKey key) : config_(std::move(config)), key_(key) {}
  Config config_;
  MinisignKey key_;
};

// ------------------------------------------------------------------ restart

// The path of the program as it was started. Read once, at the first call (start-up calls it early), so
// it keeps naming the installed program after an update has replaced the running one's folder.
const std::filesystem::path& running_program();
// Replaces this process by the program at running_program() with the same arguments and the environment this
// one was started with. Returns only when that fails.
void exec_running_program();

}  // namespace kavelo::updater
