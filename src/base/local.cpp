#include "src/base/local.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "manifest/manifest.hpp"

namespace kavelo {
namespace {

constexpr std::string_view kPrivacyPane = "x-apple.systempreferences:com.apple.preference.security?";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPrivacyPanes = {{
    {"contacts", "Privacy_Contacts"},
    {"calendar", "Privacy_Calendars"},
    {"files", "Privacy_FilesAndFolders"},
    {"full_disk", "Privacy_AllFiles"},
    {"mail", "Privacy_AllFiles"},
}};

constexpr std::string_view kNoSuchPane = "no such settings pane on this platform";

// Panes are fixed addresses of the system; they do not pass through the web allow-list. Where the system
// has no such panes, handing one to the opener would fail out of sight (it is started and not waited for),
// so the page hears at once that the pane does not exist here.
std::expected<void, std::string> open_pane(const AppHandle& app, const std::string& pane) {
  if (!app.windows().opens_settings_panes()) return std::unexpected(std::string(kNoSuchPane));
  return app.windows().open_external(pane);
}

}  // namespace

bool is_allowed_external_url(std::string_view url) {
  for (const auto& origin : manifest::external_origins()) {
    if (!url.starts_with(origin)) continue;
    std::string_view rest = url.substr(origin.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '#' || rest.front() == '?') return true;
  }
  return false;
}

std::expected<void, std::string> open_external_url(const AppHandle& app, const std::string& url) {
  if (!is_allowed_external_url(url)) return std::unexpected(fmt::format("url not in allowlist: {}", url));
  return app.windows().open_external(url);
}

std::expected<void, std::string> open_privacy_settings(const AppHandle& app, std::string_view kind) {
  for (const auto& [key, anchor] : kPrivacyPanes)
    if (key == kind) return open_pane(app, fmt::format("{}{}", kPrivacyPane, anchor));
  return std::unexpected(std::string(kNoSuchPane));
}

std::expected<void, std::string> open_network_privacy_settings(const AppHandle& app) {
  return open_pane(app, fmt::format("{}Privacy_LocalNetwork", kPrivacyPane));
}

std::expected<void, std::string> open_storage_settings(const AppHandle& app) {
  return open_pane(app, "x-apple.systempreferences:com.apple.settings.Storage");
}

}  // namespace kavelo
