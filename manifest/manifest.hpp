// The application's build-time description: who it is, how its plugins are set up, where its embedded pages
// are served, and the web hosts the shell may hand to the browser. Constant for the life of the process.
//
// Values that belong to the maker's infrastructure (its web sites, its update service and the key its
// releases are signed with) are placeholders here; a release build replaces them in this one place.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo::manifest {

// Identity and package information.
inline constexpr std::string_view kProductName = "Kavelo";
inline constexpr std::string_view kVersion = "2.1.23";
inline constexpr std::string_view kIdentifier = "ai.kavelo.desktop";
inline constexpr std::string_view kDescription = "Kavelo \u2014 local-first AI orchestration, desktop shell";
inline constexpr std::string_view kPackageName = "kavelo-desktop";
inline constexpr std::string_view kFrontendFolder = "boot";
inline constexpr std::string_view kMinimumSystemVersion = "10.13";
inline constexpr std::array<std::string_view, 5> kIcons = {"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.icns",
                                                          "icons/icon.ico"};

// Embedded pages are served from this scheme and host; an asset's address is the base plus its path
// without the leading "/" (the boot page is kAssetBase + "index.html").
inline constexpr std::string_view kAssetScheme = "kavelo-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetBase = "kavelo-app://localhost/";

// True when the address was served from the embedded assets (the boot page, the setup pages).
bool is_embedded_page(std::string_view page_url);

// Plugin settings.
inline constexpr std::string_view kDeepLinkScheme = "kavelo";

struct UpdaterSettings {
  // https only; the path ends "/desktop/latest.json".
  std::vector<std::string> endpoints;
  // Base64 of the minisign public-key file that every update archive must be signed with.
  std::string pubkey;
  // False while the values above are this build's placeholders: no archive could ever verify, so the
  // shell does not reach for the (placeholder) update service at all.
  bool configured = true;
};
const UpdaterSettings& updater_settings();

// The web sites the shell may open in the person's browser, in allow-list order: for each, the bare host and
// its www subdomain.
inline constexpr std::string_view kMakerSiteHost = "kavelo.example";       // placeholder
inline constexpr std::string_view kDocsSiteHost = "kavelo-docs.example";   // placeholder; "/docs/" lives here
inline constexpr std::string_view kAccountSiteHost = "tamrel.example";     // placeholder; the sign-in service
inline constexpr std::string_view kOllamaSiteHost = "ollama.com";          // "/download" lives here
// Where the Ollama project publishes its release archives (below "/ollama/ollama/releases/").
inline constexpr std::string_view kOllamaReleaseHost = "github.com";

// The allowed https origins, "https://" plus host and nothing else, in their fixed order.
const std::vector<std::string>& external_origins();

}  // namespace kavelo::manifest
