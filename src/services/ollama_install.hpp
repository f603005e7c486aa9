// The managed Ollama install: download a release archive from one of two fixed places, check its SHA-256,
// unpack it, put it in place of the previous managed copy (rolled back when that fails), record its version
// and start it, telling the pages how far it got.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

namespace http {
class TlsConfig;
}

inline constexpr const char* kOllamaInstallProgressEvent = "kavelo://ollama-install-progress";

// Where archives may come from and how the download waits. The program uses the defaults (the release
// hosts of the build and the system's roots); tests put a local https server and its authority here.
struct OllamaInstallSettings {
  // "https://" + host + path prefix; an address must fall under one of them.
  std::vector<std::string> allowed_prefixes;
  std::shared_ptr<const http::TlsConfig> tls;  // absent: the system's root certificates
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds read_timeout{60000};  // between two reads of the answer
  // The most an answer that announces no length may bring; one that announces its length is held to that.
  // A release archive is well below it, and an answer with no length and no end would fill the disk.
  std::uint64_t max_unannounced_bytes = 4ull * 1024 * 1024 * 1024;
};
OllamaInstallSettings ollama_install_settings();
void set_ollama_install_settings(const OllamaInstallSettings& settings);

// The error answer of the install: `kind` is "net", "space", "perm", "verify" or "unsupported".
struct OllamaInstallFailure {
  std::string detail;
  std::string kind;
  bool operator==(const OllamaInstallFailure&) const = default;
};
nlohmann::ordered_json to_json(const OllamaInstallFailure& failure);

// A file or folder error: "space" when the disk is full, else "perm"; the system's error text as detail.
OllamaInstallFailure install_io_error(int error_number);
OllamaInstallFailure install_io_error(const std::error_code& error);

// Whether an address may be downloaded from: https, a host and path under an allowed prefix, judged on the
// parsed address; dot segments, percent-encoded dots, slashes or backslashes and any backslash are refused.
bool is_allowed_ollama_url(std::string_view url);

// The version named by a release address ("…/download/v0.6.2/…" gives 0.6.2), if any.
std::optional<std::string> ollama_version_from_url(std::string_view url);

// A byte count as the progress detail writes it: "523 MB", "1.2 GB".
std::string install_size_text(std::uint64_t bytes);

// Sends one progress event to every page; `percent` goes out in the shortest form of its 32-bit value.
void emit_ollama_install_progress(const AppHandle& app, std::string_view phase, float percent,
                                  std::string_view detail);

// Unpacks a gzip-compressed tar or a zip archive into `dest` (created). Entries that would land outside
// `dest` (absolute names, "..", links that point out of it) and entries other than files, folders and
// links are refused. Modes come from the archive less the process's umask, never with write permission for
// others (nor set-id or sticky bits), `dest` and every folder in it included. "ollama" at the top level is
// made executable (0755).
std::expected<void, OllamaInstallFailure> extract_archive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& dest);

// Replaces M/bin by M/staging/bin, keeping the previous copy as M/bin.old until the new one is in place and
// putting it back when the move fails. Stops the app's own Ollama first.
std::expected<void, OllamaInstallFailure> swap_ollama_install(const AppHandle& app,
                                                              const std::filesystem::path& managed);

// Taken at once when the command arrives: the address check, one install at a time, and the cancel flag
// cleared, so a cancel sent right after the request is kept. On success the install slot is held until
// ollama_install_managed_task ends.
std::expected<void, OllamaInstallFailure> admit_ollama_install(const AppHandle& app, const std::string& url);

// The install itself, after admit_ollama_install succeeded.
Task<std::expected<void, OllamaInstallFailure>> ollama_install_managed_task(AppHandle app, std::string url,
                                                                            std::string sha256);

}  // namespace kavelo
